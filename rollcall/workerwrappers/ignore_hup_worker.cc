/*
 * Puts a forwarder task between the caller's queue and the inner worker's; the forwarder's
 * destructor ends that task before Run returns, even if no stopping signal came.
 */
#include "rollcall/workerwrappers/ignore_hup_worker.h"

#include "rollcall/workerwrappers/forwarder.h"

namespace vellicor::rollcall::workerwrappers {

merrors::Error IgnoreHUPWorker::Run(SignalChan signals) {
  SignalChan inner(1);
  SignalForwarder forwarder(signals, inner, SignalForwarder::Hups::kDrop);
  return callback_->Run(inner);
}

std::shared_ptr<IgnoreHUPWorker> NewIgnoreHUPWorker(std::shared_ptr<Worker> callback) {
  return std::make_shared<IgnoreHUPWorker>(std::move(callback));
}

}  // namespace vellicor::rollcall::workerwrappers
