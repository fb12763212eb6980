/*
 * Assembles an agent from its persist directory and afterwards carries configuration changes into
 * effect. New loads the settings, applies the overrides, prepares logging and the environment,
 * enrols if asked to, and then builds the outbound clients. Later changes go through configUpdate,
 * which edits the saved copy under mu_, writes it, publishes the credential and token key, may
 * start a version download, and compares the saved copy with the running configuration to get the
 * restart reasons. Download tasks report back through callbacks that take the same lock, so their
 * results count in the next update.
 */
#include "internal/agent/agent.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/auth/keys.h"
#include "internal/config/environment.h"
#include "internal/metrics/help.h"
#include "internal/resourcemonitor/cpu_monitor.h"
#include "internal/sys/commands.h"
#include "pkg/i15n/i15n.h"
#include "pkg/i15n/logger_setup.h"
#include "pkg/mcache/cache.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mctx/context.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mjson/writer.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/mstrings/strings.h"
#include "pkg/pendingrollcall/server.h"
#include "product/agent_http.h"
#include "product/product.h"

namespace vellicor::agent {

namespace fs = std::filesystem;

// Defined here and merely declared in the header: the constructor must be public for
// std::make_shared, but code outside this source file cannot create the argument it needs.
struct StandardAgent::Private {};

StandardAgent::StandardAgent(Private, Timings timings) : timings_(timings) {}

// A key pull still running after a failed Init (or without Cleanup) ends with the agent.
StandardAgent::~StandardAgent() {
  // The download tasks hold a plain pointer to this agent, so they must have ended before its
  // members are destroyed.
  stopDownloads();
  stopKeyPull();
}

// Cancels first, so that a download watching its context can end early, then waits for the running
// tasks. Never call it with mu_ held: a task that is just reporting its result needs that lock,
// and the wait would not end.
void StandardAgent::stopDownloads() {
  downloads_ctx_.second();
  downloads_.Wait();
}

// Takes no lock, and download tasks read download_ without one, so call it before any update that
// could start a download.
void StandardAgent::SetDownloadForTesting(std::function<void(const VersionDownload&)> download) {
  download_ = std::move(download);
}

// Runs with mu_ held by configUpdate. The description is filled in here, while the lock is held,
// and moved into the task, which then needs no access to the guarded members except through the
// two callbacks. Without a service client nothing is started.
void StandardAgent::startVersionDownload(const mlog::Logger& log, const NextVersion& next) {
  if (!service_client_) return;
  VersionDownload d;
  d.logger = log;
  d.next = next;
  d.client = service_client_;
  d.address = cfg_->KSVServiceURL + "/api/v1/orgs/" + cfg_->OrgID + "/vellicors/" + cfg_->AgentID +
              "/download?target_os=linux";
  d.persist_dir = persist_path_;
  d.binary_dir = mfilepath::JoinPath(persist_path_, cfg_->BinaryDir);
  d.ctx = downloads_ctx_.first;
  // Runs on the download task, so it can take the lock once configUpdate has let go of it; calling
  // it directly from this method would deadlock. The wording must match the reason configUpdate
  // adds, or the next update would see a changed list and log the restart again.
  d.completed = [this](const std::string& version) {
    std::unique_lock lock(mu_);
    downloaded_version_ = version;
    restart_reasons_.push_back("New version ready for next restart: " + version);
  };
  // The check under the write lock keeps the list free of duplicates when the same announcement
  // fails twice.
  d.rejected = [this](const NextVersion& rejected) {
    std::unique_lock lock(mu_);
    if (!Rejected(rejected)) rejected_versions_.push_back(rejected);
  };
  // Counted before the task exists; counting inside it would let stopDownloads see zero and return
  // while a task is about to start.
  downloads_.Add();
  mconc::Spawn([this, d = std::move(d)] {
    download_(d);
    downloads_.Done();
  });
}

// Version and digest must both match, so the same version announced again with a corrected digest
// can still be fetched. Letter case in the digest does not count: one ending in "AB12" equals one
// ending in "ab12".
bool StandardAgent::Rejected(const NextVersion& next) const {
  for (const NextVersion& r : rejected_versions_) {
    if (r.version == next.version && mstrings::ToLower(r.sha256) == mstrings::ToLower(next.sha256))
      return true;
  }
  return false;
}

// Copies the key out of the published object without taking mu_; before the first store the result
// is a default key.
auth::Key StandardAgent::JWTPublicKey() const {
  auto key = jwt_public_key_.Load();
  return key ? *key : auth::Key();
}

// Stores a new object rather than changing the old one, so a reader that has already loaded the
// old key can finish with it.
void StandardAgent::setJWTPublicKey(auth::Key key) {
  jwt_public_key_.Store(std::make_shared<const auth::Key>(std::move(key)));
}

// Clients with authentication call this for their request attempts, so a credential stored by
// configUpdate reaches existing clients without rebuilding them.
mhttp::Header StandardAgent::AuthHeader() const {
  auto auth = agent_auth_.Load();
  mhttp::Header h;
  h.Set("Authorization", auth ? *auth : std::string());
  return h;
}

std::vector<std::string> StandardAgent::RestartReasons() const {
  std::shared_lock lock(mu_);
  return restart_reasons_;
}

config::Config StandardAgent::SavedConfig() const {
  std::shared_lock lock(mu_);
  return saved_cfg_;
}

// An unset override leaves the setting alone. It is applied to the running configuration in New
// and again before later saves, so an update cannot displace a command-line choice.
void StandardAgent::applyOverrides(config::Config& c) const {
  if (overrides_.Debug) c.Debug = *overrides_.Debug;
  if (overrides_.HTTPPort) c.HTTPPort = *overrides_.HTTPPort;
  if (overrides_.ProtobufPort) c.ProtobufPort = *overrides_.ProtobufPort;
  if (overrides_.AutoUpdates) c.NoAutoUpdates = !*overrides_.AutoUpdates;
}

// Call with mu_ held when c is the saved configuration. It changes c itself, and a failed save is
// only logged: the caller goes on with the new values in memory.
void StandardAgent::prepAndSaveConfig(config::Config& c) {
  applyOverrides(c);
  if (c.CacheDir.empty()) c.CacheDir = ".";
  c.CacheDir = mfilepath::JoinPath(cfg_->PersistPath(), c.CacheDir);
  if (merrors::Error err = c.Save()) {
    instrm_->Logger().Error("cfg.Save error", mlog::String("component", "agent"), mlog::Err(err));
  }
}

// An error is logged and becomes a default key, which configUpdate then publishes in place of the
// earlier one.
auth::Key StandardAgent::resolveJWTPublicKey(const config::Config& c) const {
  auto key = auth::ResolveJWTPublicKey(c);
  if (!key) {
    logger_.Error("auth.ResolveJWTPublicKey error", mlog::String("component", "agent"),
                  mlog::Err(key.error()));
    return auth::Key();
  }
  return *key;
}

// Builds the client's context layer by layer: byte counters and loggers named after the traffic
// kind, then, on request, the credential. base_url has an effect only together with with_auth.
std::shared_ptr<mhttp::Client> StandardAgent::newClient(const std::string& traffic,
                                                        const mhttp::ClientConfig& cc,
                                                        const std::string& base_url,
                                                        bool with_auth) {
  auto bytes_out = instrm_->Counter(traffic, "bytes_out");
  auto bytes_in = instrm_->Counter(traffic, "bytes_in");
  mctx::Context ctx = mctx::Context::Background();
  ctx = mhttp::ContextWithAddBytesOutFn(ctx, [bytes_out](double n) { bytes_out->Add(n); });
  ctx = mhttp::ContextWithAddBytesInFn(ctx, [bytes_in](double n) { bytes_in->Add(n); });
  ctx = product::WithAgentUniform(ctx);
  ctx = mhttp::ContextWithHTTPLogger(ctx, instrm_->HTTPLogger(traffic, "out"));
  ctx = mhttp::ContextWithLogger(ctx, instrm_->Logger().With(mlog::String("component", "agent")));
  if (with_auth) {
    // The agent outlives every client it builds; the function reads the published credential.
    ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [this] { return AuthHeader(); });
    ctx = mhttp::ContextWithURL(ctx, base_url);
  }
  return mhttp::NewClient(ctx, &cc);
}

