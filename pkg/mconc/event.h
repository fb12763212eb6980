// Event: a one-shot broadcast flag (a closed channel in the design's words).
//
// `Event` is a cheap, copyable handle to shared state: copies refer to the same flag. `Set` is
// idempotent and wakes every waiter, blocked or selecting. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace vellicor::mconc {

namespace internal {

// One parked `Select` call. Objects it waits on call Notify() on any change of state.
//
// A Select fires exactly one case. Once it has parked, a case may be fired by the Select itself
// or by the other side of a rendezvous (a receiver taking a parked selecting sender's value), so
// every firing first claims the waiter: `fired` goes from -1 to the case's index once, under
// `claim_mu`. Lock order: an object's mutex, then claim mutexes in address order; `mu` is never
// taken with a claim mutex held.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;
  std::mutex claim_mu;
  int fired = -1;  // guarded by claim_mu
  void Notify() {
    std::lock_guard lock(mu);
    notified = true;
    cv.notify_one();
  }
  // The case that fired, or -1.
  int Fired() {
    std::lock_guard lock(claim_mu);
    return fired;
  }
};

// Claims `self` for its case `index`: true when nothing fired before. A null `self` is an
// operation outside any Select, which always may go ahead.
bool Claim(Waiter* self, int index);

enum class PairClaim { kBoth, kSelfTaken, kOtherTaken };
// Claims `self` (may be null) and `other` together, each for its case: both or neither. Two
// different Selects only; a Select never meets itself.
PairClaim ClaimPair(Waiter* self, int self_index, Waiter* other, int other_index);

// Shared base of selectable objects: a mutex guarding state and the registered waiters.
// Lock order: an object's mutex before a Waiter's mutex.
class Selectable {
 public:
  virtual ~Selectable() = default;
  void AddWaiter(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(Waiter* w) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
  }

 protected:
  // Caller holds mu_.
  void NotifyWaitersLocked() {
    for (Waiter* w : waiters_) w->Notify();
  }
  std::mutex mu_;
  std::condition_variable cv_;

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace internal

class Event {
 public:
  Event();

  void Set() const;
  bool IsSet() const;
  // Blocks until set.
  void Wait() const;
  // Blocks until set or until `timeout` of real time has passed; true when set.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  internal::Selectable* selectable() const;
  friend bool operator==(const Event& a, const Event& b) { return a.state_ == b.state_; }

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace vellicor::mconc
