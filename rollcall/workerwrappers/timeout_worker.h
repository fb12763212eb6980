// TimeoutWorker: bounds the time its inner worker may take to stop.
//
// The inner worker's Run runs on a thread of the wrapper's with a queue of its own (holds 1).
// Each stopping signal, once handed to the inner worker, starts a deadline: `grace_timeout` after
// a graceful signal, `immediate_timeout` after any other; hang-ups are handed on without one.
// Run returns the inner result when the inner Run ends first.
//
// When a deadline passes first, the inner Run is still running, and letting the director clean
// up under it would tear down what it uses. So the wrapper calls `on_deadline` with the error
// "Failed to finish shutting down in time <deadline>" instead; the default action logs it,
// flushes and ends the process with exit code 2. An action that returns (one that stops the
// inner work another way, such as killing a child process, or a test's) lets Run wait for the
// inner Run to end and then return that error.
//
// Init and Cleanup are the inner worker's. Timing runs on `clock`, which must outlive the
// worker. Both deadlines must be positive.
#pragma once

#include <functional>
#include <memory>

#include "pkg/mconc/clock.h"
#include "pkg/mlog/logger.h"
#include "rollcall/worker.h"

namespace vellicor::rollcall::workerwrappers {

using DeadlineAction = std::function<void(const merrors::Error&)>;

// Logs `err` on `log` at error level (on standard error when `log` writes nothing), flushes,
// and ends the process with exit code 2 without running exit handlers, since other threads are
// still at work.
DeadlineAction ExitOnDeadline(mlog::Logger log = mlog::Logger());

class TimeoutWorker : public Worker {
 public:
  TimeoutWorker(mconc::Duration grace_timeout, mconc::Duration immediate_timeout,
                std::shared_ptr<Worker> callback, DeadlineAction on_deadline, mconc::Clock& clock);

  merrors::Error Cleanup() override { return callback_->Cleanup(); }
  merrors::Error Init() override { return callback_->Init(); }
  merrors::Error Run(SignalChan signals) override;

 private:
  const mconc::Duration grace_timeout_;
  const mconc::Duration immediate_timeout_;
  const std::shared_ptr<Worker> callback_;
  const DeadlineAction on_deadline_;
  mconc::Clock& clock_;
};

// An empty `on_deadline` means ExitOnDeadline().
std::shared_ptr<TimeoutWorker> NewTimeoutWorker(mconc::Duration grace_timeout,
                                                mconc::Duration immediate_timeout,
                                                std::shared_ptr<Worker> callback,
                                                DeadlineAction on_deadline = {},
                                                mconc::Clock& clock = mconc::RealClock());

}  // namespace vellicor::rollcall::workerwrappers
