// OnePort: the agent's servers on one port, as a stand-in for tests that need the agent's wire
// behaviour without the rest of the agent: both cache protocol instances and both HTTP service
// instances behind the protocol router, over a cache store the caller owns. With a certificate
// in the settings the TLS instances take the connections that begin with a TLS handshake;
// without one the plain ones take everything.
//
// With TandrelEnabled the TLS instance proxies the version-control service at TandrelURL with
// the settings' AgentAuth as the agent's credential, and the prefetcher runs beside the servers;
// editors' tokens are checked against the settings' JWTPublicKey. When the settings name
// endpoints in ProtobufForwardPuts or ProtobufRetrieveItems, the put forwarder and the item
// retriever run beside the servers, as the agent runs them.
//
// Start runs the router and those workers on threads of their own; Stop sends each the
// graceful signal and returns once every server and worker has stopped and every cache protocol
// connection has ended, with the router's errors. After Stop the store may be cleaned up.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "rollcall/signal.h"
#include "rollcall/worker.h"

namespace vellicor::mcache {
class Cache;
}  // namespace vellicor::mcache
namespace vellicor::i15n {
class I15N;
}  // namespace vellicor::i15n
namespace vellicor::protocolrouter {
class Router;
}  // namespace vellicor::protocolrouter

namespace vellicor::oneport {

class OnePort {
 public:
  // `cache` must outlive Stop. Fails when the settings name a certificate that cannot be loaded.
  static merrors::Result<std::unique_ptr<OnePort>> New(
      std::string persist, std::shared_ptr<const config::Config> settings,
      std::shared_ptr<i15n::I15N> instrm, mcache::Cache* cache,
      std::shared_ptr<mnet::TcpListener> listener, mlog::Logger logger);
  ~OnePort();

  void Start();
  merrors::Error Stop();
  bool tls() const { return tls_; }

 private:
  OnePort() = default;

  bool tls_ = false;
  std::shared_ptr<protocolrouter::Router> router_;
  rollcall::SignalChan signals_{1};
  std::thread running_;
  // The prefetcher and the replication workers, their signal queues and threads.
  std::vector<std::shared_ptr<rollcall::Worker>> workers_;
  std::vector<rollcall::SignalChan> worker_signals_;
  std::vector<std::thread> worker_threads_;
  merrors::Error result_;
};

}  // namespace vellicor::oneport
