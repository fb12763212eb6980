/*
 * Copies newer entries from peer servers into the local store and remembers how far each host's
 * namespace has come. RunTasks starts the item tasks and then runs the pass, which lists keys page
 * by page and queues them for retrieve. Outcomes come back through Progress::Finished, which moves
 * the resume point over settled entries in listing order, and SavePoints writes moved points to
 * the meta records. The pass and the item tasks share the queue and each Progress, the latter
 * under its lock, and stop_ctx_ ends both. Init must come first, since it makes the connections
 * and settles the counts.
 */
#include "internal/pbservice/retriever.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "internal/config/config.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mjson/writer.h"
#include "pkg/mtime/jitter.h"

namespace vellicor::pbservice {
namespace {

constexpr int64_t kDefaultConcurrency = 100;
constexpr int64_t kDefaultPageSize = 1000;
constexpr mconc::Duration kDefaultRequestTimeout = std::chrono::seconds(60);
// Caps the wait before Run's first pass: with an interval of one hour the first pass still comes
// after a jittered minute, with one of 10 seconds after a jittered 10 seconds.
constexpr mconc::Duration kFirstPassLimit = std::chrono::seconds(60);
// Each copy under way holds one such buffer, so 100 item tasks use up to 6.25 MiB.
constexpr size_t kCopyBuffer = 64 * 1024;

}  // namespace

// Where one host's namespace stands. Every listed entry up to `point` is stored (or needed no
// fetch, or was given up); `entries` holds the listed ones after it whose outcome has not yet been
// folded into the point, in listing order. Entries listed after a failed one are not tracked:
// the point cannot pass the failure before a later pass lists them again anyway.
struct ItemRetriever::Progress {
  // kPending covers both queued and being fetched. kFailed holds the point back until a later pass
  // lists the entry again. kDone also stands for an entry given up, and waits here only while an
  // earlier one is unsettled.
  enum class State { kPending, kFailed, kDone };
  struct Entry {
    pb::KeyTimestamp kt;
    State state = State::kPending;
  };

  std::mutex mu;  // guards everything below; nothing is called under it
  pb::KeyTimestamp point{"", kRetrieverZeroTime};
  pb::KeyTimestamp cursor{"", kRetrieverZeroTime};  // the last entry listed
  std::optional<pb::KeyTimestamp> saved;            // what the meta record holds
  std::map<uint64_t, Entry> entries;
  // Keeps rising across passes and is not reset by Start, so a late outcome from an earlier pass
  // cannot be taken for that of a newly listed entry.
  uint64_t next_seq = 0;
  uint64_t limit = UINT64_MAX;  // the first failed entry's place
  // Failed fetches of the entries that hold the point back, by key and time.
  std::map<std::pair<std::string, int64_t>, int> failures;

  // Where a namespace pass starts: after the point, unless entries are still being fetched,
  // which are not to be listed twice.
  pb::KeyTimestamp Start() {
    std::lock_guard lock(mu);
    for (const auto& [seq, e] : entries) {
      // With fetches still open the pass goes on behind the last listed entry. A failed entry is
      // then not listed again until a pass starts with nothing pending.
      if (e.state == State::kPending) return cursor;
    }
    // With nothing pending, at most one failed entry is left, as those behind it were dropped.
    // Clearing it and lifting the limit lets the listing after the point bring it up and track it
    // again.
    entries.clear();
    limit = UINT64_MAX;
    // Counts for times before the point are of no more use, since listing resumes at the point.
    // Those with the point's own time stay, because another key may share that time.
    std::erase_if(failures, [&](const auto& f) {
      return f.first.second < point.Timestamp.time_since_epoch().count();
    });
    cursor = point;
    return point;
  }

  uint64_t Listed(const pb::KeyTimestamp& kt) {
    std::lock_guard lock(mu);
    const uint64_t seq = next_seq++;
    // If entry 5 has failed, limit is 5 and entry 6 gets its number but no place in the map. It is
    // still queued and fetched; only its outcome is not tracked.
    if (seq < limit) entries[seq] = Entry{kt};
    cursor = kt;
    return seq;
  }

