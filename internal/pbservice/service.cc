/*
 * Builds the protobuf cache service, accepts its connections and stops it again. Construction
 * turns the config into members with defaults, creates the metrics and fills the table that maps a
 * payload's type URL to its handler. Serve starts two background tasks, registers each accepted
 * connection in conns_ and passes it to HandleConn; when accepting ends, it signals shutdown_ and
 * tells the open connections to drain. Shutdown and Close act mainly by closing the listener,
 * which makes Serve's Accept fail, and Close also closes the transports. conns_, under conns_mu_,
 * ties these parts together: Serve adds to it, Unregister removes, WaitConnections waits for it to
 * empty and the write watch samples it.
 */
#include "internal/pbservice/service.h"

#include <fmt/format.h>
#include <malloc.h>

#include <utility>

#include "internal/config/config.h"
#include "internal/localaccounts/accounts.h"
#include "internal/metrics/average_metric.h"
#include "internal/pbservice/conn_task.h"
#include "internal/pbservice/read_gate.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/wire.h"

namespace vellicor::pbservice {

namespace {

constexpr std::string_view kComponent = "protobuf";
// Stands in for a configured stale-connection timeout of zero or less.
constexpr auto kDefaultStaleTimeout = std::chrono::hours(24);

// Recognises the error of a listener that was closed on purpose, by its text. Only the end is
// compared, so whatever context stands in front does not matter: "accept: use of closed network
// connection" matches, while the same words followed by more text do not.
bool EndsWithClosed(const merrors::Error& err) {
  const std::string text = err.Text();
  constexpr std::string_view kSuffix = "use of closed network connection";
  return text.size() >= kSuffix.size() && text.ends_with(kSuffix);
}

using Runs = pbServicePayloadTranslator::Runs;

// Builds a table row for a handler in member-function form: one lambda makes the empty message to
// unpack into, the other gathers the positional arguments into a pbServiceRequest. `svc` is
// captured as a plain pointer, so the row must not be used after the service is gone.
template <class M>
pbServicePayloadTranslator Row(StandardPBService* svc,
                               bool (StandardPBService::*handler)(const pbServiceRequest&),
                               Runs runs) {
  return pbServicePayloadTranslator{
      [] { return std::make_unique<M>(); },
      [svc, handler](const mlog::Logger& l, const Rpc::Segment& s, google::protobuf::Message& p,
                     pbServiceConn& c, const StreamQueue* q, const mconc::Event& e) {
        return (svc->*handler)(
            {.logger = l, .segment = s, .payload = p, .conn = c, .stream = q, .shutdown = e});
      },
      runs};
}

}  // namespace

// Measures idleness from the last look that saw activity. The count is compared as well as `busy`,
// because a request can begin and end between two looks and would otherwise go unnoticed. Say the
// count goes from 7 to 9: that look restarts the period and re-arms the trim. Later idle looks
// that still see 9 return early until idle_trim_after has passed, then trim once.
void IdleTrim::Look(mconc::TimePoint now, bool busy, uint64_t activity) {
  if (busy || activity != activity_) {
    activity_ = activity;
    idle_since_ = now;
    trimmed_ = false;
    return;
  }
  if (trimmed_ || now - idle_since_ < kConnKnobs.idle_trim_after) return;
  trimmed_ = true;
  trim_();
}

// The two time gauges are not set by the requests: MetricsTask copies them from
// requestTimeMsMetric at its interval.
MetricsForGetRequests NewGetRequestMetrics(i15n::I15N& instrm) {
  const std::string c(kComponent);
  MetricsForGetRequests m;
  m.requestsReceived = instrm.Counter(c, "get_requests_received");
  m.requestsStarted = instrm.Counter(c, "get_requests_started");
  m.requestTimeMsMetric = std::make_shared<metrics::AverageMetric>();
  m.requestTimeMsAverage = instrm.Gauge(c, "get_requests_time_ms_average");
  m.requestTimeMsMax = instrm.Gauge(c, "get_requests_time_ms_max");
  m.workerPoolMetrics = concurrency::NewWorkerPoolMetrics(instrm, c, "get_requests_");
  return m;
}

// Only declared in the header and defined here, so other files cannot create one. The constructor
// can thus be public, as std::make_shared needs, while NewStandardPBService stays the way to build
// a service.
struct StandardPBService::Private {};

std::shared_ptr<StandardPBService> NewStandardPBService(Config config) {
  return std::make_shared<StandardPBService>(StandardPBService::Private{}, std::move(config));
}

// Replaces unset or out-of-range settings by defaults, so the other methods need not check them
// again; a PushWorkerCount of 0 becomes 10, for example. Instrm is copied, not moved, because the
// logger's initialiser still reads it. AgentCfg is moved, so the body must read agent_cfg_ and not
// config.AgentCfg.
StandardPBService::StandardPBService(Private, Config config)
    : instrm_(config.Instrm),
      logger_(config.Instrm->Logger().With(mlog::String("component", "pbservice"),
                                           mlog::Uint("subprocess_id", i15n::NewID()))),
      cache_(std::move(config.Cache)),
      tls_(config.TLS),
      jwt_public_key_(config.JWTPublicKey ? std::move(config.JWTPublicKey)
                                          : std::function<auth::Key()>([] { return auth::Key(); })),
      local_jwt_public_key_(std::move(config.LocalJWTPublicKey)),
      persist_path_(std::move(config.PersistPath)),
      test_build_(config.TestBuild),
      push_error_limit_(config.PushErrorLimit < 1 ? 1000 : config.PushErrorLimit),
      push_worker_count_(config.PushWorkerCount < 1 ? 10 : config.PushWorkerCount),
      push_delay_(config.PushDelay),
      push_report_interval_(config.PushReportInterval.Nanoseconds() <= 0
                                ? mtime::Duration(std::chrono::seconds(15))
                                : config.PushReportInterval),
      pull_delay_(config.PullDelay),
      pull_report_interval_(config.PullReportInterval.Nanoseconds() <= 0
                                ? mtime::Duration(std::chrono::seconds(15))
                                : config.PullReportInterval),
      cpu_metrics_(std::move(config.CPUMetrics)),
      ports_(std::move(config.Ports)),
      agent_cfg_(std::move(config.AgentCfg)),
      config_update_callback_(std::move(config.ConfigUpdateCallback)),
      default_client_(std::move(config.DefaultClient)),
      login_throttle_(config.LoginThrottle ? std::move(config.LoginThrottle)
                                           : std::make_shared<auth::LoginThrottle>()),
      clock_(config.Clock ? config.Clock : &mconc::RealClock()),
      threads_(config.Threads),
      write_timeout_(config.WriteTimeout.count() > 0 ? config.WriteTimeout : kDefaultWriteTimeout),
      idle_trim_(config.Trim ? std::move(config.Trim) : [] { ::malloc_trim(0); }) {
  get_worker_pool_size_ = agent_cfg_->ProtobufGetWorkerPoolSize < 1
                              ? kConnKnobs.default_get_workers
                              : agent_cfg_->ProtobufGetWorkerPoolSize;
  const mconc::Duration stale = agent_cfg_->ProtobufStaleConnectionTimeout;
  stale_connection_timeout_ = stale.count() <= 0 ? kDefaultStaleTimeout : stale;

  const std::string c(kComponent);
  metric_connects_ = instrm_->Counter(c, "connects");
  metric_current_connections_ = instrm_->Gauge(c, "current_connections");
  metric_bytes_in_ = instrm_->Counter(c, "bytes_in");
  metric_bytes_out_ = instrm_->Counter(c, "bytes_out");
  metric_segments_in_ = instrm_->Counter(c, "segments_in");
  metric_segments_out_ = instrm_->Counter(c, "segments_out");
  metric_requests_ = instrm_->Counters(c, "requests", {"code", "method"});
  cache_metrics_ = mcache::NewMetrics(*instrm_, c);
  get_request_metrics_ = NewGetRequestMetrics(*instrm_);

  metric_current_connections_->Set(0);
  // Runs during construction, so a later SetTranslator call replaces the built-in row of the same
  // type.
  FillDispatchTable();

  if (test_build_) {
    // Failing to read the accounts does not fail construction: local_accounts_ stays empty, and
    // the error is logged only when authentication is required.
    auto accounts = localaccounts::ReadAccounts(mfilepath::JoinPath(persist_path_, "accounts.cfg"));
    if (accounts) {
      local_accounts_ = std::move(*accounts);
    } else if (agent_cfg_->ProtobufAuthRequired) {
      logger_.Error("could not load local accounts", mlog::Err(accounts.error()));
    }
  }
}

// The background tasks use this object through a plain `this`, so each must have ended before the
// members go. The write watch is stopped last, since it can still drop a stalled connection while
// WaitConnections blocks. If Serve never ran, the metrics and write watch groups are empty and
// their waits do not block.
StandardPBService::~StandardPBService() {
  Close();
  WaitConnections();
  closer_task_.Wait();
  metrics_task_.Wait();
  write_watch_stop_.Set();
  write_watch_task_.Wait();
}

void StandardPBService::FillDispatchTable() {
  // Rows of request kinds whose handlers are not part of this service yet are left out: their
  // payloads are answered NOT_IMPLEMENTED like any unknown type. Lookups, deletes of one key,
  // listing pages and information run on the reader: they never wait on the peer. Deleting a
  // namespace removes a whole tree and gets a task of its own, as do puts, which wait for their
  // pieces. Gets go to the connection's pool.
  payload_translators_[pb::TypeURL(CacheServer::HeadRequest())] =
      Row<CacheServer::HeadRequest>(this, &StandardPBService::HandleHeadRequest, Runs::kReader);
  payload_translators_[pb::TypeURL(CacheServer::DeleteRequest())] =
      Row<CacheServer::DeleteRequest>(this, &StandardPBService::HandleDeleteRequest, Runs::kReader);
  payload_translators_[pb::TypeURL(CacheServer::DeleteNamespaceRequest())] =
      Row<CacheServer::DeleteNamespaceRequest>(
          this, &StandardPBService::HandleDeleteNamespaceRequest, Runs::kOwnTask);
  payload_translators_[pb::TypeURL(CacheServer::CheckRequest())] =
      Row<CacheServer::CheckRequest>(this, &StandardPBService::HandleCheckRequest, Runs::kReader);
  // Written out instead of using Row because handleGetRequest takes its arguments singly. The
  // stream queue and shutdown signal are dropped, and `resumed` keeps its default of false, as
  // this is a get's first turn.
  payload_translators_[pb::TypeURL(CacheServer::GetRequest())] = pbServicePayloadTranslator{
      [] { return std::make_unique<CacheServer::GetRequest>(); },
      [this](const mlog::Logger& l, const Rpc::Segment& s, google::protobuf::Message& p,
             pbServiceConn& c, const StreamQueue*,
             const mconc::Event&) { return handleGetRequest(l, s, p, c); },
      Runs::kGetPool};
  payload_translators_[pb::TypeURL(CacheServer::PutRequest())] =
      Row<CacheServer::PutRequest>(this, &StandardPBService::HandlePutRequest, Runs::kOwnTask);
  payload_translators_[pb::TypeURL(CacheServer::KeysSinceRequest())] =
      Row<CacheServer::KeysSinceRequest>(this, &StandardPBService::HandleKeysSinceRequest,
                                         Runs::kReader);
  payload_translators_[pb::TypeURL(CacheServer::ListNamespacesRequest())] =
      Row<CacheServer::ListNamespacesRequest>(this, &StandardPBService::HandleListNamespacesRequest,
                                              Runs::kReader);
  payload_translators_[pb::TypeURL(Rpc::InfoRequest())] =
      Row<Rpc::InfoRequest>(this, &StandardPBService::HandleInfoRequest, Runs::kReader);
  payload_translators_[pb::TypeURL(CacheServer::PushRequest())] =
      Row<CacheServer::PushRequest>(this, &StandardPBService::HandlePushRequest, Runs::kOwnTask);
  payload_translators_[pb::TypeURL(CacheServer::PullRequest())] =
      Row<CacheServer::PullRequest>(this, &StandardPBService::HandlePullRequest, Runs::kOwnTask);
  // Asset records are small writes of the tracking file, which may wait for its writer.
  payload_translators_[pb::TypeURL(CacheServer::PutSourceRequest())] =
      Row<CacheServer::PutSourceRequest>(this, &StandardPBService::HandlePutSourceRequest,
                                         Runs::kOwnTask);
  payload_translators_[pb::TypeURL(CacheServer::PutReferenceRequest())] =
      Row<CacheServer::PutReferenceRequest>(this, &StandardPBService::HandlePutReferenceRequest,
                                            Runs::kOwnTask);
}

merrors::Error StandardPBService::Serve(std::shared_ptr<mnet::Listener> listener) {
  bool stopped_before = false;
  {
    // Publishing the listener and reading stop_requested_ under one lock closes the race with a
    // stop from another thread: either shutdownOrClose finds the listener and closes it, or this
    // code sees the flag and closes it itself.
    mconc::MutexLock lock(listener_lock_);
    listener_ = listener;
    stopped_before = stop_requested_;
  }
  // No early return here: the closed listener makes Accept fail, so the normal ending below still
  // runs.
  if (stopped_before) listener->Close();

  const std::string scheme = tls_ ? "protobuftls" : "protobuf";
  // Host and port here serve the log line only. The host is the configured name, else the last
  // used IP, else the listener's own address; an empty host or "::" is shown as 127.0.0.1.
  std::string host = agent_cfg_->AgentHostName;
  if (host.empty()) host = agent_cfg_->LastUsedIP;
  std::string listener_port;
  if (auto hp = mnet::SplitHostPort(listener->Addr())) {
    if (host.empty()) host = hp->first;
    listener_port = hp->second;
  }
  if (host.empty() || host == "::") host = "127.0.0.1";
  std::string port = listener_port;
  // The last configured port wins over the listener's. A 0 there names no usable port, so the
  // listener's actual port is shown instead.
  if (!ports_.empty() && ports_.back() != 0) port = std::to_string(ports_.back());
  logger_.Info("handling " + scheme + " connections",
               mlog::String("url", fmt::format("{}://{}:{}", scheme, host, port)));

  // Counted before the spawn, so that a Wait cannot see zero and return before the task has
  // started.
  metrics_task_.Add(1);
  mconc::Spawn([this] {
    MetricsTask();
    metrics_task_.Done();
  });
  write_watch_task_.Add(1);
  mconc::Spawn([this] {
    WriteWatchTask();
    write_watch_task_.Done();
  });

  merrors::Error loop_err;
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted) {
      loop_err = accepted.error();
      break;
    }
    if (test_build_) {
      // A policy error ends the whole accept loop, not just this connection: the listener is
      // closed, the connections already open are drained and Serve returns the error.
      if (merrors::Error err = loadPolicyFile()) {
        (*accepted)->Close();
        listener->Close();
        loop_err = err;
        break;
      }
    }
    uint64_t key = 0;
    try {
      auto task = std::make_shared<ConnTask>(*clock_);
      // Gated: a connection whose replies are backed up stops being read.
      task->transport = std::make_shared<GatedConn>(*accepted);
      bool close_now = false;
      {
        // Registering and reading close_all_ under one lock pairs with Close, which sets the flag
        // and copies the map under the same lock. Each connection is therefore either in Close's
        // copy or sees the flag here, and none stays open unnoticed.
        mconc::MutexLock lock(conns_mu_);
        key = task->key = ++next_conn_key_;
        conns_.emplace(task->key, task);
        close_now = close_all_;
      }
      if (close_now) task->transport->Close();
      // Quick, and it holds no thread: the connection waits for its preamble in the poller.
      HandleConn(task);
    } catch (...) {
      // No memory for the connection's record or its task: that connection is refused, the
      // others go on.
      LogServingException(logger_);
      (*accepted)->Close();
      // Keys start at 1, so 0 means that registration was never reached. If the insertion itself
      // threw, erasing the absent key does nothing. Without this removal WaitConnections could
      // block forever on a connection nobody serves.
      if (key != 0) Unregister(key);
    }
  }

  // Must come before metrics_task_.Wait() below, because MetricsTask returns only on this signal.
  shutdown_.Set();
  std::vector<std::shared_ptr<ConnTask>> open;
  {
    mconc::MutexLock lock(conns_mu_);
    // The tasks are copied out so that BeginDrain runs without conns_mu_ held; the shared pointers
    // keep them alive if they are unregistered meanwhile.
    for (auto& [key, t] : conns_) open.push_back(t);
  }
  for (auto& t : open) t->BeginDrain();
  metrics_task_.Wait();

  // Only a graceful stop waits here. After Close, or when accepting failed by itself, graceful_ is
  // 0 and Serve returns while connections may still be finishing.
  if (graceful_.load() == 1) WaitConnections();
  logger_.Info("no longer handling " + scheme + " connections");
  // A deliberately closed listener is the normal way to stop and counts as success; other accept
  // errors and policy errors go to the caller.
  if (!loop_err || EndsWithClosed(loop_err)) return {};
  return loop_err;
}

