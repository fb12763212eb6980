// SharedSlot: a shared_ptr that readers on any thread take a copy of while a writer replaces it.
//
// It stands in for std::atomic<std::shared_ptr<T>>: the standard library we build with releases
// that type's internal lock bit after a load with relaxed ordering, so the load's read of the
// pointer is not ordered before a later store's write of it. ThreadSanitizer reports the pair as
// a race, and on weakly ordered processors the read may indeed see the new pointer beside the old
// count. An uncontended mutex costs about what that lock bit costs and every tool understands it.
// A slot that is empty says so in a flag of its own, read without the mutex: many threads asking
// an unset slot at once would otherwise all queue on it.
//
// Thread-safety: Load and Store may be called from any thread at once. The value a Store
// replaces is released outside the lock, so its destructor may take locks of its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vellicor::mconc {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value)
      : value_(std::move(value)), empty_(value_ == nullptr) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    // An empty slot (a hook nobody set, asked by every request) is read without the lock.
    if (empty_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
      empty_.store(value_ == nullptr, std::memory_order_release);
    }
    // `value` now holds the replaced pointer; it is released here, after the lock.
  }

 private:
  mutable std::mutex mu_;  // guards value_; nothing else is locked under it
  std::shared_ptr<T> value_;
  std::atomic<bool> empty_{true};  // value_ is null; written under mu_
};

}  // namespace vellicor::mconc
