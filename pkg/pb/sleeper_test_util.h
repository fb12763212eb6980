// For tests of waits that sleep on a futex: a Sleeper is a thread that the test can wait on
// until it sleeps, so that what the test does next reaches a waiter that is asleep rather than
// one still on its way to its wait (which would look again before sleeping and hide a lost
// wake-up).
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace vellicor::pb::testutil {

class Sleeper {
 public:
  explicit Sleeper(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          fn();
        }) {}
  ~Sleeper() { Join(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // Returns once the thread sleeps, or after a bounded number of looks: a thread that never
  // sleeps does not hang the test, which then only tests less.
  void AwaitAsleep() const {
    pid_t tid = 0;
    while ((tid = tid_.load()) == 0) std::this_thread::yield();
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 100000; ++i) {
      std::ifstream f(path);
      std::string stat;
      std::getline(f, stat);
      // The state letter follows the closing parenthesis of the thread's name.
      const size_t at = stat.rfind(')');
      if (at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'S') return;
      std::this_thread::yield();
    }
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

}  // namespace vellicor::pb::testutil
