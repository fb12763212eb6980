/*
 * Draws repeatedly from the random source and checks the bounds and sign of the results, so no
 * fixed seed is needed.
 */
#include "pkg/mtime/jitter.h"

#include <gtest/gtest.h>

namespace vellicor::mtime {
namespace {

using namespace std::chrono_literals;

TEST(JitterTest, StaysWithinTenPercent) {
  bool below = false, above = false;
  for (int i = 0; i < 2000; ++i) {
    Duration d = Jitter(10s);
    ASSERT_GE(d, Duration(9s));
    ASSERT_LE(d, Duration(11s));
    below = below || d < Duration(10s);
    above = above || d > Duration(10s);
    Duration n = Jitter(-10s);
    ASSERT_GE(n, Duration(-11s));
    ASSERT_LE(n, Duration(-9s));
  }
  EXPECT_TRUE(below && above) << "draws should spread to both sides";
}

TEST(JitterTest, TinyDurations) {
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(Jitter(Duration()), Duration(1ns));
    // For 1 ns the draw is 0 and the sum 0.9, which is raised to 1; the sign is applied after
    // that.
    EXPECT_EQ(Jitter(1ns), Duration(1ns));
    EXPECT_EQ(Jitter(-1ns), Duration(-1ns));
  }
}

}  // namespace
}  // namespace vellicor::mtime
