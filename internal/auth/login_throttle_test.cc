// The login throttle: windows, the bound table and the sources that failures are counted under.
#include "internal/auth/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace vellicor::auth {
namespace {

TEST(LoginThrottle, AddressesWindowsAndTheBoundTable) {
  const mconc::TimePoint t0(std::chrono::seconds(1000));
  LoginThrottle t;
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) {
    EXPECT_EQ(t.Failed("10.0.0.1", t0), i + 1 == LoginThrottle::kMaxFailures);
  }
  EXPECT_EQ(t.Blocked("10.0.0.1", t0), LoginThrottle::kWindow);
  EXPECT_EQ(t.Blocked("10.0.0.2", t0), std::nullopt) << "another address";
  EXPECT_EQ(t.Blocked("10.0.0.1", t0 + LoginThrottle::kWindow), std::nullopt);
  // Failures spread over more than a minute never add up to five.
  for (int i = 0; i < 10; ++i) t.Failed("10.0.0.3", t0 + i * std::chrono::seconds(20));
  EXPECT_EQ(t.Blocked("10.0.0.3", t0 + std::chrono::seconds(190)), std::nullopt);
  // A flood of other addresses cannot grow the table past its bound; the newest stay.
  for (size_t i = 0; i < 2 * LoginThrottle::kMaxSources; ++i) {
    t.Failed("flood-" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  }
  const std::string newest = "flood-" + std::to_string(2 * LoginThrottle::kMaxSources - 1);
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i)
    t.Failed(newest, t0 + std::chrono::seconds(9));
  EXPECT_NE(t.Blocked(newest, t0 + std::chrono::seconds(9)), std::nullopt);
}

TEST(LoginThrottle, SourceTable) {
  struct Case {
    std::string remote, source;
  } cases[] = {
      {"127.0.0.1:5555", "127.0.0.1"},
      {"10.1.2.3", "10.1.2.3"},
      {"[::1]:5555", "::/64"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::7", "2001:db8:1:2::/64"},
      {"[fe80::1%eth0]:80", "fe80::/64"},
      {"[::ffff:10.1.2.3]:80", "10.1.2.3"},
      {"not-an-address:80", "not-an-address"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginSource(c.remote), c.source) << c.remote;
}

// One host of an IPv6 network picks any address of its /64 for each connection: those addresses
// share one count, while a neighbouring network and IPv4 neighbours keep their own.
TEST(LoginThrottle, IPv6AddressesOfOneNetworkShareTheirFailures) {
  const mconc::TimePoint t0(std::chrono::seconds(1000));
  LoginThrottle t;
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) {
    t.Failed("[2001:db8:1:2::" + std::to_string(i + 1) + "]:" + std::to_string(40000 + i), t0);
  }
  EXPECT_EQ(t.Blocked("[2001:db8:1:2:ffff::9]:5", t0), LoginThrottle::kWindow);
  EXPECT_EQ(t.Blocked("[2001:db8:1:3::1]:5", t0), std::nullopt) << "the next network";
  for (int i = 0; i < LoginThrottle::kMaxFailures - 1; ++i) {
    t.Failed("192.0.2." + std::to_string(i + 1) + ":80", t0);
  }
  EXPECT_EQ(t.Blocked("192.0.2.1:81", t0), std::nullopt) << "IPv4 addresses count one by one";
  t.Failed("[::ffff:192.0.2.9]:80", t0);
  for (int i = 0; i < LoginThrottle::kMaxFailures - 1; ++i) t.Failed("192.0.2.9:81", t0);
  EXPECT_NE(t.Blocked("192.0.2.9:82", t0), std::nullopt) << "mapped and plain IPv4 are one source";
}

}  // namespace
}  // namespace vellicor::auth
