// Opening an entry for reading: from the values held in memory, a writer being followed, or the
// file of the version that the batch or the record names.
#include <charconv>

#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/cache_internal.h"
#include "pkg/mcache/entry_file.h"
#include "pkg/mcache/keys.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mfmt/quote.h"
#include "pkg/pb/crc32.h"

namespace vellicor::mcache {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

namespace {

// The version of a committed-layer file that no record tracks: no blob hash, no creation.
const DbEntry kUntracked{.Creation = mtime::Time::FromUnix(0, 0)};

}  // namespace

Result<std::unique_ptr<File>> Cache::Open(std::string_view ns, std::string_view key) {
  return OpenEntry(ns, key, true);
}

Result<std::unique_ptr<File>> Cache::OpenWithoutUpdatingAccessTime(std::string_view ns,
                                                                   std::string_view key) {
  return OpenEntry(ns, key, false);
}

Result<std::unique_ptr<File>> Cache::OpenDiscard(std::string_view key) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
    return Fail(merrors::Errorf("{} {}", mfmt::Quote(key),
                                ec == std::errc::result_out_of_range
                                    ? "is outside the 64-bit integer range"
                                    : "is not a decimal integer"));
  }
  if (n < 0) return Fail(merrors::ErrExist);
  metrics_.Hits->Add(1);
  return std::unique_ptr<File>(
      std::make_unique<internal::DiscardFile>(this, false, n, 0, mtime::Time::FromUnix(0, 0)));
}

Cache::OpenView Cache::ViewLocked(std::string_view ns, std::string_view key, size_t slot) {
  OpenView v;
  // Read before the entry's file is opened: a removal after this point shows in the counts.
  v.seen = held_.Look(slot);
  v.commits_done = commits_done_;
  if (config_.MaxPending > 0) {
    if (const PendingEntry* action = FindActionLocked(ns, key)) {
      v.has_action = action->action != PendingAction::kAccess;
      if (action->action == PendingAction::kCreate) v.pending_create = action->entry;
    }
  }
  return v;
}

// What an open found of an entry without the store lock.
struct Cache::OpenProbe {
  std::unique_ptr<File> handle;             // a hit
  std::shared_ptr<const std::string> held;  // the hit's whole value, to keep in memory
  uint32_t held_checksum = 0;               // of `held`
  DbEntry held_record;                      // the record of `held`
  Error err;                                // else why not
  bool miss = false;                        // a miss to count
  bool without_blob_hash = false;           // a file without the blob hash that is required
  bool create_file_gone = false;            // no file at the pending create's path
  std::optional<StaleRecord> stale;         // a record that does not match its file
};

