// The store's worker loop: commits, scheduled passes and the writers' eviction requests.
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/evict.h"
#include "pkg/mcache/keys.h"
#include "pkg/mconc/select.h"
#include "pkg/mtime/jitter.h"

namespace vellicor::mcache {

using merrors::Error;

void Cache::ScheduledPass() {
  CommitPending();
  EvictIfDue(*this);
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

void Cache::UnscheduledPass(uint64_t amount) {
  while (auto more = evict_chan_.TryRecv()) amount += *more;
  if (amount == 0) return;
  logger_.Debug("incoming requests need space; starting unscheduled eviction pass",
                mlog::Uint("bytes to evict", amount));
  ops_.Evict(amount, false);
}

Error Cache::Run(rollcall::SignalChan signals) {
  mconc::TimePoint next = clock_->Now() + mconc::Duration(mtime::Jitter(config_.MonitorInterval));
  for (;;) {
    bool closed = false;
    if (signals.TryRecv(&closed) || closed) return {};
    std::optional<rollcall::SignalPtr> signal;
    std::optional<bool> flag;
    std::optional<uint64_t> amount;
    const int fired = mconc::Select(
        mconc::Recv(signals, signal), mconc::Recv(commit_trigger_, flag),
        mconc::Recv(evict_chan_, amount), mconc::After(*clock_, next - clock_->Now()));
    switch (fired) {
      case 0:
        return {};
      case 1:
        if (!flag || !*flag) return {};
        CommitPending();
        break;
      case 2:
        if (amount) UnscheduledPass(*amount);
        break;
      default:
        ScheduledPass();
        next = clock_->Now() + mconc::Duration(mtime::Jitter(config_.MonitorInterval));
        break;
    }
  }
}

}  // namespace vellicor::mcache
