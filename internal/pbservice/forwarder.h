// PutForwarder: the worker "put forwarder", which copies every entry that the local store commits
// to the cache servers that the endpoints name for the entry's namespace or for all namespaces.
//
// It reads the store's committed-keys queue, which the store fills without waiting (a full queue
// drops keys), so forwarding never holds up a put. One client connection and one error-rate
// limiter per target host; a host whose limiter refuses a failure is skipped for the punishment
// time. A put that moves less than kProgressMinBytes in a kProgressWindow fails like any other;
// a signal gives up the puts under way, so the worker ends within moments.
//
// Thread-safety: Init before Run; Run's tasks share the connections (the client multiplexes),
// the limiters (safe for concurrent use) and the punishment table (its own lock). forward may be
// called from any number of threads once Init has run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/pbservice/cache.h"
#include "internal/pbservice/endpoint.h"
#include "pkg/mconc/clock.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/rate_limiter.h"
#include "pkg/pb/conn.h"
#include "rollcall/worker.h"

namespace vellicor::config {
class Config;
}  // namespace vellicor::config
namespace vellicor::i15n {
class Counter;
class I15N;
}  // namespace vellicor::i15n

namespace vellicor::pbservice {

struct PutForwarderConfig {
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<pbserviceCache> Cache;
  // Endpoint texts; the agent passes ProtobufForwardPuts split at runs of white space.
  std::vector<std::string> Endpoints;
  std::shared_ptr<const config::Config> AgentCfg;
  // Time of the limiters, punishments and stall bounds; null: the real clock.
  mconc::Clock* Clock = nullptr;
};

class PutForwarder : public rollcall::Worker {
 public:
  explicit PutForwarder(PutForwarderConfig config);

  // Parses the endpoints (bad ones are logged and left out) and settles the error-rate settings.
  // Always succeeds.
  merrors::Error Init() override;
  // Forwards committed entries with `concurrency` tasks until the first signal, which breaks off
  // the puts under way; returns once every task has ended. Always succeeds.
  merrors::Error Run(rollcall::SignalChan signals) override;
  merrors::Error Cleanup() override { return {}; }

  // Copies one committed entry to its targets, one after the other.
  void forward(const std::string& ns, const std::string& key);

  int64_t concurrency() const { return concurrency_; }

 private:
  // Whether `host` is being punished now; a punishment that has passed is removed.
  bool Punished(const std::string& host);
  void Punish(const std::string& host);

  std::shared_ptr<i15n::I15N> instrm_;
  mlog::Logger logger_;
  std::shared_ptr<pbserviceCache> cache_;
  std::vector<std::string> endpoints_;
  std::shared_ptr<const config::Config> agent_cfg_;
  int64_t error_rate_limit_ = 0;
  mtime::Duration error_rate_interval_;
  mtime::Duration error_rate_punishment_;
  int64_t concurrency_ = 0;
  mconc::Clock* clock_;
  // Cancelled by Run's stop; it ends every put under it. Set before Run's tasks start.
  mctx::Context stop_ctx_ = mctx::Context::Background();

  // Filled by Init, read only afterwards.
  std::map<std::string, std::unique_ptr<pb::Conn>> addr_to_conn_;
  std::map<std::string, std::unique_ptr<mtime::RateLimiter>> addr_to_error_rate_limiter_;
  std::map<std::string, std::vector<std::string>> namespace_to_addrs_;

  std::shared_mutex addr_to_punished_lock_;  // guards addr_to_punished_; nothing is called under it
  std::map<std::string, mconc::TimePoint> addr_to_punished_;

  std::shared_ptr<i15n::Counter> metric_puts_;
  std::shared_ptr<i15n::Counter> metric_bytes_;
  std::shared_ptr<i15n::Counter> metric_supercededs_;
  std::shared_ptr<i15n::Counter> metric_errors_;
};

std::unique_ptr<PutForwarder> NewPutForwarder(PutForwarderConfig config);

}  // namespace vellicor::pbservice
