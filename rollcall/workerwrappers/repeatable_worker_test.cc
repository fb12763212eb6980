/*
 * Runs a repeatable worker on a fake clock and compares the times at which its passes start. The
 * fixture numbers the passes and hands each one to a function given by the test, which may sleep,
 * read signals or fail. Passes run on the worker's side while the test looks on, so their start
 * times sit behind a mutex.
 */
#include "rollcall/workerwrappers/repeatable_worker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/mconc/event.h"
#include "rollcall/testing_util.h"

namespace vellicor::rollcall::workerwrappers {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ScriptWorker;

struct RepeatableFixture {
  // `pass(n, inner)` is the n-th pass (from 1); every pass records the fake time it started.
  explicit RepeatableFixture(std::function<merrors::Error(int, SignalChan)> pass_fn,
                             mconc::Duration period = 60s)
      : start(clock.Now()) {
    pass = std::make_shared<ScriptWorker>([this, pass_fn](SignalChan inner) {
      int n;
      {
        // Held just for the bookkeeping; `pass_fn` may block for long, and the test must still be
        // able to call Passes meanwhile.
        std::lock_guard lock(mu);
        starts.push_back(clock.Now() - start);
        n = static_cast<int>(starts.size());
      }
      return pass_fn(n, inner);
    });
    worker = NewRepeatableWorker(period, pass, clock);
    run.emplace(worker, signals);
  }
  // Ends a worker that a failed assertion left running; TrySend does not block if the slot is
  // taken.
  ~RepeatableFixture() { signals.TrySend(testing::Graceful()); }
  size_t Passes() {
    std::lock_guard lock(mu);
    return starts.size();
  }
  std::vector<mconc::Duration> Starts() {
    std::lock_guard lock(mu);
    return starts;
  }

  mconc::FakeClock clock;
  // Initialised from `clock`, so it must stay declared after it.
  mconc::TimePoint start;
  SignalChan signals{1};
  std::mutex mu;
  std::vector<mconc::Duration> starts;
  std::shared_ptr<ScriptWorker> pass;
  std::shared_ptr<RepeatableWorker> worker;
  std::optional<testing::RunningWorker> run;
};

TEST(RepeatableWorkerTest, LongPassIsFollowedAtOnceButHeldTicksNeverPileUp) {
  // Every pass fails, which changes nothing. The first spans the ticks at 60 s and 120 s.
  RepeatableFixture f([&](int n, SignalChan) {
    if (n == 1) f.clock.Sleep(150s);
    return merrors::New("pass failed");
  });
  ASSERT_TRUE(f.clock.AwaitTimers(2));  // the ticker and the first pass's sleep
  // Of the ticks at 60 s and 120 s one is held, so the second pass starts at 150 s.
  f.clock.Advance(150s);
  ASSERT_TRUE(Eventually([&] { return f.Passes() == 2; }));
  // Reaches the tick at 180 s; had both earlier ticks been kept, the third pass would have started
  // at 150 s already.
  f.clock.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return f.Passes() == 3; }));
  EXPECT_EQ(f.Starts(), (std::vector<mconc::Duration>{0s, 150s, 180s}));
  ASSERT_TRUE(f.signals.Send(testing::Graceful()));
  EXPECT_FALSE(f.run->Wait()) << "failed passes are discarded";
  EXPECT_EQ(f.Passes(), 3u);
}

TEST(RepeatableWorkerTest, SignalDuringAPassReachesItAndEndsTheRepetition) {
  // This event and `got` are declared before the fixture because the pass refers to them and they
  // must outlive it.
  mconc::Event in_second;
  std::optional<SignalPtr> got;
  RepeatableFixture f([&](int n, SignalChan inner) {
    if (n == 2) {
      in_second.Set();
      // Blocks until the signal arrives, which shows that it reaches a pass already running.
      got = inner.Recv();
    }
    return merrors::Error();
  });
  ASSERT_TRUE(f.clock.AwaitTimers(1));
  f.clock.Advance(60s);
  ASSERT_TRUE(in_second.WaitFor(10s));
  ASSERT_TRUE(f.signals.Send(testing::Graceful("stop")));
  EXPECT_FALSE(f.run->Wait());
  // Checks both that the queue gave a value and that the pointer in it is not null; `got` is
  // settled once Wait has returned.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(testing::NameOf(*got), "stop");
  // Ten further periods go by without a third pass.
  f.clock.Advance(600s);
  EXPECT_EQ(f.Passes(), 2u);
}

TEST(RepeatableWorkerTest, NonPositivePeriodFailsWithoutAPass) {
  RepeatableFixture f([](int, SignalChan) { return merrors::Error(); }, 0s);
  // The period is checked before the first pass, so the error comes without any signal being sent.
  EXPECT_EQ(f.run->Wait().Text(), "non-positive interval for RepeatableWorker");
  EXPECT_EQ(f.Passes(), 0u);
}

}  // namespace
}  // namespace vellicor::rollcall::workerwrappers
