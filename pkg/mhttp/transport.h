// The outbound HTTP/1.1 transport and the client that follows redirects over it.
//
// Transport sends one request and returns the reply as soon as its header has arrived; the
// reply's body streams from the connection as the caller reads it, and the caller must read it
// to the end or close it. Connections are kept for reuse after a reply that was read whole (at
// most `max_idle_per_host` idle ones per destination, no idle time limit); an idle connection
// that the peer has closed is noticed before reuse, and a request without a body that fails on a
// reused connection before any reply byte arrived is sent once more on a new one.
//
// Proxies come from the environment (proxy.h): an http request goes to the proxy in absolute
// form, an https one through a CONNECT tunnel. TLS verifies the server's chain and host name
// unless insecure_skip_verify is set. When the request names no Accept-Encoding (and no Range,
// and is not HEAD) the transport asks for gzip and unpacks a gzip reply itself: the reply then
// has no Content-Encoding and no length, and its body yields the unpacked bytes.
//
// Time limits (zero: none): dial, TLS handshake, the wait for the reply header after the request
// was written, and the wait for "100 Continue" before a body announced with "Expect:
// 100-continue" is sent anyway. Cancelling the request's context closes its connection.
//
// HttpClient follows redirects (301, 302, 303, 307, 308) up to 10 in a row; a redirect to
// another host drops the credential headers; 301/302 turn a POST, and 303 anything but GET and
// HEAD, into a bodiless GET; a 307/308 whose body cannot be sent again is returned as it is.
// A redirect check on the request's context (request_context.h) is asked before each hop; its
// error ends the call.
// Its errors read like `Get "http://host/path": <cause>`.
//
// Failures of RoundTrip that a caller may act on carry a kind, told apart with merrors::Is (the
// error's text stays its cause's): ErrConnect, ErrHeaderTimeout, ErrRequestCanceled,
// ErrConnectionWait; a reply body read that its request's context ended is ErrBodyReadTimeout
// (deadline) or ErrRequestCanceled. Any other failure (a peer that closed without a reply, a
// malformed reply, a failing request body, TLS) carries none.
//
// Thread-safety: a Transport and an HttpClient may be shared by any number of tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/proxy.h"

namespace vellicor::mnet {
class CertPool;
}

namespace vellicor::mhttp {

// Connecting failed (also through a proxy), or the connection broke while the request went out
// or its reply header came in.
extern const merrors::Error ErrConnect;  // "connection failed"
// The reply header did not come within `response_header_timeout`.
extern const merrors::Error ErrHeaderTimeout;  // "timeout awaiting response headers"
// The request's context ended while the request was under way.
extern const merrors::Error ErrRequestCanceled;  // "request canceled"
// The request's context ended before the request had a connection.
extern const merrors::Error ErrConnectionWait;  // "request canceled while waiting for connection"
// The request context's deadline passed while the reply body was being read.
extern const merrors::Error ErrBodyReadTimeout;  // "request canceled (deadline passed while
                                                 // reading body)"

struct TransportOptions {
  mconc::Duration dial_timeout{0};
  // TCP keep-alive period of new connections: 0 means 15 seconds, negative switches it off.
  mconc::Duration keep_alive{0};
  mconc::Duration tls_handshake_timeout{0};
  mconc::Duration response_header_timeout{0};
  mconc::Duration expect_continue_timeout{0};
  bool insecure_skip_verify = false;
  std::shared_ptr<const mnet::CertPool> root_cas;  // null: the system's roots
  size_t max_idle_per_host = 2;
  bool disable_compression = false;
  // Where proxies come from; unset: the process environment, read at the first request.
  std::optional<ProxyEnvironment> proxy_environment;
};

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. The request's body (when present) is read to its end and closed.
  Result<Response> RoundTrip(Request& req);
  // Closes every idle connection.
  void CloseIdleConnections();
  size_t IdleConnections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  Result<Response> Do(Request req) const;
  Transport& transport() const { return *transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

// "http://host/path?query" of an outgoing request.
std::string RequestURL(const Request& req);

}  // namespace vellicor::mhttp
