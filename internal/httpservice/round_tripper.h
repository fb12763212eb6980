// RoundTripper: one layer of the outbound chain of the proxy, and the HTTP transport at its
// bottom.
//
// A layer takes one request and gives its reply as soon as the reply header is there (the body
// streams; the caller reads it to the end or closes it) or an error. Layers hold no mutable
// state of their own and serve any number of tasks at once. The transport below never follows
// redirects: a 302 reaches the caller as it came.
#pragma once

#include <memory>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/transport.h"
#include "pkg/mtime/duration.h"

namespace vellicor::httpservice {

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual merrors::Result<mhttp::Response> RoundTrip(mhttp::Request& req) = 0;
};

// The HTTP transport as a layer.
class HTTPTransport : public RoundTripper {
 public:
  explicit HTTPTransport(mhttp::TransportOptions options)
      : transport_(std::make_shared<mhttp::Transport>(std::move(options))) {}
  merrors::Result<mhttp::Response> RoundTrip(mhttp::Request& req) override {
    return transport_->RoundTrip(req);
  }
  mhttp::Transport& transport() { return *transport_; }

 private:
  std::shared_ptr<mhttp::Transport> transport_;
};

// The transport settings of the upstream chain from the Tandrel client's settings: `timeout`
// (15 seconds when 0) limits the connect, the TLS handshake, the wait for the reply header and
// the wait for "100 Continue"; `keep_alive` is the TCP keep-alive period; the certificate check
// is skipped with `insecure_skip_verify`; proxies come from the process environment; HTTP/1.1
// only, whatever `auto_enable_http2` says.
mhttp::TransportOptions UpstreamTransportOptions(mtime::Duration timeout,
                                                 mtime::Duration keep_alive,
                                                 bool insecure_skip_verify, bool auto_enable_http2);

}  // namespace vellicor::httpservice
