/*
 * Takes the keys of committed entries from the cache's queue and puts each entry to the hosts
 * configured for it. Init builds the tables of connections, limiters and namespaces that forward
 * later reads without a lock, so it has to run first. Run starts the tasks that call forward, then
 * waits for a signal, cancels the shared stop context and joins them. Failures pass through a
 * host's limiter, and once that refuses one, Punish records a time until which Punished makes
 * forward skip the host.
 */
#include "internal/pbservice/forwarder.h"

#include <limits>
#include <mutex>

#include "internal/config/config.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mcache/keys.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"

namespace vellicor::pbservice {

// The logger is built from instrm_, not from config.Instrm, which has been moved from by then;
// this relies on instrm_ being declared before logger_.
PutForwarder::PutForwarder(PutForwarderConfig config)
    : instrm_(std::move(config.Instrm)),
      logger_(instrm_->Logger().With(mlog::String("component", "put forwarder"))),
      cache_(std::move(config.Cache)),
      endpoints_(std::move(config.Endpoints)),
      agent_cfg_(std::move(config.AgentCfg)),
      clock_(config.Clock ? config.Clock : &mconc::RealClock()) {
  metric_puts_ = instrm_->Counter("protobuf", "forwarder_puts");
  metric_bytes_ = instrm_->Counter("protobuf", "forwarder_bytes");
  metric_supercededs_ = instrm_->Counter("protobuf", "forwarder_supercededs");
  metric_errors_ = instrm_->Counter("protobuf", "forwarder_errors");
}

std::unique_ptr<PutForwarder> NewPutForwarder(PutForwarderConfig config) {
  return std::make_unique<PutForwarder>(std::move(config));
}

merrors::Error PutForwarder::Init() {
  error_rate_limit_ = agent_cfg_->ProtobufForwardPutsErrorRateLimit;
  error_rate_interval_ = agent_cfg_->ProtobufForwardPutsErrorRateInterval;
  error_rate_punishment_ = agent_cfg_->ProtobufForwardPutsErrorRatePunishment;
  // Zero selects the built-in trio, which replaces a configured interval and punishment too.
  if (error_rate_limit_ == 0) {
    error_rate_limit_ = 60;
    error_rate_interval_ = std::chrono::seconds(60);
    error_rate_punishment_ = std::chrono::hours(1);
  } else if (error_rate_limit_ < 0) {
    // A negative limit in effect turns punishment off: the allowance per second is the largest
    // int64_t, and the punishment lasts no time.
    error_rate_limit_ = std::numeric_limits<int64_t>::max();
    error_rate_interval_ = std::chrono::seconds(1);
    error_rate_punishment_ = mtime::Duration();
  }
  concurrency_ = agent_cfg_->ProtobufForwardPutsConcurrency;
  if (concurrency_ == 0) concurrency_ = 100;
  if (concurrency_ < 0) concurrency_ = 1;

  for (const std::string& text : endpoints_) {
    auto e = parseProtobufEndpoint(text);
    if (!e) {
      logger_.Error("skipping endpoint", mlog::String("endpoint", text), mlog::Err(e.error()));
      continue;
    }
    // Endpoints that name the same host share one connection and one limiter, so the host's
    // failures add up across namespaces.
    if (!addr_to_conn_.contains(e->host)) {
      addr_to_conn_[e->host] = NewReplicationConn(e->host, e->tls);
      addr_to_error_rate_limiter_[e->host] = mtime::NewRateLimiter(
          error_rate_limit_, error_rate_interval_, [clock = clock_] { return clock->Now(); });
    }
    namespace_to_addrs_[e->namespace_].push_back(e->host);
  }
  return {};
}

merrors::Error PutForwarder::Run(rollcall::SignalChan signals) {
  auto [stop_ctx, stop_puts] = mctx::WithCancel(mctx::Context::Background());
  stop_ctx_ = stop_ctx;
  const mconc::Event stop = stop_ctx.Done();
  const mconc::Chan<std::string> committed = cache_->CommittedChan();
  mconc::WaitGroup tasks;
  for (int64_t i = 0; i < concurrency_; ++i) {
    tasks.Add(1);
    // The lambda borrows Run's locals by reference; tasks.Wait() below keeps them alive until the
    // last task is through with them.
    mconc::Spawn([&] {
      for (;;) {
        std::optional<std::string> cache_key;
        if (mconc::Select(mconc::Recv(committed, cache_key), mconc::On(stop)) == 1) break;
        if (!cache_key) break;  // the store has closed its queue
        auto [ns, key] = mcache::NamespaceKeyFromFenwixCacheKey(*cache_key);
        if (ns.empty() || key.empty()) {
          logger_.Warn("got a strange cacheKey from cache's CommittedChan",
                       mlog::String("cacheKey", mbase64::EncodeStd(*cache_key)),
                       mlog::String("namespace", ns), mlog::String("key", key));
          continue;
        }
        forward(ns, key);
      }
      tasks.Done();
    });
  }
  signals.Recv();
  // The cancel both wakes tasks that idle in Select and ends puts under way, so it has to come
  // before the wait; otherwise the tasks would go on until the queue closed.
  stop_puts();
  tasks.Wait();
  return {};
}

bool PutForwarder::Punished(const std::string& host) {
  mconc::TimePoint until;
  {
    std::shared_lock lock(addr_to_punished_lock_);
    auto it = addr_to_punished_.find(host);
    if (it == addr_to_punished_.end()) return false;
    until = it->second;
  }
  // The end itself still counts: a host punished at 12:00 for one hour is skipped at 13:00 exactly
  // and free just after.
  if (until >= clock_->Now()) return true;
  std::unique_lock lock(addr_to_punished_lock_);
  auto it = addr_to_punished_.find(host);
  // Between the two locks another task may have punished the host anew; comparing with until
  // leaves that newer entry alone.
  if (it != addr_to_punished_.end() && it->second == until) addr_to_punished_.erase(it);
  return false;
}

void PutForwarder::Punish(const std::string& host) {
  const mconc::TimePoint until = clock_->Now() + error_rate_punishment_.chrono();
  std::unique_lock lock(addr_to_punished_lock_);
  addr_to_punished_[host] = until;
}

void PutForwarder::forward(const std::string& ns, const std::string& key) {
  const mlog::Logger logger = logger_.With(mlog::String("namespace", ns), mlog::String("key", key));
  std::vector<const std::string*> targets;
  // Hosts of the entry's own namespace come first, then those filed under the empty name, which
  // take all namespaces. Pointers to them stay valid because the table does not change after Init.
  for (const std::string& n : {ns, std::string()}) {
    auto it = namespace_to_addrs_.find(n);
    if (it == namespace_to_addrs_.end()) continue;
    for (const std::string& host : it->second) targets.push_back(&host);
  }
  for (const std::string* host : targets) {
    if (Punished(*host)) continue;
    auto file = cache_->Open(ns, key);
    if (!file) {
      // An entry that is gone by now is passed over without a log line. Either way the remaining
      // targets are dropped too, since they would need the same entry.
      if (!merrors::Is(file.error(), merrors::ErrNotExist)) {
        logger.Error("error opening cache file", mlog::Err(file.error()));
      }
      return;
    }
    uint64_t blob_hash = 0;
    if (auto bh = (*file)->BlobHash()) {
      blob_hash = *bh;
    } else {
      logger.Warn("could not obtain blob hash");
    }
    pb::Conn& conn = *addr_to_conn_.at(*host);
    const merrors::Error err =
        PutEntry(conn, *clock_, stop_ctx_, **file, ns, key, blob_hash,
                 [&](size_t n) { metric_bytes_->Add(static_cast<double>(n)); });
    // Broken off by the stop: not the host's failure, and the other targets wait for the next
    // start.
    const bool stopped = err && stop_ctx_.Err();
    // This outcome has its own counter; it does not draw on the host's error allowance and leaves
    // the connection open.
    if (merrors::Is(err, pb::ErrSuperceded)) {
      metric_supercededs_->Add(1);
    } else if (err && !stopped) {
      if (!addr_to_error_rate_limiter_.at(*host)->Allow()) Punish(*host);
      metric_errors_->Add(1);
      logger.Warn("error forwarding", mlog::String("destination", conn.Addr()), mlog::Err(err));
      conn.Close();
    }
    (*file)->Close();
    // Counts attempts whatever their outcome, so failed, superceded and broken-off puts are
    // included.
    metric_puts_->Add(1);
    if (stopped) return;
  }
}

}  // namespace vellicor::pbservice
