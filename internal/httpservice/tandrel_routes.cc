// The proxy route of the TLS instance: requests for the agent's own host name go upstream.
#include <fmt/format.h>

#include "internal/httpservice/abort.h"
#include "internal/httpservice/service.h"
#include "internal/httpservice/upstream.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::httpservice {

std::string HostHeaderHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
    return std::string(host);
  }
  const size_t colon = host.find(':');
  // More than one colon without brackets is a bare IPv6 literal.
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
    return std::string(host);
  }
  return std::string(host.substr(0, colon));
}

void Standard::routeTandrel(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
  const std::string host = HostHeaderHost(r.host);
  // The host name may itself be written as a bracketed IPv6 literal.
  const std::string ours = HostHeaderHost(agent_host_name_);
  if (!agent_host_name_.empty() && host != ours) {
    logger_.Debug("400 because of host mismatch", mlog::String("r.Host", r.host),
                  mlog::String("host", host),
                  mlog::String("service.agentHostName", agent_host_name_));
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(400);
    w.WriteString(fmt::format("Invalid Host for proxied requests. {} != {}\n", mfmt::Quote(host),
                              mfmt::Quote(agent_host_name_)));
    return;
  }
  try {
    tandrel_upstream_->doProxy(w, r);
  } catch (const ReplyAborted&) {
    r.header.Set(kStreamHeader, "proxied");
    throw;
  }
  r.header.Set(kStreamHeader, "proxied");
}

}  // namespace vellicor::httpservice
