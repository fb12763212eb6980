// StandardPBService: the server side of the cache protocol.
//
// Each accepted connection waits for its bytes in the process's poller and takes a thread only
// while it reads and handles what has arrived: the 20-byte preamble, then frames of one Segment
// each. The connection's reader answers authentication requests itself, refuses
// unauthenticated segments while authentication is required, hands the follow-up segments of a
// streamed request to that request's queue and runs every other request with the handler the
// dispatch table names for the payload's type: requests that never wait on the peer on the
// reader's own thread, gets through the connection's get pool (the gets of one read on the
// reading thread, one after the other, their small replies written together; workers take over
// from a slow one), the rest (puts above all, which wait for their pieces) in a task of their
// own. The reader takes in with one read as many frames as have arrived. Replies go out through
// pbServiceConn::Send, whole frames; small ones sent while another reply is being written go out
// with it, in one writev.
//
// Whatever a connection's work throws (an allocation failure above all) closes that connection
// alone, with one error line; it never reaches the thread's end.
//
// What one peer can make the server hold is bounded: a connection has at most
// kConnKnobs.max_requests_in_flight requests queued or running; at that bound the reader stops
// reading until one ends, so TCP pushes back on the client. A request whose thread cannot be
// started is answered with ERROR. A connection whose reader has ended (its client gone) holds no
// thread while its requests finish: the last of them hands it to the closer, one task at a time for
// all such connections, so closing many connections at once costs no thread each.
//
// Stopping: `Shutdown` lets every connection finish its outstanding requests (new requests get
// ERROR "shutting down") and makes `Serve` return after the last connection closed; `Close` also
// shuts every open connection's transport and makes `Serve` return at once. In both cases
// handlers may still be finishing: `WaitConnections` (and the destructor) waits until every
// connection has closed, so that whatever the handlers use (the cache store above all) may be
// cleaned up afterwards.
//
// Thread-safety: Serve runs once, on the caller's thread; Shutdown, Close and WaitConnections may
// be called from any thread. Handlers run concurrently; everything they share is safe for that.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/auth/keys.h"
#include "internal/auth/login_throttle.h"
#include "internal/concurrency/worker_pool.h"
#include "internal/localaccounts/accounts.h"
#include "internal/pbservice/cache.h"
#include "internal/pbservice/conn.h"
#include "internal/pbservice/knobs.h"
#include "pkg/mcache/cache.h"
#include "pkg/mconc/chan.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mconc/mutex.h"
#include "pkg/mconc/shared_slot.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mctx/context.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn_wait.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mtime/duration.h"
#include "pkg/pb/wire.h"
#include "pkg/pendingrollcall/server.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace Rpc {
class Segment;
}  // namespace Rpc
namespace vellicor::config {
class Config;
}  // namespace vellicor::config
namespace vellicor::i15n {
class Counter;
class Counters;
class Gauge;
class I15N;
}  // namespace vellicor::i15n
namespace vellicor::metrics {
class AverageMetric;
}  // namespace vellicor::metrics
namespace vellicor::mhttp {
class Client;
}  // namespace vellicor::mhttp
namespace vellicor::resourcemonitor {
class ResourceMetrics;
}  // namespace vellicor::resourcemonitor

namespace vellicor::pbservice {

// The construction record of one service instance.
struct Config {
  std::shared_ptr<resourcemonitor::ResourceMetrics> CPUMetrics;
  std::string PersistPath;
  std::shared_ptr<i15n::I15N> Instrm;     // required
  std::shared_ptr<pbserviceCache> Cache;  // required; must outlive WaitConnections
  bool TLS = false;                       // this instance serves connections that arrived over TLS
  std::function<auth::Key()> JWTPublicKey;
  auth::Key LocalJWTPublicKey;
  bool TestBuild = false;
  int64_t PushErrorLimit = 0;
  int64_t PushWorkerCount = 0;
  mtime::Duration PushDelay{};
  mtime::Duration PushReportInterval{};
  mtime::Duration PullDelay{};
  mtime::Duration PullReportInterval{};
  std::vector<int64_t> Ports;
  // The agent's running settings, fixed while the process runs; required.
  std::shared_ptr<const config::Config> AgentCfg;
  std::function<merrors::Error(std::function<void(config::Config&)>, std::string)>
      ConfigUpdateCallback;
  std::shared_ptr<mhttp::Client> DefaultClient;
  // Source of time for the hand-over limit and the metrics task; null: the real clock.
  mconc::Clock* Clock = nullptr;
  // Threads for connections, requests and get workers; null: mconc::Spawn's. Must outlive the
  // service's connections.
  mconc::TaskPool* Threads = nullptr;
  // How long a connection's peer may take no reply bytes before the connection is dropped;
  // 0 or less: kDefaultWriteTimeout.
  mconc::Duration WriteTimeout{};
  // Gives the heap's free memory back to the system once the service has been idle; null:
  // malloc_trim(0).
  std::function<void()> Trim;
  // Failed basic logins by source, shared with the agent's other logins; null: one of the
  // service's own.
  std::shared_ptr<auth::LoginThrottle> LoginThrottle;
};

// Calls a trim function once the service has been idle (no request in flight, none begun, no
// connection accepted) for kConnKnobs.idle_trim_after, and again only after the next activity:
// after a load the allocator would otherwise keep the memory the load freed. Looked at by one task,
// once a look.
class IdleTrim {
 public:
  explicit IdleTrim(std::function<void()> trim) : trim_(std::move(trim)) {}
  // `activity`: a count that changes whenever a request begins or a connection comes or goes.
  void Look(mconc::TimePoint now, bool busy, uint64_t activity);

