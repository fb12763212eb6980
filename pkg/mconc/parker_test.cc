#include "pkg/mconc/parker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/mconc/eventually.h"

namespace vellicor::mconc {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(ParkerTest, AWakeUpIsKeptUntilParkTakesItAndATimeOutLeavesItEmpty) {
  Parker p;
  const auto past = Steady::now() - 1s;
  EXPECT_FALSE(p.Park(&past));  // nothing came
  p.Unpark();
  EXPECT_TRUE(p.Park(&past));  // came before the wait: taken though the deadline has passed
  EXPECT_TRUE(p.Park(&past));  // and kept until Reset
  p.Reset();
  EXPECT_FALSE(p.Park(&past));
}

TEST(ParkerTest, UnparkWakesASleepingOwnerAndWhatWasWrittenBeforeIsSeen) {
  // Rounds of hand-overs, each one a value written before the wake-up; the owner sleeps on
  // its futex in most of them, since the other side waits until the owner is parked.
  constexpr int kRounds = 200;
  Parker p;
  int value = 0;  // written by the waker, read by the owner after Park
  std::atomic<int> parked{0};
  std::thread owner([&] {
    for (int i = 1; i <= kRounds; ++i) {
      parked.store(i);
      ASSERT_TRUE(p.Park(nullptr));
      ASSERT_EQ(value, i);
      p.Reset();
    }
  });
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(Eventually([&] { return parked.load() == i; }));
    if (i % 2 == 0) std::this_thread::sleep_for(20us);  // past the owner's spins
    value = i;
    p.Unpark();
  }
  owner.join();
}

}  // namespace
}  // namespace vellicor::mconc
