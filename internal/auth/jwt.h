// Compact JSON Web Tokens signed with RSA (RS256, RS384, RS512) or ECDSA (ES256 on P-256, ES384
// on P-384, ES512 on P-521).
//
// The verifying key fixes the algorithm family: an RSA key verifies only the RS methods, an ECDSA
// key only the one method of its curve. A token whose header names any other algorithm is
// refused, so a token cannot choose how it is checked (an HS256 token "signed" with a public key
// never verifies). Claims are returned unvalidated:
// expiry and the other registered claims are the caller's to check.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/auth/keys.h"

namespace vellicor::auth {

// The algorithm a key signs with: "RS256" for RSA, "ES256", "ES384" or "ES512" by the ECDSA
// key's curve, or "" when it can do neither.
std::string_view AlgorithmFor(const Key& key);

// Checks the token's signature with `public_key` and returns its claims (a JSON object).
Result<nlohmann::json> VerifyJWT(std::string_view token, const Key& public_key);

// A compact token with the header {"alg":<AlgorithmFor(key)>,"typ":"JWT"} and `claims_json`
// (the exact bytes of the claims object) as payload, signed with `private_key`.
Result<std::string> SignJWT(std::string_view claims_json, const Key& private_key);

}  // namespace vellicor::auth
