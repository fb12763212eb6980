// Select: wait for the first of several cases — a receive, a send, an event, a deadline.
//
//   std::optional<Signal> sig;
//   switch (mconc::Select(mconc::Recv(signals, sig), mconc::On(ctx.Done()),
//                         mconc::After(clock, 60s))) {
//     case 0: ...  // sig holds the value, or nullopt when the channel was closed
//     case 1: ...
//     case 2: ...
//   }
//
// Cases are tried in the order given, so an earlier ready case wins over a later one. A receive
// case fires on a value or on a closed, drained channel (out = nullopt). A send case fires when
// the value was sent, or when the channel is closed (`*sent` false); on an unbuffered channel a
// parked send case is taken by any receiver, selecting or not. `After` arms a timer on the given
// clock that Select stops again when it returns. Exactly one case fires.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/mconc/chan.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"

namespace vellicor::mconc {

class Case {
 public:
  // `try_fire(self, index)` fires the case when it is ready, claiming `self` (the parked
  // Select's waiter, null before it parks) for `index` first; `park` and `unpark` (optional)
  // register and withdraw what the case offers while the Select is parked.
  using TryFireFn = std::function<bool(internal::Waiter* self, int index)>;
  using ParkFn = std::function<void(internal::Waiter* self, int index)>;
  using UnparkFn = std::function<void(internal::Waiter* self)>;

  Case(internal::Selectable* obj, TryFireFn try_fire, std::function<void()> done = nullptr,
       ParkFn park = nullptr, UnparkFn unpark = nullptr)
      : obj_(obj),
        try_fire_(std::move(try_fire)),
        done_(std::move(done)),
        park_(std::move(park)),
        unpark_(std::move(unpark)) {}

  internal::Selectable* obj() const { return obj_; }
  bool TryFire(internal::Waiter* self, int index) const { return try_fire_(self, index); }
  void Park(internal::Waiter* self, int index) const {
    if (park_) park_(self, index);
  }
  void Unpark(internal::Waiter* self) const {
    if (unpark_) unpark_(self);
  }
  void Done() const {
    if (done_) done_();
  }

 private:
  internal::Selectable* obj_;
  TryFireFn try_fire_;
  std::function<void()> done_;
  ParkFn park_;
  UnparkFn unpark_;
};

template <class T>
Case Recv(const Chan<T>& ch, std::optional<T>& out) {
  return Case(ch.selectable(), [ch, &out](internal::Waiter* self, int index) {
    return ch.SelectRecv(out, self, index);
  });
}

template <class T>
Case Send(const Chan<T>& ch, T& value, bool* sent = nullptr) {
  return Case(
      ch.selectable(),
      [ch, &value, sent](internal::Waiter* self, int index) {
        return ch.SelectSend(value, sent, self, index);
      },
      nullptr,
      [ch, &value, sent](internal::Waiter* self, int index) {
        ch.OfferSend(&value, sent, self, index);
      },
      [ch](internal::Waiter* self) { ch.WithdrawSend(self); });
}

inline Case On(const Event& ev) {
  return Case(ev.selectable(), [ev](internal::Waiter* self, int index) {
    return ev.IsSet() && internal::Claim(self, index);
  });
}

inline Case After(Clock& clock, Duration d) {
  Event ev;
  auto timer = std::make_shared<Timer>(clock.AfterFunc(d, [ev] { ev.Set(); }));
  return Case(
      ev.selectable(),
      [ev](internal::Waiter* self, int index) {
        return ev.IsSet() && internal::Claim(self, index);
      },
      [timer] { timer->Stop(); });
}

// Blocks until a case fires; returns its index.
int SelectCases(const std::vector<Case>& cases);
// Returns the index of the first ready case, or -1 without blocking.
int TrySelectCases(const std::vector<Case>& cases);

template <class... Cases>
int Select(Cases&&... cases) {
  return SelectCases(std::vector<Case>{std::forward<Cases>(cases)...});
}
template <class... Cases>
int TrySelect(Cases&&... cases) {
  return TrySelectCases(std::vector<Case>{std::forward<Cases>(cases)...});
}

}  // namespace vellicor::mconc
