#include "internal/register/register.h"

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/configupdater/updater.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mlog/logger.h"
#include "product/agent_http.h"
#include "product/product.h"

namespace vellicor::reg {

namespace {

// The reply of a registration: the agent's identity and its credential. A missing key, or one
// that is not a text, leaves its field empty; the reply is never quoted in an error, as it
// carries the credential.
struct Registration {
  std::string uuid, agent_name, org_id, org_token;
};

merrors::Result<Registration> DecodeRegistration(const std::string& body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return merrors::Fail(merrors::Errorf("json.Unmarshal error: invalid JSON at byte {}", e.byte));
  }
  if (!j.is_object()) {
    return merrors::Fail(merrors::New("json.Unmarshal error: the reply is not an object"));
  }
  Registration r;
  for (auto [key, field] : {std::pair{"uuid", &r.uuid}, std::pair{"agent_name", &r.agent_name},
                            std::pair{"org_id", &r.org_id}, std::pair{"org_token", &r.org_token}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return merrors::Fail(merrors::Errorf(
          "json.Unmarshal error: cannot unmarshal a non-string into field \"{}\"", key));
    }
    *field = it->get<std::string>();
  }
  return r;
}

// The enrolment's own client: the agent's "meta" traffic counters and request logger, the agent
// uniform, the root logger, the agent service's settings of `copy` and, on every request, the
// credential of `copy` once it has one, else the invitation.
std::shared_ptr<mhttp::Client> EnrolmentClient(const std::shared_ptr<i15n::I15N>& instrm,
                                               const std::shared_ptr<config::Config>& copy,
                                               const std::string& invitation, mconc::Clock* clock) {
  auto bytes_out = instrm->Counter("meta", "bytes_out");
  auto bytes_in = instrm->Counter("meta", "bytes_in");
  mctx::Context ctx = mctx::Context::Background();
  ctx = mhttp::ContextWithAddBytesOutFn(ctx, [bytes_out](double n) { bytes_out->Add(n); });
  ctx = mhttp::ContextWithAddBytesInFn(ctx, [bytes_in](double n) { bytes_in->Add(n); });
  ctx = product::WithAgentUniform(ctx);
  ctx = mhttp::ContextWithHTTPLogger(ctx, instrm->HTTPLogger("meta", "out"));
  ctx = mhttp::ContextWithLogger(ctx, instrm->Logger());
  // The function runs on the enrolling task only, between the changes it makes to the copy.
  ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [copy, invitation] {
    mhttp::Header h;
    h.Set("Authorization",
          copy->AgentAuth.empty() ? "OrvixInviteToken " + invitation : copy->AgentAuth);
    h.Set("Content-Type", "application/json");
    return h;
  });
  ctx = mhttp::ContextWithURL(ctx, copy->KSVServiceURL);
  const mhttp::ClientConfig cc = copy->NewServiceClientConfig();
  return mhttp::NewClient(ctx, &cc, {.clock = clock});
}

}  // namespace

merrors::Result<config::Config> Handle(const config::Config& cfg, const std::string& token,
                                       const std::shared_ptr<i15n::I15N>& instrm, int attempts,
                                       int seconds_between_attempts, mconc::Clock* clock) {
  // The token's type and invitation.
  const size_t colon = token.find(':');
  const std::string type = token.substr(0, colon);
  const std::string invitation = colon == std::string::npos ? "" : token.substr(colon + 1);
  if (type != "tandrel") {
    return merrors::Fail(merrors::Errorf("unknown registration type {}", mfmt::Quote(type)));
  }
  auto copy = std::make_shared<config::Config>(cfg.Clone());
  // A certificate the pulls bring goes to the default files. An operator's own certificate,
  // which the agent is told to keep, stays configured.
  copy->LastUsedHTTPPort = 0;
  if (!copy->IgnoreTandrelGeneratedCert) {
    copy->CertPEM.clear();
    copy->KeyPEM.clear();
  }
  // Registration with the invitation.
  auto client = EnrolmentClient(instrm, copy, invitation, clock);
  auto body = client->Attempt(client->DefaultContext(), "PUT", "/api/v1/vellicor/register",
                              "application/json", std::nullopt, true, false);
  merrors::Result<Registration> registration =
      body ? DecodeRegistration(*body) : merrors::Fail(body.error());
  if (!registration) {
    return merrors::Fail(
        merrors::Errorf("unable to register with invite: {}", registration.error().Text()));
  }
  // The agent's identity and credential.
  copy->TandrelEnabled = true;
  copy->AgentID = registration->uuid;
  copy->AgentName = registration->agent_name;
  copy->OrgID = registration->org_id;
  copy->AgentAuth = registration->org_token;

  // Configuration pulls until a certificate has come. With the generated certificate
  // ignored none ever comes, so the first applied pull ends the loop.
  configupdater::Config uc;
  uc.Instrm = instrm;
  uc.AgentCfg = copy;
  uc.ServiceClient = client;
  uc.Type = configupdater::AgentType::kTandrel;
  auto updater = configupdater::NewStandardConfigUpdater(std::move(uc));
  const mlog::Logger log = instrm->Logger().With(mlog::String("component", "register"));
  mconc::Clock& wait_clock = clock ? *clock : mconc::RealClock();
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const bool pulled = updater->UpdateWithSpecificCallback(
        [&](const configupdater::UpdateFn& update, const configupdater::NextVersion&) {
          update(*copy);
          if (merrors::Error err = copy->SaveAs(copy->Path())) {
            log.Error("cfg.Save error", mlog::Err(err));
          }
        });
    if (pulled && (!copy->CertPEM.empty() || copy->IgnoreTandrelGeneratedCert)) break;
    wait_clock.Sleep(std::chrono::seconds(seconds_between_attempts));
  }
  // Enrolled, with or without a certificate.
  return *copy;
}

}  // namespace vellicor::reg
