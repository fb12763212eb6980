/*
 * Builds the chain that carries a proxied request upstream and decides what is retried and what
 * becomes an error reply. A controller hands each request to its reverse proxy, which
 * newUpstreamController sets up over a reverseProxyRoundTripper and an HTTP transport. That round
 * tripper turns known transport failures into 502 replies, so an upstreamTransport placed around
 * it sees them as 5xx and may retry them. Both retry layers close the body of a reply they drop
 * and leave the returned one open for the caller.
 */
#include "internal/httpservice/upstream.h"

#include <limits>

#include "pkg/mhttp/uniform.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mtime/jitter.h"

namespace vellicor::httpservice {

namespace {

// Stands in only for a timeout of exactly zero.
constexpr auto kDefaultUpstreamTimeout = std::chrono::seconds(15);
// Enough kept connections for many editors at once; the pool has no idle time limit.
constexpr size_t kUpstreamIdlePerHost = 100;

// The match is exact and case-sensitive. POST, PUT and PATCH are left out because repeating them
// could apply a change twice.
bool IsRetryableMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "TRACE" || m == "DELETE" || m == "OPTIONS";
}

// A failed result holds no reply and gives false, so callers must handle failures separately.
bool Is5xx(const merrors::Result<mhttp::Response>& r) {
  return r && r->status_code >= 500 && r->status_code < 600;
}

// A body that owns its text.
class TextBody : public mio::ReadCloser {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)), reader_(text_) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override { return reader_.Read(buf); }
  merrors::Error Close() override { return reader_.Close(); }

 private:
  // Must stay declared before reader_, which is constructed from it; members are initialised in
  // declaration order.
  const std::string text_;
  mio::BytesReader reader_;
};

// Saturates at the int64 maximum instead of overflowing: 100 ms becomes 200 ms, but anything above
// half the maximum becomes the maximum.
mtime::Duration Doubled(mtime::Duration d) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return d.Nanoseconds() > kMax / 2 ? mtime::Duration(kMax) : d * 2;
}

}  // namespace

mhttp::TransportOptions UpstreamTransportOptions(mtime::Duration timeout,
                                                 mtime::Duration keep_alive,
                                                 bool insecure_skip_verify,
                                                 bool /*auto_enable_http2*/) {
  // The one value limits four phases separately, so a timeout of 0 gives dialling, the TLS
  // handshake, the response headers and expect-continue 15 seconds each. A zero keep_alive gets no
  // such default.
  const mconc::Duration t =
      timeout.Nanoseconds() == 0 ? mconc::Duration(kDefaultUpstreamTimeout) : timeout.chrono();
  mhttp::TransportOptions o;
  o.dial_timeout = t;
  o.keep_alive = keep_alive.chrono();
  o.tls_handshake_timeout = t;
  o.response_header_timeout = t;
  o.expect_continue_timeout = t;
  o.insecure_skip_verify = insecure_skip_verify;
  o.max_idle_per_host = kUpstreamIdlePerHost;
  // Replies pass to the editor as they came, compressed or not.
  o.disable_compression = true;
  return o;
}

merrors::Error standardUpstreamController::doProxy(mhttp::ResponseWriter& w, mhttp::Request& r) {
  ReverseProxy->ServeHTTP(w, r);
  return {};
}

std::shared_ptr<RoundTripper> standardUpstreamController::getTransport() const {
  return ReverseProxy->transport();
}

void standardUpstreamController::setTransport(std::shared_ptr<RoundTripper> transport) {
  ReverseProxy->set_transport(std::move(transport));
}

// A target that does not parse still yields a controller, so the result is never null. The logger
// is moved last, after the error above it has been written.
std::shared_ptr<upstreamController> newUpstreamController(
    std::string_view target, mtime::Duration timeout, mtime::Duration keep_alive,
    bool insecure_skip_verify, bool auto_enable_http2, mlog::Logger logger) {
  std::optional<ProxyTarget> parsed = ParseProxyTarget(target);
  if (!parsed) {
    logger.Error("invalid upstream URL; proxied requests get 502",
                 mlog::String("url", std::string(target)));
  }
  auto transport = std::make_shared<reverseProxyRoundTripper>(std::make_shared<HTTPTransport>(
      UpstreamTransportOptions(timeout, keep_alive, insecure_skip_verify, auto_enable_http2)));
  return std::make_shared<standardUpstreamController>(
      std::make_unique<ReverseProxy>(std::move(parsed), std::move(transport), std::move(logger)));
}

