// The login throttle: windows, the bound tables, the sources that failures are counted under,
// the per-login cap and the addresses it trusts.
#include "internal/auth/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace vellicor::auth {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Reason = LoginThrottle::Reason;

const mconc::TimePoint t0(seconds(1000));

// What a door does with one wrong password: checks it only when the throttle lets it through.
// True when the password was checked (a guess the attacker got).
bool Guess(LoginThrottle& t, const std::string& remote, std::string_view login,
           mconc::TimePoint now) {
  if (t.Blocked(remote, login, now)) return false;
  t.Failed(remote, login, now);
  return true;
}

TEST(LoginThrottle, AddressesWindowsAndTheBoundTable) {
  LoginThrottle t;
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) {
    EXPECT_EQ(t.Failed("10.0.0.1", "admin", t0),
              i + 1 == LoginThrottle::kMaxFailures ? std::optional(Reason::kSource) : std::nullopt);
  }
  const LoginThrottle::Refusal source{LoginThrottle::kWindow, Reason::kSource};
  EXPECT_EQ(t.Blocked("10.0.0.1", "admin", t0), source);
  EXPECT_EQ(t.Blocked("10.0.0.1", "other", t0), source) << "whatever the login";
  EXPECT_EQ(t.Blocked("10.0.0.2", "admin", t0), std::nullopt) << "another address";
  EXPECT_EQ(t.Blocked("10.0.0.1", "admin", t0 + LoginThrottle::kWindow), std::nullopt);
  // Failures spread over more than a minute never add up to five.
  for (int i = 0; i < 10; ++i) t.Failed("10.0.0.3", "admin", t0 + i * seconds(20));
  EXPECT_EQ(t.Blocked("10.0.0.3", "admin", t0 + seconds(190)), std::nullopt);
  // A flood of other addresses and logins cannot grow the tables past their bound; the newest
  // stay.
  for (size_t i = 0; i < 2 * LoginThrottle::kMaxEntries; ++i) {
    t.Failed("flood-" + std::to_string(i), "login-" + std::to_string(i),
             t0 + std::chrono::milliseconds(i));
  }
  const std::string newest = "flood-" + std::to_string(2 * LoginThrottle::kMaxEntries - 1);
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) t.Failed(newest, "x", t0 + seconds(9));
  EXPECT_NE(t.Blocked(newest, "x", t0 + seconds(9)), std::nullopt);
}

TEST(LoginThrottle, SourceTable) {
  struct Case {
    std::string remote, source;
    std::optional<std::string> network;
  } cases[] = {
      {"127.0.0.1:5555", "127.0.0.1", std::nullopt},
      {"10.1.2.3", "10.1.2.3", std::nullopt},
      {"[::1]:5555", "::1", "::/64"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:443", "2001:db8:1:2:aaaa:bbbb:cccc:dddd",
       "2001:db8:1:2::/64"},
      {"2001:db8:1:2::7", "2001:db8:1:2::7", "2001:db8:1:2::/64"},
      {"[2001:DB8:1:2:0:0:0:7]:80", "2001:db8:1:2::7", "2001:db8:1:2::/64"},
      {"[fe80::1%eth0]:80", "fe80::1", "fe80::/64"},
      {"[::ffff:10.1.2.3]:80", "10.1.2.3", std::nullopt},
      {"not-an-address:80", "not-an-address", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginSource(c.remote), c.source) << c.remote;
    EXPECT_EQ(LoginNetwork(c.remote), c.network) << c.remote;
  }
}

// One host that guesses wrong five times shuts out its own address only: its IPv6 neighbours
// of the same /64 and the same login from other addresses still get their passwords checked,
// until the network as a whole has spent its wider budget.
TEST(LoginThrottle, AGuessingAddressDoesNotShutOutItsNeighbours) {
  LoginThrottle t;
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i)
    t.Failed("[2001:db8:1:2::66]:1", "admin", t0);
  EXPECT_NE(t.Blocked("[2001:db8:1:2::66]:2", "admin", t0), std::nullopt);
  EXPECT_EQ(t.Blocked("[2001:db8:1:2::1]:5", "admin", t0), std::nullopt) << "same /64";
  EXPECT_EQ(t.Blocked("192.0.2.1:5", "admin", t0), std::nullopt) << "same login";
  t.Failed("[::ffff:192.0.2.9]:80", "admin", t0);
  for (int i = 0; i < LoginThrottle::kMaxFailures - 1; ++i) t.Failed("192.0.2.9:81", "admin", t0);
  EXPECT_NE(t.Blocked("192.0.2.9:82", "admin", t0), std::nullopt)
      << "mapped and plain IPv4 are one source";

  // A host that takes a new address of its network for every guess: the network's budget.
  int checked = 0;
  for (int i = 0; i < 1000; ++i) {
    checked += Guess(t, "[2001:db8:7:7::" + std::to_string(i + 1) + "]:1", "bob", t0);
  }
  EXPECT_EQ(checked, LoginThrottle::kMaxNetworkFailures);
  EXPECT_EQ(t.Blocked("[2001:db8:7:8::1]:1", "bob", t0), std::nullopt) << "the next network";
}

