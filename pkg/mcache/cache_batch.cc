// The pending batch: the actions waiting for the next commit, the waits for room and for the
// batch being committed, and the commit that swaps the batch out.
#include <algorithm>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/entry_file.h"
#include "pkg/mcache/keys.h"

namespace vellicor::mcache {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

// The sum can exceed the size the batch will have: a queued access of an entry that is already
// pending is merged into it and adds none.
int64_t Cache::PendingCount() {
  mconc::MutexLock lock(pending_mu_);
  // The access times that held hits queued join the batch when a commit takes it.
  return pending_count_ + held_.QueuedCount();
}

// A null key asks about the whole namespace. The flag and `committing_` change together under
// `pending_mu_`, so a set flag means the batch is filled.
bool Cache::CommittingLocked(std::string_view ns, const std::string_view* key) const {
  if (!commit_in_flight_) return false;
  auto it = committing_.find(ns);
  if (it == committing_.end()) return false;
  return key == nullptr || it->second.contains(*key);
}

// Prefers a create or delete of the new batch, then whatever the batch being committed holds, then
// a waiting access. With an access in `pending_` and a create in `committing_`, the create is
// returned. The pointer leads into a batch, so use it only while the lock stays held.
const PendingEntry* Cache::FindActionLocked(std::string_view ns, std::string_view key) {
  const PendingEntry* p = FindPendingLocked(ns, key);
  // An access waiting in the new batch says nothing of the entry's file: a create of the batch
  // being committed still names it.
  if ((p != nullptr && p->action != PendingAction::kAccess) || committing_.empty()) return p;
  auto it = committing_.find(ns);
  if (it == committing_.end()) return p;
  auto kt = it->second.find(key);
  return kt == it->second.end() ? p : &kt->second;
}

// Waiting lets go of `pending_mu_`, so callers must repeat any batch lookup made before the call.
void Cache::AwaitCommitOfLocked(std::string_view ns, const std::string_view* key) {
  if (!CommittingLocked(ns, key)) return;
  ++commit_waiters_;
  while (CommittingLocked(ns, key)) commit_done_.Wait(pending_mu_);
  --commit_waiters_;
}

bool Cache::PlacingLocked(std::string_view ns, const std::string_view* key) const {
  return std::any_of(placing_.begin(), placing_.end(), [&](const internal::WriterJob* job) {
    return job->ns == ns && (key == nullptr || job->key == *key);
  });
}

// Returns only once both conditions were found clear without the lock being released in between.
void Cache::AwaitPlacingAndCommitOfLocked(std::string_view ns, const std::string_view* key) {
  for (;;) {
    AwaitCommitOfLocked(ns, key);
    if (!PlacingLocked(ns, key)) return;
    // A commit may begin while this waits: look at both again.
    ++placing_waiters_;
    while (PlacingLocked(ns, key)) placed_.Wait(pending_mu_);
    --placing_waiters_;
  }
}

int Cache::PlacingWaiters() {
  mconc::MutexLock lock(pending_mu_);
  return placing_waiters_;
}

int Cache::RoomWaiters() {
  mconc::MutexLock lock(pending_mu_);
  return room_waiters_;
}

std::pair<size_t, int64_t> Cache::HeldValueCount() { return held_.Count(); }

void Cache::MergeQueuedAccessesLocked() {
  for (HeldValues::QueuedAccess& queued : held_.TakeQueuedAccesses()) {
    auto [ns, key] = NamespaceKeyFromFenwixCacheKey(queued.cache_key);
    if (PendingEntry* p = FindPendingLocked(ns, key)) {
      // The later time wins: a queued 10:02 leaves a pending 10:05 as it is. A pending delete
      // takes no access time.
      if (p->action != PendingAction::kDelete && queued.at.After(p->entry.Access)) {
        p->entry.Access = queued.at;
      }
      continue;
    }
    PendingEntry access{PendingAction::kAccess, {}};
    access.entry.Access = queued.at;
    PutPendingLocked(ns, key, std::move(access));
  }
}

void Cache::AwaitRoomLocked() {
  // The trigger has been offered already when the batch filled, unless the loop took it since.
  commit_trigger_.TrySend(true);
  // Room may be gone or the entry pending by the time a caller goes on, so callers loop and look
  // again.
  ++room_waiters_;
  while (FullLocked()) room_.Wait(pending_mu_);
  --room_waiters_;
}

int Cache::CommitWaiters() {
  mconc::MutexLock lock(pending_mu_);
  return commit_waiters_;
}

PendingEntry* Cache::FindPendingLocked(std::string_view ns, std::string_view key) {
  auto it = pending_.find(ns);
  if (it == pending_.end()) return nullptr;
  auto kt = it->second.find(key);
  return kt == it->second.end() ? nullptr : &kt->second;
}

// Does not check for room; callers that must respect the limit wait first. A newer action replaces
// the entry's older one.
void Cache::PutPendingLocked(const std::string& ns, const std::string& key, PendingEntry action) {
  if (action.action != PendingAction::kAccess) held_.NoteChange(ns, key);
  auto [it, added] = pending_[ns].insert_or_assign(key, std::move(action));
  // Only a new key counts: the first moves the count from 0 to 1 and signals the batch's start,
  // while replacing its action leaves the count at 1.
  if (added && ++pending_count_ == 1) batch_begun_.TrySend(true);
  if (pending_count_ >= config_.MaxPending) commit_trigger_.TrySend(true);
}

// Commits a batch of one directly, without `pending_` or `committing_`, while the caller still
// holds `pending_mu_`.
void Cache::RunBatchNowLocked(const std::string& ns, const std::string& key, PendingEntry action) {
  if (action.action != PendingAction::kAccess) held_.NoteChange(ns, key);
  PendingBatch batch;
  batch[ns][key] = std::move(action);
  FenwixCommitPending(batch);
}

void Cache::UpdateAccessTimeLocked(const std::string& ns, const std::string& key,
                                   const mtime::Time& now) {
  if (config_.NoAccessTimes) return;
  PendingEntry access{PendingAction::kAccess, {}};
  access.entry.Access = now;
  if (config_.MaxPending <= 0) {
    RunBatchNowLocked(ns, key, std::move(access));
    return;
  }
  for (;;) {
    // An entry already in the batch needs no room, so this comes before the check for a full
    // batch.
    if (PendingEntry* p = FindPendingLocked(ns, key)) {
      if (p->action != PendingAction::kDelete) p->entry.Access = access.entry.Access;
      return;
    }
    if (!FullLocked()) break;
    AwaitRoomLocked();
  }
  PutPendingLocked(ns, key, std::move(access));
}

void Cache::CommitPending() {
  {
    mconc::MutexLock lock(pending_mu_);
    while (commit_in_flight_) commit_done_.Wait(pending_mu_);
    // Must precede the swap, or the queued access times would miss this commit.
    MergeQueuedAccessesLocked();
    pending_count_ = 0;
    if (pending_.empty()) return;
    // The previous commit left `committing_` empty, so the swap also gives new actions an empty
    // batch.
    committing_.swap(pending_);
    commit_in_flight_ = true;
  }
  // Waiters can fill the new batch while the old one is still being written.
  room_.NotifyAll();
  // Runs without `pending_mu_`; other calls wait on the flag, so none swaps or clears
  // `committing_` meanwhile.
  FenwixCommitPending(committing_);
  {
    mconc::MutexLock lock(pending_mu_);
    committing_.clear();
    commit_in_flight_ = false;
    ++commits_done_;
  }
  commit_done_.NotifyAll();
}

// Holds `commit_mu_` for the whole transaction and does not take `pending_mu_` itself.
Error Cache::UpdateBetweenCommits(const std::function<Error(fenwix::Tx&)>& fn) {
  mconc::MutexLock commit_lock(commit_mu_);
  return db_->Update(fn);
}

}  // namespace vellicor::mcache
