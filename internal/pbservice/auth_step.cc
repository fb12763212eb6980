// The reader's answer to an authentication request: the credential schemes "basic" (test
// builds), "jwt", "bearer" and "orvixprotectedbearer".
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/auth/jwt.h"
#include "internal/config/config.h"
#include "internal/localaccounts/claims.h"
#include "internal/pbservice/service.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mhttp/client.h"
#include "pkg/mstrings/strings.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"

namespace vellicor::pbservice {

namespace {

// How long a basic or jwt authentication holds, whatever a token's own expiry.
constexpr auto kSessionValidity = std::chrono::hours(24);

// A token is split once: at its first ":", else at its first blank; with neither it is all
// scheme. The scheme is compared lower-cased.
struct SplitToken {
  std::string scheme;
  std::string_view credential;
};
SplitToken Split(std::string_view token) {
  size_t cut = token.find(':');
  if (cut == std::string_view::npos) cut = token.find(' ');
  SplitToken t;
  t.scheme = mstrings::ToLower(token.substr(0, cut));
  if (cut != std::string_view::npos) t.credential = token.substr(cut + 1);
  return t;
}

std::string OrUnknown(const std::string& s, std::string_view unknown) {
  return s.empty() ? std::string(unknown) : s;
}

int64_t UnixSeconds(mconc::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// What one token earns: the reply, and on success the validity and possibly a rank.
struct StandardPBService::AuthOutcome {
  bool ok = false;
  std::string details = "generic error";
  mconc::TimePoint expires{};
  std::optional<uint8_t> rank;
  // The debug line of the outcome, when there is one; its fields own their texts.
  std::string log_message;
  std::vector<mlog::Field> log_fields;
  // The bearer scheme was refused because no organisation id is set.
  bool bearer_without_org = false;

  void Fail(std::string text) {
    ok = false;
    details = std::move(text);
  }
  void Log(std::string message, std::vector<mlog::Field> fields) {
    log_message = std::move(message);
    log_fields = std::move(fields);
  }
};

StandardPBService::AuthOutcome StandardPBService::Authenticate(std::string_view token,
                                                               uint8_t current_rank,
                                                               std::string_view remote) {
  AuthOutcome out;
  const SplitToken t = Split(token);
  const mconc::TimePoint now = clock_->Now();

  if (t.scheme == "basic") {
    if (!test_build_) {
      out.Fail("Invalid basic auth; not a test build.");
      return out;
    }
    const size_t colon = t.credential.find(':');
    const std::string_view login = t.credential.substr(0, colon);
    const std::string_view password =
        colon == std::string_view::npos ? std::string_view() : t.credential.substr(colon + 1);
    if (colon == std::string_view::npos || login.empty() || password.empty()) {
      out.Fail("Invalid basic auth; not user:password format.");
      return out;
    }
    // A source that guessed too often, or a login guessed from too many places, is refused
    // before any hashing, and its refusal names the reason so that a person who mistyped knows
    // to wait.
    if (auto blocked = login_throttle_->Blocked(remote, login, now)) {
      out.Fail(blocked->reason == auth::LoginThrottle::Reason::kSource
                   ? "Invalid basic auth; too many failed logins, try again in a minute."
                   : "Invalid basic auth; too many failed logins for this login, try again later.");
      return out;
    }
    const localaccounts::Account* account = local_accounts_.Find(login);
    bool matched = false;
    if (account == nullptr) {
      // As costly as a wrong password, so the time of the refusal does not tell which logins
      // exist.
      (void)localaccounts::CheckPasswordOfNoAccount(
          password, local_accounts_.empty()
                        ? std::string_view()
                        : std::string_view(local_accounts_.all().begin()->second.PasswordBcrypt));
    } else {
      matched = !account->CheckPassword(password);
    }
    if (!matched) {
      const auto blocked = login_throttle_->Failed(remote, login, now);
      if (blocked == auth::LoginThrottle::Reason::kSource) {
        logger_.Warn("too many failed logins; refusing this address for the rest of the minute",
                     mlog::String("remote", std::string(remote)));
      } else if (blocked == auth::LoginThrottle::Reason::kLogin) {
        logger_.Warn(
            "too many failed logins of one login; refusing it for a while but from addresses "
            "that logged in with it before",
            mlog::String("auth", std::string(login)), mlog::String("remote", std::string(remote)));
      }
      out.Fail("Invalid basic auth.");
      return out;
    }
    login_throttle_->Succeeded(remote, login, now);
    out = AuthOutcome{
        .ok = true, .details = "", .expires = now + kSessionValidity, .rank = account->Rank};
    out.Log("basic authed",
            {mlog::String("auth", std::string(login)), mlog::Uint("rank", account->Rank)});
    return out;
  }

  if (t.scheme == "jwt") {
    auto claims = auth::VerifyJWT(t.credential, jwt_public_key_());
    // The agent's own tokens (issued for its local accounts) carry its local key.
    if (!claims && local_jwt_public_key_) {
      claims = auth::VerifyJWT(t.credential, local_jwt_public_key_);
    }
    merrors::Error err =
        claims ? localaccounts::ValidTimeClaims(*claims, UnixSeconds(now)) : claims.error();
    std::optional<uint8_t> rank;
    if (!err) {
      auto r = claims->find("rank");
      if (r != claims->end() && r->is_number()) {
        // A rank outside the byte range would wrap into another rank; it is refused instead.
        const double whole = std::trunc(r->get<double>());
        if (whole >= 0 && whole <= 255) {
          rank = static_cast<uint8_t>(whole);
        } else {
          err = merrors::Errorf("\"rank\" out of range 0 to 255: {}", r->dump());
        }
      }
    }
    if (err) {
      out.Fail("Invalid JWT auth.");
      out.Log("jwt parse error", {mlog::Err(err)});
      return out;
    }
    auto login = claims->find("login");
    const std::string who =
        login != claims->end() && login->is_string() ? login->get<std::string>() : "unknown";
    out = AuthOutcome{.ok = true, .details = "", .expires = now + kSessionValidity, .rank = rank};
    out.Log("jwt authed", {mlog::String("auth", std::string(who)),
                           mlog::Uint("rank", rank.value_or(current_rank))});
    return out;
  }

  if (t.scheme == "bearer") {
    // Without an organisation the identity service would be asked about none, and a token of
    // any organisation would pass.
    if (agent_cfg_->OrgID.empty()) {
      out.Fail("Invalid Bearer auth.");
      out.bearer_without_org = true;
      return out;
    }
    auth::AuthResult r = auth::ParseAuthInfo("Bearer " + std::string(t.credential), auth::Key(),
                                             *agent_cfg_, default_client_.get());
    if (r.error) {
      out.Fail("Invalid Bearer auth.");
      out.Log("bearer auth validation error", {mlog::Err(r.error)});
      return out;
    }
    const mconc::TimePoint expires = r.info.Expires.ToTimePoint();
    if (expires < now) {
      out.Fail("Invalid Bearer auth.");
      return out;
    }
    const std::string org = OrUnknown(r.info.OrgID, "unknown_org_id");
    const std::string user = OrUnknown(r.info.UserID, "unknown");
    out = AuthOutcome{.ok = true,
                      .details = fmt::format(R"({{"org_id":{},"user_id":{},"rank":{}}})",
                                             mfmt::Quote(org), mfmt::Quote(user), r.info.Rank),
                      .expires = expires,
                      .rank = r.info.Rank};
    out.Log("bearer authed", {mlog::String("auth", "org_id " + org + ", user_id " + user),
                              mlog::Uint("rank", r.info.Rank)});
    return out;
  }

  if (t.scheme == "orvixprotectedbearer") {
    const std::string value = "OrvixProtectedBearer " + std::string(t.credential);
    auth::AuthResult r =
        auth::ParseAuthInfo(value, jwt_public_key_(), *agent_cfg_, default_client_.get());
    if (r.error && local_jwt_public_key_) {
      r = auth::ParseAuthInfo(value, local_jwt_public_key_, *agent_cfg_, default_client_.get());
    }
    if (r.error) {
      out.Fail("Invalid OrvixProtectedBearer auth.");
      out.Log("jwt parse error", {mlog::Err(r.error)});
      return out;
    }
    const mconc::TimePoint expires = r.info.Expires.ToTimePoint();
    if (expires < now) {
      out.Fail("Invalid OrvixProtectedBearer auth.");
      return out;
    }
    const std::string user = OrUnknown(r.info.UserID, "unknown");
    out = AuthOutcome{
        .ok = true,
        .details = fmt::format(R"({{"user_id":{},"rank":{}}})", mfmt::Quote(user), r.info.Rank),
        .expires = expires,
        .rank = r.info.Rank};
    out.Log("jwt authed",
            {mlog::String("auth", "user_id " + user), mlog::Uint("rank", r.info.Rank)});
    return out;
  }

  out.Fail("Invalid auth; unsure how to handle auth type " + mfmt::Quote(t.scheme) + ".");
  return out;
}

bool StandardPBService::AuthStep(pbServiceConn& conn, const Rpc::Segment& segment,
                                 const mlog::Logger& logger, mconc::TimePoint* auth_expires) {
  Rpc::AuthRequest request;
  if (auto err = pb::UnpackPayload(segment, &request)) {
    // The payload holds the credential: only its type and size are logged.
    logger.Error("error unmarshaling payload",
                 mlog::String("TypeUrl", segment.payload().type_url()),
                 mlog::Uint("size", segment.payload().value().size()), mlog::Err(err));
    if (auto serr = conn.sendError(segment.id(), Rpc::Error::ERROR,
                                   "error unmarshaling payload: " + err.Text())) {
      logger.Error("sendError error", mlog::Err(serr));
      return false;
    }
    return true;
  }

  AuthOutcome outcome = Authenticate(request.token(), conn.rank(), conn.RemoteAddr());
  if (outcome.bearer_without_org && !bearer_without_org_logged_.exchange(true)) {
    logger_.Warn("bearer tokens are refused: no organisation id (OrgID) is set");
  }
  if (!outcome.log_message.empty()) {
    logger.LogFields(mlog::Level::kDebug, outcome.log_message, outcome.log_fields);
  }
  if (outcome.ok) {
    *auth_expires = outcome.expires;
    if (outcome.rank) conn.set_rank(*outcome.rank);
  }

  Rpc::AuthResponse response;
  response.set_code(outcome.ok ? Rpc::AuthResponse::OK : Rpc::AuthResponse::ERROR);
  response.set_details(outcome.details);
  auto body = pb::EncodeSegment(segment.id(), response, false);
  if (!body) {
    logger_.Error("marshal of auth response payload failed",
                  mlog::String("remote", conn.RemoteAddr()), mlog::Err(body.error()));
    return false;
  }
  if (auto err = conn.SendPayload(segment.id(), response)) {
    logger_.Error("write of auth response failed", mlog::String("remote", conn.RemoteAddr()),
                  mlog::Err(err));
    return false;
  }
  return true;
}

}  // namespace vellicor::pbservice
