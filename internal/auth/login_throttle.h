// LoginThrottle: slows the guessing of passwords from one network source.
//
// After kMaxFailures failed logins from one source within kWindow of the first of them, that
// source's further logins are refused for the rest of that window, whatever they carry; a
// failure after the window has passed starts a new one. A source is an IPv4 address, or the /64
// network of an IPv6 address: one host is usually handed a whole /64, so counting its addresses
// one by one would give it as many tries as it likes. The table holds at most kMaxSources
// sources: when it is full, windows that have passed go first, then the oldest window.
//
// One throttle serves every login of a process (dashboard, agent tokens, cache-protocol basic
// logins), so a source cannot add up the tries of several doors.
//
// Thread-safety: all methods may be called from any number of tasks at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/mutex.h"

namespace vellicor::auth {

class LoginThrottle {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr mconc::Duration kWindow = std::chrono::minutes(1);
  static constexpr size_t kMaxSources = 4096;

  // How long logins from `remote` ("ip:port", "[v6]:port" or a bare address) stay refused at
  // `now`; none when they may be tried.
  std::optional<mconc::Duration> Blocked(std::string_view remote, mconc::TimePoint now) const;
  // Counts a failed login from `remote`; true when it is the one that blocks its source.
  bool Failed(std::string_view remote, mconc::TimePoint now);

 private:
  struct Window {
    mconc::TimePoint start;
    int failures = 0;
  };
  void makeRoom(mconc::TimePoint now) REQUIRES(mu_);

  mutable mconc::Mutex mu_;  // leaf lock
  std::unordered_map<std::string, Window> windows_ GUARDED_BY(mu_);
};

// The source that `remote` is counted under: an IPv4 address as it is (also when written as an
// IPv4-mapped IPv6 address), an IPv6 address as its /64 ("2001:db8:1:2::/64"); any other text
// (no address) as it stands, its port removed.
std::string LoginSource(std::string_view remote);

}  // namespace vellicor::auth