  // Folds the outcome of the entry at `seq` in; for a failure, the count of failures so far.
  int Finished(uint64_t seq, bool stored) {
    std::lock_guard lock(mu);
    auto it = entries.find(seq);
    // The entry was listed behind a failed one and is not tracked. Its outcome moves neither the
    // point nor a failure count.
    if (it == entries.end()) return 0;
    const auto id =
        std::make_pair(it->second.kt.Key, it->second.kt.Timestamp.time_since_epoch().count());
    if (!stored) {
      // Counted by key and time because the entry gets a new seq in each pass. With kItemAttempts
      // at 3, the first two failures return 1 and 2 and block the point; the third falls through
      // and is settled like a stored entry, so that one bad entry cannot hold the namespace back
      // for good.
      const int failed = ++failures[id];
      if (failed < kItemAttempts) {
        it->second.state = State::kFailed;
        entries.erase(std::next(it), entries.end());
        limit = std::min(limit, seq);
        return failed;
      }
    }
    failures.erase(id);
    it->second.state = State::kDone;
    // Of finished entries one after another only the last matters.
    if (it != entries.begin() && std::prev(it)->second.state == State::kDone) {
      entries.erase(std::prev(it));
    }
    // A finished entry directly before another finished one can go as well, since the point would
    // pass both together. This keeps the map small while one slow fetch holds the front.
    if (auto next = std::next(it); next != entries.end() && next->second.state == State::kDone) {
      entries.erase(it);
    }
    // Example: entry 0 is pending, 1 and 2 are done, and only 2 was kept of those. When 0 finishes
    // it is erased in favour of 2, and the point jumps straight to 2. A pending or failed entry at
    // the front ends the loop.
    while (!entries.empty() && entries.begin()->second.state == State::kDone) {
      point = entries.begin()->second.kt;
      entries.erase(entries.begin());
    }
    // Only the failure that makes the entry be given up gets here with stored false, and the
    // returned count tells RunTasks to log it.
    return stored ? 0 : kItemAttempts;
  }

