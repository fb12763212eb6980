// LoginThrottle: slows the guessing of passwords from one network address.
//
// After kMaxFailures failed logins from one address within kWindow of the first of them, that
// address's further logins are refused for the rest of that window, whatever they carry; a
// failure after the window has passed starts a new one. The table holds at most kMaxAddresses
// addresses: when it is full, windows that have passed go first, then the oldest window.
//
// Thread-safety: all methods may be called from any number of request tasks at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/mconc/clock.h"

namespace vellicor::httpservice {

class LoginThrottle {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr mconc::Duration kWindow = std::chrono::minutes(1);
  static constexpr size_t kMaxAddresses = 4096;

  // How long logins from `address` stay refused at `now`; none when they may be tried.
  std::optional<mconc::Duration> Blocked(std::string_view address, mconc::TimePoint now) const;
  // Counts a failed login from `address`; true when it is the one that blocks the address.
  bool Failed(std::string_view address, mconc::TimePoint now);

 private:
  struct Window {
    mconc::TimePoint start;
    int failures = 0;
  };
  void makeRoom(mconc::TimePoint now);

  mutable std::mutex mu_;  // guards windows_; leaf lock
  std::unordered_map<std::string, Window> windows_;
};

// The address part of a remote "ip:port" ("[v6]:port" for IPv6), the text itself when it has no
// port.
std::string RemoteAddress(std::string_view remote);

}  // namespace vellicor::httpservice
