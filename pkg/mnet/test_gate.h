// Test helper: callbacks that hold their thread until the test lets them go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vellicor::mnet {

// Every wait is bounded, so that a lost wake-up fails the test instead of hanging it. A test
// lets the held callbacks go (Open) before anything they use goes away.
class Gate {
 public:
  // The callback's body: waits until the gate opens.
  void Pass() {
    std::unique_lock lock(mu_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    ++left_;
    changed_.notify_all();
  }
  // True once `n` callbacks are held.
  bool Holds(int n) {
    return WaitFor([&] { return held_ >= n; });
  }
  // Lets them go; true once `n` have left.
  bool Open(int n) {
    {
      std::lock_guard lock(mu_);
      open_ = true;
      changed_.notify_all();
    }
    return WaitFor([&] { return left_ >= n; });
  }

 private:
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), pred);
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  int left_ = 0;
  bool open_ = false;
};

}  // namespace vellicor::mnet
