#include "internal/maintenance/maintenance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "product/signal_generator.h"
#include "rollcall/director.h"
#include "rollcall/testing_util.h"

namespace vellicor::maintenance {
namespace {

using namespace std::chrono_literals;

// The tests read clock times in Berlin, whose summer time starts on 2026-03-29 at 02:00.
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // A Berlin wall-clock reading as an instant; `summer` picks the offset.
  static mconc::TimePoint At(int y, int mo, int d, int h, int mi, int s = 0, int ns = 0,
                             bool summer = false) {
    return mtime::Time::FromCivil({y, mo, d, h, mi, s, ns}, summer ? 7200 : 3600).ToTimePoint();
  }
  // A start as the settings file reads it: a local clock time on the local date of `now`.
  static mtime::TimeOnly Start(const char* text, mconc::TimePoint now) {
    auto t = mtime::TimeOnly::Parse(text, now);
    EXPECT_TRUE(t) << t.error().Text();
    return t.value_or(mtime::TimeOnly());
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(BerlinTime, NextTable) {
  struct Case {
    const char* name;
    mconc::TimePoint now;
    const char* start;  // nullptr: the UTC start of `fixed`
    mconc::Duration want;
  };
  const mconc::TimePoint winter = At(2026, 1, 10, 2, 59);
  const Case cases[] = {
      {"a minute before", winter, "03:00", 1min},
      {"start equal to now is passed", At(2026, 1, 10, 3, 0), "03:00", 24h},
      {"a nanosecond after", At(2026, 1, 10, 3, 0, 0, 1), "03:00", 24h - 1ns},
      {"twelve-hour form", At(2026, 1, 10, 12, 0), "1:05PM", 65min},
      {"clock time kept into summer time", At(2026, 3, 28, 3, 0, 1), "03:00", 23h - 1s},
      {"clock time kept into winter time", At(2026, 10, 24, 3, 0, 1, 0, true), "03:00", 25h - 1s},
      // 02:30 does not exist that day; the start lands at 03:30 summer time.
      {"skipped clock time", At(2026, 3, 29, 1, 0), "02:30", 90min},
      {"end of the month", At(2026, 1, 31, 23, 0), "01:00", 2h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mconc::FakeClock clock(c.now);
    EXPECT_EQ(Next(Start(c.start, c.now), clock)(), c.want);
  }
}

TEST_F(BerlinTime, StartInAFixedZoneKeepsItsOwnClockTime) {
  // 00:00 UTC is 01:00 in Berlin in winter, 02:00 in summer.
  const mtime::TimeOnly utc(mtime::Time::FromCivil({2026, 1, 1, 0, 0}, 0));
  mconc::FakeClock winter(At(2026, 1, 10, 0, 30));
  EXPECT_EQ(Next(utc, winter)(), 30min);
  mconc::FakeClock summer(At(2026, 7, 10, 3, 0, 0, 0, true));
  EXPECT_EQ(Next(utc, summer)(), 23h);
}

TEST_F(BerlinTime, NextFollowsTheClock) {
  mconc::FakeClock clock(At(2026, 1, 10, 2, 0));
  NextFn next = Next(Start("03:00", clock.Now()), clock);
  EXPECT_EQ(next(), 1h);
  clock.Advance(1h);
  EXPECT_EQ(next(), 24h);
}

// Runs the worker on a thread of its own and records what it logs and how often it reads the
// reasons.
struct Harness {
  explicit Harness(mconc::TimePoint now) : clock(now) {}
  // A worker still running (a failed assertion left it) is stopped, so the thread is joined.
  ~Harness() {
    if (run.joinable()) (void)Stop();
  }
  mconc::FakeClock clock;
  rollcall::SignalChan master{1};
  rollcall::SignalChan signals{1};
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> reasons;
  std::atomic<int> reads{0};
  std::optional<Maintenance> worker;
  std::thread run;
  merrors::Error result = merrors::New("not ended");

  // Starts Run with the window at `start` and waits until it has armed its wait for the start.
  ::testing::AssertionResult Run(const mtime::TimeOnly& start) {
    mlog::Logger log(mlog::NewWriterSink(mlog::FuncOutput([this](std::string_view l) {
                                           std::lock_guard lock(mu);
                                           lines.emplace_back(l);
                                         }),
                                         std::make_shared<mlog::LevelSwitch>(mlog::Level::kDebug)));
    worker.emplace(
        log, master, Next(start, clock),
        [this] {
          ++reads;
          std::lock_guard lock(mu);
          return reasons;
        },
        clock);
    run = std::thread([this] { result = worker->Run(signals); });
    if (!clock.AwaitTimers(1)) return ::testing::AssertionFailure() << "no wait was armed";
    return ::testing::AssertionSuccess();
  }
  // Advances the clock by `to_start` to the window's start and waits until the worker, done with
  // that start, has armed its wait for the next one.
  ::testing::AssertionResult PassStart(mconc::Duration to_start) {
    clock.Advance(to_start);
    if (!clock.AwaitTimers(1)) return ::testing::AssertionFailure() << "no next wait was armed";
    return ::testing::AssertionSuccess();
  }
  // Sends the worker its stop; what Run returned.
  merrors::Error Stop() {
    signals.Send(rollcall::testing::Graceful());
    run.join();
    return result;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST_F(BerlinTime, RunSendsOneGracefulSignalWhenReasonsArePresent) {
  Harness h(At(2026, 1, 10, 2, 59));
  h.reasons = {"HTTPPort changed", "New version ready for next restart: 9.9.9"};
  ASSERT_TRUE(h.Run(Start("03:00", h.clock.Now())));
  h.clock.Advance(1min);
  auto sent = h.master.Recv();
  ASSERT_TRUE(sent && *sent);
  EXPECT_TRUE((*sent)->GracefulSignal());
  // It waits for its own stop and arms no further wait.
  EXPECT_EQ(h.clock.PendingTimers(), 0u);
  EXPECT_FALSE(h.Stop());
  EXPECT_EQ(h.reads.load(), 1);
  EXPECT_FALSE(h.master.TryRecv().has_value());
  const auto lines = h.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"shutting down due to maintenance window",)"
                          R"("reasons":["HTTPPort changed",)"
                          R"("New version ready for next restart: 9.9.9"])"),
            std::string::npos)
      << lines[0];
}

TEST_F(BerlinTime, RunWithoutReasonsChecksAgainTheNextDay) {
  Harness h(At(2026, 3, 28, 2, 59));
  ASSERT_TRUE(h.Run(Start("03:00", h.clock.Now())));
  ASSERT_TRUE(h.PassStart(1min));
  EXPECT_EQ(h.reads.load(), 1);
  // The night of the change to summer time has 23 hours.
  h.clock.Advance(23h - 1ns);
  EXPECT_EQ(h.reads.load(), 1);
  ASSERT_TRUE(h.PassStart(1ns));
  EXPECT_EQ(h.reads.load(), 2);
  EXPECT_FALSE(h.Stop());
  EXPECT_FALSE(h.master.TryRecv().has_value());
  EXPECT_TRUE(h.Lines().empty());
}

TEST_F(BerlinTime, RunAtASkippedClockTimeChecksOnce) {
  Harness h(At(2026, 3, 29, 1, 0));
  ASSERT_TRUE(h.Run(Start("02:30", h.clock.Now())));
  ASSERT_TRUE(h.PassStart(90min));
  EXPECT_EQ(h.reads.load(), 1);
  // The next start is 02:30 the next day, a day of 23 hours after 03:30 summer time.
  h.clock.Advance(23h - 1ns);
  EXPECT_EQ(h.reads.load(), 1);
  EXPECT_FALSE(h.Stop());
}

TEST_F(BerlinTime, SignalDuringTheWaitSendsNothing) {
  Harness h(At(2026, 1, 10, 2, 0));
  h.reasons = {"HTTPPort changed"};
  ASSERT_TRUE(h.Run(Start("03:00", h.clock.Now())));
  EXPECT_FALSE(h.Stop());
  EXPECT_EQ(h.reads.load(), 0);
  EXPECT_FALSE(h.master.TryRecv().has_value());
  EXPECT_EQ(h.clock.PendingTimers(), 0u);
}

TEST_F(BerlinTime, StopWhileTheMasterQueueIsFullEndsTheWorker) {
  Harness h(At(2026, 1, 10, 2, 59));
  h.reasons = {"HTTPPort changed"};
  ASSERT_TRUE(h.master.Send(rollcall::testing::Graceful("earlier")));  // fills the queue
  ASSERT_TRUE(h.Run(Start("03:00", h.clock.Now())));
  h.clock.Advance(1min);
  // Once it has read the reasons it is waiting to hand its signal over.
  ASSERT_TRUE(rollcall::testing::Eventually([&] { return h.Lines().size() == 1; }));
  EXPECT_FALSE(h.Stop());
  EXPECT_EQ(h.reads.load(), 1);
  EXPECT_EQ(rollcall::testing::NameOf(*h.master.TryRecv()), "earlier");
  EXPECT_FALSE(h.master.TryRecv().has_value());
}

// As in the agent process: the master queue holds none, and the director that reads it selects
// on it beside its workers' reports. The window's signal must reach that director, which then
// stops every worker (here the window itself).
TEST_F(BerlinTime, SignalReachesTheDirectorOfAnUnbufferedMasterQueue) {
  mconc::FakeClock clock(At(2026, 1, 10, 2, 59));
  rollcall::SignalChan master(0);
  mlog::Logger log(mlog::NewWriterSink(mlog::FuncOutput([](std::string_view) {}),
                                       std::make_shared<mlog::LevelSwitch>()));
  auto window = std::make_shared<Maintenance>(
      log, master, Next(Start("03:00", clock.Now()), clock),
      [] { return std::vector<std::string>{"HTTPPort changed"}; }, clock);
  auto director = rollcall::NewDirector(product::SignalGenerator(), master);
  director->AddWorker("maintenance window", window);
  std::vector<merrors::Error> errs = {merrors::New("not ended")};
  mconc::Event done;
  std::thread execute([&] {
    errs = director->Execute();
    done.Set();
  });
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(1min);
  const bool ended = done.WaitFor(std::chrono::seconds(10));
  if (!ended) {
    // Free both sides by hand so that the thread can be joined.
    (void)master.Recv();
    master.Send(rollcall::testing::Graceful());
  }
  execute.join();
  EXPECT_TRUE(ended) << "the window's signal never reached the director";
  EXPECT_TRUE(errs.empty());
}

}  // namespace
}  // namespace vellicor::maintenance