Result<std::unique_ptr<File>> Cache::OpenEntry(std::string_view ns, std::string_view key,
                                               bool update_access_time) {
  if (ns == config_.DiscardNamespace) return OpenDiscard(key);
  if (Error err = CheckName(ns, key)) return Fail(err);
  const size_t slot = HeldValues::SlotOf(ns, key);
  const bool access = update_access_time && !config_.NoAccessTimes;
  mconc::UniqueLock lock(pending_mu_, std::defer_lock);
  std::string digest;
  {
    // A held value names no file: it is looked for before the file's names are worked out, and
    // without the store lock. Its access time waits in its shard for the next commit, unless
    // every access must reach the tracking file at once.
    const mtime::Time now = access ? Now() : mtime::Time();
    const bool queue = access && config_.MaxPending > 0;
    HeldValues::Queueing queueing{now};
    std::optional<HeldValues::Hit> hit =
        held_.Find(ns, key, slot, queue ? &queueing : nullptr, ops_.OnHeldLook);
    if (queueing.queued > 0) {
      // As an access put in the batch would: the first begins the batch's delay, and a full
      // count asks for the commit.
      if (queueing.queued == 1) batch_begun_.TrySend(true);
      if (pending_count_.load() + queueing.queued >= config_.MaxPending) {
        commit_trigger_.TrySend(true);
      }
    }
    const bool no_room = queueing.no_room;
    if (no_room || (hit && access && !queue)) {
      // The access goes into the batch, waiting for room there as any access does.
      lock.Lock();
      if (no_room) hit = held_.Find(ns, key, slot, nullptr, ops_.OnHeldLook);
      if (hit) UpdateAccessTimeLocked(std::string(ns), std::string(key), now);
      lock.Unlock();
    }
    if (hit) {
      metrics_.Hits->Add(1);
      return std::unique_ptr<File>(std::make_unique<internal::HeldFile>(
          this, std::move(hit->bytes), hit->checksum, hit->blob_hash, hit->creation));
    }
  }
  // Copied only now: a held hit needs no names of its own.
  const std::string ns_s(ns);
  const std::string key_s(key);
  // Every get shares the store lock: what names the entry is worked out before it is taken.
  if (digest.empty()) digest = Layout::EntryDigest(ns, key);
  const std::string tail = layout_.EntryTail(ns, key);
  for (int attempt = 1;; ++attempt) {
    // An entry that changed under every look so far is looked at with the lock held throughout,
    // so that an open always ends.
    const bool locked = attempt >= kOpenAttempts;
    lock.Lock();
    if (auto it = in_progress_writers_.find(digest); it != in_progress_writers_.end()) {
      // Counted in at once: the last close of the writer and its followers, which moves or
      // removes the temporary file, waits for this one.
      std::shared_ptr<internal::WriterJob> job = it->second;
      ++job->opens;
      lock.Unlock();
      return OpenFollower(std::move(job), ns_s, key_s, access);
    }
    const OpenView view = ViewLocked(ns, key, slot);
    OpenProbe probe;
    mtime::Time now;
    auto look = [&] {
      probe = ProbeEntry(ns_s, key_s, tail, view);
      if (access && probe.handle) now = Now();
    };
    if (locked) {
      look();
    } else {
      lock.Unlock();
      look();
      lock.Lock();
    }
    if (probe.create_file_gone &&
        (commits_done_ != view.commits_done || CommittingLocked(ns, &key))) {
      // A batch commit moved the pending create's file or dropped it: which version the committed
      // layer holds is known once that commit is done.
      AwaitCommitOfLocked(ns, &key);
      lock.Unlock();
      continue;
    }
    if (held_.Changed(view.seen)) {
      lock.Unlock();
      continue;
    }
    if (probe.handle) {
      metrics_.Hits->Add(1);
      if (probe.held) {
        // Under the store lock, which keeps holds one at a time.
        held_.Hold(ns, key, view.seen, std::move(probe.held), probe.held_checksum,
                   probe.held_record);
      }
      if (access) UpdateAccessTimeLocked(ns_s, key_s, now);
      lock.Unlock();
      return std::unique_ptr<File>(std::move(probe.handle));
    }
    lock.Unlock();
    if (probe.miss) metrics_.Misses->Add(1);
    if (probe.stale) DropStaleRecord(*probe.stale);
    if (probe.without_blob_hash) {
      background_.Add();
      mconc::Spawn([this, ns_s, key_s] {
        Delete(ns_s, key_s, 255);
        background_.Done();
      });
    }
    return Fail(probe.err);
  }
}

Result<std::unique_ptr<File>> Cache::OpenFollower(std::shared_ptr<internal::WriterJob> job,
                                                  const std::string& ns, const std::string& key,
                                                  bool access) {
  auto f = ops_.OsOpen(job->temp_path);
  FilePtr file = f ? std::move(*f) : FilePtr();
  auto follower = std::make_unique<internal::EntryFile>(this, job, std::move(file), false);
  if (!f) {
    follower->Close();
    return Fail(f.error());
  }
  metrics_.Hits->Add(1);
  if (access) {
    const mtime::Time now = Now();
    mconc::MutexLock lock(pending_mu_);
    UpdateAccessTimeLocked(ns, key, now);
  }
  return std::unique_ptr<File>(std::move(follower));
}

