// Signals that directors pass to their workers, and the generator of the director's own signals.
//
// A Signal is immutable once made and shared between tasks through `SignalPtr`; every operation
// is safe from any thread.
#pragma once

#include <memory>

#include "pkg/mconc/chan.h"

namespace vellicor::rollcall {

class Signal {
 public:
  virtual ~Signal() = default;
  // The worker may finish its work in progress before stopping.
  virtual bool GracefulSignal() const = 0;
  // A hang-up: workers and directors pass it on without stopping.
  virtual bool HupSignal() const = 0;
  // The operating-system signal number the value carries.
  virtual int OsSignal() const = 0;
};

using SignalPtr = std::shared_ptr<Signal>;
// The queue a worker reads its signals from. A director gives each worker one that holds 1.
using SignalChan = mconc::Chan<SignalPtr>;

// Makes the signals a director sends on its own (the immediate signal after an unexpected stop).
class SignalGenerator {
 public:
  virtual ~SignalGenerator() = default;
  virtual SignalPtr SignalGraceful() = 0;
  virtual SignalPtr SignalImmediate() = 0;
  virtual SignalPtr SignalRestart() = 0;
};

// Carries one operating-system signal: graceful exactly when it is the interrupt (SIGINT),
// never a hang-up.
class DefaultSignal : public Signal {
 public:
  explicit DefaultSignal(int signal) : signal_(signal) {}
  bool GracefulSignal() const override;
  bool HupSignal() const override { return false; }
  int OsSignal() const override { return signal_; }

 private:
  int signal_;
};

// Every signal it makes carries the interrupt, so all count as graceful and none as a hang-up.
// Stateless; the process shares one instance (product::SignalGenerator()).
class DefaultSignalGenerator : public SignalGenerator {
 public:
  SignalPtr SignalGraceful() override;
  SignalPtr SignalImmediate() override;
  SignalPtr SignalRestart() override;
};

}  // namespace vellicor::rollcall
