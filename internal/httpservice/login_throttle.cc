/*
 * Counts failed logins per address in fixed windows, kept in one map under one mutex. Failed
 * opens, restarts and counts windows; Blocked only reads them, so a window that has passed stays
 * in the map until a new failure restarts it or makeRoom drops it.
 */
#include "internal/httpservice/login_throttle.h"

#include <algorithm>

#include "internal/httpservice/service.h"

namespace vellicor::httpservice {

std::optional<mconc::Duration> LoginThrottle::Blocked(std::string_view address,
                                                      mconc::TimePoint now) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(std::string(address));
  if (it == windows_.end() || it->second.failures < kMaxFailures) return std::nullopt;
  const mconc::TimePoint end = it->second.start + kWindow;
  if (now >= end) return std::nullopt;
  return end - now;
}

bool LoginThrottle::Failed(std::string_view address, mconc::TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(std::string(address));
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxAddresses) makeRoom(now);
    it = windows_.emplace(std::string(address), Window{now, 0}).first;
  } else if (now >= it->second.start + kWindow) {
    it->second = Window{now, 0};
  }
  // Equality rather than >= makes only the fifth failure of a window return true; a sixth raises
  // the count to 6 and returns false.
  return ++it->second.failures == kMaxFailures;
}

// Failed calls this with mu_ held, so it must not lock the non-recursive mutex again.
void LoginThrottle::makeRoom(mconc::TimePoint now) {
  std::erase_if(windows_, [now](const auto& w) { return now >= w.second.start + kWindow; });
  if (windows_.size() < kMaxAddresses) return;
  windows_.erase(std::min_element(
      windows_.begin(), windows_.end(),
      [](const auto& a, const auto& b) { return a.second.start < b.second.start; }));
}

std::string RemoteAddress(std::string_view remote) { return HostHeaderHost(remote); }

}  // namespace vellicor::httpservice
