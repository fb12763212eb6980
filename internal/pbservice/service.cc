#include "internal/pbservice/service.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <array>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "internal/config/config.h"
#include "internal/localaccounts/accounts.h"
#include "internal/metrics/average_metric.h"
#include "internal/utils/ider.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/mpolicy/policy.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/wire.h"

namespace vellicor::pbservice {

namespace {

constexpr std::string_view kComponent = "protobuf";
constexpr int64_t kDefaultGetWorkers = 64;
constexpr auto kDefaultStaleTimeout = std::chrono::hours(24);

bool EndsWithClosed(const merrors::Error& err) {
  const std::string text = err.Text();
  constexpr std::string_view kSuffix = "use of closed network connection";
  return text.size() >= kSuffix.size() && text.ends_with(kSuffix);
}

using Runs = pbServicePayloadTranslator::Runs;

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

std::string TypeURLOf(const google::protobuf::Message& m) { return pb::TypeURL(m); }

// Bytes of a bad segment's content that its log line carries; its length goes beside them.
constexpr size_t kLoggedContentLimit = 1024;

std::string Clipped(std::string text) {
  if (text.size() > kLoggedContentLimit) text.resize(kLoggedContentLimit);
  return text;
}

// Error lines of one kind on one connection: at most one a second, so that a peer cannot turn
// its bytes into a larger volume of log; the lines left out are counted, and the next line that
// goes out reports how many under `count_field`. Any thread.
class LimitedLog {
 public:
  static constexpr mconc::Duration kInterval = std::chrono::seconds(1);

  LimitedLog(mconc::Clock& clock, std::string count_field)
      : clock_(clock), count_field_(std::move(count_field)) {}

  // `fields` is called only for a line that goes out.
  template <class Fields>
  void Error(const mlog::Logger& logger, std::string_view message, const Fields& fields) {
    uint64_t left_out = 0;
    {
      std::lock_guard lock(mu_);
      const mconc::TimePoint now = clock_.Now();
      if (logged_ && now - last_ < kInterval) {
        ++left_out_;
        return;
      }
      logged_ = true;
      last_ = now;
      left_out = std::exchange(left_out_, 0);
    }
    std::vector<mlog::Field> out = fields();
    if (left_out > 0) out.push_back(mlog::Uint(count_field_, left_out));
    logger.LogFields(mlog::Level::kError, message, out);
  }

 private:
  mconc::Clock& clock_;
  const std::string count_field_;
  std::mutex mu_;  // guards the three below
  bool logged_ = false;
  mconc::TimePoint last_{};
  uint64_t left_out_ = 0;
};

}  // namespace

void IdleTrim::Look(mconc::TimePoint now, bool busy, uint64_t activity) {
  if (busy || activity != activity_) {
    activity_ = activity;
    idle_since_ = now;
    trimmed_ = false;
    return;
  }
  if (trimmed_ || now - idle_since_ < kAfter) return;
  trimmed_ = true;
  trim_();
}

// One accepted connection as the service tracks it: its transport and its outstanding requests.
struct StandardPBService::ConnTask {
  explicit ConnTask(mconc::Clock& clock) : refusals(clock, "refusals_not_logged") {}

  uint64_t key = 0;
  std::shared_ptr<mnet::Conn> transport;
  WriteWatch watch;     // the watcher's look is the write watch task's alone
  LimitedLog refusals;  // requests that got no thread

  std::mutex mu;                    // guards the three fields below; nothing is called under it
  std::condition_variable changed;  // a request ended, or the connection began to drain
  int64_t operations = 0;           // requests dispatched and not finished
  uint64_t begun = 0;               // requests dispatched so far
  bool draining = false;            // the service stops: close the transport once no request runs

