#include "rollcall/workerwrappers/timeout_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/mconc/event.h"
#include "rollcall/testing_util.h"

namespace vellicor::rollcall::workerwrappers {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ScriptWorker;

struct TimeoutFixture;
using InnerFn = std::function<merrors::Error(TimeoutFixture&, SignalChan)>;

// A TimeoutWorker (30 min / 10 s, as the system uses) around a scripted inner worker on a fake
// clock. The deadline action records the error and lets the inner worker end, as an action that
// kills a child process would.
struct TimeoutFixture {
  explicit TimeoutFixture(InnerFn inner_fn) {
    inner = std::make_shared<ScriptWorker>(
        [this, inner_fn](SignalChan q) { return inner_fn(*this, q); });
    worker = NewTimeoutWorker(
        30min, 10s, inner,
        [this](const merrors::Error& err) {
          {
            std::lock_guard lock(mu);
            deadline_errors.push_back(err.Text());
          }
          stop_inner.Set();
        },
        clock);
    run.emplace(worker, signals);
  }
  ~TimeoutFixture() { stop_inner.Set(); }
  std::vector<std::string> DeadlineErrors() {
    std::lock_guard lock(mu);
    return deadline_errors;
  }
  merrors::Error Wait() { return run->Wait(); }

  mconc::FakeClock clock;
  SignalChan signals{1};
  mconc::Event stop_inner;
  std::mutex mu;
  std::vector<std::string> deadline_errors;
  std::shared_ptr<ScriptWorker> inner;
  std::shared_ptr<TimeoutWorker> worker;
  std::optional<testing::RunningWorker> run;
};

// Takes every signal and goes on; ends only when the test (or the deadline action) lets it.
merrors::Error Stubborn(TimeoutFixture& f, SignalChan q) {
  while (!f.stop_inner.IsSet()) q.RecvOr(f.stop_inner);
  return merrors::New("inner stopped late");
}

TEST(TimeoutWorkerTest, MissedDeadlineDependsOnTheSignalAndNeverLeavesTheInnerRunBehind) {
  struct Case {
    const char* label;
    std::vector<SignalPtr> signals;  // sent one after another, `gap` of fake time apart
    mconc::Duration gap;
    mconc::Duration allowed;  // from the last signal
    std::string want;
  };
  const Case cases[] = {
      {"graceful",
       {testing::Graceful()},
       0s,
       30min,
       "Failed to finish shutting down in time 30m0s"},
      {"immediate", {testing::Immediate()}, 0s, 10s, "Failed to finish shutting down in time 10s"},
      {"immediate after graceful shortens",
       {testing::Graceful(), testing::Immediate()},
       60s,
       10s,
       "Failed to finish shutting down in time 10s"},
      {"graceful after immediate does not lengthen",
       {testing::Immediate(), testing::Graceful()},
       5s,
       5s,
       "Failed to finish shutting down in time 10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TimeoutFixture f(Stubborn);
    for (size_t i = 0; i < c.signals.size(); ++i) {
      ASSERT_TRUE(f.signals.Send(c.signals[i]));
      ASSERT_TRUE(f.clock.AwaitTimers(i + 1));
      if (i + 1 < c.signals.size()) f.clock.Advance(c.gap);
    }
    f.clock.Advance(c.allowed - 1ns);
    EXPECT_TRUE(f.DeadlineErrors().empty()) << "deadline passed early";
    EXPECT_FALSE(f.run->Finished());
    f.clock.Advance(1ns);
    EXPECT_EQ(f.Wait().Text(), c.want);
    EXPECT_EQ(f.DeadlineErrors(), std::vector<std::string>{c.want})
        << "the action runs once, before Run returns";
  }
}

TEST(TimeoutWorkerTest, WorkerThatStopsInTimeGivesItsOwnResult) {
  TimeoutFixture f([](TimeoutFixture&, SignalChan q) {
    q.Recv();
    return merrors::New("inner result");
  });
  ASSERT_TRUE(f.signals.Send(testing::Immediate()));
  EXPECT_EQ(f.Wait().Text(), "inner result");
  EXPECT_EQ(f.clock.PendingTimers(), 0u) << "deadline stopped with the run";
  f.clock.Advance(1h);
  EXPECT_TRUE(f.DeadlineErrors().empty());
}

TEST(TimeoutWorkerTest, HangUpIsHandedOnWithoutADeadline) {
  std::atomic<int> hups{0};
  TimeoutFixture f([&](TimeoutFixture&, SignalChan q) {
    for (;;) {
      std::optional<SignalPtr> s = q.Recv();
      if (!(*s)->HupSignal()) return merrors::Error();
      ++hups;
    }
  });
  ASSERT_TRUE(f.signals.Send(testing::Hup()));
  ASSERT_TRUE(f.signals.Send(testing::Hup()));
  // The second hang-up is read only after the first was handed on and its deadline, if any,
  // armed.
  ASSERT_TRUE(Eventually([&] { return hups.load() == 2; }));
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
  ASSERT_TRUE(f.signals.Send(testing::Graceful()));
  EXPECT_FALSE(f.Wait());
  EXPECT_TRUE(f.DeadlineErrors().empty());
}

TEST(TimeoutWorkerTest, DeadlineCountsFromTheHandOver) {
  // The inner slot is taken by an unread hang-up, so the graceful signal waits to be handed on;
  // meanwhile the inner worker may still end by itself.
  mconc::Event read_one;
  TimeoutFixture f([&](TimeoutFixture& f, SignalChan q) {
    read_one.Wait();
    q.Recv();
    f.stop_inner.Wait();
    return merrors::New("inner stopped late");
  });
  ASSERT_TRUE(f.signals.Send(testing::Hup()));
  ASSERT_TRUE(f.signals.Send(testing::Graceful()));
  ASSERT_TRUE(Eventually([&] { return f.signals.Len() == 0; }));
  f.clock.Advance(2h);
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
  read_one.Set();
  ASSERT_TRUE(f.clock.AwaitTimers(1));
  f.clock.Advance(30min);
  EXPECT_EQ(f.Wait().Text(), "Failed to finish shutting down in time 30m0s");
}

TEST(TimeoutWorkerTest, InnerResultWhileASignalWaitsForTheSlot) {
  mconc::Event end;
  TimeoutFixture f([&](TimeoutFixture&, SignalChan) {
    end.Wait();
    return merrors::New("ended by itself");
  });
  ASSERT_TRUE(f.signals.Send(testing::Hup()));
  ASSERT_TRUE(f.signals.Send(testing::Graceful()));
  ASSERT_TRUE(Eventually([&] { return f.signals.Len() == 0; }));
  end.Set();
  EXPECT_EQ(f.Wait().Text(), "ended by itself");
}

// Misses the immediate deadline of a TimeoutWorker whose deadline action is `action`.
void MissDeadline(DeadlineAction action) {
  mconc::FakeClock clock;
  auto inner = std::make_shared<ScriptWorker>([](SignalChan) {
    mconc::Event().Wait();
    return merrors::Error();
  });
  auto worker = NewTimeoutWorker(30min, 10s, inner, std::move(action), clock);
  SignalChan signals(1);
  signals.TrySend(testing::Immediate());
  std::thread t([&] { worker->Run(signals); });
  clock.AwaitTimers(1);
  clock.Advance(10s);
  t.join();
}

TEST(TimeoutWorkerDeathTest, DefaultActionLogsAndExitsWithCodeTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(MissDeadline({}), ::testing::ExitedWithCode(2),
              "Failed to finish shutting down in time 10s");
  auto logger = [] {
    return mlog::Logger(
        mlog::NewWriterSink(mlog::StderrOutput(), std::make_shared<const mlog::LevelSwitch>()));
  };
  EXPECT_EXIT(MissDeadline(ExitOnDeadline(logger())), ::testing::ExitedWithCode(2),
              "\"level\":\"error\".*\"error\":\"Failed to finish shutting down in time 10s\"");
}

}  // namespace
}  // namespace vellicor::rollcall::workerwrappers
