/*
 * Reads real CPU times of the test process, through both ways of constructing a Command.
 */
#include "internal/sys/commands.h"

#include <gtest/gtest.h>

namespace vellicor::sys {
namespace {

// Burns CPU until the process's user time has moved, bounded by an iteration count.
TEST(CommandTest, UserTimeGrowsWithWork) {
  auto cmd = NewCommand();
  auto first = cmd->GetRunTime();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_GE(first->user_ns, 0);
  EXPECT_GE(first->kernel_ns, 0);
  // Volatile keeps the compiler from removing the loop, which would leave no CPU time to measure.
  volatile uint64_t sink = 0;
  merrors::Result<RunTime> later = first;
  for (int round = 0; round < 2000 && later->user_ns == first->user_ns; ++round) {
    for (int i = 0; i < 1000000; ++i) sink = sink + i;
    later = cmd->GetRunTime();
    ASSERT_TRUE(later.has_value());
  }
  EXPECT_GT(later->user_ns, first->user_ns);
  EXPECT_GE(later->kernel_ns, first->kernel_ns);
}

// A default Command has no handle yet, so this first reading goes through the getpid branch.
TEST(CommandTest, WithoutHandleTakesTheCurrentProcess) {
  Command cmd;
  auto t = cmd.GetRunTime();
  ASSERT_TRUE(t.has_value());
  EXPECT_GE(t->user_ns, 0);
}

}  // namespace
}  // namespace vellicor::sys
