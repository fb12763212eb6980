// WaitGroup: counts running tasks; Wait blocks until the count is back to zero.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pkg/mconc/event.h"

namespace vellicor::mconc {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  int64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace vellicor::mconc
