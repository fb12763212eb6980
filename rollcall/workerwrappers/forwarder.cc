#include "rollcall/workerwrappers/forwarder.h"

#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"

namespace vellicor::rollcall::workerwrappers {
namespace {

// Keeps reading `from` while a hang-up waits for room in `to`, so that a stopping signal is
// noticed (and `stopping` set) even when the inner worker never reads its queue. Waiting
// hang-ups are merged into one: a second hang-up asks for nothing the first does not.
void Forward(SignalChan from, SignalChan to, SignalForwarder::Hups hups, mconc::Event stopping,
             mconc::Event stop) {
  SignalPtr hup;   // waiting to be handed on
  SignalPtr last;  // the stopping signal, once read
  bool from_open = true;
  for (;;) {
    SignalPtr& next = hup ? hup : last;
    if (!next && !from_open) return;
    std::optional<SignalPtr> read;
    SignalPtr to_send = next;
    int fired;
    if (!next) {
      fired = mconc::Select(mconc::On(stop), mconc::Recv(from, read)) == 0 ? 0 : 2;
    } else if (last || !from_open) {
      fired = mconc::Select(mconc::On(stop), mconc::Send(to, to_send));
    } else {
      fired = mconc::Select(mconc::On(stop), mconc::Send(to, to_send), mconc::Recv(from, read));
    }
    if (fired == 0) return;
    if (fired == 1) {  // `to` took `next` (it is never closed while we run)
      const bool was_last = !hup;
      next.reset();
      if (was_last) return;
      continue;
    }
    if (!read) {
      from_open = false;
    } else if (*read && (*read)->HupSignal()) {
      if (hups == SignalForwarder::Hups::kPass) hup = *read;
    } else if (*read) {
      stopping.Set();
      last = *read;
    }
  }
}

}  // namespace

SignalForwarder::SignalForwarder(SignalChan from, SignalChan to, Hups hups) {
  mconc::Spawn([from, to, hups, stopping = stopping_, stop = stop_, ended = ended_] {
    Forward(from, to, hups, stopping, stop);
    ended.Set();
  });
}

SignalForwarder::~SignalForwarder() { Stop(); }

void SignalForwarder::Stop() {
  stop_.Set();
  ended_.Wait();
}

}  // namespace vellicor::rollcall::workerwrappers
