#include "pkg/mconc/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace vellicor::mconc {
namespace {

// A parking thread checks its word this many times before it sleeps.
constexpr int kSpins = 64;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* timeout) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, val,
                   timeout, nullptr, 0);
}

}  // namespace

void Parker::Unpark() {
  // The address is only read by the kernel after the exchange: a wake of a word the owner has
  // since freed wakes nobody, or a waiter that checks its own word again.
  std::atomic<uint32_t>* word = &word_;
  if (word->exchange(kReady, std::memory_order_acq_rel) == kSleeping) {
    Futex(word, FUTEX_WAKE, 1, nullptr);
  }
}

bool Parker::Park(const std::chrono::steady_clock::time_point* deadline) {
  for (int i = 0; i < kSpins; ++i) {
    if (word_.load(std::memory_order_acquire) == kReady) return true;
    CpuRelax();
  }
  uint32_t expected = kEmpty;
  if (!word_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    return true;  // kReady arrived
  }
  for (;;) {
    timespec ts{};
    const timespec* timeout = nullptr;
    if (deadline != nullptr) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        expected = kSleeping;
        return !word_.compare_exchange_strong(expected, kEmpty, std::memory_order_acq_rel);
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    Futex(&word_, FUTEX_WAIT, kSleeping, timeout);  // EINTR, EAGAIN, ETIMEDOUT: look again
    if (word_.load(std::memory_order_acquire) == kReady) return true;
  }
}

}  // namespace vellicor::mconc
