// ItemRetriever: mirrors the entries of other cache servers into the local store. Each pass asks
// every endpoint's server for the keys written since the point the last pass reached (per host
// and namespace, kept in memory and in the store's meta records, so a restart resumes there),
// page by page, and fetches every key that the local store lacks or holds in an older version,
// storing it under the remote creation time.
//
// It runs as the worker "item retriever" (Run: passes at intervals) or once for a pull request
// (RunOnce). One pass task lists and queues; `concurrency` item tasks fetch. Listings are bounded
// by the request time-out; a fetch that makes no progress for kStallLimit fails.
//
// Thread-safety: Init before Run or RunOnce, which run one at a time; the callback is called
// from the pass task and every item task at once. CloseConnections after the run has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/pbservice/cache.h"
#include "internal/pbservice/endpoint.h"
#include "pkg/mconc/chan.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/types.h"
#include "rollcall/worker.h"

namespace vellicor::config {
class Config;
}  // namespace vellicor::config
namespace vellicor::i15n {
class Counter;
class I15N;
}  // namespace vellicor::i15n

namespace vellicor::pbservice {

// The zero time (year 1) as wrapping 64-bit Unix nanoseconds give it: the resume point before
// anything has been listed, stored as such, and before every entry a server lists.
inline constexpr mconc::TimePoint kRetrieverZeroTime{
    std::chrono::nanoseconds(-6795364578871345152)};

// One outcome of a pass: a failed listing (empty namespace and key, the zero time), a key
// skipped because the local copy is not older (`superceded`), or a fetched key with the bytes
// it copied and its error, if any.
using RetrieverCallback = std::function<void(
    const std::string& addr, const std::string& ns, const std::string& key,
    mconc::TimePoint timestamp, bool superceded, int64_t itemBytes, const merrors::Error& err)>;

struct ItemRetrieverConfig {
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<pbserviceCache> Cache;
  std::vector<std::string> Endpoints;
  // Deadline of each listing request and of each get's reply; 60 seconds when 0 or less.
  mtime::Duration RequestTimeout;
  // Page sizes; 1000 when 0 or less.
  int64_t ListNamespacesCount = 0;
  int64_t KeysSinceCount = 0;
  std::shared_ptr<const config::Config> AgentCfg;
  RetrieverCallback Callback;  // may be empty
  mtime::Duration PullDelay;   // pause before each item
  // Time of the passes, the waits and the bounds; null: the real clock.
  mconc::Clock* Clock = nullptr;
};

// The meta record key of a host's namespace: item_retriever:"host":"namespace".
std::string RetrieverRecordKey(std::string_view host, std::string_view ns);

class ItemRetriever : public rollcall::Worker {
 public:
  explicit ItemRetriever(ItemRetrieverConfig config);

  // Parses the endpoints (bad ones are logged and left out) and settles the settings. Always
  // succeeds.
  merrors::Error Init() override;
  // Passes at intervals until the first signal; returns once every task has stopped.
  merrors::Error Run(rollcall::SignalChan signals) override;
  // One pass; returns once it has ended and every queued item has been fetched. Does not read
  // `signals`.
  merrors::Error RunOnce(rollcall::SignalChan signals);
  merrors::Error Cleanup() override { return {}; }
  // Closes every client connection (a pull's retriever is done with them).
  void CloseConnections();

 private:
  struct WorkItem {
    std::string addr;
    std::string ns;
    pb::KeyTimestamp keyTimestamp;
  };

  // Starts the item tasks; `pass` runs on the pass task.
  void RunTasks(const std::function<void()>& pass, bool drain);
  void retrievalPass();
  void retrievalPassFor(const std::string& addr, const std::string& ns);
  void retrieve(const std::string& addr, const std::string& ns, const std::string& key,
                mconc::TimePoint remote);
  // False when the stop came first.
  bool Wait(mconc::Duration d);
  void Report(const std::string& addr, const std::string& ns, const std::string& key,
              mconc::TimePoint timestamp, bool superceded, int64_t item_bytes,
              const merrors::Error& err);

  std::shared_ptr<i15n::I15N> instrm_;
  mlog::Logger logger_;
  std::shared_ptr<pbserviceCache> cache_;
  std::vector<std::string> endpoints_;
  std::shared_ptr<const config::Config> agent_cfg_;
  mtime::Duration interval_;
  int64_t concurrency_ = 0;
  mtime::Duration request_timeout_;
  int64_t list_namespaces_count_ = 0;
  int64_t keys_since_count_ = 0;
  RetrieverCallback callback_;
  mtime::Duration pull_delay_;
  mconc::Clock* clock_;

  // Filled by Init, read only afterwards.
  std::map<std::string, std::unique_ptr<pb::Conn>> addr_to_conn_;
  std::map<std::string, std::vector<std::string>> addr_to_namespaces_;
  // The pass task's alone.
  std::map<std::string, std::map<std::string, pb::KeyTimestamp>> addr_to_namespace_to_last_key_timestamp_;

  mconc::Chan<WorkItem> addr_namespace_key_timestamp_chan_;
  mconc::Event stop_;  // made anew for every run

  std::shared_ptr<i15n::Counter> metric_list_namespaces_;
  std::shared_ptr<i15n::Counter> metric_keys_since_;
  std::shared_ptr<i15n::Counter> metric_gets_;
  std::shared_ptr<i15n::Counter> metric_bytes_;
  std::shared_ptr<i15n::Counter> metric_supercededs_;
  std::shared_ptr<i15n::Counter> metric_errors_;
};

std::unique_ptr<ItemRetriever> NewItemRetriever(ItemRetrieverConfig config);

}  // namespace vellicor::pbservice
