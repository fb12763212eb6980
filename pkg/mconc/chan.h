// Chan<T>: a bounded, closable queue between tasks (the design's "queue of N").
//
// A copyable handle to shared state. Capacity N > 0 buffers up to N values; capacity 0 is a
// rendezvous: `Send` returns only once a receiver has taken the value, and `TrySend` succeeds
// only while a receiver is blocked in `Recv`. Any two sides meet, blocking or selecting: a
// `Select` parked on a send offers its value, and a receiver (`Recv`, `TryRecv` or another
// `Select`) takes it, firing the sender's case and no other.
//
// After `Close`, sends fail (return false) and receivers drain what is buffered, then get
// nullopt. Closing twice is harmless. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/mconc/event.h"

namespace vellicor::mconc {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : state_(std::make_shared<State>(capacity)) {}

  // Blocks while full (or, at capacity 0, until taken). False when the channel is closed.
  // (Blocking operations hold their own reference, so the handle they were called through may
  // be dropped by another thread meanwhile.)
  bool Send(T value) const { return Hold()->Send(std::move(value), nullptr); }
  // As Send, but gives up when `cancel` is set; false then too.
  bool SendOr(T value, const Event& cancel) const {
    return Hold()->Send(std::move(value), &cancel);
  }
  // Never blocks: false when full, closed, or (capacity 0) no receiver is waiting.
  bool TrySend(T value) const { return state_->TrySend(value); }
  // Variant that leaves `value` untouched on failure.
  bool TrySendRef(T& value) const { return state_->TrySend(value); }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Recv() const { return Hold()->Recv(nullptr); }
  // As Recv, but gives up when `cancel` is set (nullopt then too; see IsClosed to tell apart).
  std::optional<T> RecvOr(const Event& cancel) const { return Hold()->Recv(&cancel); }
  // Never blocks. `closed` (when given) is set true when nullopt means closed-and-drained.
  std::optional<T> TryRecv(bool* closed = nullptr) const { return state_->TryRecv(closed); }

  void Close() const { state_->Close(); }
  bool IsClosed() const { return state_->IsClosed(); }
  size_t Len() const { return state_->Len(); }
  size_t Cap() const { return state_->capacity; }

  internal::Selectable* selectable() const { return state_.get(); }

  // The cases of Select (select.h): each fires only after claiming `self`, the parked Select's
  // waiter (null before it parks), for case `index`.
  bool SelectRecv(std::optional<T>& out, internal::Waiter* self, int index) const {
    return state_->SelectRecv(out, self, index);
  }
  bool SelectSend(T& value, bool* sent, internal::Waiter* self, int index) const {
    return state_->SelectSend(value, sent, self, index);
  }
  // A parked Select's send offer on an unbuffered channel, which a receiver may take.
  void OfferSend(T* value, bool* sent, internal::Waiter* self, int index) const {
    state_->OfferSend(value, sent, self, index);
  }
  void WithdrawSend(internal::Waiter* self) const { state_->WithdrawSend(self); }
  friend bool operator==(const Chan& a, const Chan& b) { return a.state_ == b.state_; }

 private:
  class State;
  std::shared_ptr<State> Hold() const { return state_; }

  class State : public internal::Selectable {
   public:
    explicit State(size_t cap) : capacity(cap) {}
    const size_t capacity;

    bool Send(T value, const Event* cancel) {
      // A cancellable send parks on the cancel event too, through a waiter of its own.
      internal::Waiter waiter;
      Park(cancel, &waiter);
      bool ok = SendParked(std::move(value), cancel, waiter);
      Unpark(cancel, &waiter);
      return ok;
    }

    bool TrySend(T& value) {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (capacity == 0 ? items_.size() >= blocked_receivers_ : items_.size() >= capacity) {
        return false;
      }
      items_.push_back(Item{std::move(value), next_ticket_++});
      Changed();
      return true;
    }

    std::optional<T> Recv(const Event* cancel) {
      internal::Waiter waiter;
      Park(cancel, &waiter);
      std::optional<T> out;
      {
        std::unique_lock lock(mu_);
        ++blocked_receivers_;
        Changed();  // a rendezvous TrySend may now succeed
        while (!TakeLocked(out, nullptr, -1) && !closed_ && !(cancel && cancel->IsSet())) {
          WaitLocked(lock, cancel, waiter);
        }
        --blocked_receivers_;
      }
      Unpark(cancel, &waiter);
      return out;
    }

    std::optional<T> TryRecv(bool* closed) {
      std::lock_guard lock(mu_);
      std::optional<T> out;
      TakeLocked(out, nullptr, -1);
      if (closed) *closed = !out && items_.empty() && closed_;
      return out;
    }

    bool SelectRecv(std::optional<T>& out, internal::Waiter* self, int index) {
      std::lock_guard lock(mu_);
      if (TakeLocked(out, self, index)) return true;
      if (!closed_ || !items_.empty() || !internal::Claim(self, index)) return false;
      out = std::nullopt;
      return true;
    }

