// FuzzyRepeater: runs its inner worker's Run as a pass, again and again, after jittered delays.
//
// The first pass comes after Jitter(first_time), each later one Jitter(subsequent_times) after the
// previous pass ended (a new draw each time; Jitter spreads a delay uniformly over 90 % to 110 %).
// The first stopping signal ends the wait in progress and Run returns no error; a pass in progress
// is never interrupted by the wrapper, though the pass itself may read the signals, which are
// handed to it on a queue that holds 1. The first pass that fails ends Run with its error.
// Init and Cleanup are the inner worker's. Timing runs on `clock`, which must outlive the worker.
#pragma once

#include <memory>

#include "pkg/mconc/clock.h"
#include "rollcall/worker.h"

namespace vellicor::rollcall::workerwrappers {

class FuzzyRepeater : public Worker {
 public:
  FuzzyRepeater(mconc::Duration first_time, mconc::Duration subsequent_times,
                std::shared_ptr<Worker> callback, mconc::Clock& clock);

  merrors::Error Cleanup() override { return callback_->Cleanup(); }
  merrors::Error Init() override { return callback_->Init(); }
  merrors::Error Run(SignalChan signals) override;

 private:
  const mconc::Duration first_time_;
  const mconc::Duration subsequent_times_;
  const std::shared_ptr<Worker> callback_;
  mconc::Clock& clock_;
};

// A `subsequent_times` below 1 ns becomes 1 ns.
std::shared_ptr<FuzzyRepeater> NewFuzzyRepeater(mconc::Duration first_time,
                                                mconc::Duration subsequent_times,
                                                std::shared_ptr<Worker> callback,
                                                mconc::Clock& clock = mconc::RealClock());

}  // namespace vellicor::rollcall::workerwrappers