 private:
  const std::function<void()> trim_;
  uint64_t activity_ = 0;
  mconc::TimePoint idle_since_{};
  bool trimmed_ = true;  // nothing to give back before the first activity
};

// The later segments of one streamed request, in arrival order.
using StreamQueue = mconc::Chan<std::shared_ptr<const Rpc::Segment>>;

// One request as its handler sees it; the handler may keep none of the references beyond its
// return.
struct pbServiceRequest {
  const mlog::Logger& logger;          // the request's logger
  const Rpc::Segment& segment;         // its first segment
  google::protobuf::Message& payload;  // that segment's payload, unpacked
  pbServiceConn& conn;
  const StreamQueue* stream;     // the later segments; null unless the first segment continues
  const mconc::Event& shutdown;  // the service's shutdown signal
};

// The handler form: request logger, first segment, unpacked payload, connection, the request's
// stream queue (null unless the first segment continues) and the service's shutdown signal.
// Returns false to have the connection closed.
using pbServiceHandler =
    std::function<bool(const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&,
                       pbServiceConn&, const StreamQueue*, const mconc::Event&)>;

struct pbServicePayloadTranslator {
  // Where the reader runs a request of this row.
  enum class Runs {
    kOwnTask,  // a task of its own: the handler may wait on the peer
    kReader,   // the reader's thread: the handler never waits on the peer, and the reader
               // reads on once it has returned
    kGetPool,  // a worker of the connection's get pool, queued by the reader itself
  };
  std::function<std::unique_ptr<google::protobuf::Message>()> payload;
  pbServiceHandler payloadHandler;
  Runs runs = Runs::kOwnTask;
};

struct MetricsForGetRequests {
  std::shared_ptr<i15n::Counter> requestsReceived;
  std::shared_ptr<i15n::Counter> requestsStarted;
  std::shared_ptr<metrics::AverageMetric> requestTimeMsMetric;
  std::shared_ptr<i15n::Gauge> requestTimeMsAverage;
  std::shared_ptr<i15n::Gauge> requestTimeMsMax;
  concurrency::WorkerPoolMetrics workerPoolMetrics;
};
MetricsForGetRequests NewGetRequestMetrics(i15n::I15N& instrm);

// The access policy of a test build: allow (true), deny (false) or an error for
// (namespace, remote host, action).
using PolicyCheck =
    std::function<merrors::Result<bool>(std::string_view, std::string_view, std::string_view)>;

class StandardPBService : public pendingrollcall::Server {
 public:
  static constexpr uint32_t kMaxSegmentSize = 131072;
  static constexpr mconc::Duration kHandOverLimit = std::chrono::seconds(30);
  static constexpr mconc::Duration kMetricsInterval = std::chrono::seconds(5);
  static constexpr mconc::Duration kDefaultWriteTimeout = std::chrono::seconds(60);
  // How often the write watch looks at the connections' writes.
  static constexpr mconc::Duration kWriteWatchInterval = std::chrono::seconds(1);

  ~StandardPBService() override;

  merrors::Error Serve(std::shared_ptr<mnet::Listener> listener) override;
  // Graceful stop; returns at once (the context is not used).
  merrors::Error Shutdown(const mctx::Context& ctx) override;
  // Immediate stop: the listener and every open connection's transport are closed.
  merrors::Error Close() override;
  // Blocks until every accepted connection has closed, its handlers returned.
  void WaitConnections();
  // Connections accepted and not yet closed.
  size_t OpenConnections();
  // Bytes the connections' readers hold for frame bodies.
  int64_t ReaderBufferBytes() const { return reader_buffer_bytes_.load(); }

