// StorageHosts: the storage origins that the version-control service has named to this agent,
// and so the only ones its transfer routes may reach.
//
// The rewriting routes and the source route's redirect teach an origin (scheme, host and port as
// the outbound transport connects to them) whenever the service's reply hands out a storage
// link; the transfer routes forward a link, and follow a redirect, only to an origin learned so.
// A link that names any other place (an address inside the agent's network, the agent itself)
// could otherwise make the agent fetch it for whoever asks.
//
// The table lives in memory for the process's lifetime and is bounded: past kMaxOrigins the
// origin taught longest ago goes. Learning again renews an origin.
//
// Thread-safety: all methods may be called from any number of request tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::httpservice {

// A transfer target that no reply of the service named: "storage target not permitted".
extern const merrors::Error ErrTargetNotPermitted;

class StorageHosts {
 public:
  static constexpr size_t kMaxOrigins = 1024;

  // Records the origin of `url` when it is an absolute http or https URL with a host; anything
  // else is ignored.
  void Learn(std::string_view url);
  // Whether a request with this scheme and host ("h", "h:8443", "[::1]:8443") may go out.
  bool Permits(std::string_view scheme, std::string_view host) const;
  // Permits for an absolute URL, parsed as outgoing requests are.
  bool PermitsURL(std::string_view url) const;

 private:
  mutable std::mutex mu_;                                 // guards origins_ and next_; leaf lock
  std::map<std::string, uint64_t, std::less<>> origins_;  // origin -> when taught
  uint64_t next_ = 0;
};

// "scheme://host:port" in lower case with the scheme's default port filled in; "" when the
// scheme is neither http nor https or the host is empty.
std::string StorageOrigin(std::string_view scheme, std::string_view host);

}  // namespace vellicor::httpservice
