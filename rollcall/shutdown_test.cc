#include "rollcall/shutdown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

namespace vellicor::rollcall {
namespace {

// Runs in a re-executed child, so that the signals go to a process whose threads all block them.
void InterruptsBecomeOneGracefulSignalPerQueue() {
  BlockSignals();
  SignalChan first = NewDefaultShutdownSignal();
  kill(getpid(), SIGTERM);
  std::optional<SignalPtr> got = first.Recv();
  if (!got || !(*got)->GracefulSignal() || (*got)->HupSignal() || (*got)->OsSignal() != SIGINT) {
    _exit(10);
  }
  // Later interrupts and a hang-up neither end the process nor feed the used queue again.
  kill(getpid(), SIGINT);
  kill(getpid(), SIGHUP);
  kill(getpid(), SIGPIPE);
  SignalChan second = NewDefaultShutdownSignal();
  kill(getpid(), SIGINT);
  got = second.Recv();
  if (!got || (*got)->OsSignal() != SIGINT) _exit(11);
  if (first.TryRecv()) _exit(12);
  _exit(0);
}

TEST(ShutdownSignalTest, InterruptsBecomeOneGracefulSignalPerQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterruptsBecomeOneGracefulSignalPerQueue(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vellicor::rollcall
