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
// the value was sent, or when the channel is closed (`*sent` false). `After` arms a timer on the
// given clock that Select stops again when it returns.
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
  Case(internal::Selectable* obj, std::function<bool()> try_fire,
       std::function<void()> done = nullptr)
      : obj_(obj), try_fire_(std::move(try_fire)), done_(std::move(done)) {}

  internal::Selectable* obj() const { return obj_; }
  bool TryFire() const { return try_fire_(); }
  void Done() const {
    if (done_) done_();
  }

 private:
  internal::Selectable* obj_;
  std::function<bool()> try_fire_;
  std::function<void()> done_;
};

template <class T>
Case Recv(const Chan<T>& ch, std::optional<T>& out) {
  return Case(ch.selectable(), [ch, &out] {
    bool closed = false;
    out = ch.TryRecv(&closed);
    return out.has_value() || closed;
  });
}

template <class T>
Case Send(const Chan<T>& ch, T& value, bool* sent = nullptr) {
  return Case(ch.selectable(), [ch, &value, sent] {
    if (ch.TrySendRef(value)) {
      if (sent) *sent = true;
      return true;
    }
    if (ch.IsClosed()) {
      if (sent) *sent = false;
      return true;
    }
    return false;
  });
}

inline Case On(const Event& ev) {
  return Case(ev.selectable(), [ev] { return ev.IsSet(); });
}

inline Case After(Clock& clock, Duration d) {
  Event ev;
  auto timer = std::make_shared<Timer>(clock.AfterFunc(d, [ev] { ev.Set(); }));
  return Case(
      ev.selectable(), [ev] { return ev.IsSet(); }, [timer] { timer->Stop(); });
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
