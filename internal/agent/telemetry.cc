// The agent's telemetry: the metrics updater, the metrics and log uploaders, and the analytics
// status event sent when the agent starts.
#include <chrono>

#include "internal/agent/agent.h"
#include "internal/loguploader/uploader.h"
#include "internal/metrics/updater.h"
#include "internal/metrics/uploader.h"
#include "internal/plexoncli/plexon.h"
#include "pkg/mnet/our_ip.h"
#include "product/product.h"

namespace vellicor::agent {

void StandardAgent::setupMetricsUploader() {
  metrics::UploaderConfig c;
  c.Instrm = instrm_;
  c.AgentCfg = cfg_;
  c.ServiceClient = service_client_;
  c.PersistPath = persist_path_;
  // The callback captures this, so the agent must outlive every call the uploader makes to it.
  c.UpdateConfig = [this] { return UpdateConfig(); };
  c.PLEXONURL = timings_.plexon_url;
  metrics_uploader_ = metrics::NewStandardUploader(std::move(c));
}

void StandardAgent::setupLogUploader() {
  // Returns before log_uploader_ is assigned, so code that uses it must allow for an agent that
  // never got one.
  if (!cfg_->TandrelEnabled) return;
  log_uploader_ =
      loguploader::NewStandardLogUploader({.Instrm = instrm_,
                                           .AgentCfg = cfg_,
                                           .ServiceClient = service_client_,
                                           .UpdateConfig = [this] { return UpdateConfig(); }},
                                          log_queue_);
}

void StandardAgent::setupMetricsUpdater() {
  metrics_updater_ = metrics::NewStandardUpdater({.Instrm = instrm_, .AgentCfg = cfg_});
}

// Gathers the enabled cache types, finds the local address and posts both with the status.
// Failures end in the log, since the caller gets no result.
void StandardAgent::plexonSendAgentStatus(const std::string& status) {
  if (plexoncli::IsEnvPLEXONDisable()) return;
  const config::Config& c = *cfg_;
  plexoncli::CacheTypeList types;
  const auto add = [&](const char* t) {
    // The list is created by its first entry, so with no feature enabled it stays unset, which
    // differs from an empty list. Tandrel and some ProtobufForwardPuts alone give "tandrel",
    // "push".
    if (!types) types.emplace();
    types->push_back(t);
  };
  if (c.TandrelEnabled) add("tandrel");
  if (c.KELPV2Enabled) add("kelpv2");
  if (c.LegacyEnabled) add("legacy");
  if (!c.ProtobufForwardPuts.empty()) add("push");
  if (!c.ProtobufRetrieveItems.empty()) add("pull");
  // Stands before the address look-up, so an agent that has not opted in does no network work
  // here.
  if (!c.PLEXONOptIn) return;
  const std::string url =
      timings_.plexon_url.empty() ? std::string(plexoncli::kIngestionURL) : timings_.plexon_url;
  std::string ip;
  if (auto found = mnet::OurIPToReachURL(url, std::chrono::seconds(60))) {
    ip = std::move(*found);
  } else {
    // Not fatal: ip stays empty and the status is still posted, just without an address.
    logger_.Error("Failed to Resolve IP for PLEXON events.", mlog::Err(found.error()));
  }
  if (merrors::Error err = plexoncli::PostAgentStatus(
          types, status, c.OrgID, c.EnvironmentType, product::Version(), ip, c.PLEXONAgentUUID,
          c.NoAutoUpdates, plexoncli::SendOptions{.url = url})) {
    logger_.Error("Failed to Post Agent Status to PLEXON.", mlog::Err(err));
  } else {
    logger_.Debug("Posted Agent Status [" + status + "] to PLEXON.");
  }
}

}  // namespace vellicor::agent