void StandardAgent::configUpdate(const UpdateFn& update, const NextVersion& next) {
  const mlog::Logger log = logger_.With(mlog::String("component", "agent"));
  // Held to the end, so that the saved values, the published ones and the restart reasons change
  // as one step for other writers and for readers that take the lock.
  std::unique_lock lock(mu_);
  update(saved_cfg_);
  prepAndSaveConfig(saved_cfg_);
  // Follows the re-applied overrides, so a Debug override wins over the value the update brought.
  logger_level_->Set(saved_cfg_.Debug ? mlog::Level::kDebug : mlog::Level::kInfo);
  agent_auth_.Store(std::make_shared<const std::string>(saved_cfg_.AgentAuth));
  setJWTPublicKey(resolveJWTPublicKey(saved_cfg_));
  const std::string& version = next.version;
  // An empty version means nothing was announced; the running version and the one already
  // downloaded need no fetch.
  if (!version.empty() && version != product::Version() && version != downloaded_version_) {
    const std::string current(product::Version());
    // Asks the running configuration, not the saved one, so a changed setting counts from the next
    // start.
    if (cfg_->NoAutoUpdates) {
      log.Info("auto updates are disabled by --no-auto-updates",
               mlog::String("new version available", version),
               mlog::String("current version", current));
    } else if (!WellFormedDigest(next.sha256)) {
      // The supervisor runs whatever lies in the next-version file: without the digest to
      // check it against, nothing is fetched.
      log.Warn("next version announced without a digest; not downloading",
               mlog::String("new version available", version),
               mlog::String("current version", current));
    } else if (Rejected(next)) {
      log.Warn("next version was rejected for its digest; not downloading it again",
               mlog::String("new version available", version),
               mlog::String("current version", current), mlog::String("sha256", next.sha256));
    } else {
      log.Debug("downloading next version", mlog::String("Version", current),
                mlog::String("nextVersion", version),
                mlog::String("downloadedVersion", downloaded_version_));
      startVersionDownload(log, next);
    }
  }
  // Saved values are compared as the next start reads them: a value kept as given that the read
  // brings back to the running one (a split count of 40 reads as 2) needs no restart.
  config::Config next_start = saved_cfg_.Clone();
  // Done on a clone, so the saved record keeps its values as given.
  next_start.Normalize();
  std::vector<std::string> reasons = cfg_->RestartReasons(next_start);
  // A waiting version is not a configuration difference, so the comparison above cannot report it;
  // it has to be added again at each recomputation.
  if (!downloaded_version_.empty()) {
    reasons.push_back("New version ready for next restart: " + downloaded_version_);
  }
  // Logs only when the list changes; repeated updates with the same outcome stay quiet.
  if (reasons != restart_reasons_) {
    if (!reasons.empty()) {
      log.Info("restart needed; will wait for maintenance window",
               mlog::String("MaintenanceStart", cfg_->MaintenanceStart.String()),
               mlog::String("MaintenanceDuration", cfg_->MaintenanceDuration.String()),
               mlog::Strings("reasons", reasons));
    } else {
      log.Info("restart no longer needed");
    }
  }
  restart_reasons_ = std::move(reasons);
}

