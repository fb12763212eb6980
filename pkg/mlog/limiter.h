// Limiter: lets a repeated log line through at most once per interval, so that a flood of one
// failure (peers exhausting the descriptors, say) costs one line per interval, not one per event.
//
// Thread-safety: Allow may be called from any thread; exactly one caller per interval gets true.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "pkg/mconc/clock.h"

namespace vellicor::mlog {

class Limiter {
 public:
  explicit Limiter(mconc::Duration interval, mconc::Clock& clock = mconc::RealClock())
      : interval_(interval), clock_(clock) {}

  // True when a line may be written now. `held` (optional) then receives how many calls were
  // refused since the last line that went through.
  bool Allow(uint64_t* held = nullptr) {
    const int64_t now = clock_.Now().time_since_epoch().count();
    int64_t next = next_.load(std::memory_order_relaxed);
    if (now < next ||
        !next_.compare_exchange_strong(next, now + interval_.count(), std::memory_order_relaxed)) {
      held_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const uint64_t n = held_.exchange(0, std::memory_order_relaxed);
    if (held != nullptr) *held = n;
    return true;
  }

 private:
  const mconc::Duration interval_;
  mconc::Clock& clock_;
  std::atomic<int64_t> next_{INT64_MIN};
  std::atomic<uint64_t> held_{0};
};

}  // namespace vellicor::mlog