  enum class Begun { kYes, kDraining, kGaveUp };
  // Counts a new request once fewer than `limit` run, waiting for that until `give_up` (when
  // given) is set. A draining connection takes no new request.
  Begun BeginOp(int64_t limit, const mconc::Event* give_up = nullptr) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] {
      return draining || operations < limit || (give_up != nullptr && give_up->IsSet());
    });
    if (draining) return Begun::kDraining;
    if (operations >= limit) return Begun::kGaveUp;
    ++operations;
    ++begun;
    return Begun::kYes;
  }
  bool Full(int64_t limit) {
    std::lock_guard lock(mu);
    return operations >= limit;
  }
  // Wakes a BeginOp that waits for its `give_up`.
  void Poke() {
    std::lock_guard lock(mu);
    changed.notify_all();
  }
  void EndOp() {
    bool close = false;
    {
      std::lock_guard lock(mu);
      close = --operations == 0 && draining;
      changed.notify_all();
    }
    if (close) transport->Close();
  }
  void BeginDrain() {
    bool close = false;
    {
      std::lock_guard lock(mu);
      draining = true;
      close = operations == 0;
      changed.notify_all();
    }
    if (close) transport->Close();
  }
  int64_t Operations() {
    std::lock_guard lock(mu);
    return operations;
  }
  // Adds this connection's requests in flight and begun so far.
  void CountInto(int64_t* in_flight, uint64_t* begun_so_far) {
    std::lock_guard lock(mu);
    *in_flight += operations;
    *begun_so_far += begun;
  }
  // Blocks until no request runs.
  void AwaitIdle() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return operations == 0; });
  }
};

// The stream queues of a connection's open streamed requests, by segment id.
struct StandardPBService::Streams {
  std::shared_mutex mu;  // read: look-ups; write: insertions and removals
  std::unordered_map<uint32_t, StreamQueue> queues;

  std::optional<StreamQueue> moreSegmentsChanFor(uint32_t id) {
    std::shared_lock lock(mu);
    auto it = queues.find(id);
    if (it == queues.end()) return std::nullopt;
    return it->second;
  }
  void Insert(uint32_t id, StreamQueue q) {
    std::unique_lock lock(mu);
    queues.insert_or_assign(id, std::move(q));
  }
  // Removes the id when it still names `q`, and closes `q`: a reader blocked handing a segment
  // over then drops it and reads on.
  void RemoveAndClose(uint32_t id, const StreamQueue& q) {
    std::unique_lock lock(mu);
    auto it = queues.find(id);
    if (it != queues.end() && it->second == q) queues.erase(it);
    q.Close();
  }
  bool Empty() {
    std::shared_lock lock(mu);
    return queues.empty();
  }
  void CloseAll() {
    std::unique_lock lock(mu);
    for (auto& [id, q] : queues) q.Close();
    queues.clear();
  }
};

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

struct StandardPBService::Private {};

std::shared_ptr<StandardPBService> NewStandardPBService(Config config) {
  return std::make_shared<StandardPBService>(StandardPBService::Private{}, std::move(config));
}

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
      clock_(config.Clock ? config.Clock : &mconc::RealClock()),
      threads_(config.Threads),
      write_timeout_(config.WriteTimeout.count() > 0 ? config.WriteTimeout : kDefaultWriteTimeout),
      idle_trim_(config.Trim ? std::move(config.Trim) : [] { ::malloc_trim(0); }) {
  get_worker_pool_size_ = agent_cfg_->ProtobufGetWorkerPoolSize < 1
                              ? kDefaultGetWorkers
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
  FillDispatchTable();

  if (test_build_) {
    auto accounts = localaccounts::ReadAccounts(mfilepath::JoinPath(persist_path_, "accounts.cfg"));
    if (accounts) {
      local_accounts_ = std::move(*accounts);
    } else if (agent_cfg_->ProtobufAuthRequired) {
      logger_.Error("could not load local accounts", mlog::Err(accounts.error()));
    }
  }
}

void StandardPBService::SetPolicy(PolicyCheck policy) {
  policy_table_.Store(policy ? std::make_shared<const PolicyCheck>(std::move(policy)) : nullptr);
}

merrors::Error StandardPBService::loadPolicyFile() {
  const std::string model = mfilepath::JoinPath(persist_path_, "policy_model.conf");
  const std::string rules = mfilepath::JoinPath(persist_path_, "policy_rules.csv");
  auto look_up = [](const std::string& path) -> merrors::Error {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return merrors::SysError("stat", path, errno);
    return {};
  };
  const merrors::Error model_err = look_up(model);
  const merrors::Error rules_err = look_up(rules);
  if (merrors::Is(model_err, merrors::ErrNotExist) &&
      merrors::Is(rules_err, merrors::ErrNotExist)) {
    if (agent_cfg_->PolicyRequired)
      return merrors::New("policy required but no policy files found");
    return {};
  }
  if (model_err) return merrors::Wrap(model_err, "error loading policy (model file)");
  if (rules_err) return merrors::Wrap(rules_err, "error loading policy (policy file)");
  auto policy = mpolicy::Policy::Load(model, rules);
  if (!policy) {
    logger_.Error("could not interpret policy files", mlog::String("model conf file", model),
                  mlog::String("policy csv file", rules), mlog::Err(policy.error()));
    return policy.error();
  }
  SetPolicy([p = *policy](std::string_view ns, std::string_view host, std::string_view action) {
    return p->Enforce(ns, host, action);
  });
  // The requirement is saved for the next start; the running settings stay as they are, so this
  // repeats at every load until then.
  if (!agent_cfg_->PolicyRequired && config_update_callback_) {
    if (merrors::Error err =
            config_update_callback_([](config::Config& c) { c.PolicyRequired = true; }, "")) {
      logger_.Error("could not save PolicyRequired", mlog::Err(err));
    }
  }
  return {};
}

