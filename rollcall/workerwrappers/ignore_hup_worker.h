// IgnoreHUPWorker: keeps hang-up signals from its inner worker.
//
// The inner worker's Run runs on the caller's thread with a queue of its own (holds 1) that
// receives only the first signal that is not a hang-up. Init and Cleanup are the inner worker's.
#pragma once

#include <memory>

#include "rollcall/worker.h"

namespace vellicor::rollcall::workerwrappers {

class IgnoreHUPWorker : public Worker {
 public:
  explicit IgnoreHUPWorker(std::shared_ptr<Worker> callback) : callback_(std::move(callback)) {}

  merrors::Error Cleanup() override { return callback_->Cleanup(); }
  merrors::Error Init() override { return callback_->Init(); }
  merrors::Error Run(SignalChan signals) override;

 private:
  const std::shared_ptr<Worker> callback_;
};

std::shared_ptr<IgnoreHUPWorker> NewIgnoreHUPWorker(std::shared_ptr<Worker> callback);

}  // namespace vellicor::rollcall::workerwrappers
