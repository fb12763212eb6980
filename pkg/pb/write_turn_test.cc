#include "pkg/pb/write_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/pb/sleeper_test_util.h"

namespace vellicor::pb::internal {
namespace {

using testutil::Sleeper;

TEST(WriteTurn, OneWriterAtATime) {
  const mctx::Context bg = mctx::Context::Background();
  WriteTurn turn;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int writes = 0;  // touched only in the turn
  constexpr int kWriters = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(turn.Take(bg));
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++writes;
        inside.fetch_sub(1);
        turn.Give();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(writes, kWriters * kRounds);
  // Every turn was given back: the next writer gets it at once.
  EXPECT_TRUE(turn.Take(bg));
}

TEST(WriteTurn, AWaiterWhoseContextEndsLeavesTheLineAndTheTurnGoesOn) {
  const mctx::Context bg = mctx::Context::Background();
  WriteTurn turn;
  ASSERT_TRUE(turn.Take(bg));
  auto [ctx, cancel] = mctx::WithCancel(bg);
  std::atomic<bool> got = true;
  Sleeper waiter([&] { got = turn.Take(ctx); });
  waiter.AwaitAsleep();
  cancel();
  waiter.Join();
  EXPECT_FALSE(got.load());
  // The waiter that gave up is not handed the turn: the holder's Give frees it, and the next
  // writer takes it without waiting.
  turn.Give();
  EXPECT_TRUE(turn.Take(bg));
  // One still waiting when the turn is given gets it.
  std::atomic<bool> second = false;
  Sleeper next([&] {
    second = turn.Take(bg);
    turn.Give();
  });
  next.AwaitAsleep();
  turn.Give();
  next.Join();
  EXPECT_TRUE(second.load());
  EXPECT_TRUE(turn.Take(bg));
}

}  // namespace
}  // namespace vellicor::pb::internal