namespace {
// The bytes of `file` from where it stands, up to one past `size`: a longer result tells a file
// that grew since its length was read, a shorter one a file that shrank.
Result<std::string> ReadWhole(UnderlyingFile& file, int64_t size) {
  std::string out(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto r = file.Read(std::span(reinterpret_cast<uint8_t*>(out.data()) + got, out.size() - got));
    if (!r) {
      if (merrors::Is(r.error(), merrors::ErrEOF)) break;
      return merrors::Fail(r.error());
    }
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}
}  // namespace

Cache::OpenProbe Cache::ProbeEntry(const std::string& ns_s, const std::string& key_s,
                                   const std::string& tail, const OpenView& view) {
  const std::string_view ns = ns_s;
  const std::string_view key = key_s;
  OpenProbe out;
  Error err;
  auto open_in = [&](std::string_view layer, int64_t& size) -> FilePtr {
    auto f = ops_.OsOpen(layout_.EntryPathIn(layer, tail));
    if (!f) {
      err = f.error();
      return nullptr;
    }
    auto sz = (*f)->Size();
    if (!sz) {
      err = sz.error();
      (*f)->Close();
      return nullptr;
    }
    size = *sz;
    return std::move(*f);
  };
  int64_t size = 0;
  FilePtr file;
  // A pending create names the version whose file lies in the pending layer; without one the
  // committed file belongs to the record.
  const bool pending = view.pending_create.has_value();
  if (pending) {
    file = open_in(kPendingLayer, size);
    out.create_file_gone = !file;
  }
  std::optional<DbEntry> version;
  bool looked_up = false;
  if (file) {
    version = view.pending_create;
  } else if ((file = open_in(kCommittedLayer, size))) {
    auto record = LookupRecord(ns, key);
    if (!record) {
      file->Close();
      out.err = record.error();
      return out;
    }
    looked_up = true;
    version = record->entry;
    if (record->undecodable || (version && version->Size != size)) {
      // Only the record survives a power loss for certain: a file that does not match it is
      // another version's or cut short, never the recorded bytes.
      file->Close();
      out.miss = true;
      out.err = merrors::ErrNotExist;
      out.stale = StaleRecord{ns_s, key_s, version, size};
      return out;
    }
    if (version && !view.has_action && size <= HeldValues::kHeldValueMax) {
      // A small committed value is read whole now: this open serves it from memory, and so do
      // the next ones while nothing changes the entry.
      if (config_.BlobHashRequired && version->BlobHash == 0) {
        file->Close();
        out.without_blob_hash = true;
        out.err = merrors::ErrNotExist;
        return out;
      }
      auto bytes = ReadWhole(*file, size);
      file->Close();
      if (!bytes) {
        out.err = bytes.error();
        return out;
      }
      if (static_cast<int64_t>(bytes->size()) != size) {
        out.miss = true;
        out.err = merrors::ErrNotExist;
        out.stale = StaleRecord{ns_s, key_s, version, static_cast<int64_t>(bytes->size())};
        return out;
      }
      out.held = std::make_shared<const std::string>(std::move(*bytes));
      // Worked out here, without the store lock, and kept with the value: it never changes.
      out.held_checksum = pb::Crc32(*out.held);
      out.held_record = *version;
      out.handle = std::make_unique<internal::HeldFile>(this, out.held, out.held_checksum,
                                                        version->BlobHash, version->Creation);
      return out;
    }
  } else {
    file = open_in(kBetaLayer, size);
  }
  if (!file) {
    out.err = err;
    if (merrors::Is(err, merrors::ErrNotExist)) {
      out.miss = true;
      if (!view.has_action) {
        // A record without a file in any layer lists an entry nobody can read.
        auto record = LookupRecord(ns, key);
        if (record && (record->entry || record->undecodable)) {
          out.stale = StaleRecord{ns_s, key_s, record->entry, -1};
        }
      }
    }
    return out;
  }
  auto handle = std::make_unique<internal::EntryFile>(
      this, ns_s, key_s, std::move(file), size, 0,
      version ? &*version : (looked_up ? &kUntracked : nullptr), !pending || out.create_file_gone);
  auto blob_hash = handle->BlobHash();
  if (!blob_hash) {
    handle->Close();
    out.err = blob_hash.error();
    return out;
  }
  if (config_.BlobHashRequired && *blob_hash == 0) {
    handle->Close();
    out.without_blob_hash = true;
    out.err = merrors::ErrNotExist;
    return out;
  }
  out.handle = std::move(handle);
  return out;
}

void Cache::DropStaleRecord(const StaleRecord& stale) {
  const std::string& ns = stale.ns;
  const std::string& key = stale.key;
  const std::optional<DbEntry>& seen = stale.seen;
  logger_.Warn("cache entry file does not match its tracking record; dropping the entry",
               mlog::String("namespace", ns), mlog::String("key", key),
               mlog::Int("file size", stale.file_size),
               mlog::Int("recorded size", seen ? seen->Size : -1));
  {
    // Only the version that was seen goes: a newer one committed meanwhile stays.
    Error err = UpdateBetweenCommits([&](fenwix::Tx& tx) -> Error {
      auto now = tx.Bucket(kCacheBucket);
      if (now == nullptr) return {};
      auto v = now->Get(CacheKey(ns, key));
      if (!v) return {};
      auto e = DecodeDbEntry(*v);
      if (e && (!seen || UnixNano(e->Creation) != UnixNano(seen->Creation) ||
                e->Rank != seen->Rank || e->Size != seen->Size)) {
        return {};
      }
      if (!e && seen) return {};
      DeleteOutcome r = FenwixDeleteTx(tx, ns, key, mtime::Time(), 255);
      return r.err;
    });
    if (err) {
      logger_.Error("error dropping a cache entry that does not match its record",
                    mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(err));
    }
  }
}

}  // namespace vellicor::mcache
