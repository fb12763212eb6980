/*
 * Checks the JSON text of the claims, the time checks and the single-claim comparisons. One table
 * runs each case twice, through Valid with a plain number and through ValidTimeClaims on the
 * claims' own JSON parsed back, so the two paths must agree down to the error text. A second table
 * drives Valid from a fake clock to show where a second begins and ends. Most cases sit at or next
 * to one fixed instant, where an off-by-one in a comparison would show.
 */
#include "internal/localaccounts/claims.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "pkg/mconc/clock.h"

namespace vellicor::localaccounts {
namespace {

using namespace std::chrono_literals;

// The table of decoded claims spells this number out in its JSON text, so both must change
// together: 1700000000.5 there is half a second later.
constexpr int64_t kNow = 1700000000;

TEST(ClaimsTest, JSONWritesSetRegisteredClaimsInOrder) {
  Claims c{.Audience = "a<b",
           .ExpiresAt = 5,
           .Id = "j",
           .IssuedAt = 6,
           .Issuer = "i",
           .NotBefore = 7,
           .Subject = "s",
           .Login = "l",
           .Admin = true,
           .Rank = 3};
  EXPECT_EQ(c.JSON(), R"({"aud":"a\u003cb","exp":5,"jti":"j","iat":6,"iss":"i","nbf":7,"sub":"s",)"
                      R"("login":"l","admin":true,"rank":3})");
  EXPECT_EQ(Claims{}.JSON(), R"({"login":"","admin":false,"rank":0})");
}

TEST(ClaimsTest, ValidTable) {
  // Each time claim equal to now passes. The failing side is one second away for iat and nbf, and
  // 3600 seconds back for exp, which the error spells as 1h0m0s.
  struct Case {
    std::string name;
    Claims claims;
    std::string error;  // empty: valid
  } cases[] = {
      {"nothing set", {}, ""},
      {"expires now", {.ExpiresAt = kNow}, ""},
      {"expired an hour ago", {.ExpiresAt = kNow - 3600}, "token is expired by 1h0m0s"},
      {"issued now", {.IssuedAt = kNow}, ""},
      {"issued in the future", {.IssuedAt = kNow + 1}, "token used before issued"},
      {"starts now", {.NotBefore = kNow}, ""},
      {"starts later", {.NotBefore = kNow + 1}, "token is not valid yet"},
  };
  for (const Case& c : cases) {
    merrors::Error err = c.claims.Valid(kNow);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.name;
    // The same checks on a decoded claims object.
    merrors::Error err2 = ValidTimeClaims(nlohmann::json::parse(c.claims.JSON()), kNow);
    // JSON() leaves out unset claims, so here a check is skipped because the key is absent, not
    // because its value is 0.
    EXPECT_EQ(err2 ? err2.Text() : "", c.error) << c.name;
  }
}

// The clock's present counts in whole seconds, so a claim holds for the whole second it names
// and no longer.
TEST(ClaimsTest, ValidOnTheClockTable) {
  // At 999 ms the present still counts as kNow, so exp = kNow passes and nbf = kNow + 1 fails; at
  // 1000 ms both results flip.
  struct Case {
    std::string name;
    Claims claims;
    std::chrono::milliseconds after;  // the clock's time past kNow
    std::string error;                // empty: valid
  } cases[] = {
      {"expiry's second begins", {.ExpiresAt = kNow}, 0ms, ""},
      {"expiry's second ends", {.ExpiresAt = kNow}, 999ms, ""},
      {"a second past expiry", {.ExpiresAt = kNow}, 1000ms, "token is expired by 1s"},
      {"just before the start", {.NotBefore = kNow + 1}, 999ms, "token is not valid yet"},
      {"the start", {.NotBefore = kNow + 1}, 1000ms, ""},
  };
  for (const Case& c : cases) {
    mconc::FakeClock clock(mconc::TimePoint(std::chrono::seconds(kNow) + c.after));
    merrors::Error err = c.claims.Valid(clock);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.name;
  }
}

// A null counts as present and fails, unlike a missing key, and a date in text fails although it
// lies after kNow.
TEST(ClaimsTest, DecodedTimeClaimsOfOtherKinds) {
  struct Case {
    std::string name, claims;
    bool valid;
  } cases[] = {
      {"fractional expiry just after now", R"({"exp":1700000000.5})", true},
      {"textual expiry", R"({"exp":"2100-01-01T00:00:00Z"})", false},
      {"null not-before", R"({"nbf":null})", false},
      {"other claims are not looked at", R"({"rank":"x","login":1})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!ValidTimeClaims(nlohmann::json::parse(c.claims), kNow), c.valid) << c.name;
  }
}

TEST(ClaimsTest, VerifyTable) {
  // All three times equal kNow, so comparing with kNow meets each rule at its edge. One second
  // later breaks exp; one second earlier breaks iat and nbf.
  const Claims set{
      .Audience = "aud", .ExpiresAt = kNow, .IssuedAt = kNow, .Issuer = "iss", .NotBefore = kNow};
  const Claims unset{};
  EXPECT_TRUE(set.VerifyAudience("aud", true));
  // A claim that is set must match even when not required. A prefix and a longer string both fail,
  // and the issuer check below also tells case apart.
  EXPECT_FALSE(set.VerifyAudience("au", false));
  EXPECT_FALSE(set.VerifyAudience("aud2", false));
  EXPECT_TRUE(set.VerifyIssuer("iss", true));
  EXPECT_FALSE(set.VerifyIssuer("ISS", false));
  EXPECT_TRUE(set.VerifyExpiresAt(kNow, true));
  EXPECT_FALSE(set.VerifyExpiresAt(kNow + 1, false));
  EXPECT_TRUE(set.VerifyIssuedAt(kNow, true));
  EXPECT_FALSE(set.VerifyIssuedAt(kNow - 1, false));
  EXPECT_TRUE(set.VerifyNotBefore(kNow, true));
  EXPECT_FALSE(set.VerifyNotBefore(kNow - 1, false));
  // Unset claims pass unless required.
  EXPECT_TRUE(unset.VerifyAudience("x", false));
  EXPECT_FALSE(unset.VerifyAudience("x", true));
  EXPECT_TRUE(unset.VerifyIssuer("x", false));
  EXPECT_FALSE(unset.VerifyIssuer("x", true));
  EXPECT_TRUE(unset.VerifyExpiresAt(kNow, false));
  EXPECT_FALSE(unset.VerifyExpiresAt(kNow, true));
  EXPECT_TRUE(unset.VerifyIssuedAt(kNow, false));
  EXPECT_FALSE(unset.VerifyIssuedAt(kNow, true));
  EXPECT_TRUE(unset.VerifyNotBefore(kNow, false));
  EXPECT_FALSE(unset.VerifyNotBefore(kNow, true));
}

}  // namespace
}  // namespace vellicor::localaccounts