// Closes the listener only. The draining is begun by Serve once its Accept has failed.
merrors::Error StandardPBService::Shutdown(const mctx::Context&) { return shutdownOrClose(true); }

merrors::Error StandardPBService::Close() {
  // The returned error concerns the listener alone; the transports are closed whatever it is.
  merrors::Error err = shutdownOrClose(false);
  std::vector<std::shared_ptr<ConnTask>> open;
  {
    mconc::MutexLock lock(conns_mu_);
    close_all_ = true;
    for (auto& [key, t] : conns_) open.push_back(t);
  }
  for (auto& t : open) t->transport->Close();
  return err;
}

merrors::Error StandardPBService::shutdownOrClose(bool graceful) {
  std::shared_ptr<mnet::Listener> listener;
  {
    mconc::MutexLock lock(listener_lock_);
    listener = listener_;
    stop_requested_ = true;
  }
  // Stored before the listener is closed, because that close wakes Serve, which then reads
  // graceful_ to decide whether to wait.
  graceful_.store(graceful ? 1 : 0);
  // Serve has not published a listener yet; stop_requested_ makes it close the listener when it
  // does.
  if (!listener) return {};
  merrors::Error err = listener->Close();
  if (!err || EndsWithClosed(err)) return {};
  return err;
}

void StandardPBService::WaitConnections() {
  // Returns as soon as the map is empty, which says nothing of connections accepted later, so the
  // service should be stopped first.
  mconc::MutexLock lock(conns_mu_);
  while (!conns_.empty()) conns_cv_.Wait(conns_mu_);
}

