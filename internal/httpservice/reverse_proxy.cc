/*
 * Passes a request on to one configured upstream and relays the reply to the client. ServeHTTP
 * builds the upstream request with Outgoing, hands it to the transport, then copies the reply's
 * header and streams its body. Fields that concern a single connection are stripped in both
 * directions. Failures before the header goes out become a 502; a body that fails later can only
 * be logged and the reply aborted.
 */
#include "internal/httpservice/reverse_proxy.h"

#include <boost/url/parse.hpp>
#include <vector>

#include "internal/httpservice/abort.h"
#include "internal/httpservice/body_io.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::httpservice {

std::optional<ProxyTarget> ParseProxyTarget(std::string_view url) {
  // Only the absolute form passes, so "/x" and a URL with a fragment both give nullopt. The parts
  // below are kept percent-encoded, so escapes reach the upstream as configured.
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return std::nullopt;
  ProxyTarget t;
  t.scheme = mstrings::ToLower(u->scheme());
  if ((t.scheme != "http" && t.scheme != "https") || !u->has_authority() ||
      u->encoded_host().empty()) {
    return std::nullopt;
  }
  t.host = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  t.raw_query = std::string(u->encoded_query());
  return t;
}

// Leaves exactly one slash at the seam: "/base/" and "/x", or "/base" and "x", both give
// "/base/x".
std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  const bool a_slash = a.ends_with('/');
  const bool b_slash = b.starts_with('/');
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

void RemoveHopByHopHeaders(mhttp::Header& h) {
  if (const auto* values = h.Values("Connection")) {
    // A copy, because the deletions below may hit "Connection" itself if the field lists its own
    // name, and the loop would then walk freed values.
    const std::vector<std::string> listed = *values;
    for (const std::string& v : listed) {
      std::string_view rest = v;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view name = mstrings::TrimSpace(rest.substr(0, comma));
        if (!name.empty()) h.Del(name);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  // Names are gathered first and deleted afterwards, since deleting during the walk could
  // invalidate the iteration.
  std::vector<std::string> drop;
  for (const auto& [name, values] : h) {
    if (name.starts_with("Proxy-")) drop.push_back(name);
  }
  for (std::string_view name :
       {"Connection", "Keep-Alive", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    drop.emplace_back(name);
  }
  for (const std::string& name : drop) h.Del(name);
}

void CopyEndToEndHeaders(mhttp::Header& to, const mhttp::Header& from) {
  mhttp::Header end_to_end = from;
  RemoveHopByHopHeaders(end_to_end);
  // Replaces the values of a name that `to` already holds; its other fields stay.
  for (const auto& [name, values] : end_to_end) to.SetValues(name, values);
}

ReverseProxy::ReverseProxy(std::optional<ProxyTarget> target,
                           std::shared_ptr<RoundTripper> transport, mlog::Logger logger)
    : target_(std::move(target)), transport_(std::move(transport)), logger_(std::move(logger)) {}

// Reads target_ unchecked, so the caller must first make sure there is one, as ServeHTTP does.
mhttp::Request ReverseProxy::Outgoing(mhttp::Request& in) const {
  mhttp::Request out;
  out.method = in.method;
  out.scheme = target_->scheme;
  out.host = target_->host;
  out.path = SingleJoiningSlash(target_->path, in.path.empty() ? "/" : in.path);
  // With one side empty, plain joining gives the other without a stray '&'; "a=1" and "b=2" take
  // the other branch and give "a=1&b=2".
  if (target_->raw_query.empty() || in.raw_query.empty()) {
    out.raw_query = target_->raw_query + in.raw_query;
  } else {
    out.raw_query = target_->raw_query + "&" + in.raw_query;
  }
  out.header = in.header;
  RemoveHopByHopHeaders(out.header);
  // Set after the stripping, so a client that lists X-Forwarded-For in Connection can't remove it.
  // Prior values "a" and "b" with client c become the single value "a, b, c". If the address
  // doesn't split, the field stays as the stripping left it.
  if (auto hp = mnet::SplitHostPort(in.remote_addr)) {
    std::string forwarded;
    if (const auto* prior = in.header.Values("X-Forwarded-For")) {
      for (const std::string& v : *prior) forwarded += v + ", ";
    }
    out.header.Set("X-Forwarded-For", forwarded + hp->first);
  }
  out.content_length = in.content_length;
  // A request that declares no content sends none, whatever its body object is.
  if (in.content_length != 0) out.body = in.body;
  out.ctx = in.ctx;
  return out;
}

namespace {

// A proxied reply's body that logs its failure.
class LoggedBody : public mio::ReadCloser {
 public:
  LoggedBody(mhttp::BodyPtr body, mlog::Logger logger)
      : body_(std::move(body)), logger_(std::move(logger)) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = body_->Read(buf);
    // The normal end of a body also arrives as an error, ErrEOF, and must not be logged. The
    // result is returned unchanged, so the writer still sees the failure.
    if (!n && !merrors::Is(n.error(), merrors::ErrEOF)) {
      logger_.Error("reverse proxy error reading body", mlog::Err(n.error()));
    }
    return n;
  }
  merrors::Error Close() override { return body_->Close(); }

 private:
  const mhttp::BodyPtr body_;
  mlog::Logger logger_;
};

}  // namespace

void ReverseProxy::ServeHTTP(mhttp::ResponseWriter& w, mhttp::Request& r) {
  if (!target_) {
    logger_.Error("reverse proxy error", mlog::String("error", "no usable upstream URL"));
    w.WriteHeader(502);
    return;
  }
  mhttp::Request out = Outgoing(r);
  auto resp = transport_->RoundTrip(out);
  if (!resp) {
    logger_.Error("reverse proxy error", mlog::Err(resp.error()));
    w.WriteHeader(502);
    return;
  }
  RemoveHopByHopHeaders(resp->header);
  mhttp::Header& h = w.Header();
  // Must precede WriteHeader, which sends the fields. SetValues replaces what was set under the
  // same name earlier.
  for (const auto& [name, values] : resp->header) h.SetValues(name, values);
  w.WriteHeader(resp->status_code);
  if (!resp->body) return;
  // The body is read as the client takes the reply: a client slower than the upstream holds no
  // thread while it waits. A body that breaks off is logged whenever it does, and aborts the reply.
  const mhttp::CopyResult c =
      w.StreamFrom(std::make_shared<LoggedBody>(std::move(resp->body), logger_));
  // The upstream's status has already gone out, so a 502 is no longer possible; without the abort,
  // a cut-off body could pass for a whole one.
  if (c.read_error) AbortReply();
}

}  // namespace vellicor::httpservice
