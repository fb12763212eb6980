#include "pkg/mconc/go.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/mconc/chan.h"
#include "pkg/mconc/waitgroup.h"

namespace vellicor::mconc {
namespace {

TEST(GoTest, TasksThatWaitOnEachOtherDoNotDeadlock) {
  // A chain of 64 tasks, each waiting for the next one's answer: a fixed-size pool would stall.
  constexpr int kDepth = 64;
  std::vector<Chan<int>> links;
  for (int i = 0; i <= kDepth; ++i) links.emplace_back(0);
  for (int i = 0; i < kDepth; ++i) {
    Go([in = links[i + 1], out = links[i]] {
      auto v = in.Recv();
      out.Send(*v + 1);
    });
  }
  links[kDepth].Send(0);
  EXPECT_EQ(links[0].Recv(), kDepth);
}

TEST(GoTest, WaitGroupCountsEveryTask) {
  WaitGroup wg;
  std::atomic<int> n{0};
  for (int i = 0; i < 500; ++i) {
    wg.Add();
    Go([&] {
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 500);
  EXPECT_GE(GoPoolStats().threads, 1u);
}

}  // namespace
}  // namespace vellicor::mconc
