// Turning the assembled agent into one that is ready to run.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/legacy_server.h"
#include "internal/agentinfo/uploader.h"
#include "internal/auth/keys.h"
#include "internal/httpservice/cache.h"
#include "internal/httpservice/service.h"
#include "internal/pbservice/cache.h"
#include "internal/pbservice/endpoint.h"
#include "internal/pbservice/forwarder.h"
#include "internal/pbservice/retriever.h"
#include "internal/pbservice/service.h"
#include "internal/prefetcher/prefetcher.h"
#include "internal/protocolrouter/router.h"
#include "internal/resourcemonitor/cpu_monitor.h"
#include "internal/usersuploader/uploader.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "product/product.h"

namespace vellicor::agent {

void StandardAgent::SetNetworkForTesting(ListenFn listen, OurIPFn our_ip) {
  listen_ = std::move(listen);
  our_ip_ = std::move(our_ip);
}

merrors::Error StandardAgent::Init() {
  config::Config& c = *cfg_;
  // An agent without an identity cannot run.
  if (c.AgentID.empty()) return merrors::New("no known AgentID; perhaps run with an invite token?");
  // The analytics identity, made once and kept.
  if (c.PLEXONAgentUUID.empty()) c.PLEXONAgentUUID = NewUUIDv1();
  // Nothing switched on still serves the dashboard.
  if (!c.TandrelEnabled && !c.KELPV2Enabled && !c.LegacyEnabled) {
    logger_.Warn("NO PROTOCOLS ENABLED");
  }
  if (merrors::Error err = initPorts(listen_, our_ip_)) return err;
  // Where the dashboard is, for whoever reads the log.
  std::string urls;
  for (const auto& u : c.DashboardURLs(listener_ports_.front())) {
    if (!urls.empty()) urls += ' ';
    urls += u;
  }
  logger_.Info("DASHBOARD AVAILABLE AT " + urls);
  // Saved, with the bound ports, the address and the analytics identity.
  if (merrors::Error err = c.Save()) return merrors::Wrap(err, "unable to save config");
  {
    std::unique_lock lock(mu_);
    saved_cfg_ = c.Clone();
  }
  // First contact with the agent service.
  // A kelpv2 agent without a token key fetches one in the background, started on every return
  // from here on, successful or not: without it no token verifies.
  struct KeyPullAtReturn {
    StandardAgent* agent = nullptr;
    ~KeyPullAtReturn() {
      if (agent) agent->startKeyPull();
    }
  } key_pull_at_return;
  if (c.TandrelEnabled) {
    agent_info_uploader_ = agentinfo::NewUploader(
        logger_.With(mlog::String("component", "agent_info_uploader")), service_client_,
        std::string(product::Version()), cfg_, [this](const std::string& ip) {
          std::unique_lock lock(mu_);
          saved_cfg_.LastUsedIP = ip;
          prepAndSaveConfig(saved_cfg_);
        });
    // A pair that does not load counts as none: the pull below can bring a new one, where
    // failing here would fail every start the same way.
    bool usable = !c.CertPEM.empty() || !c.KeyPEM.empty();
    if (usable) {
      if (auto pair = c.Certificate(); !pair) {
        logger_.Error("certificate does not load; asking the agent service for one",
                      mlog::Err(pair.error()));
        usable = false;
      }
    }
    if (!usable) startupPull();
  } else if (c.KELPV2Enabled && c.JWTPublicKey.empty()) {
    key_pull_at_return.agent = this;
  }
  // The key that verifies the editors' tokens.
  {
    std::unique_lock lock(mu_);
    setJWTPublicKey(resolveJWTPublicKey(saved_cfg_));
  }
  // The agent's own token keys, test builds only.
  if (product::TestBuild()) {
    auth::LocalKeys keys = auth::ResolveLocalJWTKeys(c);
    local_jwt_public_key_ = keys.public_key;
    local_jwt_private_key_ = keys.private_key;
    if (keys.error) {
      logger_.Error("auth.ResolveLocalJWTKeys error", mlog::String("component", "agent"),
                    mlog::Err(keys.error));
    }
  }
  // A certificate that does not load stops the start.
  auto cert = c.Certificate();
  if (!cert) return cert.error();
  if (merrors::Error err = setupCache()) return err;
  setupPrefetcher();
  setupMetricsUploader();
  setupLogUploader();
  setupUserUploader();
  setupMetricsUpdater();
  // The services, and the router that shares the listener among them.
  setupPBService();
  setupHTTPService(*cert);
  auto router = protocolrouter::NewRouter(logger_, listener_, *cert, http_service_, https_service_,
                                          pb_service_, pb_tls_service_);
  router->SetFirstBytesTimeout(timings_.first_bytes_timeout);
  protocol_router_ = router;
  // The legacy cache server child; Run gives it its pipes.
  if (c.LegacyEnabled) {
    legacy_server_ = std::make_shared<LegacyCacheServer>(LegacyCacheServerProgram(c.InstallDir),
                                                         persist_path_, logger_);
  }
  // Saved once more; the result is Init's.
  {
    std::unique_lock lock(mu_);
    saved_cfg_ = c.Clone();
  }
  return c.Save();
}

merrors::Error StandardAgent::setupCache() {
  auto store = mcache::Cache::New(cfg_->NewMCacheConfig(instrm_));
  if (!store) return store.error();
  cache_ = std::shared_ptr<mcache::Cache>(std::move(*store));
  return {};
}

void StandardAgent::setupPrefetcher() {
  if (!cfg_->TandrelEnabled) return;
  prefetcher_ =
      prefetcher::NewStandardPrefetcher({.Instrm = instrm_,
                                         .Cache = httpservice::NewMCacheView(cache_.get()),
                                         .TandrelClient = tandrel_client_,
                                         .AgentCfg = cfg_});
}

void StandardAgent::setupPBService() {
  if (!cfg_->KELPV2Enabled) return;
  for (bool tls : {false, true}) {
    pbservice::Config pc;
    pc.CPUMetrics = cpu_monitor_;
    pc.PersistPath = persist_path_;
    pc.Instrm = instrm_;
    pc.Cache = pbservice::NewMCacheView(cache_.get());
    pc.TLS = tls;
    pc.JWTPublicKey = [this] { return JWTPublicKey(); };
    pc.LocalJWTPublicKey = local_jwt_public_key_;
    pc.LoginThrottle = login_throttle_;
    pc.TestBuild = product::TestBuild();
    pc.Ports = listener_ports_;
    pc.AgentCfg = cfg_;
    pc.ConfigUpdateCallback = [this](std::function<void(config::Config&)> fn, std::string) {
      // The cache protocol service announces no version.
      configUpdate(fn, {});
      return merrors::Error();
    };
    pc.DefaultClient = default_client_;
    (tls ? pb_tls_service_ : pb_service_) = pbservice::NewStandardPBService(std::move(pc));
  }
  // Replication between agents, each when its setting names a target.
  if (auto targets = pbservice::SplitEndpoints(cfg_->ProtobufForwardPuts); !targets.empty()) {
    put_forwarder_ = pbservice::NewPutForwarder({.Instrm = instrm_,
                                                 .Cache = pbservice::NewMCacheView(cache_.get()),
                                                 .Endpoints = std::move(targets),
                                                 .AgentCfg = cfg_});
  }
  if (auto targets = pbservice::SplitEndpoints(cfg_->ProtobufRetrieveItems); !targets.empty()) {
    pbservice::ItemRetrieverConfig rc;
    rc.Instrm = instrm_;
    rc.Cache = pbservice::NewMCacheView(cache_.get());
    rc.Endpoints = std::move(targets);
    rc.AgentCfg = cfg_;
    item_retriever_ = pbservice::NewItemRetriever(std::move(rc));
  }
}

void StandardAgent::setupHTTPService(const std::optional<mnet::Certificate>& cert) {
  for (const std::string scheme : {"http", "https"}) {
    httpservice::Config hc;
    // The installer's agent has no master queue and never runs; the restart route then puts
    // its signal into a queue nobody reads.
    hc.MasterShutdownChan = master_shutdown_ ? *master_shutdown_ : rollcall::SignalChan(1);
    hc.CPUMetrics = cpu_monitor_;
    hc.PersistPath = persist_path_;
    hc.Instrm = instrm_;
    hc.Cache = httpservice::NewMCacheView(cache_.get());
    hc.Prefetcher = prefetcher_;
    hc.DefaultClient = default_client_;
    hc.TandrelClient = tandrel_client_;
    hc.UsersUploader = users_uploader_;
    hc.JWTPublicKey = [this] { return JWTPublicKey(); };
    hc.LocalJWTPrivateKey = local_jwt_private_key_;
    hc.LoginThrottle = login_throttle_;
    hc.TestBuild = product::TestBuild();
    hc.ConfigUpdate = [this](std::function<void(config::Config&)> fn, std::string) {
      configUpdate(fn, {});
      return merrors::Error();
    };
    hc.RestartReasons = [this] { return RestartReasons(); };
    hc.Scheme = scheme;
    hc.Ports = listener_ports_;
    hc.RedirectHTTPToHTTPS = cert.has_value();
    hc.MemLogQueue = mem_log_queue_;
    hc.AgentCfg = cfg_;
    hc.CommandLineHTTPPort = overrides_.HTTPPort;
    hc.HeaderTimeout = timings_.http_header_timeout;
    hc.IdleTimeout = timings_.http_idle_timeout;
    hc.StallTimeout = timings_.http_stall_timeout;
    (scheme == "http" ? http_service_ : https_service_) =
        httpservice::NewStandardHTTPService(std::move(hc));
  }
}

}  // namespace vellicor::agent