size_t StandardPBService::OpenConnections() {
  mconc::MutexLock lock(conns_mu_);
  return conns_.size();
}

bool StandardPBService::StartTask(std::function<void()> fn) {
  // A configured pool is used alone: when it refuses the task, there is no second try with
  // mconc::TrySpawn.
  return threads_ != nullptr ? threads_->TrySubmit(std::move(fn)) : mconc::TrySpawn(std::move(fn));
}

// Wakes waiters only when the map has become empty, the one condition they wait for. Notifying
// under the lock keeps a waiter, which may be the destructor, from going on before NotifyAll has
// returned.
void StandardPBService::Unregister(uint64_t key) {
  mconc::MutexLock lock(conns_mu_);
  conns_.erase(key);
  if (conns_.empty()) conns_cv_.NotifyAll();
}

void StandardPBService::MetricsTask() {
  for (;;) {
    concurrency::Update(get_request_metrics_.workerPoolMetrics);
    const auto reading = get_request_metrics_.requestTimeMsMetric->Read();
    get_request_metrics_.requestTimeMsAverage->Set(reading.average);
    get_request_metrics_.requestTimeMsMax->Set(reading.max);
    // Select gives the index of the case that fired, so 0 is the shutdown signal, which ends the
    // wait at once; otherwise the next round starts after kMetricsInterval. The gauges are set
    // once before the first wait.
    if (mconc::Select(mconc::On(shutdown_), mconc::After(*clock_, kMetricsInterval)) == 0) return;
  }
}