  // The point when it differs from the stored one.
  std::optional<pb::KeyTimestamp> Unsaved() {
    std::lock_guard lock(mu);
    // With nothing saved yet the point is returned even at the zero time, so a new namespace gets
    // its record at the first save.
    if (saved && saved->Key == point.Key && saved->Timestamp == point.Timestamp) return {};
    return point;
  }
  void Saved(const pb::KeyTimestamp& kt) {
    std::lock_guard lock(mu);
    saved = kt;
  }
};

std::string RetrieverRecordKey(std::string_view host, std::string_view ns) {
  // Quoting keeps a colon inside a host apart from the separators: host h:1 and namespace a give
  // item_retriever:"h:1":"a". Changing this form would orphan the stored points and start every
  // namespace from the beginning.
  return "item_retriever:" + mfmt::Quote(host) + ":" + mfmt::Quote(ns);
}

// logger_ and the counters use instrm_, not config.Instrm, which has been moved from by then;
// instrm_ must therefore stay declared before logger_.
ItemRetriever::ItemRetriever(ItemRetrieverConfig config)
    : instrm_(std::move(config.Instrm)),
      logger_(instrm_->Logger().With(mlog::String("component", "item retriever"))),
      cache_(std::move(config.Cache)),
      endpoints_(std::move(config.Endpoints)),
      agent_cfg_(std::move(config.AgentCfg)),
      request_timeout_(config.RequestTimeout),
      list_namespaces_count_(config.ListNamespacesCount),
      keys_since_count_(config.KeysSinceCount),
      callback_(std::move(config.Callback)),
      pull_delay_(config.PullDelay),
      clock_(config.Clock ? config.Clock : &mconc::RealClock()) {
  metric_list_namespaces_ = instrm_->Counter("protobuf", "retriever_list_namespaces");
  metric_keys_since_ = instrm_->Counter("protobuf", "retriever_keys_since");
  metric_gets_ = instrm_->Counter("protobuf", "retriever_items");
  metric_bytes_ = instrm_->Counter("protobuf", "retriever_bytes");
  metric_supercededs_ = instrm_->Counter("protobuf", "retriever_supercededs");
  metric_errors_ = instrm_->Counter("protobuf", "retriever_errors");
}

std::unique_ptr<ItemRetriever> NewItemRetriever(ItemRetrieverConfig config) {
  return std::make_unique<ItemRetriever>(std::move(config));
}

merrors::Error ItemRetriever::Init() {
  for (const std::string& text : endpoints_) {
    auto e = parseProtobufEndpoint(text);
    if (!e) {
      logger_.Error("skipping endpoint", mlog::String("endpoint", text), mlog::Err(e.error()));
      continue;
    }
    // All endpoints of one host share a connection, made with the tls setting of the first that
    // names it; their namespaces gather in one list.
    if (!addr_to_conn_.contains(e->host))
      addr_to_conn_[e->host] = NewReplicationConn(e->host, e->tls);
    addr_to_namespaces_[e->host].push_back(e->namespace_);
  }
  interval_ = agent_cfg_->ProtobufRetrieveItemsInterval;
  concurrency_ = agent_cfg_->ProtobufRetrieveItemsConcurrency;
  if (concurrency_ == 0) concurrency_ = kDefaultConcurrency;
  // The count must be at least 1 before it is cast to size_t for the queue, and without item tasks
  // nothing would empty that queue. 0 becomes 100 with 200 places, -5 becomes 1 with 2.
  if (concurrency_ < 0) concurrency_ = 1;
  if (request_timeout_.Nanoseconds() <= 0) request_timeout_ = kDefaultRequestTimeout;
  if (list_namespaces_count_ <= 0) list_namespaces_count_ = kDefaultPageSize;
  if (keys_since_count_ <= 0) keys_since_count_ = kDefaultPageSize;
  addr_namespace_key_timestamp_chan_ = mconc::Chan<WorkItem>(static_cast<size_t>(2 * concurrency_));
  return {};
}

void ItemRetriever::CloseConnections() {
  for (auto& [addr, conn] : addr_to_conn_) conn->Close();
}

bool ItemRetriever::Wait(mconc::Duration d) {
  // Select gives the index of the case that fired: 0 is the stop, 1 the elapsed time.
  return mconc::Select(mctx::DoneCase(stop_ctx_), mconc::After(*clock_, d)) == 1;
}

void ItemRetriever::RunTasks(const std::function<void()>& pass, bool drain) {
  // A queue of its own for every run: RunOnce closes it at the end.
  addr_namespace_key_timestamp_chan_ = mconc::Chan<WorkItem>(static_cast<size_t>(2 * concurrency_));
  mconc::WaitGroup items;
  // The tasks start before the pass because the queue is bounded: a listing longer than the queue
  // would otherwise block with nobody receiving.
  for (int64_t i = 0; i < concurrency_; ++i) {
    items.Add(1);
    mconc::Spawn([this, &items] {
      for (;;) {
        std::optional<WorkItem> item;
        // Ends the task on the stop (index 0) or on an empty item, which means the queue is closed
        // and used up.
        if (mconc::Select(mctx::DoneCase(stop_ctx_),
                          mconc::Recv(addr_namespace_key_timestamp_chan_, item)) == 0 ||
            !item) {
          break;
        }
        const bool stored =
            retrieve(item->addr, item->ns, item->keyTimestamp.Key, item->keyTimestamp.Timestamp);
        // A fetch that the stop broke off is neither stored nor a failure of the entry's.
        if (!stored && Stopped()) continue;
        if (item->progress->Finished(item->seq, stored) >= kItemAttempts) {
          logger_.Error("giving up on an item that failed in every pass",
                        mlog::String("addr", item->addr), mlog::String("namespace", item->ns),
                        mlog::String("key", item->keyTimestamp.Key),
                        mlog::Int("attempts", kItemAttempts));
        }
      }
      items.Done();
    });
  }
  // Runs on the calling task, which thereby is the pass task and owns the map of points.
  pass();
  // Without the close, the item tasks would wait for more work until the stop. Run wants just that
  // between its passes.
  if (drain) addr_namespace_key_timestamp_chan_.Close();
  items.Wait();
  // Only after the last item task has ended can no fetch move a point any more, so this save
  // catches what finished after the pass.
  SavePoints();
}

merrors::Error ItemRetriever::Run(rollcall::SignalChan signals) {
  std::tie(stop_ctx_, stop_) = mctx::WithCancel(mctx::Context::Background());
  mconc::WaitGroup pass_task;
  pass_task.Add(1);
  mconc::Spawn([this, &pass_task] {
    RunTasks(
        [this] {
          // The first pass does not start at once but after a jittered wait.
          bool go_on = interval_ > kFirstPassLimit ? Wait(mtime::Jitter(kFirstPassLimit))
                                                   : Wait(mtime::Jitter(interval_));
          while (go_on) {
            retrievalPass();
            // The interval counts from the end of the listing, so passes do not overlap, yet
            // fetches queued by one may still be under way when the next begins. Progress::Start
            // handles that case.
            go_on = Wait(mtime::Jitter(interval_));
          }
        },
        false);
    pass_task.Done();
  });
  signals.Recv();
  stop_();
  // The spawned task uses pass_task and this, so Run must not return before it is done.
  pass_task.Wait();
  return {};
}

merrors::Error ItemRetriever::RunOnce(rollcall::SignalChan signals) {
  std::tie(stop_ctx_, stop_) = mctx::WithCancel(mctx::Context::Background());
  const mconc::Event finished;
  mconc::WaitGroup watcher;
  watcher.Add(1);
  mconc::Spawn([&] {
    std::optional<rollcall::SignalPtr> sig;
    // Index 1 is the signal. When the run finishes first, the watcher just ends without
    // cancelling.
    if (mconc::Select(mconc::On(finished), mconc::Recv(signals, sig)) == 1) stop_();
    watcher.Done();
  });
  RunTasks([this] { retrievalPass(); }, true);
  // Wakes the watcher, which may still be waiting for a signal. It refers to locals of this
  // method, so it has to end before the return.
  finished.Set();
  watcher.Wait();
  stop_();
  return {};
}

void ItemRetriever::Report(const std::string& addr, const std::string& ns, const std::string& key,
                           mconc::TimePoint timestamp, bool superceded, int64_t item_bytes,
                           const merrors::Error& err) {
  if (callback_) callback_(addr, ns, key, timestamp, superceded, item_bytes, err);
}

void ItemRetriever::retrievalPass() {
  // Stores what the item tasks have finished since the last pass, including for namespaces whose
  // listing fails this time.
  SavePoints();
  for (const auto& [addr, namespaces] : addr_to_namespaces_) {
    for (const std::string& ns : namespaces) {
      // An endpoint with a namespace covers that one; an empty namespace stands for all that the
      // host lists.
      if (!ns.empty()) {
        if (Stopped()) return;
        retrievalPassFor(addr, ns);
        continue;
      }
      std::string marker;
      for (;;) {
        if (Stopped()) return;
        auto [ctx, cancel] = mctx::WithTimeout(stop_ctx_, request_timeout_, *clock_);
        auto page = addr_to_conn_.at(addr)->ListNamespaces(
            ctx, marker, static_cast<uint32_t>(list_namespaces_count_));
        cancel();
        metric_list_namespaces_->Add(1);
        if (!page) {
          metric_errors_->Add(1);
          logger_.Error("unable to list namespaces", mlog::String("addr", addr),
                        mlog::Err(page.error()));
          Report(addr, "", "", kRetrieverZeroTime, false, 0, page.error());
          // Gives up this endpoint for the pass, keeping what earlier pages brought, and goes on
          // with the next.
          break;
        }
        // Only an empty page ends the listing, so even a short page is followed by one more
        // request, with its last name as the marker.
        if (page->empty()) break;
        for (const std::string& name : *page) {
          if (Stopped()) return;
          retrievalPassFor(addr, name);
        }
        marker = page->back();
      }
    }
  }
}

std::shared_ptr<ItemRetriever::Progress> ItemRetriever::ProgressFor(const std::string& addr,
                                                                    const std::string& ns) {
  auto& known = addr_to_namespace_to_last_key_timestamp_[addr];
  if (auto it = known.find(ns); it != known.end()) return it->second;
  auto p = std::make_shared<Progress>();
  // Entered before the record is read, so the record is read once in the retriever's life and a
  // failed read is not repeated. Until it is returned no item task knows p, which is why its
  // fields are set without the lock.
  known[ns] = p;
  const std::string record_key = RetrieverRecordKey(addr, ns);
  auto stored = cache_->Meta(record_key);
  if (!stored) {
    // A missing record is the normal first start. Any other error is logged, but also leaves the
    // point at the zero time and so lists the whole namespace.
    if (!merrors::Is(stored.error(), merrors::ErrNotExist)) {
      metric_errors_->Add(1);
      logger_.Error("unable to retrieve MetaJSON", mlog::String("key", record_key),
                    mlog::Err(stored.error()));
    }
    return p;
  }
  try {
    const nlohmann::json j = nlohmann::json::parse(*stored);
    p->point.Key = j.at("Key").get<std::string>();
    p->point.Timestamp =
        mconc::TimePoint(std::chrono::nanoseconds(j.at("Timestamp").get<int64_t>()));
    // Set last: if a field is missing or of the wrong type, saved stays empty and the next save
    // replaces the bad record.
    p->saved = p->point;
  } catch (const nlohmann::json::exception& e) {
    // Key may already be set when Timestamp throws, so both are put back together.
    p->point = {"", kRetrieverZeroTime};
    metric_errors_->Add(1);
    logger_.Error("unable to retrieve MetaJSON", mlog::String("key", record_key),
                  mlog::Err(merrors::New(e.what())));
  }
  return p;
}

void ItemRetriever::SavePoint(const std::string& addr, const std::string& ns, Progress& p) {
  const std::optional<pb::KeyTimestamp> point = p.Unsaved();
  if (!point) return;
  const std::string record_key = RetrieverRecordKey(addr, ns);
  mjson::Writer w;
  w.BeginObject()
      .Key("Key")
      .String(point->Key)
      .Key("Timestamp")
      .Int(point->Timestamp.time_since_epoch().count())
      .EndObject();
  // On failure saved is left as it was, so the next SavePoint tries again.
  if (merrors::Error err = cache_->SetMeta(record_key, w.Take())) {
    metric_errors_->Add(1);
    logger_.Error("unable to save MetaJSON", mlog::String("key", record_key), mlog::Err(err));
    return;
  }
  // Notes the copy that was written, not the current point, which item tasks may have moved during
  // the write. That difference makes the next Unsaved return it.
  p.Saved(*point);
}

void ItemRetriever::SavePoints() {
  for (auto& [addr, namespaces] : addr_to_namespace_to_last_key_timestamp_) {
    for (auto& [ns, p] : namespaces) SavePoint(addr, ns, *p);
  }
}

void ItemRetriever::retrievalPassFor(const std::string& addr, const std::string& ns) {
  const std::shared_ptr<Progress> progress = ProgressFor(addr, ns);
  pb::KeyTimestamp from = progress->Start();
  pb::Conn& conn = *addr_to_conn_.at(addr);
  while (!Stopped()) {
    auto [ctx, cancel] = mctx::WithTimeout(stop_ctx_, request_timeout_, *clock_);
    auto page =
        conn.KeysSince(ctx, ns, from.Key, from.Timestamp, static_cast<uint32_t>(keys_since_count_));
    cancel();
    metric_keys_since_->Add(1);
    if (!page) {
      // An error brought on by the stop is neither counted nor reported.
      if (Stopped()) break;
      metric_errors_->Add(1);
      logger_.Error("unable to request new keys since", mlog::String("addr", addr),
                    mlog::String("namespace", ns), mlog::Time("timestamp", from.Timestamp),
                    mlog::Err(page.error()));
      Report(addr, "", "", kRetrieverZeroTime, false, 0, page.error());
      break;
    }
    if (page->empty()) break;
    bool stopped = false;
    for (pb::KeyTimestamp& kt : *page) {
      // Listed runs before the send, as an item task may call Finished the moment it receives the
      // item. kt is copied because page->back() is needed after the loop.
      WorkItem item{addr, ns, kt, progress, progress->Listed(kt)};
      // Blocks while the queue is full, which holds the listing to the pace of the fetches. On the
      // stop the entry just listed stays pending and the point stays before it.
      if (mconc::Select(mconc::Send(addr_namespace_key_timestamp_chan_, item),
                        mctx::DoneCase(stop_ctx_)) == 1) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    // Moves the listing on independently of the resume point, which follows as the fetches finish.
    from = page->back();
  }
  // Only as far as the entries stored so far; the rest is saved as it is stored.
  SavePoint(addr, ns, *progress);
}

bool ItemRetriever::retrieve(const std::string& addr, const std::string& ns, const std::string& key,
                             mconc::TimePoint remote) {
  if (pull_delay_.Nanoseconds() > 0) Wait(pull_delay_);
  if (auto local = cache_->OpenWithoutUpdatingAccessTime(ns, key)) {
    // Equal times count as up to date. A mirrored entry is stored under the remote time, so when a
    // pass lists it again behind a failed one, it is found here and not fetched twice.
    const bool superceded = (*local)->Creation().ToTimePoint() >= remote;
    (*local)->Close();
    if (superceded) {
      metric_supercededs_->Add(1);
      Report(addr, ns, key, remote, true, 0, {});
      return true;
    }
  } else if (!merrors::Is(local.error(), merrors::ErrNotExist)) {
    // A failed lookup does not end the attempt: the entry is fetched as if it were not there.
    metric_errors_->Add(1);
    logger_.Error("unexpected error while querying local cache database",
                  mlog::String("namespace", ns), mlog::String("key", key),
                  mlog::Err(local.error()));
  }

  // The request time-out bounds the get's reply; after that, the copy goes on as long as it
  // keeps the least rate, and until the stop.
  StallGuard guard(*clock_, stop_ctx_, request_timeout_);
  auto got = addr_to_conn_.at(addr)->Get(guard.ctx(), ns, key);
  metric_gets_->Add(1);
  if (!got) {
    const merrors::Error err = guard.Explain(got.error());
    metric_errors_->Add(1);
    logger_.Error("error retrieving content for mirroring", mlog::String("addr", addr),
                  mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(err));
    Report(addr, ns, key, remote, false, 0, err);
    return false;
  }
  guard.Touch();
  const int64_t size = static_cast<int64_t>(got->size);
  // Puts the fields shared by the later error lines before the given ones.
  auto fields = [&](std::vector<mlog::Field> more) {
    std::vector<mlog::Field> f{mlog::String("addr", addr), mlog::String("namespace", ns),
                               mlog::String("key", key), mlog::Int("size", size)};
    for (auto& m : more) f.push_back(std::move(m));
    return f;
  };
  auto file = cache_->Create(ns, key,
                             {.creation = mtime::Time::FromTimePoint(remote),
                              .expiration = mtime::Time(),
                              .retention = 0,
                              .rank = 0,
                              .size = size,
                              .blob_hash = got->blob_hash},
                             nullptr, nullptr);
  if (!file) {
    metric_errors_->Add(1);
    // From the successful Get on, each way out closes the body.
    got->body->Close();
    logger_.LogFields(mlog::Level::kError, "error creating new local item for mirroring",
                      fields({mlog::Err(file.error())}));
    Report(addr, ns, key, remote, false, 0, file.error());
    return false;
  }

  int64_t copied = 0;
  merrors::Error copy_err;
  std::string buf(kCopyBuffer, '\0');
  const std::span<uint8_t> span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  // The body checks each piece's CRC-32; the whole value is checked here against the blob hash
  // the peer gave, so that a value damaged before it was cut into pieces is not kept either.
  // 0 is no hash, and 1 the placeholder of a streamed put whose sender gave none.
  const bool check_hash = got->blob_hash > 1;
  mcache::ModifiedXXH64Hasher hasher;
  for (;;) {
    auto n = got->body->Read(span);
    if (!n) {
      // ErrEOF is the normal end and leaves copy_err empty; other errors stop the copy.
      if (!merrors::Is(n.error(), merrors::ErrEOF)) copy_err = guard.Explain(n.error());
      break;
    }
    guard.Add(*n);
    // Hashes the bytes as they were read, before the store gets them.
    if (check_hash) hasher.Write(span.first(*n));
    auto w = (*file)->Write(span.first(*n));
    if (!w) {
      copy_err = w.error();
      break;
    }
    copied += static_cast<int64_t>(*w);
  }
  if (!copy_err && check_hash && hasher.Sum64() != got->blob_hash) {
    copy_err = merrors::Errorf("blob hash mismatch; read {:x} does not match the peer's {:x}",
                               hasher.Sum64(), got->blob_hash);
  }
  // Bytes of a copy that failed are counted too.
  metric_bytes_->Add(static_cast<double>(copied));
  if (copy_err) {
    metric_errors_->Add(1);
    got->body->Close();
    // Nothing of a copy that broke off is kept, even when its bytes happen to add up.
    (*file)->Abandon();
    logger_.LogFields(mlog::Level::kError, "error copying content for mirroring",
                      fields({mlog::Err(copy_err)}));
    Report(addr, ns, key, remote, false, copied, copy_err);
    return false;
  }
  got->body->Close();
  // The copy counts as stored only once the close succeeds; its error makes this a failed attempt.
  if (merrors::Error err = (*file)->Close()) {
    metric_errors_->Add(1);
    logger_.LogFields(mlog::Level::kError,
                      "error with final close while copying content for mirroring",
                      fields({mlog::Err(err)}));
    Report(addr, ns, key, remote, false, copied, err);
    return false;
  }
  // A copy of any length but the announced one returns false, which Finished takes as a failed
  // attempt.
  if (copied == size) {
    Report(addr, ns, key, remote, false, copied, {});
    return true;
  }
  metric_errors_->Add(1);
  logger_.LogFields(mlog::Level::kError,
                    "error with final size while copying content for mirroring",
                    fields({mlog::Int("written_size", copied)}));
  Report(addr, ns, key, remote, false, copied,
         merrors::Errorf("error with final size while copying namespace {} key {} for mirroring "
                         "with host {}: {} != {}",
                         mfmt::Quote(ns), mfmt::Quote(key), mfmt::Quote(addr), copied, size));
  return false;
}

}  // namespace vellicor::pbservice
