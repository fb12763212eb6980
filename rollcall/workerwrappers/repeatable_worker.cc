/*
 * Runs passes on the caller's thread, paced by a ticker, while a forwarder task feeds their shared
 * queue and reports the first stopping signal through an event.
 */
#include "rollcall/workerwrappers/repeatable_worker.h"

#include "pkg/mconc/select.h"
#include "pkg/mconc/ticker.h"
#include "rollcall/workerwrappers/forwarder.h"

namespace vellicor::rollcall::workerwrappers {

RepeatableWorker::RepeatableWorker(mconc::Duration run_time, std::shared_ptr<Worker> callback,
                                   mconc::Clock& clock)
    : run_time_(run_time), callback_(std::move(callback)), clock_(clock) {}

merrors::Error RepeatableWorker::Run(SignalChan signals) {
  // A ticker cannot run on a period that is not positive.
  if (run_time_ <= mconc::Duration::zero()) {
    return merrors::New("non-positive interval for RepeatableWorker");
  }
  // Started before the first pass, so periods count from the start of Run: at 60 s, short passes
  // start at 0, 60 and 120 s.
  mconc::Ticker ticker(clock_, run_time_);
  SignalChan inner(1);
  SignalForwarder forwarder(signals, inner, SignalForwarder::Hups::kPass);
  (void)callback_->Run(inner);
  for (;;) {
    std::optional<mconc::TimePoint> tick;
    if (mconc::Select(mconc::On(forwarder.Stopping()), mconc::Recv(ticker.C(), tick)) == 0) break;
    // The event may be set just as a tick is taken; this second look keeps another pass from
    // starting.
    if (forwarder.Stopping().IsSet()) break;
    (void)callback_->Run(inner);
  }
  // Must come before the close, because the forwarder may still be sending to `inner` and relies
  // on it staying open.
  forwarder.Stop();
  inner.Close();
  ticker.Stop();
  return {};
}

std::shared_ptr<RepeatableWorker> NewRepeatableWorker(mconc::Duration run_time,
                                                      std::shared_ptr<Worker> callback,
                                                      mconc::Clock& clock) {
  return std::make_shared<RepeatableWorker>(run_time, std::move(callback), clock);
}

}  // namespace vellicor::rollcall::workerwrappers
