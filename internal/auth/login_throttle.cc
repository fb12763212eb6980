/*
 * Counts failed logins per source address, per IPv6 /64 network and per login, and refuses further
 * tries once a budget is spent. Classify turns the remote text into the keys it is counted under;
 * addresses and networks share one table of windows, while logins have records whose locks grow. A
 * caller asks Blocked before it checks a password, then reports the outcome through Failed or
 * Succeeded, since Blocked itself counts nothing. A success earns the source an exemption that
 * Blocked consults between the address's own limit and the wider ones. The three tables share one
 * mutex.
 */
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

struct Counted {
  std::string source;
  std::optional<std::string> network;
};

Counted Classify(std::string_view remote) {
  std::string host(HostOf(remote));
  // A zone ("fe80::1%eth0") names the interface, not another source.
  if (const size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in_addr v4{};
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return {inet_ntop(AF_INET, &v4, text, sizeof text), std::nullopt};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return {host, std::nullopt};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return {inet_ntop(AF_INET, &v4, text, sizeof text), std::nullopt};
  }
  // Parsing and printing again gives the spellings of one address a single key:
  // 2001:DB8:1:2:0:0:0:7 and 2001:db8:1:2::7 would otherwise each have a budget of their own.
  Counted c{inet_ntop(AF_INET6, &v6, text, sizeof text), std::nullopt};
  std::memset(&v6.s6_addr[8], 0, 8);
  // The suffix keeps the network's key apart from that of the address 2001:db8:1:2:: in the shared
  // window table.
  c.network = std::string(inet_ntop(AF_INET6, &v6, text, sizeof text)) + "/64";
  return c;
}

// The zero byte marks where the login ends; without it login "ab" from "c" and login "a" from "bc"
// would share an entry.
std::string TrustKey(std::string_view login, const std::string& source) {
  std::string key(login);
  key.push_back('\0');
  return key + source;
}

// Makes room in a full table: entries that `spent` says have run out go first, then the one
// that `older` orders first.
template <typename Map, typename Spent, typename Older>
void MakeRoom(Map& m, Spent spent, Older older) {
  // Must run before an insertion: it leaves at least one free place, and scans the table only when
  // it is full.
  if (m.size() < LoginThrottle::kMaxEntries) return;
  std::erase_if(m, [&](const auto& e) { return spent(e.second); });
  if (m.size() < LoginThrottle::kMaxEntries) return;
  m.erase(std::min_element(
      m.begin(), m.end(), [&](const auto& a, const auto& b) { return older(a.second, b.second); }));
}

}  // namespace

std::string LoginSource(std::string_view remote) { return Classify(remote).source; }

std::optional<std::string> LoginNetwork(std::string_view remote) {
  return Classify(remote).network;
}

bool LoginThrottle::trusted(const std::string& source, std::string_view login,
                            mconc::TimePoint now) const {
  auto it = trusted_.find(TrustKey(login, source));
  return it != trusted_.end() && now < it->second + kTrustLifetime;
}

std::optional<LoginThrottle::Refusal> LoginThrottle::windowRefusal(const std::string& key,
                                                                   int limit,
                                                                   mconc::TimePoint now) const {
  auto it = windows_.find(key);
  if (it == windows_.end() || it->second.failures < limit) return std::nullopt;
  const mconc::TimePoint end = it->second.start + kWindow;
  // A window that has run out stays in the table until count restarts it or MakeRoom drops it, so
  // its failures must be ignored here.
  if (now >= end) return std::nullopt;
  return Refusal{end - now, Reason::kSource};
}

