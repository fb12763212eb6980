// StandardAgent: the running agent, one worker that owns the configuration, the log rings and
// root logger, the instrumentation object, the outbound clients, the listening ports, every
// service instance and the workers it runs under a director of its own.
//
// `New` assembles it from a persist directory (nothing listens, nothing runs); the agent
// process's director then calls `Init` (binds the ports, builds the services), `Run` (runs the
// workers until a shutdown signal or a worker's failure) and `Cleanup`.
//
// Two configurations: the running one (`cfg_`), from which every service is built and which
// they read; it changes only in `New`, `Init` and `initPorts`, before any other task of the agent
// exists, and is fixed afterwards. The saved one (`saved_cfg_`) is what the file holds; after
// `Init` it changes only through `configUpdate`, under the write lock. Their difference gives the
// restart reasons.
//
// Thread-safety: `ID`, `Name`, `JWTPublicKey`, `AuthHeader`, `RestartReasons` and `configUpdate`
// may be called from any thread once `New` has returned. The token key and the credential are
// published as immutable values through shared slots of their own, so readers never wait for a
// save under the write lock. Update functions given to `configUpdate` run under that lock and
// must not call back into the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/next_version.h"
#include "internal/agent/timings.h"
#include "internal/auth/keys.h"
#include "internal/auth/login_throttle.h"
#include "internal/config/config.h"
#include "pkg/mconc/shared_slot.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/header.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mtime/duration.h"
#include "pkg/queue/ring.h"
#include "rollcall/director.h"
#include "rollcall/worker.h"

namespace vellicor::agentinfo {
class Uploader;
}
namespace vellicor::configupdater {
class ConfigUpdater;
}
namespace vellicor::i15n {
class I15N;
}
namespace vellicor::mcache {
class Cache;
}
namespace vellicor::mhttp {
class Client;
}
namespace vellicor::prefetcher {
class Prefetcher;
}
namespace vellicor::pendingrollcall {
class Server;
}
namespace vellicor::resourcemonitor {
class CPUMonitor;
}
namespace vellicor::usersuploader {
class UsersUploader;
}

namespace vellicor::agent {

class LegacyCacheServer;

// The caller's command-line overrides; every setting override is optional.
struct Overrides {
  std::optional<bool> Debug;
  std::optional<int64_t> HTTPPort;
  std::optional<int64_t> ProtobufPort;
  std::optional<bool> AutoUpdates;          // sets NoAutoUpdates to its negation
  std::shared_ptr<mlog::Output> LoggerOut;  // standard output when null
  int64_t MemLogLines = 0;                  // below 1: no in-memory ring
};

// Enrols the agent: takes the configuration, the registration token, the instrumentation
// object and the attempt numbers, and returns the enrolled configuration.
using RegistrationFn = std::function<merrors::Result<config::Config>(
    const config::Config&, const std::string&, const std::shared_ptr<i15n::I15N>&, int, int)>;

// The listen operation (network, address) and the own-address look-up (URL, time limit) that
// initPorts uses; tests pass their own.
using ListenFn = std::function<merrors::Result<std::shared_ptr<mnet::TcpListener>>(
    std::string_view, std::string_view)>;
using OurIPFn = std::function<merrors::Result<std::string>(std::string_view, mtime::Duration)>;

// An update of the saved configuration.
using UpdateFn = std::function<void(config::Config&)>;

class StandardAgent : public rollcall::Worker {
 public:
  ~StandardAgent() override;

  merrors::Error Init() override;
  merrors::Error Run(rollcall::SignalChan signals) override;
  merrors::Error Cleanup() override;

  const std::string& ID() const { return cfg_->AgentID; }
  const std::string& Name() const { return cfg_->AgentName; }
  // The token public key; none while it is unknown.
  auth::Key JWTPublicKey() const;
  // {"Authorization": the agent's credential} (also when it is empty).
  mhttp::Header AuthHeader() const;
  std::vector<std::string> RestartReasons() const;