StandardPBService::~StandardPBService() {
  Close();
  WaitConnections();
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
  payload_translators_[TypeURLOf(CacheServer::HeadRequest())] =
      Row<CacheServer::HeadRequest>(this, &StandardPBService::HandleHeadRequest, Runs::kReader);
  payload_translators_[TypeURLOf(CacheServer::DeleteRequest())] =
      Row<CacheServer::DeleteRequest>(this, &StandardPBService::HandleDeleteRequest, Runs::kReader);
  payload_translators_[TypeURLOf(CacheServer::DeleteNamespaceRequest())] =
      Row<CacheServer::DeleteNamespaceRequest>(
          this, &StandardPBService::HandleDeleteNamespaceRequest, Runs::kOwnTask);
  payload_translators_[TypeURLOf(CacheServer::CheckRequest())] =
      Row<CacheServer::CheckRequest>(this, &StandardPBService::HandleCheckRequest, Runs::kReader);
  payload_translators_[TypeURLOf(CacheServer::GetRequest())] = pbServicePayloadTranslator{
      [] { return std::make_unique<CacheServer::GetRequest>(); },
      [this](const mlog::Logger& l, const Rpc::Segment& s, google::protobuf::Message& p,
             pbServiceConn& c, const StreamQueue*,
             const mconc::Event&) { return handleGetRequest(l, s, p, c); },
      Runs::kGetPool};
  payload_translators_[TypeURLOf(CacheServer::PutRequest())] =
      Row<CacheServer::PutRequest>(this, &StandardPBService::HandlePutRequest, Runs::kOwnTask);
  payload_translators_[TypeURLOf(CacheServer::KeysSinceRequest())] =
      Row<CacheServer::KeysSinceRequest>(this, &StandardPBService::HandleKeysSinceRequest,
                                         Runs::kReader);
  payload_translators_[TypeURLOf(CacheServer::ListNamespacesRequest())] =
      Row<CacheServer::ListNamespacesRequest>(this, &StandardPBService::HandleListNamespacesRequest,
                                              Runs::kReader);
  payload_translators_[TypeURLOf(Rpc::InfoRequest())] =
      Row<Rpc::InfoRequest>(this, &StandardPBService::HandleInfoRequest, Runs::kReader);
  payload_translators_[TypeURLOf(CacheServer::PushRequest())] =
      Row<CacheServer::PushRequest>(this, &StandardPBService::HandlePushRequest, Runs::kOwnTask);
  payload_translators_[TypeURLOf(CacheServer::PullRequest())] =
      Row<CacheServer::PullRequest>(this, &StandardPBService::HandlePullRequest, Runs::kOwnTask);
  // Asset records are small writes of the tracking file, which may wait for its writer.
  payload_translators_[TypeURLOf(CacheServer::PutSourceRequest())] =
      Row<CacheServer::PutSourceRequest>(this, &StandardPBService::HandlePutSourceRequest,
                                         Runs::kOwnTask);
  payload_translators_[TypeURLOf(CacheServer::PutReferenceRequest())] =
      Row<CacheServer::PutReferenceRequest>(this, &StandardPBService::HandlePutReferenceRequest,
                                            Runs::kOwnTask);
}