  // Request handlers (the handler form).
  bool HandleHeadRequest(const pbServiceRequest& r);
  bool HandleCheckRequest(const pbServiceRequest& r);
  bool HandleDeleteRequest(const pbServiceRequest& r);
  bool HandleDeleteNamespaceRequest(const pbServiceRequest& r);
  bool HandlePutRequest(const pbServiceRequest& r);
  bool HandleKeysSinceRequest(const pbServiceRequest& r);
  bool HandleListNamespacesRequest(const pbServiceRequest& r);
  bool HandleInfoRequest(const pbServiceRequest& r);
  // Copies every tracked entry to the request's destination, reporting as it goes.
  bool HandlePushRequest(const pbServiceRequest& r);
  // Runs one pass of an item retriever over the request's endpoints, reporting as it goes.
  bool HandlePullRequest(const pbServiceRequest& r);
  bool HandlePutSourceRequest(const pbServiceRequest& r);
  bool HandlePutReferenceRequest(const pbServiceRequest& r);

  // Installs an access policy (none by default) in place of the current one; any thread.
  void SetPolicy(PolicyCheck policy);
  // Test builds, at every accepted connection: reads policy_model.conf and policy_rules.csv of
  // the persist directory into the access policy. Both missing: the policy stays (an error when
  // PolicyRequired is set). A file that cannot be looked up or a policy that cannot be built is
  // the error, and the policy stays. After a load, PolicyRequired is saved as set (through the
  // configuration-update callback) unless the running settings have it.
  merrors::Error loadPolicyFile();
  // Adds or replaces a row of the dispatch table; call before Serve.
  void SetTranslator(const std::string& type_url, pbServicePayloadTranslator row) {
    payload_translators_[type_url] = std::move(row);
  }

  const mlog::Logger& logger() const { return logger_; }

  struct Private;
  StandardPBService(Private, Config config);

 private:
  friend class ReplyTemplate;
  friend struct StandardPBServiceTestPeer;
  struct ConnTask;
  struct Streams;

  void FillDispatchTable();
  // The work of one get, run by a worker of the connection's get pool. While the connection's
  // replies are backed up the get parks (pbServiceConn::Park) instead of holding the thread:
  // before it opens its value, or between pieces of it (GetStream); it returns true then, and
  // the parked steps end the request. `resumed`: a parked get's own turn.
  bool handleGetRequest(const mlog::Logger& logger, const Rpc::Segment& segment,
                        google::protobuf::Message& payload, pbServiceConn& conn,
                        bool resumed = false);
  struct GetStream;
  struct ParkedGet;
  void MetricsTask();
  // Drops the connections whose peers have taken no reply bytes for the write time-out, and
  // trims the heap once the service has been idle (IdleTrim).
  void WriteWatchTask();
  // One connection's reader and its read loop (conn_reader.h).
  struct ConnReader;
  // Starts serving one accepted connection: its reader waits for bytes in the poller and takes
  // a thread only while it reads and dispatches what has arrived (and, with few connections, a
  // moment after: ConnReader::BeginOwnThreadWait). Nothing the connection's work throws leaves
  // it.
  void HandleConn(std::shared_ptr<ConnTask> task);
  // Hands a connection whose last request has just ended to the closer: one task at a time
  // finishes such connections one after the other, so that a burst of closes holds one thread.
  void CloseLater(std::shared_ptr<ConnReader> reader);
  void RunCloser();
  // Runs one dispatched request's handler and ends the request (closing the transport when
  // the handler asks for it). `request_logger` is `logger` with the segment's id, when the
  // caller has made it already.
  void RunRequest(ConnTask& task, pbServiceConn& conn, const pbServiceHandler& handler,
                  const mlog::Logger& logger, Streams& streams, const Rpc::Segment& segment,
                  google::protobuf::Message& payload, const std::optional<StreamQueue>& queue,
                  const mlog::Logger* request_logger = nullptr);
  // Ends a dispatched request that could not be run: ERROR to the client.
  void RefuseRequest(ConnTask& task, pbServiceConn& conn, const mlog::Logger& logger,
                     Streams& streams, const Rpc::Segment& segment,
                     const std::optional<StreamQueue>& queue);
  // Starts `fn` on the service's threads; false when no thread could be started.
  bool StartTask(std::function<void()> fn);
  // Answers an AuthRequest; false when the reply could not be written (the reader ends). A
  // successful authentication sets `*auth_expires` and the connection's rank.
  bool AuthStep(pbServiceConn& conn, const Rpc::Segment& segment, const mlog::Logger& logger,
                mconc::TimePoint* auth_expires);
  struct AuthOutcome;
  // The scheme checks of one token on a connection of rank `current_rank` from `remote`.
  AuthOutcome Authenticate(std::string_view token, uint8_t current_rank, std::string_view remote);
  void Unregister(uint64_t key);
  merrors::Error shutdownOrClose(bool graceful);

