// The store's worker loop: commits, scheduled passes and the writers' eviction requests.
#include <vector>

#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/evict.h"
#include "pkg/mcache/keys.h"
#include "pkg/mconc/select.h"
#include "pkg/mtime/jitter.h"

namespace vellicor::mcache {

using merrors::Error;

// The commit comes first so that the eviction check and the gauges work on the store as it stands
// with the batch applied; the gauges come last so that they also show what eviction removed.
void Cache::ScheduledPass() {
  CommitPending();
  EvictIfDue(*this);
  RefreshStoredGauges();
}

// Both counters are read in one transaction, so the gauges describe the same moment. The first
// counter that cannot be read ends it: its gauge, and any after it, keep their last values.
void Cache::RefreshStoredGauges() {
  db_->View([&](fenwix::Tx& tx) -> Error {
    auto bytes = FenwixGetMetaInt64(tx, kBytesInCacheKey);
    if (!bytes) return bytes.error();
    eviction_metrics_.BytesStored->Set(static_cast<double>(*bytes));
    auto items = FenwixGetMetaInt64(tx, kItemsInCacheKey);
    if (!items) return items.error();
    eviction_metrics_.FilesStored->Set(static_cast<double>(*items));
    return {};
  });
}

// Joins the requests already queued into one pass: 100 received with 50 and 25 waiting asks for
// 175 once. A total of zero starts nothing.
void Cache::UnscheduledPass(uint64_t amount) {
  while (auto more = evict_chan_.TryRecv()) amount += *more;
  if (amount == 0) return;
  logger_.Debug("incoming requests need space; starting unscheduled eviction pass",
                mlog::Uint("bytes to evict", amount));
  ops_.Evict(amount, false);
}

Error Cache::Run(rollcall::SignalChan signals) {
  mconc::TimePoint next = clock_->Now() + mconc::Duration(mtime::Jitter(config_.MonitorInterval));
  // When the batch that began last commits at the latest; kNoDelay while no batch waits out its
  // delay.
  constexpr mconc::TimePoint kNoDelay = mconc::TimePoint::max();
  mconc::TimePoint commit_due = kNoDelay;
  auto commit = [&] {
    CommitPending();
    // Actions that came while it ran have offered `batch_begun_` again.
    commit_due = kNoDelay;
  };
  for (;;) {
    bool closed = false;
    // Looked at before the other channels, so a signal already waiting ends the loop ahead of more
    // work. The loop itself commits nothing on its way out.
    if (signals.TryRecv(&closed) || closed) return {};
    std::optional<rollcall::SignalPtr> signal;
    std::optional<bool> flag;
    std::optional<uint64_t> amount;
    std::optional<bool> begun;
    std::vector<mconc::Case> cases;
    cases.push_back(mconc::Recv(signals, signal));
    cases.push_back(mconc::Recv(commit_trigger_, flag));
    cases.push_back(mconc::Recv(evict_chan_, amount));
    cases.push_back(mconc::Recv(batch_begun_, begun));
    // Measured afresh from a fixed deadline each turn, so a stream of other events does not push
    // the scheduled pass back.
    cases.push_back(mconc::After(*clock_, next - clock_->Now()));
    if (commit_due != kNoDelay) {
      cases.push_back(mconc::After(*clock_, commit_due - clock_->Now()));
    }
    // The numbers are positions in `cases`: the commit timer, present only while a batch waits, is
    // 5 and lands in default. A case added earlier shifts them.
    switch (mconc::SelectCases(cases)) {
      case 0:
        return {};
      case 1:
        // A false flag or a closed channel ends the loop; true asks for a commit now.
        if (!flag || !*flag) return {};
        commit();
        break;
      case 2:
        if (amount) UnscheduledPass(*amount);
        break;
      case 3:
        // The batch that offered it may have been committed since.
        if (commit_due == kNoDelay && PendingCount() > 0) {
          commit_due = clock_->Now() + kCommitDelay;
        }
        break;
      case 4:
        commit_due = kNoDelay;
        ScheduledPass();
        // Counted from the end of the pass, so a long one is not followed at once by another.
        next = clock_->Now() + mconc::Duration(mtime::Jitter(config_.MonitorInterval));
        break;
      default:
        commit();
        break;
    }
  }
}

}  // namespace vellicor::mcache
