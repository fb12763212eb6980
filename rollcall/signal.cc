/*
 * Counts a signal as graceful by comparing its number with SIGINT, so SIGTERM is not; each
 * generator call allocates a new signal object.
 */
#include "rollcall/signal.h"

#include <csignal>

namespace vellicor::rollcall {

bool DefaultSignal::GracefulSignal() const { return signal_ == SIGINT; }

SignalPtr DefaultSignalGenerator::SignalGraceful() {
  return std::make_shared<DefaultSignal>(SIGINT);
}
SignalPtr DefaultSignalGenerator::SignalImmediate() {
  return std::make_shared<DefaultSignal>(SIGINT);
}
SignalPtr DefaultSignalGenerator::SignalRestart() {
  return std::make_shared<DefaultSignal>(SIGINT);
}

}  // namespace vellicor::rollcall
