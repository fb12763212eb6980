// The pull handler: one pass of an item retriever over the endpoints a request names, followed by
// a stream of progress and error replies and closed by one summary.
#include <csignal>
#include <string>
#include <vector>

#include "internal/pbservice/retriever.h"
#include "internal/pbservice/transfer.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mjson/writer.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "rollcall/signal.h"

namespace vellicor::pbservice {

using mfmt::Quote;

bool StandardPBService::HandlePullRequest(const pbServiceRequest& r) {
  using CacheServer::PullResponse;
  const auto& req = static_cast<const CacheServer::PullRequest&>(r.payload);
  const uint32_t id = r.segment.id();
  const std::vector<std::string> endpoints(req.endpoints().begin(), req.endpoints().end());
  TransferState state(*clock_);
  ReplyTemplate t(*this, r.conn, r.segment, r.logger, "pull", "handled pullRequest");
  t.Set("ok", PullResponse::OK);
  struct Outcome {
    ReplyTemplate& t;
    TransferState& state;
    const std::vector<std::string>& endpoints;
    // Runs on every return and before t is destroyed, since outcome is declared after it, so the
    // counts reach the outcome line that the destructor of t writes.
    ~Outcome() {
      t.leading_fields().push_back(mlog::Strings("endpoints", endpoints));
      state.FillOutcome(t);
    }
  } outcome{t, state, endpoints};

  // The policy is asked once, with an empty namespace, before the retriever is even built.
  if (t.Denied("")) {
    t.Set("denied", PullResponse::DENIED);
    FinalReply<PullResponse>(t, PullResponse::DENIED, "denied");
    return t.Finish();
  }

  // The result of the send is dropped, so a progress or error reply that fails does not end the
  // pass by itself.
  auto send = [&](const std::string& detail) {
    SendTransferReply<PullResponse>(r.conn, id, PullResponse::OK, detail, true);
  };
  ItemRetrieverConfig rc;
  rc.Instrm = instrm_;
  rc.Cache = cache_;
  // Copied rather than moved, because outcome still reads endpoints when the handler returns.
  rc.Endpoints = endpoints;
  rc.AgentCfg = agent_cfg_;
  rc.PullDelay = pull_delay_;
  rc.Clock = clock_;
  rc.Callback = [&](const std::string&, const std::string& ns, const std::string&, mconc::TimePoint,
                    bool superceded, int64_t item_bytes, const merrors::Error& err) {
    // Failed and superceded items are counted here too, so keys is the number of callback calls.
    state.keys.fetch_add(1);
    if (superceded) state.supercededs.fetch_add(1);
    state.bytes.fetch_add(static_cast<uint64_t>(item_bytes));
    if (err) state.err_count.fetch_add(1);
    std::string progress;
    {
      std::lock_guard lock(state.namespaces_lock);
      state.namespaces.insert(ns);
      const mconc::TimePoint now = clock_->Now();
      // The gap has to be longer than the interval: with 5 s and a last report at 10 s, an item at
      // 15 s sends no progress and one at 15.1 s does.
      if (now - state.last_report > pull_report_interval_.chrono()) {
        state.last_report = now;
        progress = "{\"msg\":\"pull progress\"," + state.HaveLockCounts() + "}";
      }
    }
    // Sent after the lock is released, so a slow client does not hold up whoever waits for
    // namespaces_lock.
    if (err) send("{\"msg\":\"pull error\",\"error\":" + Quote(err.Text()) + "}");
    if (!progress.empty()) send(progress);
  };
  auto retriever = NewItemRetriever(std::move(rc));
  retriever->Init();
  // The service's stop breaks the pass off.
  const rollcall::SignalChan stop(1);
  const mconc::Event pass_done;
  mconc::WaitGroup watcher;
  watcher.Add(1);
  // Turns the service's stop into a signal for RunOnce(). Select gives 0 for the shutdown; when
  // the pass ended by itself no signal is sent.
  mconc::Spawn([&] {
    if (mconc::Select(mconc::On(r.shutdown), mconc::On(pass_done)) == 0) {
      stop.TrySend(std::make_shared<rollcall::DefaultSignal>(SIGINT));
    }
    watcher.Done();
  });
  retriever->RunOnce(stop);
  // Wakes the watcher when no shutdown came; without it Wait() would block for good. The wait is
  // needed because the task refers to variables on this stack.
  pass_done.Set();
  watcher.Wait();
  // Counted before the summary is built, so the summary includes it. A stop that arrives just
  // after the pass has ended is reported too.
  if (r.shutdown.IsSet()) {
    state.err_count.fetch_add(1);
    send("{\"msg\":\"pull error\",\"error\":\"shutting down\"}");
  }
  // The pass is over: its connections would otherwise stay open until the retriever goes.
  retriever->CloseConnections();

  std::string summary;
  {
    std::lock_guard lock(state.namespaces_lock);
    summary = "{\"msg\":\"pull completed\"," + state.HaveLockCounts() + "}";
  }
  // With no keys an extra reply precedes the summary. If it cannot be sent, the summary is not
  // tried and the handler gives false.
  if (state.keys.load() == 0) {
    if (merrors::Error err = SendTransferReply<PullResponse>(
            r.conn, id, PullResponse::OK, "{\"msg\":\"pull encountered no new data\"}", true)) {
      logNetworkError(t.logger(), "sendResponse error", err);
      return false;
    }
  }
  FinalReply<PullResponse>(t, PullResponse::OK, summary);
  return t.Finish();
}

}  // namespace vellicor::pbservice
