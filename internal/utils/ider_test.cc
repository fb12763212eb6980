/*
 * Checks the first ids of Ider, the wrap of NextId past the 32-bit maximum, and that concurrent
 * callers get distinct ids.
 */
#include "internal/utils/ider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace vellicor::utils {
namespace {

// Each test runs in a process of its own, so this sees the process's first ids.
TEST(IderTest, StartsAtOneAndCounts) {
  EXPECT_EQ(Ider(), 1u);
  EXPECT_EQ(Ider(), 2u);
  EXPECT_EQ(Ider(), 3u);
}

TEST(IderTest, Wraps) {
  // A local counter two steps below 0, since reaching the wrap through Ider would take over four
  // billion calls.
  std::atomic<uint32_t> counter{4294967294u};
  EXPECT_EQ(NextId(counter), 4294967295u);
  EXPECT_EQ(NextId(counter), 0u);
  EXPECT_EQ(NextId(counter), 1u);
}

TEST(IderTest, ConcurrentCallersGetDistinctIds) {
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own got[t], so the vectors need no lock.
      for (int i = 0; i < kEach; ++i) got[t].push_back(Ider());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  // Sorting puts equal ids side by side, where adjacent_find would see them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

}  // namespace
}  // namespace vellicor::utils
