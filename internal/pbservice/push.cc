// The push handler: copies every tracked entry of the store to another cache server, most
// valuable first, followed by a stream of progress and error replies and closed by one summary.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/pbservice/endpoint.h"
#include "internal/pbservice/transfer.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mcache/keys.h"
#include "pkg/mcache/listings.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mfmt/quote.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "product/product.h"

namespace vellicor::pbservice {
namespace {

using mfmt::Quote;

// How long the destination of a push may take to answer the information probe.
constexpr mconc::Duration kProbeLimit = std::chrono::seconds(60);

}  // namespace

// Workers share one listing and one connection to the destination, and each takes the next key
// when it is free. The closing order matters: wait for the workers, cancel the listing, wait for
// the error task, and only then build the summary from counters that no task changes any more.
bool StandardPBService::HandlePushRequest(const pbServiceRequest& r) {
  using CacheServer::PushResponse;
  const auto& req = static_cast<const CacheServer::PushRequest&>(r.payload);
  const uint32_t id = r.segment.id();
  const std::string& destination = req.destination();
  // Quoted once, because the progress replies and the summary insert it as a finished JSON string,
  // quotes included.
  const std::string quoted_destination = Quote(destination);
  TransferState state(*clock_);
  ReplyTemplate t(*this, r.conn, r.segment, r.logger, "push", "handled pushRequest");
  t.Set("ok", PushResponse::OK);
  struct Outcome {
    ReplyTemplate& t;
    TransferState& state;
    const std::string& destination;
    ~Outcome() {
      t.leading_fields().push_back(mlog::String("destination", destination));
      state.FillOutcome(t);
    }
  } outcome{t, state, destination};

  if (t.Denied("")) {
    t.Set("denied", PushResponse::DENIED);
    FinalReply<PushResponse>(t, PushResponse::DENIED, "denied");
    return t.Finish();
  }

  // The service's stop breaks the push off: the probe, the listing and every put under way.
  const auto push_stop = mctx::WithCancel(mctx::Context::Background());
  const mctx::Context& push_ctx = push_stop.first;
  const mctx::CancelFunc& stop_push = push_stop.second;
  const mconc::Event push_done;
  mconc::WaitGroup watcher;
  watcher.Add(1);
  mconc::Spawn([&] {
    // A shutdown cancels push_ctx, from which the probe and listing contexts are derived. On
    // push_done the task ends without cancelling, so a push that ran through is not taken for a
    // stopped one.
    if (mconc::Select(mconc::On(r.shutdown), mconc::On(push_done)) == 0) stop_push();
    watcher.Done();
  });
  struct EndWatch {
    const mconc::Event& done;
    mconc::WaitGroup& watcher;
    // Covers the early returns as well. The watcher task refers to push_done, watcher and
    // stop_push, so it has to end before they are destroyed; end_watch is declared after them and
    // therefore goes first.
    ~EndWatch() {
      done.Set();
      watcher.Wait();
    }
  } end_watch{push_done, watcher};

  std::unique_ptr<pb::Conn> dest = NewReplicationConn(destination, false);
  {
    // Derived from push_ctx, so the probe ends at the time limit or at the service's stop,
    // whichever comes first.
    auto [probe_ctx, cancel] = mctx::WithTimeout(push_ctx, kProbeLimit, *clock_);
    auto info = dest->Info(probe_ctx, "{\"agent_version\":" + Quote(product::Version()) + "}");
    cancel();
    if (!info) {
      t.Set("ok", PushResponse::ERROR);
      FinalReply<PushResponse>(
          t, PushResponse::ERROR,
          fmt::format("{{\"msg\":\"push unable to connect\",\"destination\":{},\"error\":{}}}",
                      quoted_destination, Quote(info.error().Text())));
      t.Finish();
      // False even when the ERROR reply was delivered; Finish() is called here only to log a
      // failed send.
      return false;
    }
  }

  auto send = [&](const std::string& detail) {
    SendTransferReply<PushResponse>(r.conn, id, PushResponse::OK, detail, true);
  };
  auto progress_detail = [&] {
    std::lock_guard lock(state.namespaces_lock);
    // Doubled braces print as single ones, and the destination brings its own quotes: for b:1 the
    // text starts with {"msg":"push progress","destination":"b:1", and the counts follow.
    return fmt::format("{{\"msg\":\"push progress\",\"destination\":{},{}}}", quoted_destination,
                       state.HaveLockCounts());
  };
  // Says whether the worker stops.
  auto error_step = [&](std::string_view message, const std::string& ns, const std::string& key,
                        const merrors::Error& err) {
    // The level depends on the exact message text, so rewording "push error" at the caller would
    // raise those lines from debug to error.
    const mlog::Level level = message == "push error" ? mlog::Level::kDebug : mlog::Level::kError;
    const mlog::Field fields[] = {mlog::String("namespace", ns), mlog::String("key", key),
                                  mlog::Err(err)};
    t.logger().LogFields(level, message, fields);
    send(fmt::format("{{\"msg\":{},\"namespace\":{},\"key\":{},\"error\":{}}}", Quote(message),
                     Quote(ns), Quote(key), Quote(err.Text())));
    state.err_count.fetch_add(1);
    // fetch_add returns the count before this error, hence the added 1. With a limit of 3, an
    // error that finds the counter at 2 gives 3 and the worker goes on; one that finds 3 gives 4
    // and the worker stops.
    return static_cast<int64_t>(state.consecutive_err_count.fetch_add(1) + 1) > push_error_limit_;
  };

  // The listing has a cancel of its own so that it can be ended after the workers without
  // cancelling push_ctx, which would be reported as a shutdown.
  auto [list_ctx, cancel_listing] = mctx::WithCancel(push_ctx);
  const mcache::Listing<std::string> listing = cache_->FenwixCacheKeysByLeastEvictable(list_ctx);

  auto worker = [&] {
    bool first = true;
    for (;;) {
      std::optional<std::string> cache_key;
      // Case 0 is the cancelled push; an empty cache_key means that the listing has closed its
      // queue.
      if (mconc::Select(mctx::DoneCase(push_ctx), mconc::Recv(listing.items, cache_key)) == 0 ||
          !cache_key) {
        return;
      }
      // Report and delay come between keys, so a worker's first key is not held back. The delay is
      // per worker: with 4 workers and 100 ms, up to about 4 keys start every 100 ms.
      if (!first) {
        bool report = false;
        {
          // The test and the update share one lock, so when several workers find the interval
          // over, just one of them reports. The reply itself is sent after the lock is released.
          std::lock_guard lock(state.last_report_lock);
          const mconc::TimePoint now = clock_->Now();
          if (now - state.last_report >= push_report_interval_.chrono()) {
            state.last_report = now;
            report = true;
          }
        }
        if (report) send(progress_detail());
        if (push_delay_.Nanoseconds() > 0) clock_->Sleep(push_delay_);
      }
      first = false;
      auto [ns, key] = mcache::NamespaceKeyFromFenwixCacheKey(*cache_key);
      // Skipped before any counting, so such a key shows up in the log but not in the totals.
      if (ns.empty() || key.empty()) {
        t.logger().Warn("got a strange cacheKey from FenwixCacheKeysByLeastEvictable",
                        mlog::String("cacheKey", mbase64::EncodeStd(*cache_key)),
                        mlog::String("namespace", ns), mlog::String("key", key));
        continue;
      }
      state.AddNamespace(ns);
      // Counted before the open, so an entry that vanished after it was listed is part of the
      // total, yet adds no error.
      state.keys.fetch_add(1);
      auto file = cache_->OpenWithoutUpdatingAccessTime(ns, key);
      if (!file) {
        if (merrors::Is(file.error(), merrors::ErrNotExist)) continue;
        if (error_step("error encountered during cache open", ns, key, file.error())) return;
        continue;
      }
      // Stays 0 when the hash cannot be read; the entry is pushed all the same, after a warning.
      uint64_t blob_hash = 0;
      if (auto bh = (*file)->BlobHash()) {
        blob_hash = *bh;
      } else {
        t.logger().Warn("could not obtain blob hash",
                        mlog::String("cacheKey", mbase64::EncodeStd(*cache_key)),
                        mlog::String("namespace", ns), mlog::String("key", key));
      }
      const merrors::Error err = PutEntry(*dest, *clock_, push_ctx, **file, ns, key, blob_hash,
                                          [&](size_t n) { state.bytes.fetch_add(n); });
      // A put that fails once the push is stopped is not counted for its entry; the single
      // "shutting down" error at the end stands for all of them.
      if (err && push_ctx.Err()) {
        (*file)->Close();
        return;
      }
      // Superceded entries have their own counter and do not pass through error_step, so they add
      // nothing to the error counts.
      if (merrors::Is(err, pb::ErrSuperceded)) {
        state.supercededs.fetch_add(1);
      } else if (err && error_step("push error", ns, key, err)) {
        (*file)->Close();
        return;
      }
      (*file)->Close();
      state.consecutive_err_count.store(0);
    }
  };

  mconc::WaitGroup tasks;
  mconc::WaitGroup workers;
  tasks.Add(1);
  mconc::Spawn([&] {
    // Runs until the errors queue is closed. Having its own task lets listing errors be reported
    // while the workers are busy with puts.
    while (auto err = listing.errors.Recv()) {
      state.err_count.fetch_add(1);
      t.logger().Error("error encountered during FenwixCacheKeysByLeastEvictable", mlog::Err(*err));
      send(fmt::format("{{\"msg\":\"push error\",\"error\":{}}}", Quote(err->Text())));
    }
    tasks.Done();
  });
  int64_t started = 0;
  for (int64_t i = 0; i < push_worker_count_; ++i) {
    // Added before the spawn so that workers.Wait() cannot overlook a task that has not begun; a
    // failed spawn takes it back below.
    workers.Add(1);
    if (mconc::TrySpawn([&] {
          worker();
          workers.Done();
        })) {
      ++started;
    } else {
      workers.Done();
    }
  }
  // Without a single worker task the request's own task does the work (not when the workers
  // started have all ended already: the push is then over).
  if (started == 0) worker();
  workers.Wait();
  // Workers that stopped at the error limit leave keys unread: ending the listing lets its task
  // close the queues, and so the error task end.
  cancel_listing();
  tasks.Wait();
  // Checked after all tasks have ended and before the summary is built, so the stop appears there
  // as one more error.
  if (push_ctx.Err()) {
    state.err_count.fetch_add(1);
    send("{\"msg\":\"push error\",\"error\":\"shutting down\"}");
  }

  std::string summary;
  {
    std::lock_guard lock(state.namespaces_lock);
    summary = fmt::format("{{\"msg\":\"push completed\",\"destination\":{},{}}}",
                          quoted_destination, state.HaveLockCounts());
  }
  FinalReply<PushResponse>(t, PushResponse::OK, summary);
  return t.Finish();
}

}  // namespace vellicor::pbservice
