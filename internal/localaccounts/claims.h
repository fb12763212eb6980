// Claims of agent tokens and the standard checks of a token's registered claims.
//
// An agent token's claims are the registered ones ("aud", "exp", "jti", "iat", "iss", "nbf",
// "sub", each written only when set) followed by "login", "admin" and "rank", always written.
// Times are whole seconds since the Unix epoch; 0 means unset.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::mconc {
class Clock;
}

namespace vellicor::localaccounts {

struct Claims {
  std::string Audience;   // "aud"
  int64_t ExpiresAt = 0;  // "exp"
  std::string Id;         // "jti"
  int64_t IssuedAt = 0;   // "iat"
  std::string Issuer;     // "iss"
  int64_t NotBefore = 0;  // "nbf"
  std::string Subject;    // "sub"
  std::string Login;
  bool Admin = false;
  int64_t Rank = 0;

  // The claims object, compact, in the order above.
  std::string JSON() const;

  // The time checks of the registered claims at `now` (Unix seconds), each only when its claim
  // is set: not expired, not issued later, not before its start.
  merrors::Error Valid(int64_t now) const;
  // Valid at `clock`'s present, in whole seconds.
  merrors::Error Valid(mconc::Clock& clock) const;

  // Each compares one registered claim; an unset claim passes unless `required`.
  bool VerifyAudience(std::string_view cmp, bool required) const;  // equal, constant time
  bool VerifyExpiresAt(int64_t cmp, bool required) const;          // exp not before cmp
  bool VerifyIssuedAt(int64_t cmp, bool required) const;           // iat not after cmp
  bool VerifyIssuer(std::string_view cmp, bool required) const;    // equal, constant time
  bool VerifyNotBefore(int64_t cmp, bool required) const;          // nbf not after cmp
};

// The time checks of Claims::Valid on a decoded claims object of any token: "exp", "iat" and
// "nbf" are checked when present; a present one that is not a number fails its check.
merrors::Error ValidTimeClaims(const nlohmann::json& claims, int64_t now);

}  // namespace vellicor::localaccounts
