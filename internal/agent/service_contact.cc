// The agent's contact with the agent service: the config updater, the start-up information pass
// and configuration pull, the background token-key pull and the users uploader.
#include "internal/agent/agent.h"
#include "internal/agentinfo/uploader.h"
#include "internal/configupdater/updater.h"
#include "internal/usersuploader/uploader.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mctx/context.h"
#include "pkg/mhttp/client.h"
#include "product/product.h"
#include "rollcall/workerwrappers/fuzzy_repeater.h"

namespace vellicor::agent {

// Tandrel wins when both protocols are on. With neither, no updater is made, which UpdateConfig
// answers with false and startupPull takes as nothing to pull.
void StandardAgent::setupConfigUpdater() {
  configupdater::AgentType type = configupdater::AgentType::kNone;
  if (cfg_->TandrelEnabled) {
    type = configupdater::AgentType::kTandrel;
  } else if (cfg_->KELPV2Enabled) {
    type = configupdater::AgentType::kKELPV2;
  } else {
    return;
  }
  configupdater::Config uc;
  uc.Instrm = instrm_;
  uc.AgentCfg = cfg_;
  uc.ServiceClient = service_client_;
  // The agent outlives its config updater.
  uc.DefaultCallback = [this](const configupdater::UpdateFn& update,
                              const configupdater::NextVersion& next) {
    configUpdate(update, next);
  };
  uc.Type = type;
  config_updater_ = configupdater::NewStandardConfigUpdater(std::move(uc));
}

bool StandardAgent::UpdateConfig() { return config_updater_ ? config_updater_->Update() : false; }

// Sends the agent information, then pulls the configuration once; a failed upload is logged and
// the pull goes on.
void StandardAgent::startupPull() {
  if (merrors::Error err = agent_info_uploader_->Run(rollcall::SignalChan(1))) {
    logger_.Error("agent info upload failed", mlog::Err(err));
  }
  if (!config_updater_) return;
  // Nothing else of the agent runs yet, so the running configuration may change here.
  config_updater_->UpdateWithSpecificCallback(
      [this](const configupdater::UpdateFn& update, const configupdater::NextVersion&) {
        update(*cfg_);
        prepAndSaveConfig(*cfg_);
        // The lock covers saved_cfg_ alone. A clone keeps the saved and running configurations
        // apart, since startKeyPull's thread changes only the saved one.
        std::unique_lock lock(mu_);
        saved_cfg_ = cfg_->Clone();
      });
}

void StandardAgent::startKeyPull() {
  // A pull that has finished stays joinable until stopKeyPull joins it, so a repeated call before
  // that starts nothing.
  if (key_pull_.joinable()) return;
  // A pull of its own, on a client whose requests the agent can cancel when it ends.
  auto [ctx, cancel] = mctx::WithCancel(service_client_->DefaultContext());
  configupdater::Config uc;
  uc.Instrm = instrm_;
  uc.AgentCfg = cfg_;
  uc.ServiceClient = mhttp::NewContextualClient(ctx, service_client_);
  uc.Type = configupdater::AgentType::kKELPV2;
  auto updater = configupdater::NewStandardConfigUpdater(std::move(uc));
  cancel_key_pull_ = cancel;
  key_pull_ = std::thread([this, updater] {
    updater->UpdateWithSpecificCallback(
        [this](const configupdater::UpdateFn& update, const configupdater::NextVersion&) {
          // This thread runs beside the rest of the agent, so it updates saved_cfg_ under the lock
          // and leaves cfg_ as it is. The key is set last, after the configuration has gone
          // through prepAndSaveConfig.
          std::unique_lock lock(mu_);
          update(saved_cfg_);
          prepAndSaveConfig(saved_cfg_);
          setJWTPublicKey(resolveJWTPublicKey(saved_cfg_));
        });
  });
}

void StandardAgent::stopKeyPull() {
  if (!key_pull_.joinable()) return;
  // Cancelling comes first, as a join alone would sit through the remaining retries. Callers must
  // not hold mu_, which the pull's callback takes, or the join could wait forever.
  cancel_key_pull_();
  key_pull_.join();
}

void StandardAgent::setupUserUploader() {
  if (!cfg_->TandrelEnabled) return;
  usersuploader::Config uc;
  uc.Instrm = instrm_;
  uc.ServiceClient = service_client_;
  // Goes through UpdateConfig, which looks at config_updater_ at the time of the call, so the
  // updater may be set up after the uploader.
  uc.UpdateConfig = [this] { return UpdateConfig(); };
  uc.AgentCfg = cfg_;
  users_uploader_ = usersuploader::NewStandardUsersUploader(std::move(uc));
}

std::shared_ptr<rollcall::Worker> StandardAgent::periodic(std::shared_ptr<rollcall::Worker> part,
                                                          mtime::Duration interval) const {
  return rollcall::workerwrappers::NewFuzzyRepeater(timings_.first_delay, interval,
                                                    std::move(part));
}

}  // namespace vellicor::agent
