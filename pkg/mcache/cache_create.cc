// Writers of new entries: the create, the space a writer reserves, and a writer's last close,
// which checks its content and puts its create into the batch.
#include <algorithm>

#include "fenwix/format.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/cache_internal.h"
#include "pkg/mcache/entry_file.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::mcache {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

namespace {

std::string Dirname(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The longest key an entry gets is its eviction key: retention, rank and access time (3, 3 and
// 19 characters) and the namespace and key, joined by four 0x00 bytes.
constexpr size_t kEvictionKeyOverhead = 3 + 3 + 19 + 4;

// What the tracking file cannot hold is refused before a writer exists, since a put answered OK
// must not be dropped at the commit: the empty namespace names no creation bucket, and every
// key of the entry must fit the engine's key limit.
Error CheckStorableName(std::string_view ns, std::string_view key) {
  if (Error err = CheckName(ns, key)) return err;
  if (ns.empty()) {
    return merrors::Errorf("invalid cache entry name {} {}: empty namespace", mfmt::Quote(ns),
                           mfmt::Quote(key));
  }
  if (kEvictionKeyOverhead + ns.size() + key.size() > fenwix::kMaxKeySize) {
    return merrors::Errorf(
        "invalid cache entry name of {} and {} bytes: namespace and key exceed the {} bytes that "
        "tracking keys hold",
        ns.size(), key.size(), fenwix::kMaxKeySize - kEvictionKeyOverhead);
  }
  return {};
}

Error CheckStorableTimes(const mtime::Time& creation, const mtime::Time& expiration) {
  for (const auto& [what, t] : {std::pair{"creation", &creation}, {"expiration", &expiration}}) {
    if (!StorableTime(*t)) {
      return merrors::Errorf(
          "cache entry {} time {}s since 1970 is out of range: entries hold times from "
          "1677-09-22 to 2262-04-11",
          what, t->Unix());
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<File>> Cache::Create(std::string_view ns, std::string_view key,
                                            mtime::Time creation, mtime::Time expiration,
                                            uint8_t retention, uint8_t rank, int64_t size,
                                            std::unique_ptr<Hasher> hasher,
                                            std::function<std::string()> hasher_hash,
                                            uint64_t blob_hash) {
  if (config_.BlobHashRequired && blob_hash == 0) {
    return Fail(merrors::New("blob hash is required by configuration"));
  }
  if (ns == config_.DiscardNamespace) {
    if (size < 0) return Fail(merrors::ErrExist);
    return std::unique_ptr<File>(
        std::make_unique<internal::DiscardFile>(this, true, size, blob_hash, creation));
  }
  if (Error err = CheckStorableName(ns, key)) return Fail(err);
  if (UnixNano(creation) <= 0) creation = Now();
  if (Error err = CheckStorableTimes(creation, expiration)) return Fail(err);
  if (size > 0) {
    // No eviction can make room for more than the cache may ever hold: refuse before a byte
    // arrives or anything is evicted for it.
    if (auto capacity = Capacity(); capacity && static_cast<uint64_t>(size) > *capacity) {
      return Fail(merrors::Errorf("expected size {} exceeds the {} bytes the cache may hold", size,
                                  *capacity));
    }
  }
  // An entry as new or newer, or of higher rank, refuses the create, whether it is committed or
  // still in a batch: a put answered OK must be the one that stays.
  auto refuses = [&](const DbEntry& e) {
    return UnixNano(e.Creation) >= UnixNano(creation) || rank < e.Rank;
  };
  const bool validate = config_.BlobHashValidateWrites && blob_hash != 0 && !hasher;
  if (validate) hasher = NewModifiedXXH64Hasher();

  const std::string digest = Layout::EntryDigest(ns, key);
  uint64_t tree_removals = 0;
  {
    mconc::MutexLock lock(pending_mu_);
    // The batches are looked at before the record: a commit between the two moves a create
    // into the record, where the record's read finds it.
    const PendingEntry* p = FindActionLocked(ns, key);
    if (p != nullptr && p->action == PendingAction::kCreate && refuses(p->entry)) {
      return Fail(merrors::ErrExist);
    }
    tree_removals = held_.TreeRemovals();
    if (hasher && in_progress_writers_.contains(digest)) return Fail(merrors::ErrExist);
    if (hasher && blob_hash == 0) {
      for (std::string_view layer : {kPendingLayer, kCommittedLayer, kBetaLayer}) {
        if (ops_.OsStat(layout_.EntryPath(layer, ns, key))) return Fail(merrors::ErrExist);
      }
    }
  }
  const uint64_t commits_seen = commits_.load();
  auto record = FenwixEntry(ns, key);
  if (!record) return Fail(record.error());
  if (*record && refuses(**record)) return Fail(merrors::ErrExist);
  // The temporary file is made and its space reserved without the store lock: on a full disk
  // the attempts wait for eviction, and every other client would wait with them.
  const std::string dir = Dirname(layout_.EntryPath(kPendingLayer, ns, key));
  const std::string prefix = Layout::TempPrefix(key);
  Error last;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto f = ops_.CreateTemp(dir, prefix);
    if (!f) {
      ops_.OsMkdirAll(dir, kDirMode);
      f = ops_.CreateTemp(dir, prefix);
      if (!f) return Fail(f.error());
    }
    Error err;
    // Only one step of a declared size is reserved: a client that declares much and sends
    // little holds no more than what it sent and a step, and asks no eviction for the rest.
    const int64_t first = FirstReservation(size);
    if (first > 0 && preallocate_) err = ops_.Preallocate(**f, first);
    if (!err) {
      mconc::MutexLock lock(pending_mu_);
      // Between the checks and now, another hashed writer may have begun, or a namespace's
      // deletion taken the file (it keeps only registered writers' files).
      if (hasher && in_progress_writers_.contains(digest)) {
        const std::string path = (*f)->Name();
        (*f)->Close();
        ops_.OsRemove(path);
        return Fail(merrors::ErrExist);
      }
      if (tree_removals != held_.TreeRemovals()) {
        if (auto st = ops_.OsStat((*f)->Name()); !st) {
          (*f)->Close();
          last = st.error();
          continue;
        }
      }
      auto job = std::make_shared<internal::WriterJob>();
      job->ns = std::string(ns);
      job->key = std::string(key);
      job->digest = digest;
      job->temp_path = (*f)->Name();
      job->creation = creation;
      job->expiration = expiration;
      job->retention = retention;
      job->rank = rank;
      job->expected_size.store(size);
      job->reserved = preallocate_ ? std::max<int64_t>(first, 0) : 0;
      job->blob_hash.store(blob_hash);
      job->commits_seen = commits_seen;
      job->hasher = std::move(hasher);
      if (validate) {
        job->hasher_hash = [j = job.get()] { return fmt::format("{:016x}", j->blob_hash.load()); };
      } else {
        job->hasher_hash = std::move(hasher_hash);
      }
      if (job->hasher) {
        job->registered = true;
        in_progress_writers_[digest] = job;
        // Opens follow the writer from now on: a held value of the entry is no longer served.
        held_.NoteChange(ns, key);
      }
      writer_temp_paths_.insert(job->temp_path);
      return std::unique_ptr<File>(
          std::make_unique<internal::EntryFile>(this, std::move(job), std::move(*f), true));
    }
    logger_.Error("error establishing new file", mlog::String("namespace", ns),
                  mlog::String("key", key), mlog::Int("size", size), mlog::Err(err));
    const std::string path = (*f)->Name();
    (*f)->Close();
    ops_.OsRemove(path);
    evict_chan_.TrySend(static_cast<uint64_t>(first));
    // The space may be held by the pending batch, which eviction cannot remove until it is
    // committed.
    commit_trigger_.TrySend(true);
    last = err;
    if (attempt + 1 < kCreateAttempts) clock_->Sleep(kCreateRetryWait);
  }
  return Fail(last);
}

Error Cache::ReserveAhead(UnderlyingFile& file, int64_t target, int64_t more, std::string_view ns,
                          std::string_view key) {
  Error err;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    err = ops_.Preallocate(file, target);
    if (!err) return {};
    logger_.Error("error reserving space for a cache entry", mlog::String("namespace", ns),
                  mlog::String("key", key), mlog::Int("size", target), mlog::Err(err));
    evict_chan_.TrySend(static_cast<uint64_t>(more));
    commit_trigger_.TrySend(true);
    if (attempt + 1 < kCreateAttempts) clock_->Sleep(kCreateRetryWait);
  }
  return err;
}

std::optional<uint64_t> Cache::Capacity() {
  auto du = ops_.DiskUsage(config_.Dir);
  if (!du || du->Total == 0) return std::nullopt;
  uint64_t capacity = du->Total;
  if (config_.MaxUsedBytes >= 0) {
    capacity = std::min(capacity, static_cast<uint64_t>(config_.MaxUsedBytes));
  }
  if (config_.MaxUsedPercent >= 0) {
    capacity =
        std::min(capacity, static_cast<uint64_t>(static_cast<double>(config_.MaxUsedPercent) / 100 *
                                                 static_cast<double>(du->Total)));
  }
  return capacity;
}

// --- a writer's last close ---

void Cache::RollBackWriterLocked(internal::WriterJob& job) {
  ops_.OsRemove(job.temp_path);
  UnregisterWriterLocked(job);
}

void Cache::UnregisterWriterLocked(internal::WriterJob& job) {
  if (job.registered) {
    auto it = in_progress_writers_.find(job.digest);
    if (it != in_progress_writers_.end() && it->second.get() == &job) {
      in_progress_writers_.erase(it);
    }
    job.registered = false;
  }
  if (auto it = writer_temp_paths_.find(job.temp_path); it != writer_temp_paths_.end()) {
    writer_temp_paths_.erase(it);
  }
}

Error Cache::CheckWriterContent(internal::WriterJob& job) {
  const int64_t expected = job.expected_size.load();
  const int64_t written = job.written.load();
  if (expected >= 0 && written != expected) {
    return merrors::Errorf("expected size mismatch {} != {}", expected, written);
  }
  if (job.hasher && job.hasher_hash) {
    const std::string computed = HexString(job.hasher->Sum(""));
    const std::string wanted = job.hasher_hash();
    if (computed != wanted) {
      return merrors::Errorf("hash mismatch {} != {}", mfmt::Quote(computed), mfmt::Quote(wanted));
    }
  }
  return {};
}

Error Cache::CompleteWriterLocked(internal::WriterJob& job) {
  Error check = job.failed.load() ? job.failure : CheckWriterContent(job);
  if (check) {
    RollBackWriterLocked(job);
    return check;
  }
  return CommitClosedWriterLocked(job);
}

Error Cache::CommitClosedWriterLocked(internal::WriterJob& job) {
  PendingEntry create{PendingAction::kCreate, {}};
  DbEntry& e = create.entry;
  e.Creation = job.creation;
  e.Expiration = job.expiration;
  e.Access = Now();
  e.Retention = job.retention;
  e.Rank = job.rank;
  e.Size = job.written.load();
  e.BlobHash = job.blob_hash.load();
  bool unlocked = false;
  if (config_.MaxPending > 0) {
    // The file of a create in the batch being committed lies at the pending path this writer
    // would take: wait until it has moved. No follower may join while the lock is let go.
    if (job.registered) {
      in_progress_writers_.erase(job.digest);
      job.registered = false;
    }
    const std::string_view key = job.key;
    PendingEntry* p = nullptr;
    for (;;) {
      // Another writer's file on its way into the pending path would replace this one's, or this
      // one the other's, in an order its batch entry does not know.
      AwaitPlacingAndCommitOfLocked(job.ns, &key);
      p = FindPendingLocked(job.ns, job.key);
      // A full batch holds the put back until a commit takes it, so that acknowledged puts never
      // run further ahead of the tracking file than two batches.
      if (p != nullptr || !FullLocked()) break;
      AwaitRoomLocked();
    }
    // The batch keeps one action per entry: a pending create of higher rank or of later
    // creation wins, as the tracking file would decide between the two.
    if (p != nullptr && p->action == PendingAction::kCreate &&
        (p->entry.Rank > job.rank || UnixNano(p->entry.Creation) > UnixNano(job.creation))) {
      RollBackWriterLocked(job);
      return {};
    }
    if ((p == nullptr || p->action != PendingAction::kCreate) &&
        commits_.load() != job.commits_seen) {
      // A record committed since this writer's create may be the newer version: the pending
      // file must not shadow it until the commit that would refuse this create.
      auto record = LookupRecord(job.ns, job.key);
      if (record && record->entry &&
          (record->entry->Rank > job.rank ||
           UnixNano(record->entry->Creation) > UnixNano(job.creation))) {
        RollBackWriterLocked(job);
        return {};
      }
    }
    unlocked = p == nullptr || p->action == PendingAction::kAccess;
  }
  // With no create or delete of the entry in either batch, the rename runs without the store
  // lock, and nothing of the entry changes until it is done and the create is in the batch: no
  // commit moves or removes a file at its pending path (an access names no file); other
  // writers' closes, deletes and namespace deletions of it wait for `placing_`; a get finds no
  // pending create and reads the committed version with its record, as before the close; a
  // namespace deletion keeps the temporary file, still among the writers' files.
  const std::string pending_path = layout_.EntryPath(kPendingLayer, job.ns, job.key);
  Error err;
  if (unlocked) {
    // An open that looked before this finds its file replaced at the pending path, or not, and
    // looks again.
    held_.NoteChange(job.ns, job.key);
    placing_.push_back(&job);
    pending_mu_.unlock();
    err = ops_.OsRename(job.temp_path, pending_path);
    pending_mu_.lock();
    std::erase(placing_, &job);
    placed_.NotifyAll();
  } else {
    err = ops_.OsRename(job.temp_path, pending_path);
  }
  if (err) {
    logger_.Error("error moving into pending", mlog::String("namespace", job.ns),
                  mlog::String("key", job.key), mlog::Err(err));
    RollBackWriterLocked(job);
    return err;
  }
  UnregisterWriterLocked(job);
  if (config_.MaxPending > 0) {
    PutPendingLocked(job.ns, job.key, std::move(create));
  } else {
    RunBatchNowLocked(job.ns, job.key, std::move(create));
  }
  return {};
}

}  // namespace vellicor::mcache
