/*
 * Alternates jittered waits and passes on the caller's thread, while a forwarder task moves
 * signals from the caller's queue to the one the passes read.
 */
#include "rollcall/workerwrappers/fuzzy_repeater.h"

#include <algorithm>

#include "pkg/mconc/select.h"
#include "pkg/mtime/jitter.h"
#include "rollcall/workerwrappers/forwarder.h"

namespace vellicor::rollcall::workerwrappers {

FuzzyRepeater::FuzzyRepeater(mconc::Duration first_time, mconc::Duration subsequent_times,
                             std::shared_ptr<Worker> callback, mconc::Clock& clock)
    : first_time_(first_time),
      subsequent_times_(subsequent_times),
      callback_(std::move(callback)),
      clock_(clock) {}

merrors::Error FuzzyRepeater::Run(SignalChan signals) {
  SignalChan inner(1);
  // Its destructor runs on each return below and ends the task before `inner` goes away.
  SignalForwarder forwarder(signals, inner, SignalForwarder::Hups::kPass);
  // True when the stopping signal came before the delay was over.
  auto wait = [&](mconc::Duration d) {
    return mconc::Select(mconc::On(forwarder.Stopping()), mconc::After(clock_, mtime::Jitter(d))) ==
           0;
  };
  if (wait(first_time_)) return {};
  for (;;) {
    if (merrors::Error err = callback_->Run(inner)) return err;
    // A stopping signal read during the pass has already set the event, so the delay is not sat
    // out.
    if (wait(subsequent_times_)) return {};
  }
}

std::shared_ptr<FuzzyRepeater> NewFuzzyRepeater(mconc::Duration first_time,
                                                mconc::Duration subsequent_times,
                                                std::shared_ptr<Worker> callback,
                                                mconc::Clock& clock) {
  // With -5 s the result is 1 ns; `first_time` goes through unchanged, and a direct constructor
  // call skips this clamp.
  return std::make_shared<FuzzyRepeater>(first_time, std::max(subsequent_times, mconc::Duration(1)),
                                         std::move(callback), clock);
}

}  // namespace vellicor::rollcall::workerwrappers
