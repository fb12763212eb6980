// Router: the worker that owns the agent's shared listening port and splits its connections by
// their first bytes among up to four servers.
//
// Rules, in order (the first that matches takes the connection):
//   1. with the plain cache protocol server: "ORVIX_CACHE" -> it ("protobuf");
//   2. without a certificate: anything -> the HTTP service ("http"); with one: a stream that
//      begins with OPTIONS, GET, HEAD, POST, PUT, DELETE, TRACE or CONNECT -> "http";
//   3. with a certificate: anything else is TLS-terminated and, on the decrypted stream,
//   4. with the TLS cache protocol server: "ORVIX_CACHE" -> it ("protobuf tls");
//   5. anything -> the HTTPS service ("https").
// The bytes read to decide (at most 11) are replayed first to the server that gets the
// connection. While a connection is being sniffed and TLS-terminated it waits in the poller for
// each next piece of its bytes, holding no thread; a wake-up works on what has come without
// blocking, so a slow or silent client holds up no other. A matched connection then waits in
// its rule's queue for the server to accept it; the hand-over never waits, so a burst of matched
// connections holds no thread each, however fast it comes. A failed handshake closes only that
// connection, and so does a client whose first bytes (and handshake) take longer than the
// first-bytes time-out, or whose matching fails in any other way. When the process is out of
// descriptors, accepting pauses briefly (logged at most once per interval) and the connections
// already taken go on.
//
// Run executes a director of the server workers "http", "protobuf", "https" and "protobuf tls"
// (those present) on the router's signal queue. Once they have stopped it closes the shared
// listener, ends every connection still being sniffed or queued, waits for the cache protocol
// servers' connections to end, and returns the workers' errors as one ErrSlice. So when Run
// returns, no server is serving and nothing the servers use is still in use.
//
// Thread-safety: Init, Run and Cleanup follow the worker life cycle; Run runs once.
#pragma once

#include <memory>
#include <optional>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "pkg/pendingrollcall/server.h"
#include "rollcall/worker.h"

namespace vellicor::protocolrouter {

class Router : public rollcall::Worker {
 public:
  // `httpService` is required; `protobufService` and `protobufTLSService` are present when the
  // cache protocol is on, `httpsService` when a certificate is.
  Router(mlog::Logger logger, std::shared_ptr<mnet::Listener> listener,
         std::optional<mnet::Certificate> cert,
         std::shared_ptr<pendingrollcall::Server> httpService,
         std::shared_ptr<pendingrollcall::Server> httpsService,
         std::shared_ptr<pendingrollcall::Server> protobufService,
         std::shared_ptr<pendingrollcall::Server> protobufTLSService);

  // Time a connection has for its first bytes, TLS handshake included; zero (the default): no
  // limit. Set before Run.
  void SetFirstBytesTimeout(mconc::Duration d) { first_bytes_timeout_ = d; }

  merrors::Error Init() override { return {}; }
  merrors::Error Run(rollcall::SignalChan signals) override;
  merrors::Error Cleanup() override { return {}; }

 private:
  struct Routing;

  mlog::Logger logger_;
  std::shared_ptr<mnet::Listener> listener_;
  std::optional<mnet::Certificate> cert_;
  std::shared_ptr<pendingrollcall::Server> http_service_;
  std::shared_ptr<pendingrollcall::Server> https_service_;
  std::shared_ptr<pendingrollcall::Server> protobuf_service_;
  std::shared_ptr<pendingrollcall::Server> protobuf_tls_service_;
  mconc::Duration first_bytes_timeout_{0};
};

std::shared_ptr<Router> NewRouter(mlog::Logger logger, std::shared_ptr<mnet::Listener> listener,
                                  std::optional<mnet::Certificate> cert,
                                  std::shared_ptr<pendingrollcall::Server> httpService,
                                  std::shared_ptr<pendingrollcall::Server> httpsService,
                                  std::shared_ptr<pendingrollcall::Server> protobufService,
                                  std::shared_ptr<pendingrollcall::Server> protobufTLSService);

}  // namespace vellicor::protocolrouter
