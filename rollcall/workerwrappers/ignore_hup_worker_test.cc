/*
 * Sends two hang-ups and two stopping signals through the wrapper, then checks what the inner
 * worker saw and that its result comes back unchanged.
 */
#include "rollcall/workerwrappers/ignore_hup_worker.h"

#include <gtest/gtest.h>

#include "pkg/mconc/event.h"
#include "rollcall/testing_util.h"

namespace vellicor::rollcall::workerwrappers {
namespace {

using namespace std::chrono_literals;
using testing::ScriptWorker;

TEST(IgnoreHUPWorkerTest, HangUpsAreDroppedAndOnlyTheFirstStoppingSignalPasses) {
  mconc::Event release;
  std::vector<std::string> seen;
  auto inner = std::make_shared<ScriptWorker>([&](SignalChan q) {
    if (auto s = q.Recv()) seen.push_back(testing::NameOf(*s));
    // Keeps the inner Run alive until all four signals are sent, so the drain below can look for
    // anything beyond the first.
    release.Wait();
    while (auto s = q.TryRecv()) seen.push_back(testing::NameOf(*s));
    return merrors::New("inner result");
  });
  auto worker = NewIgnoreHUPWorker(inner);
  SignalChan signals(1);
  testing::RunningWorker run(worker, signals);
  ASSERT_TRUE(signals.Send(testing::Hup("hup1")));
  ASSERT_TRUE(signals.Send(testing::Hup("hup2")));
  ASSERT_TRUE(signals.Send(testing::Graceful("first")));
  // The forwarder is finished after "first", so this one stays in the slot of `signals`.
  ASSERT_TRUE(signals.Send(testing::Immediate("second")));
  release.Set();
  EXPECT_EQ(run.Wait().Text(), "inner result");
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace vellicor::rollcall::workerwrappers
