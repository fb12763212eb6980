// Parker: the wake-up of one waiting thread, for hand-overs where exactly one party wakes
// exactly one known thread (an idle pool thread given a task, say).
//
// A waker writes what it hands over, then calls Unpark; the thread returns from Park and sees
// everything written before. The waiting thread checks its word a few times before it sleeps on
// its own futex, so a hand-over within that window costs neither side a system call, and no
// lock or condition variable is shared with any other waiter.
//
// Thread-safety: one thread calls Park and Reset (the owner), any one other thread calls Unpark
// once per Park. Unpark does not touch the Parker's memory after the owner may have returned
// from Park: the owner may free it as soon as Park has returned true.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vellicor::mconc {

class Parker {
 public:
  // Wakes the owner's Park (or makes its next one return at once).
  void Unpark();
  // Waits for Unpark; true once it came. False when `deadline` (null: none) passed first: the
  // Parker is then empty again, and an Unpark still on its way is for the next Park.
  bool Park(const std::chrono::steady_clock::time_point* deadline);
  // Forgets a wake-up that Park returned; the owner calls it before it can be unparked again.
  void Reset() { word_.store(kEmpty, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kEmpty = 0;     // no wake-up; the owner does not sleep
  static constexpr uint32_t kSleeping = 1;  // no wake-up; the owner sleeps on the futex
  static constexpr uint32_t kReady = 2;     // woken

  std::atomic<uint32_t> word_{kEmpty};
};

}  // namespace vellicor::mconc
