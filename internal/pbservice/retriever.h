// ItemRetriever: mirrors the entries of other cache servers into the local store. Each pass asks
// every endpoint's server for the keys written since the point the last pass reached (per host
// and namespace, kept in memory and in the store's meta records, so a restart resumes there),
// page by page, and fetches every key that the local store lacks or holds in an older version,
// storing it under the remote creation time.
//
// It runs as the worker "item retriever" (Run: passes at intervals) or once for a pull request
// (RunOnce). One pass task lists and queues; `concurrency` item tasks fetch. Listings are bounded
// by the request time-out; a fetch that moves less than kProgressMinBytes in a kProgressWindow
// fails. A signal ends either within moments: listings and fetches under way are given up.
//
// The resume point of a host's namespace never passes an entry that is not stored: it is the
// last listed entry before the first one still being fetched, or whose fetch failed. A failed
// entry is therefore listed and fetched again by the next pass, up to kItemAttempts times in the
// life of the retriever; then it is given up (logged) and the point moves past it.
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
#include "pkg/mctx/context.h"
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

// How often one entry is fetched, in passes one after the other, before it is given up.
inline constexpr int kItemAttempts = 3;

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
  // One pass; returns once it has ended and every queued item has been fetched, or soon after
  // the first signal on `signals`.
  merrors::Error RunOnce(rollcall::SignalChan signals);
  merrors::Error Cleanup() override { return {}; }
  // Closes every client connection (a pull's retriever is done with them).
  void CloseConnections();

 private:
  struct Progress;
  struct WorkItem {
    std::string addr;
    std::string ns;
    pb::KeyTimestamp keyTimestamp;
    std::shared_ptr<Progress> progress;
    uint64_t seq = 0;  // its place in the listing
  };

  // Starts the item tasks; `pass` runs on the pass task. Returns after the stop (or, with
  // `drain`, once the queue is empty) when every task has ended, the points saved.
  void RunTasks(const std::function<void()>& pass, bool drain);
  void retrievalPass();
  void retrievalPassFor(const std::string& addr, const std::string& ns);
  // True when the entry is stored or needs no fetch.
  bool retrieve(const std::string& addr, const std::string& ns, const std::string& key,
                mconc::TimePoint remote);
  // The resume point of a host's namespace, from memory or else from its meta record.
  std::shared_ptr<Progress> ProgressFor(const std::string& addr, const std::string& ns);
  // Stores every point that moved since it was last stored.
  void SavePoints();
  void SavePoint(const std::string& addr, const std::string& ns, Progress& p);
  bool Stopped() const { return static_cast<bool>(stop_ctx_.Err()); }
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
  // The in-memory resume points; the map is the pass task's alone, each Progress has its lock.
  std::map<std::string, std::map<std::string, std::shared_ptr<Progress>>>
      addr_to_namespace_to_last_key_timestamp_;

  mconc::Chan<WorkItem> addr_namespace_key_timestamp_chan_;
  // Made anew for every run; cancelled by the stop, which ends every request under it.
  mctx::Context stop_ctx_ = mctx::Context::Background();
  mctx::CancelFunc stop_;

  std::shared_ptr<i15n::Counter> metric_list_namespaces_;
  std::shared_ptr<i15n::Counter> metric_keys_since_;
  std::shared_ptr<i15n::Counter> metric_gets_;
  std::shared_ptr<i15n::Counter> metric_bytes_;
  std::shared_ptr<i15n::Counter> metric_supercededs_;
  std::shared_ptr<i15n::Counter> metric_errors_;
};

std::unique_ptr<ItemRetriever> NewItemRetriever(ItemRetrieverConfig config);

}  // namespace vellicor::pbservice