upstreamTransport::upstreamTransport(std::shared_ptr<RoundTripper> round_tripper, int64_t attempts,
                                     mtime::Duration delay, mlog::Logger logger,
                                     mconc::Clock& clock)
    : round_tripper_(std::move(round_tripper)),
      attempts_(std::max<int64_t>(1, attempts)),
      delay_(delay),
      logger_(std::move(logger)),
      clock_(clock) {}

// With 3 attempts and a delay of 100 ms, the sleeps are Jitter(100 ms) and then Jitter(200 ms).
// Jitter is applied to a copy, so the doubling itself stays exact.
merrors::Result<mhttp::Response> upstreamTransport::RoundTrip(mhttp::Request& req) {
  const bool bodiless = req.body == nullptr || req.content_length == 0;
  if (!bodiless || !IsRetryableMethod(req.method)) return round_tripper_->RoundTrip(req);
  const std::string id(req.header.Get(mhttp::kIDHeader));
  mtime::Duration delay = delay_;
  // Placeholder only: the constructor raises attempts_ to at least 1, so the loop always
  // overwrites it.
  merrors::Result<mhttp::Response> last = merrors::Fail(merrors::New("no attempt made"));
  for (int64_t attempt = 0; attempt < attempts_; ++attempt) {
    if (attempt > 0) {
      clock_.Sleep(mtime::Jitter(delay));
      delay = Doubled(delay);
    }
    last = round_tripper_->RoundTrip(req);
    if (!last) {
      logger_.Warn("got error while proxying", mlog::String("X-Request-Id", id),
                   mlog::Err(last.error()));
      continue;
    }
    if (!Is5xx(last)) break;
    logger_.Warn("got 5xx while proxying", mlog::String("X-Request-Id", id),
                 mlog::Int("status", last->status_code));
    // The final 5xx keeps its body open, because that reply is returned to the caller.
    if (attempt + 1 < attempts_) closeQuietly(last->body.get());
  }
  return last;
}

merrors::Result<mhttp::Response> reverseProxyRoundTripper::RoundTrip(mhttp::Request& req) {
  auto resp = transport_->RoundTrip(req);
  // This second try follows at once, without a delay, and its outcome replaces the first even if
  // it is a failure. A first try that fails without a reply is not repeated here.
  if (Is5xx(resp) && req.content_length == 0) {
    closeQuietly(resp->body.get());
    resp = transport_->RoundTrip(req);
  }
  if (resp) return resp;
  // Refers into resp, so resp must not be reassigned while err is in use.
  const merrors::Error& err = resp.error();
  struct Kind {
    const merrors::Error& kind;
    std::string_view message;
  };
  const Kind kinds[] = {
      {mhttp::ErrConnect, "unable to connect to host"},
      {mhttp::ErrHeaderTimeout, "upstream request timeout"},
      {mhttp::ErrRequestCanceled, "request canceled"},
      {mhttp::ErrConnectionWait, "waiting for connection"},
      {mhttp::ErrBodyReadTimeout, "upstream response read timeout"},
  };
  for (const Kind& k : kinds) {
    // The failure becomes a successful result holding a 502. There is no reply to close, hence the
    // null.
    if (merrors::Is(err, k.kind)) return newErrorResponse(req, nullptr, k.message);
  }
  return resp;
}

mhttp::Response reverseProxyRoundTripper::newErrorResponse(const mhttp::Request&,
                                                           mhttp::Response* failed,
                                                           std::string_view message) {
  if (failed != nullptr) closeQuietly(failed->body.get());
  mhttp::Response r;
  r.status_code = 502;
  r.status = "502 Bad Gateway";
  r.header.Set("Content-Type", "text/plain");
  // Counted in bytes and equal to content_length: "unable to connect to host" gives 25.
  r.header.Set("Content-Length", std::to_string(message.size()));
  r.content_length = static_cast<int64_t>(message.size());
  r.body = std::make_shared<TextBody>(std::string(message));
  return r;
}

// Accepts null, so callers can pass body.get() without checking for a body.
void closeQuietly(mio::Closer* closer) {
  if (closer == nullptr) return;
  try {
    (void)closer->Close();
  } catch (...) {
    // A close that fails leaves nothing the caller could do.
  }
}

}  // namespace vellicor::httpservice