// The order of the steps matters: overrides before the logger that depends on Debug, proxies
// before the clients, enrolment before the saved copy and the credential are taken from the
// record. A failure returned on the way drops the half-built agent.
merrors::Result<std::shared_ptr<StandardAgent>> New(
    std::optional<rollcall::SignalChan> master_shutdown, std::string persist_path,
    std::string registration_token, RegistrationFn reg, int reg_attempts,
    int reg_seconds_between_attempts, std::optional<Overrides> overrides, Timings timings) {
  // The persist directory, made absolute.
  if (persist_path.empty()) persist_path = ".";
  std::error_code ec;
  fs::path abs = fs::absolute(persist_path, ec);
  if (ec) return merrors::Fail(merrors::SysError("abs", persist_path, ec.value()));
  persist_path = abs.lexically_normal().string();
  // Normalizing can leave a trailing slash: "." in /srv/a becomes "/srv/a/." and then "/srv/a/",
  // which is cut to "/srv/a". The length test keeps the root "/" whole.
  if (persist_path.size() > 1 && persist_path.back() == '/') persist_path.pop_back();

  // The agent record, holding the command-line overrides.
  const bool have_overrides = overrides.has_value();
  auto agent = std::make_shared<StandardAgent>(StandardAgent::Private{}, timings);
  agent->overrides_ = overrides.value_or(Overrides{});

  // The settings file of the persist directory.
  auto loaded = config::GetConfigAs(persist_path, product::DefaultFileName(), false);
  if (!loaded) {
    return merrors::Fail(merrors::Errorf("config.GetConfig error: {}", loaded.error().Text()));
  }
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  // The agent and the local name share one object, so later changes through cfg, including the
  // enrolled record, are seen by the agent.
  agent->cfg_ = cfg;

  // The overrides applied, and the cache directory made absolute. An empty one is the persist
  // directory here already, as every later save writes it: a running record left with "" or "."
  // would differ from each saved one and so ask for a restart after any update.
  agent->applyOverrides(*cfg);
  if (cfg->CacheDir.empty()) cfg->CacheDir = ".";
  cfg->CacheDir = mfilepath::JoinPath(persist_path, cfg->CacheDir);

  // The log rings: the upload one, and an in-memory one when the overrides ask for it.
  agent->log_queue_ = queue::NewStringRingQueue(
      cfg->LogUploadEventsBuffer < 1 ? 100 : static_cast<int>(cfg->LogUploadEventsBuffer));
  std::vector<std::shared_ptr<queue::RingQueue>> rings = {agent->log_queue_};
  // Below 1 the pointer stays null, and the logger gets the upload ring alone.
  if (agent->overrides_.MemLogLines >= 1) {
    agent->mem_log_queue_ =
        queue::NewStringRingQueue(static_cast<int>(agent->overrides_.MemLogLines));
    rings.push_back(agent->mem_log_queue_);
  }

  // The root logger, carrying the identity as loaded.
  auto out = agent->overrides_.LoggerOut ? agent->overrides_.LoggerOut : mlog::StdoutOutput();
  i15n::LoggerSetup setup = i15n::NewLoggerSetup(cfg->Debug, rings, out);
  agent->logger_level_ = setup.level;
  agent->logger_ = setup.logger.With(mlog::String("agent_id", std::string(cfg->AgentID)),
                                     mlog::String("agent_name", std::string(cfg->AgentName)));

  // The proxies into the environment, before any client exists to read them.
  if (!cfg->HTTPProxy.empty() && ::setenv("HTTP_PROXY", cfg->HTTPProxy.c_str(), 1) != 0) {
    agent->logger_.Error("unable to set HTTP_PROXY environment variable",
                         mlog::String("HTTPProxy", cfg->HTTPProxy),
                         mlog::Err(merrors::SysError("setenv", "HTTP_PROXY", errno)));
  }
  // An empty setting leaves an inherited variable as it is, a given one overwrites it for the
  // whole process. Failure is logged and assembly goes on.
  if (!cfg->HTTPSProxy.empty() && ::setenv("HTTPS_PROXY", cfg->HTTPSProxy.c_str(), 1) != 0) {
    agent->logger_.Error("unable to set HTTPS_PROXY environment variable",
                         mlog::String("HTTPSProxy", cfg->HTTPSProxy),
                         mlog::Err(merrors::SysError("setenv", "HTTPS_PROXY", errno)));
  }

  // Instrumentation, its persisted metrics in the runtime directory.
  const std::string metrics_path =
      mfilepath::JoinPath(mfilepath::JoinPath(persist_path, cfg->RuntimeDir),
                          std::string(product::ProductSlug()) + ".metrics");
  agent->instrm_ = i15n::New("ksv_agent", agent->logger_, cfg->EnvironmentType, metrics_path,
                             metrics::HelpMap());

  // Enrolment, when a registration token was given.
  bool enrolled = false;
  // Splits at the first two colons at most. "tandrel:staging:abc" puts "staging" into the
  // environment variable and leaves "tandrel:abc" as the token; "tandrel:abc" has two parts and
  // passes unchanged; further colons stay in the last part. A token without the prefix is ignored,
  // without an error.
  if (registration_token.starts_with("tandrel:")) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (int i = 0; i < 2; ++i) {
      const size_t colon = registration_token.find(':', start);
      if (colon == std::string::npos) break;
      parts.push_back(registration_token.substr(start, colon - start));
      start = colon + 1;
    }
    parts.push_back(registration_token.substr(start));
    if (parts.size() == 3) {
      const std::string& var = config::EnvironmentVariable();
      if (::setenv(var.c_str(), parts[1].c_str(), 1) != 0) {
        return merrors::Fail(merrors::SysError("setenv", var, errno));
      }
      registration_token = parts[0] + ":" + parts[2];
    }
    // Comes after the variable is set, so that the environment named in the token is in place here
    // and during the registration.
    if (merrors::Error err = cfg->UpdateEnvironment()) return merrors::Fail(err);
    if (!reg) return merrors::Fail(merrors::New("Undefined registration callback"));
    auto enrolled_cfg =
        reg(*cfg, registration_token, agent->instrm_, reg_attempts, reg_seconds_between_attempts);
    if (!enrolled_cfg) {
      return merrors::Fail(merrors::Errorf("register error: {}", enrolled_cfg.error().Text()));
    }
    *cfg = std::move(*enrolled_cfg);
    enrolled = true;
  }

  // Saved when the overrides or the enrolment changed the record.
  if (have_overrides || enrolled) {
    // Enrolment replaced the whole record, including the cache directory filled in earlier, so it
    // can be empty again.
    if (cfg->CacheDir.empty()) cfg->CacheDir = persist_path;
    // Unlike in later updates, a failed save ends the assembly here.
    if (merrors::Error err = cfg->Save()) {
      return merrors::Fail(merrors::Wrap(err, "unable to save config"));
    }
  }

  agent->cpu_monitor_ = resourcemonitor::NewCPUMonitor(
      agent->logger_, queue::NewFloat64RingQueue(100), sys::NewCommand(), mtime::Duration());

  // The record as saved, and the rest of the agent's state.
  agent->saved_cfg_ = cfg->Clone();
  // Published before the clients are built, so their header function finds a credential from the
  // first request on.
  agent->agent_auth_.Store(std::make_shared<const std::string>(cfg->AgentAuth));
  agent->master_shutdown_ = std::move(master_shutdown);
  agent->persist_path_ = persist_path;

  // The clients of the agent service, of plain requests and of tandrel; the config updater.
  agent->service_client_ =
      agent->newClient("meta", cfg->NewServiceClientConfig(), cfg->KSVServiceURL, true);
  // Built without the agent's credential, since plain requests are not addressed to the agent
  // service.
  agent->default_client_ = agent->newClient("meta", cfg->NewDefaultClientConfig(), "", false);
  agent->tandrel_client_ =
      agent->newClient("upstream", cfg->NewTandrelClientConfig(), cfg->TandrelURL, true);
  agent->setupConfigUpdater();
  return agent;
}

}  // namespace vellicor::agent
