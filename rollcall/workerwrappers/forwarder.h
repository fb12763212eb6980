// SignalForwarder: hands the signals of a wrapper's queue on to the queue of the worker it wraps.
//
// A task of its own reads `from` and puts each signal into `to`, waiting while `to`'s slot is
// taken, until it has handed on the first signal that is not a hang-up (or `from` is closed and
// everything read was handed on). Hang-ups are passed on, in order and merged while one waits
// for room, or dropped, as asked. `Stopping()` is set as soon as the first stopping signal has
// been read, before it is handed on; the task keeps reading while a hang-up waits, so a wrapper
// waiting on `Stopping()` is never held up by an inner worker that leaves its queue unread.
//
// `Stop` (also run by the destructor) ends the task and waits until it has ended: a hand-over
// still waiting for room gives up, so the task never outlives the wrapper's Run.
#pragma once

#include "pkg/mconc/event.h"
#include "rollcall/signal.h"

namespace vellicor::rollcall::workerwrappers {

class SignalForwarder {
 public:
  enum class Hups { kPass, kDrop };

  SignalForwarder(SignalChan from, SignalChan to, Hups hups);
  ~SignalForwarder();
  SignalForwarder(const SignalForwarder&) = delete;
  SignalForwarder& operator=(const SignalForwarder&) = delete;

  const mconc::Event& Stopping() const { return stopping_; }
  void Stop();

 private:
  mconc::Event stopping_;
  mconc::Event stop_;
  mconc::Event ended_;
};

}  // namespace vellicor::rollcall::workerwrappers
