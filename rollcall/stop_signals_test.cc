#include "rollcall/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rollcall/shutdown.h"

namespace vellicor::rollcall {
namespace {

// An empty directory of a fixed name: a death test's child runs the test again from the start in
// a process of its own and must find the same directory as its parent.
std::string Scratch(const std::string& name) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("stop_signals_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644)); }

// In the dying child: an armed file, a released one, and an armed one whose guard has gone; the
// signal comes from another thread while the main thread waits, as a blocked read would.
[[noreturn]] void StopWhileWriting(const std::string& dir, int sig) {
  BlockSignals();  // as main does before it knows the command
  EndOnStopSignals();
  RemoveOnStop partial(dir + "/partial");
  Touch(dir + "/partial");
  RemoveOnStop done(dir + "/done");
  Touch(dir + "/done");
  done.Release();
  { RemoveOnStop gone(dir + "/kept"); }
  Touch(dir + "/kept");
  std::thread([sig] { ::kill(::getpid(), sig); }).detach();
  for (int i = 0; i < 1000; ++i) ::usleep(10000);
  std::_Exit(99);  // the signal did not end the process
}

TEST(StopSignalsTest, AStopSignalEndsTheProcessAsTheSignalAndRemovesOnlyArmedFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string dir = Scratch(std::to_string(sig));
    EXPECT_EXIT(StopWhileWriting(dir, sig), ::testing::KilledBySignal(sig), "");
    EXPECT_FALSE(Exists(dir + "/partial"));
    EXPECT_TRUE(Exists(dir + "/done"));
    EXPECT_TRUE(Exists(dir + "/kept"));
  }
}

// More armed paths than the table holds: the ones beyond it are simply not protected.
[[noreturn]] void OverfullTable(const std::string& dir) {
  EndOnStopSignals();
  std::vector<std::unique_ptr<RemoveOnStop>> guards;
  for (int i = 0; i < 1100; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    guards.push_back(std::make_unique<RemoveOnStop>(path));
    Touch(path);
  }
  ::raise(SIGTERM);
  std::_Exit(99);
}

TEST(StopSignalsTest, AFullTableProtectsTheFirstPaths) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = Scratch("full");
  EXPECT_EXIT(OverfullTable(dir), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(Exists(dir + "/f0"));
  EXPECT_FALSE(Exists(dir + "/f1023"));
  EXPECT_TRUE(Exists(dir + "/f1099"));
}

}  // namespace
}  // namespace vellicor::rollcall