// 250 addresses that each stay under their own limit get no more checked guesses of one login
// a minute than its budget, and a budget spent again right after a lock locks for twice as long.
TEST(LoginThrottle, GuessesFromManyAddressesAreCappedPerLogin) {
  LoginThrottle t;
  auto minute_of_guesses = [&](mconc::TimePoint start) {
    int checked = 0;
    for (int round = 0; round < LoginThrottle::kMaxFailures; ++round) {
      for (int a = 0; a < 250; ++a) {
        checked += Guess(t, "198.51.100." + std::to_string(a) + ":1", "admin",
                         start + seconds(round * 10));
      }
    }
    return checked;
  };
  EXPECT_EQ(minute_of_guesses(t0), LoginThrottle::kMaxLoginFailures);
  const auto lock = t.Blocked("203.0.113.1:1", "admin", t0 + seconds(41));
  ASSERT_NE(lock, std::nullopt) << "a fresh address meets the login's lock";
  EXPECT_EQ(lock->reason, Reason::kLogin);
  EXPECT_EQ(t.Blocked("203.0.113.1:1", "root", t0 + seconds(41)), std::nullopt)
      << "other logins are not locked";

  // The first lock ends a minute after the budget was spent; the attack goes on at once.
  mconc::TimePoint at = t0 + seconds(41) + lock->left;
  EXPECT_EQ(minute_of_guesses(at), LoginThrottle::kMaxLoginFailures);
  const auto second = t.Blocked("203.0.113.1:1", "admin", at + seconds(41));
  ASSERT_NE(second, std::nullopt);
  EXPECT_GT(second->left, minutes(1)) << "the second lock is longer";

  // Quiet for a window after the lock: the doubling is forgotten.
  at += seconds(41) + second->left + LoginThrottle::kWindow;
  for (int i = 0; i < LoginThrottle::kMaxLoginFailures; ++i) {
    t.Failed("198.51.101." + std::to_string(i) + ":1", "admin", at);
  }
  EXPECT_EQ(t.Blocked("203.0.113.1:1", "admin", at),
            (LoginThrottle::Refusal{LoginThrottle::kWindow, Reason::kLogin}));
}

// The cap cannot lock out an administrator who logged in from an address before: that address
// is checked while the login is locked and while its network's budget is spent, and only its own
// failures block it.
TEST(LoginThrottle, AnAddressThatLoggedInBeforeIsNotLockedOutByOthers) {
  LoginThrottle t;
  const std::string admin = "[2001:db8:1:2::a]:1";
  t.Succeeded(admin, "admin", t0);
  t.Succeeded(admin, "ops", t0 - LoginThrottle::kTrustLifetime + std::chrono::hours(1));
  const mconc::TimePoint now = t0 + std::chrono::hours(24);
  // Its network's budget first, then the login's.
  for (int i = 0; i < 1000; ++i) {
    Guess(t, "[2001:db8:1:2::" + std::to_string(i + 100) + "]:1", "admin", now);
  }
  for (int i = 0; i < 1000; ++i)
    Guess(t, "198.51.100." + std::to_string(i % 250) + ":1", "admin", now);
  ASSERT_NE(t.Blocked("[2001:db8:1:2::b]:1", "admin", now), std::nullopt);
  EXPECT_EQ(t.Blocked(admin, "admin", now), std::nullopt);
  EXPECT_NE(t.Blocked(admin, "other", now), std::nullopt) << "trusted with its own login only";
  EXPECT_NE(t.Blocked(admin, "ops", now), std::nullopt) << "the trust runs out";
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) t.Failed(admin, "admin", now);
  EXPECT_EQ(t.Blocked(admin, "admin", now),
            (LoginThrottle::Refusal{LoginThrottle::kWindow, Reason::kSource}))
      << "a trusted address that guesses is refused like any other";
}

}  // namespace
}  // namespace vellicor::auth