    bool SelectSend(T& value, bool* sent, internal::Waiter* self, int index) {
      std::lock_guard lock(mu_);
      if (closed_) {
        if (!internal::Claim(self, index)) return false;
        if (sent) *sent = false;
        return true;
      }
      const bool room =
          capacity == 0 ? items_.size() < blocked_receivers_ : items_.size() < capacity;
      if (!room || !internal::Claim(self, index)) return false;
      items_.push_back(Item{std::move(value), next_ticket_++});
      Changed();
      if (sent) *sent = true;
      return true;
    }

    void OfferSend(T* value, bool* sent, internal::Waiter* self, int index) {
      if (capacity > 0) return;  // a buffered send needs room, not a receiver
      std::lock_guard lock(mu_);
      offers_.push_back(Offer{value, sent, self, index});
      Changed();  // receivers waiting for a sender may now take it
    }

    void WithdrawSend(internal::Waiter* self) {
      if (capacity > 0) return;
      std::lock_guard lock(mu_);
      std::erase_if(offers_, [&](const Offer& o) { return o.waiter == self; });
    }

    void Close() {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      Changed();
    }
    bool IsClosed() {
      std::lock_guard lock(mu_);
      return closed_;
    }
    size_t Len() {
      std::lock_guard lock(mu_);
      return items_.size();
    }

   private:
    struct Item {
      T value;
      uint64_t ticket;
    };
    // A Select parked on a send of `*value`; the Select owns both pointers until it withdraws.
    struct Offer {
      T* value;
      bool* sent;
      internal::Waiter* waiter;
      int index;
    };

    // A value for a receiver (claimed as `self`/`index` when it selects): a queued one first,
    // then a parked selecting sender's, whose case fires with it. False when there is none, or
    // when `self` fired another case meanwhile.
    bool TakeLocked(std::optional<T>& out, internal::Waiter* self, int index) {
      if (!items_.empty()) {
        if (!internal::Claim(self, index)) return false;
        out = PopLocked();
        return true;
      }
      if (closed_) return false;
      for (auto it = offers_.begin(); it != offers_.end(); ++it) {
        switch (internal::ClaimPair(self, index, it->waiter, it->index)) {
          case internal::PairClaim::kSelfTaken:
            return false;
          case internal::PairClaim::kOtherTaken:
            continue;  // that Select fired another case; it withdraws the offer itself
          case internal::PairClaim::kBoth:
            out = std::move(*it->value);
            if (it->sent) *it->sent = true;
            offers_.erase(it);
            Changed();  // wakes the sender, whose case has fired
            return true;
        }
      }
      return false;
    }

    bool SendParked(T value, const Event* cancel, internal::Waiter& waiter) {
      std::unique_lock lock(mu_);
      if (capacity > 0) {
        while (!closed_ && items_.size() >= capacity && !(cancel && cancel->IsSet())) {
          WaitLocked(lock, cancel, waiter);
        }
        if (closed_ || items_.size() >= capacity) return false;
        items_.push_back(Item{std::move(value), next_ticket_++});
        Changed();
        return true;
      }
      // Rendezvous: queue the value and wait until a receiver has taken it.
      const uint64_t ticket = next_ticket_++;
      items_.push_back(Item{std::move(value), ticket});
      Changed();
      while (taken_ <= ticket && !closed_ && !(cancel && cancel->IsSet())) {
        WaitLocked(lock, cancel, waiter);
      }
      if (taken_ > ticket) return true;
      std::erase_if(items_, [&](const Item& it) { return it.ticket == ticket; });
      return false;
    }

    // A cancellable operation waits on a waiter registered with both the channel and the
    // cancel event, so a change of either wakes it.
    void Park(const Event* cancel, internal::Waiter* w) {
      if (!cancel) return;
      AddWaiter(w);
      cancel->selectable()->AddWaiter(w);
    }
    void Unpark(const Event* cancel, internal::Waiter* w) {
      if (!cancel) return;
      cancel->selectable()->RemoveWaiter(w);
      RemoveWaiter(w);
    }
    void WaitLocked(std::unique_lock<std::mutex>& lock, const Event* cancel,
                    internal::Waiter& waiter) {
      if (!cancel) {
        cv_.wait(lock);
        return;
      }
      lock.unlock();
      {
        std::unique_lock wl(waiter.mu);
        waiter.cv.wait(wl, [&] { return waiter.notified; });
        waiter.notified = false;
      }
      lock.lock();
    }

    T PopLocked() {
      Item item = std::move(items_.front());
      items_.pop_front();
      if (item.ticket >= taken_) taken_ = item.ticket + 1;
      Changed();
      return std::move(item.value);
    }

    void Changed() {
      cv_.notify_all();
      NotifyWaitersLocked();
    }

    std::deque<Item> items_;
    std::vector<Offer> offers_;
    bool closed_ = false;
    size_t blocked_receivers_ = 0;
    uint64_t next_ticket_ = 0;
    uint64_t taken_ = 0;  // every ticket below this has been received
  };

  std::shared_ptr<State> state_;
};

}  // namespace vellicor::mconc