  // Applies `update` to the saved configuration under the write lock, saves it with the
  // overrides re-applied, puts the log level, the credential and the token key into effect,
  // starts the download of an announced next version (on a task of its own, only with a
  // well-formed digest, automatic updates on, and not an announcement whose download had
  // another digest before) and recomputes the restart reasons.
  void configUpdate(const UpdateFn& update, const NextVersion& next);
  // Replaces the next-version download that configUpdate starts.
  void SetDownloadForTesting(std::function<void(const VersionDownload&)> download);

  // Chooses and binds the ports (HTTP, then with kelpv2 the cache protocol) and records them and
  // the agent's address in the running configuration. Null arguments mean the system's.
  merrors::Error initPorts(ListenFn listen, OurIPFn our_ip);

  // Replaces the listen operation and address look-up that Init passes to initPorts.
  void SetNetworkForTesting(ListenFn listen, OurIPFn our_ip);

  // One configuration pull of the config updater with its default callback (configUpdate);
  // false without a config updater. The hook the uploaders call after a rejected credential.
  bool UpdateConfig();

  // The named workers Run hands to its director, in order (valid after Init).
  std::vector<std::pair<std::string, std::shared_ptr<rollcall::Worker>>> Workers();

  const config::Config& RunningConfig() const { return *cfg_; }
  config::Config SavedConfig() const;
  const std::vector<int64_t>& ListenerPorts() const { return listener_ports_; }
  const std::shared_ptr<i15n::I15N>& Instrumentation() const { return instrm_; }
  const mlog::Logger& Logger() const { return logger_; }

  struct Private;
  StandardAgent(Private, Timings timings);

 private:
  friend merrors::Result<std::shared_ptr<StandardAgent>> New(std::optional<rollcall::SignalChan>,
                                                             std::string, std::string,
                                                             RegistrationFn, int, int,
                                                             std::optional<Overrides>, Timings);

  void applyOverrides(config::Config& c) const;
  void prepAndSaveConfig(config::Config& c);
  auth::Key resolveJWTPublicKey(const config::Config& c) const;
  void setJWTPublicKey(auth::Key key);
  std::shared_ptr<mhttp::Client> newClient(const std::string& traffic,
                                           const mhttp::ClientConfig& cc,
                                           const std::string& base_url, bool with_auth);
  merrors::Error setupCache();
  void setupPrefetcher();
  void setupMetricsUploader();
  void setupLogUploader();
  void setupMetricsUpdater();
  // The analytics status event of `status` ("start"); its failures are only logged.
  void plexonSendAgentStatus(const std::string& status);
  void setupConfigUpdater();
  void setupUserUploader();
  // Init's first contact with the agent service for a tandrel agent without a usable
  // certificate: one agent information pass and one configuration pull into the running
  // configuration.
  void startupPull();
  // The background token-key pull of a kelpv2 agent without a key; stopKeyPull cancels it and
  // waits for it (Cleanup, and the destructor after a failed Init).
  void startKeyPull();
  void stopKeyPull();
  // A periodic worker around `part`: its first pass after timings_.first_delay, later ones
  // `interval` apart, each varied by up to 10 %.
  std::shared_ptr<rollcall::Worker> periodic(std::shared_ptr<rollcall::Worker> part,
                                             mtime::Duration interval) const;
  void setupPBService();
  void setupHTTPService(const std::optional<mnet::Certificate>& cert);
  void startVersionDownload(const mlog::Logger& log, const NextVersion& next);
  // Whether a download of `next` had another digest before; mu_ held.
  bool Rejected(const NextVersion& next) const;
  void stopDownloads();