std::optional<LoginThrottle::Refusal> LoginThrottle::Blocked(std::string_view remote,
                                                             std::string_view login,
                                                             mconc::TimePoint now) const {
  const Counted c = Classify(remote);
  mconc::MutexLock lock(mu_);
  if (auto r = windowRefusal(c.source, kMaxFailures, now)) return r;
  // This check has to stand after the address's own limit, which trust does not lift, and before
  // the network and login checks, which it does.
  if (trusted(c.source, login, now)) return std::nullopt;
  if (c.network) {
    if (auto r = windowRefusal(*c.network, kMaxNetworkFailures, now)) return r;
  }
  auto it = logins_.find(std::string(login));
  if (it != logins_.end() && now < it->second.locked_until) {
    return Refusal{it->second.locked_until - now, Reason::kLogin};
  }
  return std::nullopt;
}

bool LoginThrottle::count(const std::string& key, int limit, mconc::TimePoint now) {
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    MakeRoom(
        windows_, [now](const Window& w) { return now >= w.start + kWindow; },
        [](const Window& a, const Window& b) { return a.start < b.start; });
    it = windows_.emplace(key, Window{now, 0}).first;
  } else if (now >= it->second.start + kWindow) {
    it->second = Window{now, 0};
  }
  // Equality makes this true once per window, at the fifth failure of an address but not at the
  // sixth, so a block is reported as new only once.
  return ++it->second.failures == limit;
}

std::optional<LoginThrottle::Reason> LoginThrottle::Failed(std::string_view remote,
                                                           std::string_view login,
                                                           mconc::TimePoint now) {
  const Counted c = Classify(remote);
  mconc::MutexLock lock(mu_);
  std::optional<Reason> blocked;
  if (count(c.source, kMaxFailures, now)) blocked = Reason::kSource;
  if (c.network && count(*c.network, kMaxNetworkFailures, now)) blocked = Reason::kSource;

  auto it = logins_.find(std::string(login));
  if (it == logins_.end()) {
    MakeRoom(
        logins_,
        [now](const LoginRecord& r) {
          // A lock moves the window's start to the lock's end, so a record outlives its lock by
          // kWindow and the doublings are still known if guessing resumes.
          return now >= r.locked_until && now >= r.window.start + kWindow;
        },
        [](const LoginRecord& a, const LoginRecord& b) {
          // A lock is what the table is for: the never locked go before any locked one.
          if ((a.locks == 0) != (b.locks == 0)) return a.locks == 0;
          return std::max(a.window.start, a.locked_until) <
                 std::max(b.window.start, b.locked_until);
        });
    it = logins_.emplace(std::string(login), LoginRecord{Window{now, 0}, 0, {}}).first;
  }
  LoginRecord& r = it->second;
  // Only sources that are trusted get here during a lock; the lock already holds.
  if (now < r.locked_until) return blocked;
  if (now >= r.window.start + kWindow) r = LoginRecord{Window{now, 0}, 0, {}};
  if (++r.window.failures < kMaxLoginFailures) return blocked;
  // Budgets spent in a row lock for 1, 2, 4, 8 and then 16 minutes; the shift is held to 8 so that
  // it cannot overflow however many locks follow one another.
  const mconc::Duration lock_for =
      std::min<mconc::Duration>(kWindow * (1 << std::min(r.locks, 8)), kMaxLoginLock);
  ++r.locks;
  r.locked_until = now + lock_for;
  // The next window opens when the lock ends: a budget spent within it locks again, longer.
  r.window = Window{r.locked_until, 0};
  return Reason::kLogin;
}

void LoginThrottle::Succeeded(std::string_view remote, std::string_view login,
                              mconc::TimePoint now) {
  const std::string source = Classify(remote).source;
  mconc::MutexLock lock(mu_);
  std::string key = TrustKey(login, source);
  // Renewing an entry takes no new place, so no other entry is evicted for it.
  if (!trusted_.contains(key)) {
    MakeRoom(
        trusted_, [now](mconc::TimePoint at) { return now >= at + kTrustLifetime; },
        [](mconc::TimePoint a, mconc::TimePoint b) { return a < b; });
  }
  // Each success restarts the trust lifetime; failures already counted for the address or the
  // login stay as they are.
  trusted_[std::move(key)] = now;
}

}  // namespace vellicor::auth
