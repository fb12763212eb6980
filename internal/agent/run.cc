// Running the agent's workers and releasing what it holds afterwards.
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/legacy_server.h"
#include "internal/agent/protobuf_log.h"
#include "internal/agentinfo/uploader.h"
#include "internal/configupdater/updater.h"
#include "internal/maintenance/maintenance.h"
#include "internal/prefetcher/prefetcher.h"
#include "internal/resourcemonitor/cpu_monitor.h"
#include "internal/usersuploader/uploader.h"
#include "internal/utils/buildinfo.h"
#include "pkg/mcache/cache.h"
#include "product/product.h"
#include "product/signal_generator.h"

namespace vellicor::agent {

namespace {

// Raises the soft open-file limit to the hard one, so that every descriptor the system allows
// can serve a client; gives the soft limit in force afterwards (0 when it cannot be read).
int64_t RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(r.rlim_cur);
}

}  // namespace

std::vector<std::pair<std::string, std::shared_ptr<rollcall::Worker>>> StandardAgent::Workers() {
  const config::Config& c = *cfg_;
  std::vector<std::pair<std::string, std::shared_ptr<rollcall::Worker>>> w;
  const bool store = c.TandrelEnabled || c.KELPV2Enabled;
  if (store && cache_) w.emplace_back("cache", cache_);
  if (store && config_updater_) {
    w.emplace_back("config updater", periodic(config_updater_, c.ConfigQueryInterval));
  }
  if (store) w.emplace_back("cpu monitor", cpu_monitor_);
  if (protocol_router_) w.emplace_back("protocol router", protocol_router_);
  if (log_uploader_) {
    w.emplace_back("log uploader", periodic(log_uploader_, c.MetricReportInterval));
  }
  if (c.TandrelEnabled && users_uploader_) {
    w.emplace_back("users uploader", periodic(users_uploader_, c.MetricReportInterval));
  }
  if (c.TandrelEnabled && prefetcher_) w.emplace_back("prefetcher", prefetcher_);
  if (c.TandrelEnabled && agent_info_uploader_) {
    w.emplace_back("agent info uploader", periodic(agent_info_uploader_, c.InfoUpdateInterval));
  }
  if (put_forwarder_) w.emplace_back("put forwarder", put_forwarder_);
  if (item_retriever_) w.emplace_back("item retriever", item_retriever_);
  if (legacy_server_) w.emplace_back("legacy cache server", legacy_server_);
  if (metrics_updater_) {
    w.emplace_back("metrics updater", periodic(metrics_updater_, c.MetricsUpdateInterval));
  }
  if (metrics_uploader_) {
    w.emplace_back("metrics uploader", periodic(metrics_uploader_, c.MetricReportInterval));
  }
  // Without a master queue (the installer's agent, which never runs) no restart can be asked.
  if (master_shutdown_) {
    maintenance::NextFn next = maintenance::Next(c.MaintenanceStart, mconc::RealClock());
    if (timings_.maintenance_interval.Nanoseconds() > 0) {
      next = [d = timings_.maintenance_interval.chrono()] { return d; };
    }
    w.emplace_back("maintenance window",
                   std::make_shared<maintenance::Maintenance>(
                       logger_, *master_shutdown_, std::move(next),
                       [this] { return RestartReasons(); }, mconc::RealClock()));
  }
  return w;
}

merrors::Error StandardAgent::Run(rollcall::SignalChan signals) {
  // What runs here, with as many descriptors as the system lets it have.
  InstallProtobufLogHandler(logger_);
  const int64_t max_open_files = RaiseOpenFileLimit();
  logger_.Info("sysinfo", mlog::String("component", "agent"), mlog::Int("pid", ::getpid()),
               mlog::String("agentversion", product::Version()),
               mlog::String("compilerversion", __VERSION__), mlog::String("os", "linux"),
               mlog::String("arch", utils::Arch()), mlog::String("compiler", utils::Compiler()),
               mlog::Int("maxprocs", resourcemonitor::LogicalCPUCount()),
               mlog::Int("numcpu", static_cast<int64_t>(std::thread::hardware_concurrency())),
               mlog::Int("maxopenfiles", max_open_files));
  // The analytics status event, before any worker starts.
  plexonSendAgentStatus("start");
  // The director and its workers.
  if (!director_) director_ = rollcall::NewDirector(product::SignalGenerator(), signals);
  for (auto& [name, worker] : Workers()) {
    // The child's output pipes exist before anything runs; without them nothing does.
    if (worker == legacy_server_) {
      if (merrors::Error err = legacy_server_->OpenPipes()) return err;
    }
    director_->AddWorker(name, worker);
  }
  std::vector<merrors::Error> errs = director_->Execute();
  if (errs.empty()) return {};
  merrors::ErrSlice all(std::move(errs));
  logger_.Error("agnt failed to cleanly Execute", mlog::String("execute errors", all.String()));
  return all.ToError();
}

merrors::Error StandardAgent::Cleanup() {
  stopKeyPull();
  merrors::ErrSlice errs;
  stopDownloads();
  if (listener_) {
    // The protocol router closes the shared port when it stops; that close is not a failure.
    if (merrors::Error err = listener_->Close(); err && !merrors::Is(err, merrors::ErrClosed)) {
      errs.Add(err);
    }
    listener_.reset();
  }
  if (cache_) {
    if (merrors::Error err = cache_->Cleanup()) errs.Add(err);
  }
  logger_.Sync();
  return errs.ToError();
}

}  // namespace vellicor::agent