  const Timings timings_;
  std::unique_ptr<rollcall::Director> director_;
  std::optional<rollcall::SignalChan> master_shutdown_;
  std::string persist_path_;
  std::shared_ptr<config::Config> cfg_;
  Overrides overrides_;
  std::shared_ptr<i15n::I15N> instrm_;
  std::shared_ptr<mnet::Listener> listener_;
  std::vector<int64_t> listener_ports_;
  std::shared_ptr<rollcall::Worker> protocol_router_;
  std::shared_ptr<LegacyCacheServer> legacy_server_;  // with LegacyEnabled, from Init on
  // The telemetry workers, from Init on; the log uploader only with TandrelEnabled.
  std::shared_ptr<rollcall::Worker> metrics_updater_, metrics_uploader_, log_uploader_;

  // Guards saved_cfg_, restart_reasons_, downloaded_version_, rejected_versions_.
  mutable std::shared_mutex mu_;
  config::Config saved_cfg_;
  std::vector<std::string> restart_reasons_;
  std::string downloaded_version_;
  // Announcements whose download had another digest than announced; never fetched again while
  // the process runs.
  std::vector<NextVersion> rejected_versions_;
  // Next-version downloads in progress; Cleanup and the destructor cancel and wait for them.
  std::function<void(const VersionDownload&)> download_ = downloadVersionExecutable;
  std::pair<mctx::Context, mctx::CancelFunc> downloads_ctx_ =
      mctx::WithCancel(mctx::Context::Background());
  mconc::WaitGroup downloads_;
  // Written under the write lock, read without it.
  mconc::SharedSlot<const std::string> agent_auth_;
  mconc::SharedSlot<const auth::Key> jwt_public_key_;

  auth::Key local_jwt_public_key_, local_jwt_private_key_;
  // Failed logins by source, of every service that takes passwords: guesses spread over the
  // dashboard, the agent-token route and the cache protocol's basic scheme add up.
  const std::shared_ptr<auth::LoginThrottle> login_throttle_ =
      std::make_shared<auth::LoginThrottle>();
  std::shared_ptr<resourcemonitor::CPUMonitor> cpu_monitor_;
  std::shared_ptr<mhttp::Client> default_client_, service_client_, tandrel_client_;
  mlog::Logger logger_;
  std::shared_ptr<mlog::LevelSwitch> logger_level_;
  std::shared_ptr<queue::RingQueue> log_queue_;
  std::shared_ptr<queue::RingQueue> mem_log_queue_;
  std::shared_ptr<mcache::Cache> cache_;
  std::shared_ptr<prefetcher::Prefetcher> prefetcher_;  // with TandrelEnabled, from Init on
  std::shared_ptr<pendingrollcall::Server> http_service_, https_service_;
  std::shared_ptr<pendingrollcall::Server> pb_service_, pb_tls_service_;
  std::shared_ptr<configupdater::ConfigUpdater> config_updater_;      // from New on, or none
  std::shared_ptr<agentinfo::Uploader> agent_info_uploader_;          // tandrel, from Init on
  std::shared_ptr<usersuploader::UsersUploader> users_uploader_;      // tandrel, from Init on
  std::shared_ptr<rollcall::Worker> put_forwarder_, item_retriever_;  // kelpv2 with targets
  // The background token-key pull: its task and the cancellation of its requests.
  std::thread key_pull_;
  std::function<void()> cancel_key_pull_;

  ListenFn listen_;
  OurIPFn our_ip_;
};

// Assembles the agent (see the file comment). `master_shutdown` may be absent (the installer's
// enrolment); `registration_token` starting with "tandrel:" enrols through `reg`; absent
// `overrides` count as none, and only given overrides or an enrolment make New save the file.
merrors::Result<std::shared_ptr<StandardAgent>> New(
    std::optional<rollcall::SignalChan> master_shutdown, std::string persist_path,
    std::string registration_token, RegistrationFn reg, int reg_attempts,
    int reg_seconds_between_attempts, std::optional<Overrides> overrides, Timings timings = {});

// A new time-based (version 1) UUID in its 36-character lower-case form.
std::string NewUUIDv1();

}  // namespace vellicor::agent
