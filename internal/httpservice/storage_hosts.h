// StorageHosts: the storage origins that the version-control service has named to this agent,
// and so the only ones its transfer routes may reach.
//
// The rewriting routes and the source route's redirect teach an origin (scheme, host and port as
// the outbound transport connects to them) whenever the service's reply hands out a storage
// link; the transfer routes forward a link, and follow a redirect, only to an origin learned so.
// A link that names any other place (an address inside the agent's network, the agent itself)
// could otherwise make the agent fetch it for whoever asks.
//
// Editors keep the links they were handed and use them later, also after the agent restarted;
// so the table is kept in a file, each origin with the time it was last taught, and read back
// when the table is built. An origin counts for kMaxAge after it was last taught, longer than a
// storage link handed out then may be used; the table is bounded: past kMaxOrigins the origin
// taught longest ago goes. Learning again renews an origin (saved at most once per kRenewAfter
// when nothing else changed). Only what a reply taught is ever saved, and a file entry that is
// not an origin in the form Learn records, or that is too old or from the future, is ignored:
// the file cannot widen what the routes reach beyond what the service named.
//
// Thread-safety: all methods may be called from any number of request tasks at once.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"

namespace vellicor::httpservice {

// A transfer target that no reply of the service named: "storage target not permitted".
extern const merrors::Error ErrTargetNotPermitted;

class StorageHosts {
 public:
  static constexpr size_t kMaxOrigins = 1024;
  static constexpr mconc::Duration kMaxAge = std::chrono::hours(7 * 24);
  static constexpr mconc::Duration kRenewAfter = std::chrono::hours(1);

  // In memory only.
  StorageHosts();
  // Kept in the file at `path` (none when empty), read now; times from `clock`, which must
  // outlive the table. A file that cannot be read or parsed is logged and the table starts empty.
  StorageHosts(std::string path, mconc::Clock& clock, mlog::Logger logger);

  // Records the origin of `url` when it is an absolute http or https URL with a host; anything
  // else is ignored. A save that fails is logged; the origin is permitted all the same.
  void Learn(std::string_view url);
  // Whether a request with this scheme and host ("h", "h:8443", "[::1]:8443") may go out.
  bool Permits(std::string_view scheme, std::string_view host) const;

 private:
  void load();
  // Writes the table as it is now; called with save_mu_ held.
  merrors::Error saveLocked();
  // Drops origins past kMaxAge, then the oldest beyond kMaxOrigins; called with mu_ held.
  void trimLocked(mconc::TimePoint now);

  const std::string path_;
  mconc::Clock& clock_;
  const mlog::Logger logger_;
  std::mutex save_mu_;                                            // serialises saves; before mu_
  mutable std::mutex mu_;                                         // guards origins_
  std::map<std::string, mconc::TimePoint, std::less<>> origins_;  // origin -> when last taught
};

// "scheme://host:port" in lower case with the scheme's default port filled in; "" when the
// scheme is neither http nor https or the host is empty.
std::string StorageOrigin(std::string_view scheme, std::string_view host);

}  // namespace vellicor::httpservice
