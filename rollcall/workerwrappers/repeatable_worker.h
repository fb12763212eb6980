// RepeatableWorker: runs its inner worker's Run at once and then again on a fixed period until a
// stopping signal, discarding every pass's result.
//
// A tick that falls while a pass runs is held (one at most), so the next pass starts as soon as
// the running one ends; ticks never pile up beyond one. Signals reach the passes on one queue
// that holds 1 and is closed once the wrapper stops. Run returns no error after a stopping
// signal; it fails only for a period that is not positive. Init and Cleanup are the inner
// worker's. Timing runs on `clock`, which must outlive the worker.
#pragma once

#include <memory>

#include "pkg/mconc/clock.h"
#include "rollcall/worker.h"

namespace vellicor::rollcall::workerwrappers {

class RepeatableWorker : public Worker {
 public:
  RepeatableWorker(mconc::Duration run_time, std::shared_ptr<Worker> callback, mconc::Clock& clock);

  merrors::Error Cleanup() override { return callback_->Cleanup(); }
  merrors::Error Init() override { return callback_->Init(); }
  merrors::Error Run(SignalChan signals) override;

 private:
  const mconc::Duration run_time_;
  const std::shared_ptr<Worker> callback_;
  mconc::Clock& clock_;
};

std::shared_ptr<RepeatableWorker> NewRepeatableWorker(mconc::Duration run_time,
                                                      std::shared_ptr<Worker> callback,
                                                      mconc::Clock& clock = mconc::RealClock());

}  // namespace vellicor::rollcall::workerwrappers
