// Bearer credentials checked against a loopback stand-in for the identity service.
#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/config/config.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/test_server.h"

namespace vellicor::auth {
namespace {

using mhttp::testutil::Answer;
using mhttp::testutil::LoopbackServer;
using mhttp::testutil::Seen;

// Accepts "Bearer good" for organisation org-1 only; "Bearer nohdr" succeeds without a lifetime.
LoopbackServer IdentityService() {
  return LoopbackServer([](mhttp::ResponseWriter& w, mhttp::Request& r, const Seen& s) {
    const std::string auth(s.header.Get("Authorization"));
    // The path is judged before the token, so a good token for another organisation gets 403,
    // while an unknown token for org-1 gets 401. Matching only the end of the path allows a prefix
    // in front of it.
    if (!r.path.ends_with("/api/orgs/org-1") || r.method != "GET") return Answer(w, 403, "");
    if (auth == "Bearer good") {
      w.Header().Set("sc-token-expires-in", "3600");
      return Answer(w, 200, "{}");
    }
    if (auth == "Bearer nohdr") return Answer(w, 200, "{}");
    if (auth == "Bearer badhdr") {
      // The status is 200 here, so the row that uses this token can fail only on reading the
      // lifetime, which has to be a bare number such as 3600.
      w.Header().Set("sc-token-expires-in", "1h");
      return Answer(w, 200, "{}");
    }
    Answer(w, 401, "");
  });
}

// Starts from the defaults and sets the two values the cases vary: where the service is and which
// organisation is asked for.
config::Config Settings(std::string core_url, std::string org = "org-1") {
  config::Config c = config::DefaultConfig();
  c.CoreURL = std::move(core_url);
  c.OrgID = std::move(org);
  return c;
}

TEST(BearerTest, Table) {
  LoopbackServer service = IdentityService();
  mhttp::ClientConfig cc{.Attempts = 1, .Timeout = std::chrono::seconds(10)};
  auto client = mhttp::NewClient(std::nullopt, &cc);
  const std::string url = service.URL() + "/api/orgs/org-1";
  const std::string q = "\"" + url + "\"";
  // An empty error marks a row that must succeed; the other rows must fail with the given text.
  struct Case {
    std::string name, value;
    config::Config settings;
    std::string error;  // exact, or a prefix ending in "..."
  } cases[] = {
      {"valid", "Bearer good", Settings(service.URL()), ""},
      {"scheme in any case, base with a path", "bEaReR  good ", Settings(service.URL() + "/"), ""},
      {"rejected token", "Bearer expired", Settings(service.URL()),
       "bearer validation failed status check with " + q + ": \"401 Unauthorized\""},
      {"other organisation", "Bearer good", Settings(service.URL(), "org-2"),
       "bearer validation failed status check with \"" + service.URL() +
           "/api/orgs/org-2\": \"403 Forbidden\""},
      {"no lifetime", "Bearer nohdr", Settings(service.URL()),
       "bearer validation failed parsing sc-token-expires-in header with " + q +
           ": \"\" is not a decimal integer"},
      {"bad lifetime", "Bearer badhdr", Settings(service.URL()),
       "bearer validation failed parsing sc-token-expires-in header with " + q +
           ": \"1h\" is not a decimal integer"},
      {"unreachable", "Bearer good", Settings("http://127.0.0.1:1"),
       "bearer validation failed with \"http://127.0.0.1:1/api/orgs/org-1\": GET ..."},
      {"header injection", "Bearer good\r\nX-Evil: 1", Settings(service.URL()),
       "bearer validation failed with " + q + ": GET ..."},
      {"bad CoreURL", "Bearer good", Settings("http://[::1"), "invalid CoreURL: ..."},
  };
  for (const Case& c : cases) {
    const size_t before = service.count();
    // The two readings bracket the call. The service grants 3600 seconds counted from some moment
    // between them, so the expiry must lie between start plus one hour and end plus one hour; an
    // exact comparison would fail by the time the call takes.
    const auto start = mconc::RealClock().Now();
    // The empty Key stands for no token key, so these results rest on the service's answer.
    AuthResult r = ParseAuthInfo(c.value, Key(), c.settings, client.get());
    const auto end = mconc::RealClock().Now();
    if (c.error.empty()) {
      ASSERT_FALSE(r.error) << c.name << ": " << r.error.Text();
      EXPECT_EQ(r.info.OrgID, "org-1");
      EXPECT_EQ(r.info.AgentID, "");
      EXPECT_EQ(r.info.Rank, 0);
      const auto expires = r.info.Expires.ToTimePoint();
      EXPECT_GE(expires, start + std::chrono::hours(1)) << c.name;
      EXPECT_LE(expires, end + std::chrono::hours(1)) << c.name;
      // Holds for the row whose CoreURL ends in a slash too: joining the base and the path must
      // not double it.
      EXPECT_EQ(service.seen().back().target, "/api/orgs/org-1");
    } else if (c.error.ends_with("...")) {
      // Cuts the three dots off, so that only the text before them is compared.
      EXPECT_TRUE(r.error.Text().starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.name << ": " << r.error.Text();
    } else {
      EXPECT_EQ(r.error.Text(), c.error) << c.name;
    }
    // The expected error alone would not show whether a request went out. An unchanged count does:
    // a value with a line break in it must fail before anything reaches the service.
    if (c.name == "header injection") {
      EXPECT_EQ(service.count(), before) << "nothing sent";
    }
  }
}

// The lifetime the identity service names counts from the given clock's present, to the
// nanosecond, through either entry point: the caller judges the expiry on that same clock.
TEST(BearerTest, ExpiryCountsFromTheGivenClock) {
  LoopbackServer service = IdentityService();
  mhttp::ClientConfig cc{.Attempts = 1};
  auto client = mhttp::NewClient(std::nullopt, &cc);
  const config::Config s = Settings(service.URL());
  // Far from the real present, and between two whole seconds.
  mconc::FakeClock clock(mconc::TimePoint(std::chrono::seconds(4102444800)) +
                         std::chrono::nanoseconds(123456789));
  mhttp::Request req;
  req.header.Set("Authorization", "Bearer good");
  // One call takes the credential as a string, the other finds it in the request's Authorization
  // header; both are given the same clock.
  const AuthResult results[] = {
      ParseAuthInfo("Bearer good", Key(), s, client.get(), nullptr, clock),
      ParseReqAuthInfo(req, Key(), s, client.get(), nullptr, clock),
  };
  for (const AuthResult& r : results) {
    ASSERT_FALSE(r.error) << r.error.Text();
    // Nothing in the test moves the clock, so Now() still gives the reading the calls saw:
    // 4102444800 s and 123456789 ns. The expiry must be 4102448400 s with the same nanoseconds,
    // which fails if the real clock is used or the fraction is dropped.
    EXPECT_EQ(r.info.Expires.ToTimePoint(), clock.Now() + std::chrono::hours(1));
  }
}

TEST(BearerTest, CheckedOncePerRequest) {
  LoopbackServer service = IdentityService();
  mhttp::ClientConfig cc{.Attempts = 1};
  auto client = mhttp::NewClient(std::nullopt, &cc);
  const config::Config s = Settings(service.URL());
  mhttp::Request req;
  req.header.Set("Authorization", "Bearer good");
  EXPECT_FALSE(ParseReqAuthInfo(req, Key(), s, client.get()).error);
  // The same request object goes in again, and the call must succeed without asking the service a
  // second time; another query would raise the count below to 2.
  EXPECT_FALSE(ParseReqAuthInfo(req, Key(), s, client.get()).error);
  EXPECT_EQ(service.count(), 1u);
}

}  // namespace
}  // namespace vellicor::auth
