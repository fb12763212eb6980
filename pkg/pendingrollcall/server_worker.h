// ServerWorker: runs a Server on a listener as a worker.
//
// Run serves on a thread of its own until the first signal (hang-ups are not told apart): a
// graceful one shuts the server down, letting work in progress finish without a time limit;
// any other closes it at once. Run returns that call's result after `Serve` has returned too.
// When `Serve` ends by itself, a nil result, "mux: listener closed" or an error ending in
// "use of closed network connection" (the listener was closed under the server) count as a
// clean end; any other error ends the worker with that error. Init and Cleanup do nothing.
#pragma once

#include <memory>

#include "pkg/mnet/tcp.h"
#include "pkg/pendingrollcall/server.h"
#include "rollcall/worker.h"

namespace vellicor::pendingrollcall {

class ServerWorker : public rollcall::Worker {
 public:
  // A null `server` makes Run fail with "no server defined".
  ServerWorker(std::shared_ptr<Server> server, std::shared_ptr<mnet::Listener> listener)
      : server_(std::move(server)), listener_(std::move(listener)) {}

  merrors::Error Cleanup() override { return {}; }
  merrors::Error Init() override { return {}; }
  merrors::Error Run(rollcall::SignalChan signals) override;

 private:
  const std::shared_ptr<Server> server_;
  const std::shared_ptr<mnet::Listener> listener_;
};

std::shared_ptr<ServerWorker> NewServerWorker(std::shared_ptr<Server> server,
                                              std::shared_ptr<mnet::Listener> listener);

}  // namespace vellicor::pendingrollcall
