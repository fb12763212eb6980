// LoginThrottle: slows the guessing of passwords, from one source and against one login.
//
// Three counts, each over a window of kWindow that begins at its first failure:
// - a source address: after kMaxFailures failures its further logins are refused for the rest
//   of the window, whatever they carry. Only that address is refused, so a host that guesses
//   cannot shut out its neighbours, nor the others behind the same router.
// - the /64 network of an IPv6 address: a host may pick a new address of its network for every
//   connection, so the network as a whole has a budget of kMaxNetworkFailures.
// - a login, across every source: after kMaxLoginFailures failures the login is locked for a
//   minute, and the lock doubles each time the budget is spent again right after one (up to
//   kMaxLoginLock), so guesses spread over many addresses are capped too. A window that passes
//   without spending the budget forgets the doublings.
// A source that has logged in with a login (within kTrustLifetime) is exempt from that login's
// lock and from its network's budget: guesses from elsewhere never lock out an administrator at
// an address that logged in before; that address keeps only its own limit.
//
// `login` is whatever the caller checks the password against: an account's login, a login that
// names no account (as typed, so that refusals do not tell which logins exist), or one fixed
// text for a password that any login name opens.
//
// The tables are bounded (kMaxEntries each): when one is full, entries that have run out go
// first, then the oldest (a locked login last).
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
  static constexpr int kMaxNetworkFailures = 20;
  static constexpr int kMaxLoginFailures = 30;
  static constexpr mconc::Duration kWindow = std::chrono::minutes(1);
  static constexpr mconc::Duration kMaxLoginLock = std::chrono::minutes(16);
  static constexpr mconc::Duration kTrustLifetime = std::chrono::hours(24 * 30);
  static constexpr size_t kMaxEntries = 4096;

  // What refuses a login: its source (address or network), or the login's own lock.
  enum class Reason { kSource, kLogin };
  struct Refusal {
    mconc::Duration left;
    Reason reason;
    bool operator==(const Refusal&) const = default;
  };

  // Whether and for how long a login of `login` from `remote` ("ip:port", "[v6]:port" or a bare
  // address) is refused at `now`; none when it may be tried.
  std::optional<Refusal> Blocked(std::string_view remote, std::string_view login,
                                 mconc::TimePoint now) const;
  // Counts a failed login; what this failure newly blocks, if anything.
  std::optional<Reason> Failed(std::string_view remote, std::string_view login,
                               mconc::TimePoint now);
  // Records a login that succeeded, so that its source is trusted with that login.
  void Succeeded(std::string_view remote, std::string_view login, mconc::TimePoint now);

 private:
  struct Window {
    mconc::TimePoint start;
    int failures = 0;
  };
  struct LoginRecord {
    Window window;
    int locks = 0;  // locks in a row, each twice as long as the one before
    mconc::TimePoint locked_until;
  };
  bool trusted(const std::string& source, std::string_view login, mconc::TimePoint now) const
      REQUIRES(mu_);
  // The refusal of the source `key` when its window holds `limit` failures.
  std::optional<Refusal> windowRefusal(const std::string& key, int limit,
                                       mconc::TimePoint now) const REQUIRES(mu_);
  // Counts a failure in the window of `key`; true when it reaches `limit`.
  bool count(const std::string& key, int limit, mconc::TimePoint now) REQUIRES(mu_);

  mutable mconc::Mutex mu_;  // leaf lock
  std::unordered_map<std::string, Window> windows_ GUARDED_BY(mu_);
  std::unordered_map<std::string, LoginRecord> logins_ GUARDED_BY(mu_);
  // Key: login, a zero byte, source; value: the last login that succeeded.
  std::unordered_map<std::string, mconc::TimePoint> trusted_ GUARDED_BY(mu_);
};

// The address that `remote` is counted under: an IPv4 address as it is (also when written as an
// IPv4-mapped IPv6 address), an IPv6 address in its canonical form; any other text (no address)
// as it stands, its port removed.
std::string LoginSource(std::string_view remote);
// The /64 network ("2001:db8:1:2::/64") of an IPv6 `remote`; none for any other.
std::optional<std::string> LoginNetwork(std::string_view remote);

}  // namespace vellicor::auth
