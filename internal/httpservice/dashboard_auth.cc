// Dashboard authentication, the accounts probe of the website, and the two token routes of test
// builds (agent tokens for local accounts, protected project tokens).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/jwt.h"
#include "internal/config/config.h"
#include "internal/httpservice/body_io.h"
#include "internal/httpservice/service.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mjson/writer.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/mstrings/strings.h"
#include "product/product.h"

namespace vellicor::httpservice {
namespace {

constexpr std::string_view kRealm = "Vellicor Dashboard Login";
// The trailing space belongs to the prefix, because routeGetToken puts the token straight behind
// it: 20 letters and the space make 21 characters to skip before the JWT.
constexpr std::string_view kProtectedBearerPrefix = "OrvixProtectedBearer ";
// An agent token lasts 7 days, or 604800 seconds, and a project token 24 hours, or 86400 seconds,
// both counted from the service clock.
constexpr auto kAgentTokenLifetime = std::chrono::hours(24 * 7);
constexpr auto kProjectTokenLifetime = std::chrono::hours(24);
constexpr std::string_view kTooManyLoginsText =
    "Too many failed logins from this address; try again in a minute.\n";
constexpr std::string_view kLoginLockedText =
    "Too many failed logins for this login; try again later.\n";
// The legacy dashboard password opens any login name, so its guesses all count under one name,
// which no basic login can be (a basic login ends at its first colon).
constexpr std::string_view kLegacyPasswordLogin = ":dashboard-password";

struct BasicCredentials {
  std::string login;
  std::string password;
};

// Longest login a log line carries: a login is the caller's text, of any length.
constexpr size_t kLoggedLoginBytes = 64;

// Cuts a login to at most 64 bytes for the log. If byte 64 continues a UTF-8 character, the cut
// moves back to where that character starts: a two-byte character at bytes 63 and 64 leaves 63
// bytes. Indexing login[n] stays in range because shorter logins have returned already.
std::string LoggedLogin(std::string_view login) {
  if (login.size() <= kLoggedLoginBytes) return std::string(login);
  size_t n = kLoggedLoginBytes;
  // Not inside a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(login[n]) & 0xC0) == 0x80) --n;
  return std::string(login.substr(0, n));
}

// Whole seconds, rounded up, that a client should wait.
std::string RetryAfter(mconc::Duration left) {
  // Rounding up keeps a client from coming back too early: 1.2 seconds left becomes 2. The floor
  // of 1 keeps an expired remainder from telling it to retry at once.
  return std::to_string(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(left).count()));
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && mstrings::EqualFold(s.substr(0, prefix.size()), prefix);
}

// "Basic <base64 of login:password>", the scheme word in any letter case; the login ends at the
// first colon.
std::optional<BasicCredentials> ParseBasic(const mhttp::Request& r) {
  // Gives nothing for a missing header, another scheme, undecodable base64 or text without a
  // colon. An empty login or password is still returned, so the callers decide about those. With
  // "ann:a:b" the login is "ann" and the password "a:b".
  const std::string_view value = r.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (!HasPrefixFold(value, kPrefix)) return std::nullopt;
  auto decoded = mbase64::Decode(value.substr(kPrefix.size()), {.padding_required = true});
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace

// Reads the file anew on every call, so an edit counts from the next request. When it returns
// nothing, the 500 and the error text are already written, and the caller must return without
// writing more.
std::optional<localaccounts::Accounts> Standard::readDashboardAccounts(const config::Config& c,
                                                                       mhttp::ResponseWriter& w) {
  auto accounts = localaccounts::ReadAccounts(
      mfilepath::Join({c.PersistPath(), product::DefaultDashboardAccountFileName()}));
  if (accounts) return std::move(*accounts);
  logger_.Error("could not retrieve dashboard accounts", mlog::Err(accounts.error()));
  w.WriteHeader(500);
  w.WriteString(accounts.error().Text());
  return std::nullopt;
}

// The constant false lets isAuthenticatedWith refuse and report the refusal in one return
// statement. The challenge is set before WriteHeader, since headers have to be complete when the
// status goes out.
bool Standard::handleUnauthorized(mhttp::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", kRealm));
  w.WriteHeader(401);
  w.WriteString("Unauthorised.\n");
  return false;
}

std::optional<auth::LoginThrottle::Refusal> Standard::loginBlocked(const mhttp::Request& r,
                                                                   std::string_view login) const {
  return login_throttle_->Blocked(r.remote_addr, login, clock_.Now());
}

// Warns only when the throttle reports that a limit was reached. It writes no response: the
// request that reaches the limit still gets its caller's ordinary refusal, and the 429 starts with
// the next one.
void Standard::countFailedLogin(const mhttp::Request& r, std::string_view login) {
  const std::optional<auth::LoginThrottle::Reason> blocked =
      login_throttle_->Failed(r.remote_addr, login, clock_.Now());
  if (blocked == auth::LoginThrottle::Reason::kSource) {
    logger_.Warn("too many failed logins; refusing this address for the rest of the minute",
                 mlog::String("remote", r.remote_addr));
  } else if (blocked == auth::LoginThrottle::Reason::kLogin) {
    logger_.Warn(
        "too many failed logins of one login; refusing it for a while but from addresses "
        "that logged in with it before",
        mlog::String("username", LoggedLogin(login)), mlog::String("remote", r.remote_addr));
  }
}

// True means the caller may go on; false means a 401, 429 or 500 has already been written. The
// throttle is asked before any password is compared, so a blocked client costs no bcrypt work. May
// change `c`, which the caller goes on using.
bool Standard::isAuthenticatedWith(config::Config& c, mhttp::ResponseWriter& w, mhttp::Request& r) {
  const std::optional<BasicCredentials> creds = ParseBasic(r);
  // An empty password stops here, before the throttle and the accounts. It is therefore not
  // counted as a failure, and an account whose hash matches the empty password still cannot log
  // in.
  if (!creds || creds->password.empty()) return handleUnauthorized(w);
  std::optional<localaccounts::Accounts> accounts = readDashboardAccounts(c, w);
  if (!accounts) return false;
  // This one key must serve the block check, the failure count and the success record alike; with
  // different keys the limits would not add up.
  const std::string_view login = accounts->empty() ? kLegacyPasswordLogin : creds->login;
  if (std::optional<auth::LoginThrottle::Refusal> blocked = loginBlocked(r, login)) {
    w.Header().Set("Retry-After", RetryAfter(blocked->left));
    w.WriteHeader(429);
    w.WriteString(blocked->reason == auth::LoginThrottle::Reason::kSource ? kTooManyLoginsText
                                                                          : kLoginLockedText);
    return false;
  }
  // Every refusal of a login that was tried counts towards the limits.
  auto refuse = [&] {
    countFailedLogin(r, login);
    return handleUnauthorized(w);
  };

  if (!accounts->empty()) {
    const localaccounts::Account* account = accounts->Find(creds->login);
    // The set is not empty in this branch, so begin() is a real account. A bcrypt hash carries its
    // own cost, so comparing against that one takes the time of a genuine check.
    if (account == nullptr) {
      // As costly as a wrong password, so the time of the refusal does not tell.
      (void)localaccounts::CheckPasswordOfNoAccount(creds->password,
                                                    accounts->all().begin()->second.PasswordBcrypt);
      logger_.Info("account not found", mlog::String("username", LoggedLogin(creds->login)),
                   mlog::String("remote", r.remote_addr));
      return refuse();
    }
    // CheckPassword gives an error, so a true result means the password did not match. The other
    // calls in these functions read it the same way.
    if (account->CheckPassword(creds->password)) {
      logger_.Info("wrong password", mlog::String("username", LoggedLogin(creds->login)),
                   mlog::String("remote", r.remote_addr));
      return refuse();
    }
    // Recording the address with the login matters later: once the login is locked for others, an
    // address that has used it before is still let in.
    login_throttle_->Succeeded(r.remote_addr, login, clock_.Now());
    // Once an account has logged in, the legacy password is gone for good: also from the
    // record the caller goes on with, so that a save of that record cannot bring it back.
    c.DashboardPassword.clear();
    // The saved record is changed through the callback rather than by writing `c` back. Without a
    // callback only the caller's record is cleared. A failed save is logged but does not undo the
    // login.
    if (config_update_) {
      if (merrors::Error err =
              config_update_([](config::Config& saved) { saved.DashboardPassword.clear(); }, "")) {
        logger_.Error("could not erase the legacy dashboard password", mlog::Err(err));
      }
    }
    return true;
  }
  // Reached only when there are no accounts. The stored legacy value is a bcrypt hash, so a
  // temporary account lends it the usual check. With no legacy password set, the attempt falls
  // through and counts as a failure too.
  if (!c.DashboardPassword.empty()) {
    localaccounts::Account legacy;
    legacy.PasswordBcrypt = c.DashboardPassword;
    if (!legacy.CheckPassword(creds->password)) {
      login_throttle_->Succeeded(r.remote_addr, login, clock_.Now());
      return true;
    }
  }
  return refuse();
}

// Asks for no credentials and answers only whether accounts exist: 204 for none, 200 for at least
// one. On a read failure the helpers have already answered.
void Standard::routeAccounts(mhttp::ResponseWriter& w, mhttp::Request&, const Params&) {
  std::optional<config::Config> c = readSettings(w);
  if (!c) return;
  std::optional<localaccounts::Accounts> accounts = readDashboardAccounts(*c, w);
  if (!accounts) return;
  w.WriteHeader(accounts->empty() ? 204 : 200);
}

void Standard::routeAgentJWT(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
  // Set before anything is decided, so refusals count as meta traffic as well as tokens.
  r.header.Set(kStreamHeader, "meta");
  std::string jwt;
  // Refusal is the default. The chain below raises it to 429 or 200, and every outcome shares the
  // one JSON reply at the end.
  int status = 401;
  const std::optional<BasicCredentials> creds = ParseBasic(r);
  // These are the local accounts held by the service, not the dashboard's file. Null covers
  // missing credentials, no local accounts and an unknown login; the chain tells these apart by
  // testing the credentials and the block first.
  const localaccounts::Account* account =
      creds && local_accounts_ ? local_accounts_->Find(creds->login) : nullptr;
  const mlog::Field remote = mlog::String("remote", r.remote_addr);
  std::optional<auth::LoginThrottle::Refusal> blocked =
      creds ? loginBlocked(r, creds->login) : std::nullopt;
  if (!creds) {
    logger_.Debug("agent-jwt request failed; basic auth parse failed", remote);
  } else if (blocked) {
    status = 429;
    w.Header().Set("Retry-After", RetryAfter(blocked->left));
  } else if (account == nullptr) {
    // As costly as a wrong password, so the time of the refusal does not tell.
    (void)localaccounts::CheckPasswordOfNoAccount(
        creds->password,
        local_accounts_ && !local_accounts_->empty()
            ? std::string_view(local_accounts_->all().begin()->second.PasswordBcrypt)
            : std::string_view());
    logger_.Debug("agent-jwt request failed; no such account",
                  mlog::String("login", LoggedLogin(creds->login)), remote);
    countFailedLogin(r, creds->login);
  } else if (account->CheckPassword(creds->password)) {
    logger_.Debug("agent-jwt request failed; password check failed",
                  mlog::String("login", LoggedLogin(creds->login)), remote);
    countFailedLogin(r, creds->login);
  } else {
    // The success is recorded as soon as the password is right, even if signing then fails. In
    // that case status stays 401 and jwt stays empty, so the client sees an ordinary denial and
    // only the debug log has the reason.
    login_throttle_->Succeeded(r.remote_addr, creds->login, clock_.Now());
    const auto expires = mtime::Time::FromTimePoint(clock_.Now() + kAgentTokenLifetime);
    auto token = account->NewJWT(local_jwt_private_key_, expires);
    if (!token) {
      logger_.Debug("agent-jwt request failed; generating jwt failed",
                    mlog::String("login", LoggedLogin(creds->login)), mlog::Err(token.error()),
                    remote);
    } else {
      jwt = std::move(*token);
      status = 200;
      w.Header().Set("X-Agent-Jwt", jwt);
    }
  }
  mjson::Writer json;
  json.BeginObject().Key("version").String("1");
  if (!jwt.empty()) json.Key("jwt").String(jwt);
  if (status != 200) json.Key("error").String("Denied");
  json.EndObject();
  WriteJSONReply(w, status, json.Take());
}

// Exchanges a bearer the service accepts for a token signed with the local key. The new token
// names the login "testbuild" and carries nothing over from the bearer.
void Standard::routeGetToken(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
  if (ps.ByName("project_id").empty()) {
    w.WriteHeader(400);
    w.WriteString("project_id required");
    return;
  }
  // A missing header or another scheme is a malformed request and gets 400; a bearer that is
  // refused further down gets 401.
  if (!HasPrefixFold(r.header.Get("Authorization"), "bearer ")) {
    w.WriteHeader(400);
    w.WriteString("Authorization header should start with 'Bearer '");
    return;
  }
  // An expiry equal to the present instant still passes, since only an earlier one is refused.
  const auth::AuthResult parsed =
      parse_req_auth_info_(r, jwt_public_key_(), *agent_cfg_, default_client_.get());
  if (parsed.error || parsed.info.Expires.ToTimePoint() < clock_.Now()) {
    w.WriteHeader(401);
    return;
  }
  const int64_t expires = mtime::Time::FromTimePoint(clock_.Now() + kProjectTokenLifetime).Unix();
  mjson::Writer claims;
  claims.BeginObject().Key("exp").Int(expires).Key("login").String("testbuild").EndObject();
  // Starting as a failure lets a key that cannot sign take the same 500 path as a failed
  // signature, without calling SignJWT.
  merrors::Result<std::string> token = merrors::Fail(
      merrors::Errorf("unable to generate NewJWT from {}", local_jwt_private_key_.TypeName()));
  if (local_jwt_private_key_.IsPrivate() && !auth::AlgorithmFor(local_jwt_private_key_).empty()) {
    token = auth::SignJWT(claims.Take(), local_jwt_private_key_);
  }
  if (!token) {
    logger_.Error("error creating jwtString", mlog::Err(token.error()));
    w.WriteHeader(500);
    return;
  }
  // The clock is read a second time, so expires_in is what remains at the reply. It is normally
  // 86400, or 86399 if a second boundary passed since the expiry was set.
  const int64_t now = mtime::Time::FromTimePoint(clock_.Now()).Unix();
  mjson::Writer json;
  json.BeginObject()
      .Key("protected_bearer_token")
      .String(std::string(kProtectedBearerPrefix) + *token)
      .Key("expires_in")
      .Int(expires - now)
      .EndObject();
  WriteJSONReply(w, 200, json.Take());
  r.header.Set(kStreamHeader, "meta");
}

}  // namespace vellicor::httpservice
