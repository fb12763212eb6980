#include "internal/auth/login_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vellicor::auth {

namespace {

// The address part of "ip:port", "[v6]:port" or a bare address.
std::string_view HostOf(std::string_view remote) {
  if (remote.starts_with('[')) {
    const size_t close = remote.find(']');
    if (close != std::string_view::npos) return remote.substr(1, close - 1);
  }
  const size_t colon = remote.find(':');
  // Two colons or more: an IPv6 address without brackets, hence without a port.
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos) {
    return remote.substr(0, colon);
  }
  return remote;
}

}  // namespace

std::string LoginSource(std::string_view remote) {
  std::string host(HostOf(remote));
  // A zone ("fe80::1%eth0") names the interface, not another source.
  if (const size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, text, sizeof text);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return host;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, text, sizeof text);
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN];
  return std::string(inet_ntop(AF_INET6, &v6, text, sizeof text)) + "/64";
}

std::optional<mconc::Duration> LoginThrottle::Blocked(std::string_view remote,
                                                      mconc::TimePoint now) const {
  const std::string source = LoginSource(remote);
  mconc::MutexLock lock(mu_);
  auto it = windows_.find(source);
  if (it == windows_.end() || it->second.failures < kMaxFailures) return std::nullopt;
  const mconc::TimePoint end = it->second.start + kWindow;
  if (now >= end) return std::nullopt;
  return end - now;
}

bool LoginThrottle::Failed(std::string_view remote, mconc::TimePoint now) {
  std::string source = LoginSource(remote);
  mconc::MutexLock lock(mu_);
  auto it = windows_.find(source);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxSources) makeRoom(now);
    it = windows_.emplace(std::move(source), Window{now, 0}).first;
  } else if (now >= it->second.start + kWindow) {
    it->second = Window{now, 0};
  }
  return ++it->second.failures == kMaxFailures;
}

void LoginThrottle::makeRoom(mconc::TimePoint now) {
  std::erase_if(windows_, [now](const auto& w) { return now >= w.second.start + kWindow; });
  if (windows_.size() < kMaxSources) return;
  windows_.erase(std::min_element(
      windows_.begin(), windows_.end(),
      [](const auto& a, const auto& b) { return a.second.start < b.second.start; }));
}

}  // namespace vellicor::auth