merrors::Error StandardPBService::Serve(std::shared_ptr<mnet::Listener> listener) {
  bool stopped_before = false;
  {
    std::lock_guard lock(listener_lock_);
    listener_ = listener;
    stopped_before = stop_requested_;
  }
  if (stopped_before) listener->Close();

  const std::string scheme = tls_ ? "protobuftls" : "protobuf";
  std::string host = agent_cfg_->AgentHostName;
  if (host.empty()) host = agent_cfg_->LastUsedIP;
  std::string listener_port;
  if (auto hp = mnet::SplitHostPort(listener->Addr())) {
    if (host.empty()) host = hp->first;
    listener_port = hp->second;
  }
  if (host.empty() || host == "::") host = "127.0.0.1";
  std::string port = listener_port;
  if (!ports_.empty() && ports_.back() != 0) port = std::to_string(ports_.back());
  logger_.Info("handling " + scheme + " connections",
               mlog::String("url", fmt::format("{}://{}:{}", scheme, host, port)));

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
      if (merrors::Error err = loadPolicyFile()) {
        (*accepted)->Close();
        listener->Close();
        loop_err = err;
        break;
      }
    }
    auto task = std::make_shared<ConnTask>(*clock_);
    task->transport = *accepted;
    bool close_now = false;
    {
      std::lock_guard lock(conns_mu_);
      task->key = ++next_conn_key_;
      conns_.emplace(task->key, task);
      close_now = close_all_;
    }
    if (close_now) task->transport->Close();
    if (!StartTask([this, task] { HandleConn(task); })) {
      logger_.Error("unable to start a thread for a connection");
      task->transport->Close();
      Unregister(task->key);
    }
  }

  shutdown_.Set();
  std::vector<std::shared_ptr<ConnTask>> open;
  {
    std::lock_guard lock(conns_mu_);
    for (auto& [key, t] : conns_) open.push_back(t);
  }
  for (auto& t : open) t->BeginDrain();
  metrics_task_.Wait();

  if (graceful_.load() == 1) WaitConnections();
  logger_.Info("no longer handling " + scheme + " connections");
  if (!loop_err || EndsWithClosed(loop_err)) return {};
  return loop_err;
}

merrors::Error StandardPBService::Shutdown(const mctx::Context&) { return shutdownOrClose(true); }

merrors::Error StandardPBService::Close() {
  merrors::Error err = shutdownOrClose(false);
  std::vector<std::shared_ptr<ConnTask>> open;
  {
    std::lock_guard lock(conns_mu_);
    close_all_ = true;
    for (auto& [key, t] : conns_) open.push_back(t);
  }
  for (auto& t : open) t->transport->Close();
  return err;
}

merrors::Error StandardPBService::shutdownOrClose(bool graceful) {
  std::shared_ptr<mnet::Listener> listener;
  {
    std::lock_guard lock(listener_lock_);
    listener = listener_;
    stop_requested_ = true;
  }
  graceful_.store(graceful ? 1 : 0);
  if (!listener) return {};
  merrors::Error err = listener->Close();
  if (!err || EndsWithClosed(err)) return {};
  return err;
}

void StandardPBService::WaitConnections() {
  std::unique_lock lock(conns_mu_);
  conns_cv_.wait(lock, [&] { return conns_.empty(); });
}

size_t StandardPBService::OpenConnections() {
  std::lock_guard lock(conns_mu_);
  return conns_.size();
}

bool StandardPBService::StartTask(std::function<void()> fn) {
  return threads_ != nullptr ? threads_->TrySubmit(std::move(fn)) : mconc::TrySpawn(std::move(fn));
}

void StandardPBService::Unregister(uint64_t key) {
  std::lock_guard lock(conns_mu_);
  conns_.erase(key);
  if (conns_.empty()) conns_cv_.notify_all();
}

void StandardPBService::MetricsTask() {
  for (;;) {
    concurrency::Update(get_request_metrics_.workerPoolMetrics);
    const auto reading = get_request_metrics_.requestTimeMsMetric->Read();
    get_request_metrics_.requestTimeMsAverage->Set(reading.average);
    get_request_metrics_.requestTimeMsMax->Set(reading.max);
    if (mconc::Select(mconc::On(shutdown_), mconc::After(*clock_, kMetricsInterval)) == 0) return;
  }
}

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
      std::lock_guard lock(conns_mu_);
      for (auto& [key, t] : conns_) open.push_back(t);
      activity = next_conn_key_;
    }
    const mconc::TimePoint now = clock_->Now();
    int64_t in_flight = 0;
    for (auto& t : open) t->CountInto(&in_flight, &activity);
    idle_trim_.Look(now, in_flight > 0, activity);
    for (auto& t : open) {
      if (!t->watch.Stalled(now, write_timeout_)) continue;
      logger_.Error("dropping a connection whose peer takes no replies",
                    mlog::String("remote", t->transport->RemoteAddr()),
                    mlog::String("write_timeout", limit));
      t->transport->Close();
    }
    open.clear();
  }
}

