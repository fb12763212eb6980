/*
 * Checks timers on the fake clock, where time moves only through Advance, then on the real clock,
 * and last a ticker driven by fake time. Waits for real timers are capped at 10s, so a timer that
 * does not fire shows as a failed check and not as a hang.
 */
#include "pkg/mconc/clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "pkg/mconc/ticker.h"

namespace vellicor::mconc {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimersFireInDeadlineOrderDuringAdvance) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::vector<int> fired;
  std::vector<TimePoint> at;
  clock.AfterFunc(30s, [&] {
    fired.push_back(30);
    at.push_back(clock.Now());
  });
  clock.AfterFunc(10s, [&] {
    fired.push_back(10);
    at.push_back(clock.Now());
  });
  Timer stopped = clock.AfterFunc(20s, [&] { fired.push_back(20); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  // Time reaches start + 25s: the 10s timer fires, the 20s one was stopped, and the 30s one is
  // left for the next 5s.
  clock.Advance(25s);
  EXPECT_EQ(fired, std::vector<int>({10}));
  EXPECT_EQ(at[0], start + 10s) << "time reads the timer's deadline while it fires";
  clock.Advance(5s);
  EXPECT_EQ(fired, std::vector<int>({10, 30}));
  EXPECT_EQ(clock.Now(), start + 30s);
}

// A timer whose callback arms the next one leaves the pending count unchanged; the fired count
// still tells that it fired. Stopped timers are not counted.
TEST(FakeClockTest, FiredTimersCountsFiresThatRearm) {
  FakeClock clock;
  // The callback refers to `rearm` by reference, so `rearm` must outlive every Advance that can
  // fire it.
  std::function<void()> rearm = [&] { clock.AfterFunc(1s, rearm); };
  clock.AfterFunc(1s, rearm);
  clock.AfterFunc(10s, [] {}).Stop();
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(500ms);
  EXPECT_EQ(clock.FiredTimers(), 0u);
  clock.Advance(500ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(clock.FiredTimers(), 1u);
  // Time goes from 1s to 4s, with fires at 2s, 3s and 4s, for 4 in total; the 10s after that add
  // ten more, giving 14.
  clock.Advance(3s);
  EXPECT_EQ(clock.FiredTimers(), 4u);
  clock.Advance(10s);
  EXPECT_EQ(clock.FiredTimers(), 14u);
}

TEST(FakeClockTest, WaitForEventOrTimeout) {
  FakeClock clock;
  Event ev;
  bool result = true;
  std::thread t([&] { result = clock.WaitFor(ev, 5s); });
  // Were Advance to run before the thread arms its timer, the deadline would be 10s on this clock,
  // not 5s, and the join would never return.
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(5s);
  t.join();
  EXPECT_FALSE(result);
  ev.Set();
  EXPECT_TRUE(clock.WaitFor(ev, 5s));
}

TEST(RealClockTest, AfterFires) {
  Event ev = RealClock().After(1ms);
  EXPECT_TRUE(ev.WaitFor(10s));
}

// The timer thread sleeps until its earliest deadline: a timer armed behind a far one must still
// wake it.
TEST(RealClockTest, EarlierTimerArmedBehindAFarOneFires) {
  Event far;
  Timer t = RealClock().AfterFunc(1h, [far] { far.Set(); });
  Event ev = RealClock().After(1ms);
  EXPECT_TRUE(ev.WaitFor(10s));
  EXPECT_FALSE(far.IsSet());
  EXPECT_TRUE(t.Stop());
}

TEST(TickerTest, HoldsAtMostOneTick) {
  FakeClock clock;
  Ticker ticker(clock, 60s);
  for (int i = 0; i < 5; ++i) clock.Advance(60s);
  EXPECT_EQ(ticker.C().Len(), 1u) << "missed ticks are dropped";
  auto first = ticker.C().TryRecv();
  ASSERT_TRUE(first);
  clock.Advance(60s);
  EXPECT_EQ(ticker.C().Len(), 1u);
  ticker.Stop();
  clock.Advance(60s);
  // Takes out a tick left from before Stop, so that the last length shows whether the 120s that
  // follow added one.
  ticker.C().TryRecv();
  clock.Advance(120s);
  EXPECT_EQ(ticker.C().Len(), 0u) << "stopped";
}

}  // namespace
}  // namespace vellicor::mconc
