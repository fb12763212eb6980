// Worker: a long-running part of the system, run by a Director.
//
// Life cycle: `Init` once; if it succeeded, `Run` once on a thread of the director's; after every
// worker's `Run` has returned, `Cleanup` once (also on the director's calling thread). `Run`
// only reads `signals`; it returns after a stopping signal once the worker has stopped, or when
// the worker fails or ends by itself. A `Run` returns only after the tasks it started stopped.
#pragma once

#include "pkg/merrors/error.h"
#include "rollcall/signal.h"

namespace vellicor::rollcall {

class Worker {
 public:
  virtual ~Worker() = default;
  virtual merrors::Error Cleanup() = 0;
  virtual merrors::Error Init() = 0;
  virtual merrors::Error Run(SignalChan signals) = 0;
};

}  // namespace vellicor::rollcall