void StandardPBService::HandleConn(std::shared_ptr<ConnTask> task) {
  const uint32_t conn_id = utils::Ider();
  const mlog::Logger logger = logger_.With(mlog::Uint("conn_id", conn_id),
                                           mlog::String("remote", task->transport->RemoteAddr()));
  logger.Debug("new connection");
  metric_connects_->Add(1);
  metric_current_connections_->Add(1);
  if (auto* socket = task->transport->Socket()) socket->SetNoDelay(true);

  if (HandlePreamble(*task, logger)) {
    pbServiceConn conn(task->transport, conn_id, metric_bytes_out_, metric_segments_out_,
                       get_worker_pool_size_, logger_, *clock_, threads_, &task->watch);
    conn.getWorkers().Run();
    ReadLoop(task, conn, logger);
    if (const int64_t outstanding = task->Operations(); outstanding > 0) {
      logger.Debug("Still have outstanding operations", mlog::Int("operation count", outstanding));
    }
    task->AwaitIdle();
    logger.Debug("All outstanding operations have finished");
    conn.getWorkers().Shutdown();
    // A worker still logs on its job's request logger after the job has handed its result over;
    // the connection (and whatever the loggers write to) must outlive that.
    conn.getWorkers().ShutdownCompleteChan().Wait();
  }
  task->transport->Close();
  metric_current_connections_->Add(-1);
  Unregister(task->key);
}

bool StandardPBService::HandlePreamble(ConnTask& task, const mlog::Logger& logger) {
  std::array<uint8_t, pb::kPreambleSize> bytes{};
  size_t got = 0;
  merrors::Error err = readFull(*task.transport, bytes, stale_connection_timeout_, &got);
  metric_bytes_in_->Add(static_cast<double>(got));
  if (err) {
    logger.Error("error receiving preamble", mlog::Err(err));
    return false;
  }
  const pb::PreambleFields fields = pb::ParsePreamble(bytes);
  const pb::PreambleVerdict verdict =
      pb::JudgePreamble(fields, agent_cfg_->ProtobufTLSRequired, tls_);
  const pb::Preamble reply = pb::EncodePreambleReply(verdict.answer);
  auto written = task.transport->Write(reply);
  if (!written) {
    logger.Error("error sending preamble response", mlog::Err(written.error()));
    return false;
  }
  metric_bytes_out_->Add(static_cast<double>(*written));
  if (!verdict.ok()) {
    logger.Error("preamble failed", mlog::String("reason", verdict.reason),
                 mlog::String("preamble_name", fields.name),
                 mlog::Uint("preamble_version", fields.version));
    return false;
  }
  return true;
}

void StandardPBService::RunRequest(ConnTask& task, pbServiceConn& conn,
                                   const pbServiceHandler& handler, const mlog::Logger& logger,
                                   Streams& streams, const Rpc::Segment& segment,
                                   google::protobuf::Message& payload,
                                   const std::optional<StreamQueue>& queue) {
  const mlog::Logger request_logger = logger.With(mlog::Uint("segment_id", segment.id()));
  const bool keep =
      handler(request_logger, segment, payload, conn, queue ? &*queue : nullptr, shutdown_);
  if (keep) {
    logger.Debug("payload fully received and handled");
  } else {
    logger.Debug("error handling payload, disconnecting");
    task.transport->Close();
  }
  if (queue) {
    // Whatever is still queued can no longer be used; closing the queue frees it and lets a
    // reader blocked on a hand-over go on.
    if (const size_t left = queue->Len(); left > 0) {
      logger.Debug(fmt::format("draining {} trailing segments (request is complete)", left));
    }
    streams.RemoveAndClose(segment.id(), *queue);
  }
  task.EndOp();  // last touch: the connection may be gone once the count reaches 0
}