  // From the construction record.
  std::shared_ptr<i15n::I15N> instrm_;
  mlog::Logger logger_;
  std::shared_ptr<pbserviceCache> cache_;
  bool tls_;
  std::function<auth::Key()> jwt_public_key_;
  auth::Key local_jwt_public_key_;
  std::string persist_path_;
  bool test_build_;
  int64_t push_error_limit_;
  int64_t push_worker_count_;
  mtime::Duration push_delay_;
  mtime::Duration push_report_interval_;
  mtime::Duration pull_delay_;
  mtime::Duration pull_report_interval_;
  std::unordered_map<std::string, pbServicePayloadTranslator> payload_translators_;
  std::shared_ptr<resourcemonitor::ResourceMetrics> cpu_metrics_;
  std::vector<int64_t> ports_;
  std::shared_ptr<const config::Config> agent_cfg_;
  std::function<merrors::Error(std::function<void(config::Config&)>, std::string)>
      config_update_callback_;
  std::shared_ptr<mhttp::Client> default_client_;
  int64_t get_worker_pool_size_;
  mconc::Duration stale_connection_timeout_;
  // The access policy; none: nothing is checked. Swapped whole while handlers read it.
  mconc::SharedSlot<const PolicyCheck> policy_table_;
  // The accounts of the "basic" scheme (test builds), read once at construction.
  localaccounts::Accounts local_accounts_;
  // Set once the refusal of bearer tokens without an organisation id has been logged.
  std::atomic<bool> bearer_without_org_logged_{false};
  // Failed basic logins by source.
  std::shared_ptr<auth::LoginThrottle> login_throttle_;
  mconc::Clock* clock_;
  mconc::TaskPool* threads_;
  mconc::Duration write_timeout_;
  IdleTrim idle_trim_;  // the write watch task's alone

  mconc::Mutex listener_lock_;
  std::shared_ptr<mnet::Listener> listener_ GUARDED_BY(listener_lock_);
  bool stop_requested_ GUARDED_BY(listener_lock_) = false;
  std::atomic<int32_t> graceful_{0};
  // Closed when Serve's accept loop has ended.
  const mconc::Event shutdown_;

  // Open connections. No other lock is taken under conns_mu_.
  mconc::Mutex conns_mu_;
  mconc::CondVar conns_cv_;
  std::map<uint64_t, std::shared_ptr<ConnTask>> conns_ GUARDED_BY(conns_mu_);
  uint64_t next_conn_key_ GUARDED_BY(conns_mu_) = 0;
  // Close was called: connections accepted from now on close at once.
  bool close_all_ GUARDED_BY(conns_mu_) = false;

  // Metrics of component "protobuf".
  std::shared_ptr<i15n::Counter> metric_connects_;
  std::shared_ptr<i15n::Gauge> metric_current_connections_;
  std::atomic<int64_t> open_connections_{0};  // as metric_current_connections_, read per frame
  // Threads waiting on a connection's next frames themselves (BeginOwnThreadWait).
  mnet::OwnThreadWaiters own_thread_waiters_{mnet::kConnWait.reader_own_thread_waiters};
  std::shared_ptr<i15n::Counter> metric_bytes_in_;
  std::shared_ptr<i15n::Counter> metric_bytes_out_;
  std::shared_ptr<i15n::Counter> metric_segments_in_;
  std::shared_ptr<i15n::Counter> metric_segments_out_;
  std::shared_ptr<i15n::Counters> metric_requests_;
  mcache::Metrics cache_metrics_;
  MetricsForGetRequests get_request_metrics_;

  std::atomic<int64_t> reader_buffer_bytes_{0};

  // Connections for the closer, and whether its task runs. Nothing is called under closer_mu_.
  mconc::Mutex closer_mu_;
  std::deque<std::shared_ptr<ConnReader>> to_finish_ GUARDED_BY(closer_mu_);
  bool closer_running_ GUARDED_BY(closer_mu_) = false;
  mconc::WaitGroup closer_task_;

  mconc::WaitGroup metrics_task_;
  // The write watch runs from Serve until the service is destroyed: connections that drain
  // after the accept loop has ended need it too.
  mconc::WaitGroup write_watch_task_;
  const mconc::Event write_watch_stop_;
};

std::shared_ptr<StandardPBService> NewStandardPBService(Config config);

}  // namespace vellicor::pbservice
