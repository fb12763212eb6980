// ReverseProxy: forwards a served request to one target and streams the reply back.
//
// The outgoing request is the incoming one rewritten for the target: scheme and host become the
// target's, the path is the target's path and the request's joined with exactly one "/", the
// query the target's and the request's joined by "&" (either alone when the other is empty),
// and the Host header the target's host. Every header travels on except the hop-by-hop ones
// (Connection and the headers it names, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding,
// Upgrade); the client's address is appended to "X-Forwarded-For". The request body streams
// out as it is read; a body of declared length 0 is sent as none.
//
// The reply's status, headers (less the hop-by-hop ones) and body stream back, the body read as
// the client takes it (ResponseWriter::StreamFrom); a reply of unknown length is flushed piece
// by piece. When the transport fails the proxy logs the error
// and answers 502 with an empty body; when the reply body fails after its header went out, the
// reply is aborted (AbortReply) so that the client cannot take it for whole.
//
// Thread-safety: ServeHTTP runs concurrently; the transport may be replaced only before the
// first request (the service installs its chain at construction).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/httpservice/round_tripper.h"
#include "pkg/mhttp/message.h"
#include "pkg/mlog/logger.h"

namespace vellicor::httpservice {

// The target of a single-target rewrite.
struct ProxyTarget {
  std::string scheme;
  std::string host;  // authority: host[:port]
  std::string path;  // escaped
  std::string raw_query;
};

// The target parsed from an absolute http or https URL; none when it cannot be one.
std::optional<ProxyTarget> ParseProxyTarget(std::string_view url);

// Path `a` and path `b` joined with exactly one "/" between them.
std::string SingleJoiningSlash(std::string_view a, std::string_view b);

// Removes the hop-by-hop headers: Connection and the names it lists, Keep-Alive, every
// "Proxy-" header, TE, Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHopHeaders(mhttp::Header& h);
// Sets every header of `from` on `to`, replacing values of the same name, except the hop-by-hop
// ones (as RemoveHopByHopHeaders takes them out): a reply relayed from another server.
void CopyEndToEndHeaders(mhttp::Header& to, const mhttp::Header& from);

class ReverseProxy {
 public:
  // No target (an unusable URL): every request is answered 502 and nothing is forwarded.
  ReverseProxy(std::optional<ProxyTarget> target, std::shared_ptr<RoundTripper> transport,
               mlog::Logger logger);

  void ServeHTTP(mhttp::ResponseWriter& w, mhttp::Request& r);

  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }
  void set_transport(std::shared_ptr<RoundTripper> t) { transport_ = std::move(t); }

 private:
  // The director: the rewrite for the target.
  mhttp::Request Outgoing(mhttp::Request& in) const;

  std::optional<ProxyTarget> target_;
  std::shared_ptr<RoundTripper> transport_;
  mlog::Logger logger_;
};

}  // namespace vellicor::httpservice