void StandardPBService::RefuseRequest(ConnTask& task, pbServiceConn& conn,
                                      const mlog::Logger& logger, Streams& streams,
                                      const Rpc::Segment& segment,
                                      const std::optional<StreamQueue>& queue) {
  task.refusals.Error(logger, "unable to start a thread for the request", [&] {
    return std::vector<mlog::Field>{mlog::Uint("segment_id", segment.id())};
  });
  if (queue) streams.RemoveAndClose(segment.id(), *queue);
  if (auto err = conn.sendError(segment.id(), Rpc::Error::ERROR, "no thread for the request")) {
    logNetworkError(logger, "sendError error", err);
  }
  task.EndOp();
}

void StandardPBService::ReadLoop(const std::shared_ptr<ConnTask>& task_ptr, pbServiceConn& conn,
                                 const mlog::Logger& logger) {
  ConnTask& task = *task_ptr;
  auto streams = std::make_shared<Streams>();
  std::array<uint8_t, pb::kFrameHeaderSize> header{};
  FrameBuffer body(kMaxSegmentSize, &reader_buffer_bytes_);
  mconc::TimePoint auth_expires{};
  const uint32_t default_code_error = Rpc::Error::ERROR;
  LimitedLog bad_segment_log(*clock_, "bad_segments_not_logged");
  // The line of a bad segment: its fields and its length.
  auto bad_segment = [&](std::string_view message, size_t size, const auto& fields) {
    bad_segment_log.Error(logger, message, [&] {
      std::vector<mlog::Field> out = fields();
      out.push_back(mlog::Uint("segment_size", size));
      return out;
    });
  };

  auto send_error = [&](uint32_t id, int code, std::string_view details) {
    if (auto err = conn.sendError(id, code, details)) {
      logger.Error("sendError error", mlog::Err(err));
      return false;
    }
    return true;
  };

  for (;;) {
    body.Settle([&] { return BytesWaiting(*task.transport); });
    size_t got = 0;
    merrors::Error err = readFull(*task.transport, header, stale_connection_timeout_, &got);
    metric_bytes_in_->Add(static_cast<double>(got));
    if (err) {
      if (shutdown_.IsSet()) {
        logger.Debug("shutdown signal received, closing connection");
      } else if (err == merrors::ErrEOF) {
        logger.Debug("disconnect due to received EOF");
      } else {
        logNetworkError(logger, "error reading size preamble", err);
      }
      break;
    }
    auto size = pb::DecodeFrameHeader(header, kMaxSegmentSize);
    if (!size) {
      logger.Error("error reading size preamble", mlog::Err(size.error()));
      break;
    }
    const std::span<uint8_t> frame = body.Get(*size);
    err = readFull(*task.transport, frame, stale_connection_timeout_, &got);
    if (err) {
      if (shutdown_.IsSet()) {
        logger.Debug("shutdown signal received, closing connection");
      } else {
        logger.Error("error reading request", mlog::Err(err));
      }
      break;
    }
    metric_bytes_in_->Add(static_cast<double>(*size));
    metric_segments_in_->Add(1);

    auto segment = std::make_shared<Rpc::Segment>();
    if (auto derr = pb::DecodeSegment(frame, segment.get())) {
      logger.Error("error unmarshaling request", mlog::Uint("size from preamble", *size),
                   mlog::Uint("size of segment read", *size), mlog::Err(derr));
      break;
    }
    const uint32_t id = segment->id();

    if (!segment->has_payload()) {
      bad_segment("segment with no payload", *size, [&] {
        return std::vector<mlog::Field>{
            mlog::String("segment", Clipped(segment->ShortDebugString()))};
      });
      if (!send_error(id, default_code_error, "segment with no payload")) break;
      continue;
    }
    const std::string& type_url = segment->payload().type_url();

    if (type_url == TypeURLOf(Rpc::AuthRequest())) {
      if (!AuthStep(conn, *segment, logger, &auth_expires)) break;
      continue;
    }

    if (agent_cfg_->ProtobufAuthRequired && auth_expires < clock_->Now()) {
      if (!send_error(id, Rpc::Error::NOT_AUTHORIZED, "authorization required")) break;
      continue;
    }

    if (auto queue = streams->moreSegmentsChanFor(id)) {
      const bool continues = segment->continues();
      std::shared_ptr<const Rpc::Segment> item = segment;
      bool sent = false;
      const int which =
          mconc::Select(mconc::Send(*queue, item, &sent), mconc::After(*clock_, kHandOverLimit));
      if (which == 0) {
        // Not sent: the request finished and closed its queue; the segment is dropped.
        if (sent && !continues) streams->RemoveAndClose(id, *queue);
        continue;
      }
      logger.Error("timed out queueing segment for processing", mlog::Uint("segment_id", id));
      streams->RemoveAndClose(id, *queue);
      break;
    }

    auto row = payload_translators_.find(type_url);
    if (row == payload_translators_.end()) {
      if (type_url == TypeURLOf(Rpc::Chunk())) continue;
      bad_segment("segment with an unknown payload type", *size, [&] {
        return std::vector<mlog::Field>{mlog::String("type_url", Clipped(type_url))};
      });
      if (!send_error(id, Rpc::Error::NOT_IMPLEMENTED, "")) break;
      continue;
    }
    if (shutdown_.IsSet()) {
      if (!send_error(id, default_code_error, "shutting down")) break;
      continue;
    }
    logger.Debug("handling payload");
    std::shared_ptr<google::protobuf::Message> payload = row->second.payload();
    if (auto uerr = pb::UnpackPayload(*segment, payload.get())) {
      bad_segment("error unmarshaling payload", *size, [&] {
        return std::vector<mlog::Field>{
            mlog::String("segment", Clipped(segment->ShortDebugString())),
            mlog::String("TypeUrl", Clipped(type_url)), mlog::Err(uerr)};
      });
      if (!send_error(id, default_code_error, "error unmarshaling payload: " + uerr.Text())) break;
      continue;
    }
    const pbServicePayloadTranslator& row_v = row->second;
    // Requests that do not run on the reader wait for a place: the reader does not read on
    // until one is free, so TCP pushes back on a client that sends faster than its requests
    // end. When streamed requests are open, the frames behind this one may be the pieces they
    // wait for: then the wait is bounded like a hand-over, and the connection ends when it
    // runs out.
    const int64_t limit =
        row_v.runs == Runs::kReader ? std::numeric_limits<int64_t>::max() : kMaxRequestsInFlight;
    std::optional<mconc::Event> give_up;
    mconc::Timer timer;
    if (task.Full(limit) && !streams->Empty()) {
      give_up.emplace();
      timer = clock_->AfterFunc(kHandOverLimit, [task_ptr, ev = *give_up] {
        ev.Set();
        task_ptr->Poke();
      });
    }
    const ConnTask::Begun begun = task.BeginOp(limit, give_up ? &*give_up : nullptr);
    timer.Stop();
    if (begun == ConnTask::Begun::kGaveUp) {
      logger.Error("timed out waiting for a request to end", mlog::Uint("segment_id", id));
      break;
    }
    if (begun == ConnTask::Begun::kDraining) {
      // The service began stopping since the check above.
      if (!send_error(id, default_code_error, "shutting down")) break;
      continue;
    }
    std::optional<StreamQueue> queue;
    if (segment->continues()) {
      logger.Debug("segment has Continues", mlog::Uint("segment ID", id));
      const int64_t buffer = std::max<int64_t>(0, agent_cfg_->ProtobufPerStreamBuffer);
      queue.emplace(static_cast<size_t>(buffer));
      streams->Insert(id, *queue);
    }
    const pbServiceHandler& handler = row_v.payloadHandler;
    switch (row_v.runs) {
      case Runs::kReader:
        RunRequest(task, conn, handler, logger, *streams, *segment, *payload, queue);
        break;
      case Runs::kGetPool: {
        get_request_metrics_.requestsReceived->Add(1);
        concurrency::WorkerPoolJob job;
        job.Logger = logger.With(mlog::Uint("segment_id", id));
        job.WorkFunction = [this, task_ptr, &conn, &handler, logger, streams, segment, payload,
                            queue] {
          RunRequest(*task_ptr, conn, handler, logger, *streams, *segment, *payload, queue);
        };
        job.Dropped = [this, task_ptr, &conn, logger, streams, segment, queue] {
          RefuseRequest(*task_ptr, conn, logger, *streams, *segment, queue);
        };
        conn.getWorkers().AddJob(std::move(job));
        break;
      }
      case Runs::kOwnTask:
        if (!StartTask([this, task_ptr, &conn, &handler, logger, streams, segment, payload, queue] {
              RunRequest(*task_ptr, conn, handler, logger, *streams, *segment, *payload, queue);
            })) {
          RefuseRequest(task, conn, logger, *streams, *segment, queue);
        }
        break;
    }
  }
  streams->CloseAll();
}

}  // namespace vellicor::pbservice
