// Server: a network service that serves the connections of a listener until it is stopped.
//
// Contract of every implementation: `Serve` accepts and serves until the listener fails or the
// server is stopped, and returns once `Close` or `Shutdown` has been called (a listener closed
// under it makes it fail with an error ending in "use of closed network connection").
// `Shutdown` stops accepting and returns when the work in progress has finished, or with the
// context's error when `ctx` ends first; `Close` stops at once. All three may be called from
// different threads.
#pragma once

#include <memory>

#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::pendingrollcall {

class Server {
 public:
  virtual ~Server() = default;
  virtual merrors::Error Close() = 0;
  virtual merrors::Error Serve(std::shared_ptr<mnet::Listener> listener) = 0;
  virtual merrors::Error Shutdown(const mctx::Context& ctx) = 0;
};

}  // namespace vellicor::pendingrollcall
