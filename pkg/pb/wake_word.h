// WakeWord: the futex word that Conn's waiters sleep on, and WakeOnStop, the stop callback that
// wakes them when a context ends. Internal to pkg/pb's Conn.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace vellicor::pb::internal {

// A wake-up word for threads that sleep until another thread tells them to look again: Sleep
// returns once the word differs from the value the sleeper saw before its last look (or
// spuriously), Wake bumps it and wakes the sleepers. It sits straight on the futex, so a hand-off
// costs the one wake-up: a condition variable's waiter comes back holding its mutex marked
// contended, and the next unlock pays a system call for nobody.
class WakeWord {
 public:
  uint32_t Load() const { return word_.load(std::memory_order_acquire); }
  void Sleep(uint32_t seen) const {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, nullptr,
              nullptr, 0);
  }
  // As Sleep, for at most `limit`.
  void SleepFor(uint32_t seen, std::chrono::nanoseconds limit) const {
    const auto secs = std::chrono::floor<std::chrono::seconds>(limit);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((limit - secs).count())};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, &ts,
              nullptr, 0);
  }
  void Wake() {
    word_.fetch_add(1, std::memory_order_acq_rel);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  mutable std::atomic<uint32_t> word_{0};
};

// Wakes `word`'s sleepers when a context ends; registering it allocates nothing.
struct WakeOnStop {
  WakeWord* word;
  void operator()() const { word->Wake(); }
};

}  // namespace vellicor::pb::internal