// Takes a copy of the open connections at each look and works on it without conns_mu_, as closing
// a transport and trimming the heap should not hold up accepting or unregistering.
void StandardPBService::WriteWatchTask() {
  const std::string limit = mtime::Duration(write_timeout_).String();
  std::vector<std::shared_ptr<ConnTask>> open;
  for (;;) {
    if (mconc::Select(mconc::On(write_watch_stop_), mconc::After(*clock_, kWriteWatchInterval)) ==
        0) {
      return;
    }
    uint64_t activity = 0;
    {
      mconc::MutexLock lock(conns_mu_);
      for (auto& [key, t] : conns_) open.push_back(t);
      // Starting from the last key handed out lets a connection count as activity even if it came
      // and went between two looks.
      activity = next_conn_key_;
    }
    const mconc::TimePoint now = clock_->Now();
    int64_t in_flight = 0;
    for (auto& t : open) t->CountInto(&in_flight, &activity);
    idle_trim_.Look(now, in_flight > 0, activity);
    for (auto& t : open) {
      // With the default limits, 60 seconds checked once a second, a stall may be noticed up to
      // about a second late.
      if (!t->watch.Stalled(now, write_timeout_)) continue;
      logger_.Error("dropping a connection whose peer takes no replies",
                    mlog::String("remote", t->transport->RemoteAddr()),
                    mlog::String("write_timeout", limit));
      // Closes the transport but leaves the entry in conns_; Unregister is what removes it.
      t->transport->Close();
    }
    // Drops the shared pointers before the next wait, so the watch does not keep finished
    // connections alive; the vector itself is reused.
    open.clear();
  }
}

}  // namespace vellicor::pbservice
