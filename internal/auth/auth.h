// Credentials: the identity (`Info`) that a request's credential carries.
//
// `ParseAuthInfo` reads an "Authorization"-style value "<scheme> <credential>": the schemes
// "token" and "orvixprotectedbearer" carry a JSON Web Token verified with the given public key
// (its claims are read, not validated: callers compare `Expires` with the present); "bearer" is
// checked once against the identity service at <CoreURL>/api/orgs/<OrgID> through the given
// client, and expires the lifetime that service names after the given clock's present;
// "orvixinvitetoken" and every other scheme are refused. `ParseReqAuthInfo` does this at most
// once per request and caches the outcome, error included, in the request's context.
//
// Every failure is an error with the system's fixed texts; nothing is logged. The operations
// keep no shared state and may run on any thread; a bearer check blocks on one request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/auth/keys.h"
#include "pkg/mconc/clock.h"
#include "pkg/mhttp/message.h"
#include "pkg/mtime/time.h"

namespace vellicor::mhttp {
class Client;
}

namespace vellicor::auth {

class VerifiedTokens;

struct Info {
  std::string AgentID;  // the "name" claim
  std::string OrgID;
  std::string ProjectID;
  std::string UserID;
  uint8_t Rank = 0;
  mtime::Time Expires;  // in local time; never checked here

  bool operator==(const Info&) const = default;
};

struct AuthResult {
  Info info;
  Error error;
};

// `client` may be null (then "Bearer" credentials cannot be checked); `public_key` may be none
// (then no token verifies). With `tokens`, a token it remembers for `public_key` is not verified
// again, and one that verifies is remembered. A bearer's `Expires` counts from `clock`'s present:
// pass the clock that the caller compares `Expires` with.
AuthResult ParseAuthInfo(std::string_view authorization, const Key& public_key,
                         const config::Config& settings, mhttp::Client* client,
                         VerifiedTokens* tokens = nullptr,
                         mconc::Clock& clock = mconc::RealClock());

// ParseAuthInfo of the request's "Authorization" header, done once: the first call stores the
// outcome in `req.ctx` (a new context derived from it), later calls return the stored outcome.
AuthResult ParseReqAuthInfo(mhttp::Request& req, const Key& public_key,
                            const config::Config& settings, mhttp::Client* client,
                            VerifiedTokens* tokens = nullptr,
                            mconc::Clock& clock = mconc::RealClock());

}  // namespace vellicor::auth
