/*
 * Checks the allowance, refill timing and thread behaviour of RateLimiter against a clock the
 * tests move by hand, so no test sleeps. FakeNow lends the limiter a function that reads its own
 * field, so it is declared first and outlives the limiter.
 */
#include "pkg/mtime/rate_limiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vellicor::mtime {
namespace {

using namespace std::chrono_literals;

struct FakeNow {
  TimePoint now{std::chrono::seconds(1700000000)};
  RateLimiter::NowFn Fn() {
    return [this] { return now; };
  }
};

TEST(RateLimiterTest, BurstThenRefill) {
  FakeNow clock;
  RateLimiter limiter(3, 1min, clock.Fn());
  EXPECT_TRUE(limiter.Allow());
  EXPECT_TRUE(limiter.Allow());
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());

  clock.now += 19s;
  EXPECT_FALSE(limiter.Allow()) << "less than interval/allow since the last refill";
  clock.now += 1s;
  EXPECT_TRUE(limiter.Allow()) << "20 s after the last refill one more passes";
  EXPECT_FALSE(limiter.Allow());

  // Two minutes would be worth six events at one per 20 s, yet the refill stops at 3.
  clock.now += 2min;
  EXPECT_TRUE(limiter.Allow());
  EXPECT_TRUE(limiter.Allow());
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow()) << "never more than allow at once";
}

TEST(RateLimiterTest, RefusalKeepsAccruingFromLastRefill) {
  FakeNow clock;
  auto limiter = NewRateLimiter(1, 10s, clock.Fn());
  EXPECT_TRUE(limiter->Allow());
  // Refused calls must not move the last refill time, or asking once a second would put off the
  // next pass forever.
  for (int i = 0; i < 9; ++i) {
    clock.now += 1s;
    EXPECT_FALSE(limiter->Allow()) << i;
  }
  clock.now += 1s;
  EXPECT_TRUE(limiter->Allow());
}

TEST(RateLimiterTest, ConcurrentCallersShareTheAllowance) {
  FakeNow clock;
  RateLimiter limiter(100, 1h, clock.Fn());
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  // 400 calls compete for 100 tokens on a clock that stands still, so no refill can blur the
  // count.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (limiter.Allow()) passed.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 100);
}

}  // namespace
}  // namespace vellicor::mtime
