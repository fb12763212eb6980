/*
 * Writes a set of token claims as JSON and checks its times and texts. Claims::Valid and
 * ValidTimeClaims differ only in where the times come from, the struct's fields or parsed JSON,
 * and both end in CheckTimes. The Verify methods test one claim at a time and let the caller
 * decide whether an absent one passes.
 */
#include "internal/localaccounts/claims.h"

#include <openssl/crypto.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/mconc/clock.h"
#include "pkg/mjson/writer.h"
#include "pkg/mtime/duration.h"

namespace vellicor::localaccounts {

namespace {

// The sizes are compared openly; for equal sizes the time does not depend on where the texts
// differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An empty claim counts as absent, so it passes only when it is not required, whatever `cmp` is.
bool VerifyText(std::string_view claim, std::string_view cmp, bool required) {
  if (claim.empty()) return !required;
  return ConstantTimeEqual(claim, cmp);
}

// The three time checks over claims that may be absent (nullopt), present but not numbers
// (NaN), or numbers.
merrors::Error CheckTimes(std::optional<double> exp, std::optional<double> iat,
                          std::optional<double> nbf, int64_t now) {
  const auto n = static_cast<double>(now);
  // The comparisons are negated because NaN compares false with everything: a claim that is no
  // number thus fails. A token is still valid in the second it expires.
  if (exp && !(n <= *exp)) {
    if (std::isnan(*exp)) return merrors::New("token is expired");
    // With `now` 100 and exp 90 the token is expired by 10 seconds.
    const auto by = mtime::Duration(std::chrono::seconds(now - static_cast<int64_t>(*exp)));
    return merrors::Errorf("token is expired by {}", by.String());
  }
  if (iat && !(n >= *iat)) return merrors::New("token used before issued");
  if (nbf && !(n >= *nbf)) return merrors::New("token is not valid yet");
  return {};
}

// Zero in a field means the claim is not set, so it is not checked.
std::optional<double> Set(int64_t v) {
  if (v == 0) return std::nullopt;
  return static_cast<double>(v);
}

// Here absence is judged by the member itself, so a 0 in the JSON is checked as a time, unlike a
// zero field of Claims.
std::optional<double> Member(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (!it->is_number()) return std::nan("");
  return it->get<double>();
}

}  // namespace

// The members go out in the order of these calls. Unset standard claims are left out, while login,
// admin and rank are written even when empty, false or 0.
std::string Claims::JSON() const {
  mjson::Writer w;
  w.BeginObject();
  if (!Audience.empty()) w.Key("aud").String(Audience);
  if (ExpiresAt != 0) w.Key("exp").Int(ExpiresAt);
  if (!Id.empty()) w.Key("jti").String(Id);
  if (IssuedAt != 0) w.Key("iat").Int(IssuedAt);
  if (!Issuer.empty()) w.Key("iss").String(Issuer);
  if (NotBefore != 0) w.Key("nbf").Int(NotBefore);
  if (!Subject.empty()) w.Key("sub").String(Subject);
  w.Key("login").String(Login).Key("admin").Bool(Admin).Key("rank").Int(Rank);
  w.EndObject();
  return w.Take();
}

merrors::Error Claims::Valid(int64_t now) const {
  return CheckTimes(Set(ExpiresAt), Set(IssuedAt), Set(NotBefore), now);
}

merrors::Error Claims::Valid(mconc::Clock& clock) const {
  return Valid(
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
}

bool Claims::VerifyAudience(std::string_view cmp, bool required) const {
  return VerifyText(Audience, cmp, required);
}
bool Claims::VerifyIssuer(std::string_view cmp, bool required) const {
  return VerifyText(Issuer, cmp, required);
}
bool Claims::VerifyExpiresAt(int64_t cmp, bool required) const {
  if (ExpiresAt == 0) return !required;
  return cmp <= ExpiresAt;
}
bool Claims::VerifyIssuedAt(int64_t cmp, bool required) const {
  if (IssuedAt == 0) return !required;
  return cmp >= IssuedAt;
}
bool Claims::VerifyNotBefore(int64_t cmp, bool required) const {
  if (NotBefore == 0) return !required;
  return cmp >= NotBefore;
}

merrors::Error ValidTimeClaims(const nlohmann::json& claims, int64_t now) {
  return CheckTimes(Member(claims, "exp"), Member(claims, "iat"), Member(claims, "nbf"), now);
}

}  // namespace vellicor::localaccounts
