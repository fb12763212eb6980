/*
 * Implements the one-time claim that decides which case of a parked waiter fires, and the shared
 * state behind Event handles. Setting an event stores the flag under the state's mutex, then wakes
 * both blocked threads and registered waiters; testing it takes no lock.
 */
#include "pkg/mconc/event.h"

#include <atomic>
#include <functional>

namespace vellicor::mconc {

namespace internal {

bool Claim(Waiter* self, int index) {
  if (self == nullptr) return true;
  std::lock_guard lock(self->claim_mu);
  if (self->fired >= 0) return false;
  self->fired = index;
  return true;
}

PairClaim ClaimPair(Waiter* self, int self_index, Waiter* other, int other_index) {
  if (self == other) return PairClaim::kOtherTaken;
  if (self == nullptr) return Claim(other, other_index) ? PairClaim::kBoth : PairClaim::kOtherTaken;
  // One address order for both locks keeps two threads that pair the same waiters from opposite
  // sides from deadlocking; std::less orders unrelated pointers, which a plain < does not
  // guarantee.
  Waiter* first = std::less<Waiter*>()(self, other) ? self : other;
  Waiter* second = first == self ? other : self;
  std::lock_guard lock_first(first->claim_mu);
  std::lock_guard lock_second(second->claim_mu);
  // Both tests come before either write, so a failed claim leaves both waiters as they were.
  if (self->fired >= 0) return PairClaim::kSelfTaken;
  if (other->fired >= 0) return PairClaim::kOtherTaken;
  self->fired = self_index;
  other->fired = other_index;
  return PairClaim::kBoth;
}

}  // namespace internal

class Event::State : public internal::Selectable {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return;
    // Release pairs with the acquire in IsSet: a thread that sees true also sees what the setter
    // wrote before Set.
    set_.store(true, std::memory_order_release);
    cv_.notify_all();
    NotifyWaitersLocked();
  }
  // Without the lock: a flag that every request of a service asks about (its stop) would have
  // all their threads queue on one mutex.
  bool IsSet() { return set_.load(std::memory_order_acquire); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_.load(std::memory_order_relaxed); });
  }
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_.load(std::memory_order_relaxed); });
  }

 private:
  std::atomic<bool> set_{false};  // written under mu_
};

Event::Event() : state_(std::make_shared<State>()) {}
void Event::Set() const { state_->Set(); }
bool Event::IsSet() const { return state_->IsSet(); }
void Event::Wait() const {
  // The copy keeps the state alive while this thread blocks, even if the handle is destroyed
  // meanwhile.
  auto s = state_;
  s->Wait();
}
// The pointer owns nothing and is valid only while some copy of the Event lives.
internal::Selectable* Event::selectable() const { return state_.get(); }
bool Event::WaitFor(std::chrono::nanoseconds timeout) const {
  auto s = state_;
  return s->WaitFor(timeout);
}

}  // namespace vellicor::mconc
