// The upstream chain of the tandrel proxy, outermost first: the reverse proxy held by the
// controller, `upstreamTransport` (retries of body-less idempotent requests with a jittered,
// doubling delay), `reverseProxyRoundTripper` (one more try of a 5xx for a request of length 0,
// and transport failures turned into short 502 texts), and the HTTP transport.
//
// The chain is built once per service instance and shared by all of its request tasks; no layer
// holds mutable state. A retrying request sleeps, on the chain's clock, in its own task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/httpservice/reverse_proxy.h"
#include "internal/httpservice/round_tripper.h"
#include "pkg/mconc/clock.h"
#include "pkg/mio/io.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"

namespace vellicor::httpservice {

class upstreamController {
 public:
  virtual ~upstreamController() = default;
  virtual merrors::Error doProxy(mhttp::ResponseWriter& w, mhttp::Request& r) = 0;
  virtual std::shared_ptr<RoundTripper> getTransport() const = 0;
  // Only before the first request.
  virtual void setTransport(std::shared_ptr<RoundTripper> transport) = 0;
};

class standardUpstreamController : public upstreamController {
 public:
  explicit standardUpstreamController(std::unique_ptr<httpservice::ReverseProxy> proxy)
      : ReverseProxy(std::move(proxy)) {}
  // Serves the request through the proxy; never fails.
  merrors::Error doProxy(mhttp::ResponseWriter& w, mhttp::Request& r) override;
  std::shared_ptr<RoundTripper> getTransport() const override;
  void setTransport(std::shared_ptr<RoundTripper> transport) override;

  std::unique_ptr<httpservice::ReverseProxy> ReverseProxy;
};

// A controller for `target` (a URL without trailing slash) whose proxy transport is a
// reverseProxyRoundTripper over the HTTP transport of UpstreamTransportOptions.
std::shared_ptr<upstreamController> newUpstreamController(
    std::string_view target, mtime::Duration timeout, mtime::Duration keep_alive,
    bool insecure_skip_verify, bool auto_enable_http2, mlog::Logger logger);

class upstreamTransport : public RoundTripper {
 public:
  // `attempts` below 1 counts as 1; `clock` must outlive the transport.
  upstreamTransport(std::shared_ptr<RoundTripper> round_tripper, int64_t attempts,
                    mtime::Duration delay, mlog::Logger logger,
                    mconc::Clock& clock = mconc::RealClock());

  // A request without a body (or of declared length 0) whose method is GET, HEAD, TRACE,
  // DELETE or OPTIONS is tried up to `attempts` times while it fails or gets a 5xx, sleeping
  // Jitter(delay) before every try but the first and doubling the delay; a retried reply's body
  // is closed. Any other request goes once. The last outcome is returned.
  merrors::Result<mhttp::Response> RoundTrip(mhttp::Request& req) override;

  const std::shared_ptr<RoundTripper>& roundTripper() const { return round_tripper_; }

 private:
  std::shared_ptr<RoundTripper> round_tripper_;
  const int64_t attempts_;
  const mtime::Duration delay_;
  mlog::Logger logger_;
  mconc::Clock& clock_;
};

class reverseProxyRoundTripper : public RoundTripper {
 public:
  explicit reverseProxyRoundTripper(std::shared_ptr<RoundTripper> transport)
      : transport_(std::move(transport)) {}

  // A 5xx reply to a request of declared length 0 is tried once more. Failures of the kinds of
  // the HTTP transport become 502 replies: "unable to connect to host", "upstream request
  // timeout", "request canceled", "waiting for connection", "upstream response read timeout";
  // any other failure is returned as it is.
  merrors::Result<mhttp::Response> RoundTrip(mhttp::Request& req) override;

  // A 502 reply with `message` as its whole text body; `failed`, when given, has its body closed.
  static mhttp::Response newErrorResponse(const mhttp::Request& req, mhttp::Response* failed,
                                          std::string_view message);

 private:
  std::shared_ptr<RoundTripper> transport_;
};

// Closes `closer` when there is one, ignoring its error and any failure inside the close.
void closeQuietly(mio::Closer* closer);

}  // namespace vellicor::httpservice
