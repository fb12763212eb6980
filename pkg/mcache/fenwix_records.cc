// The store's record operations inside transactions of the tracking file.
#include <atomic>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "fenwix/bucket.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/keys.h"
#include "pkg/mcache/moves.h"

namespace vellicor::mcache {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

namespace {

// A commit's flush of its batch's files left some unflushed: the transaction committed nothing.
const Error kBatchUnflushed = merrors::New("files of the batch not flushed");

std::string MovesPath(const Layout& layout) {
  return layout.LayerDir(kPendingLayer) + "/" + std::string(kMovesFileName);
}

Result<fenwix::Bucket*> Need(fenwix::Tx& tx, std::string_view bucket) {
  fenwix::Bucket* b = tx.Bucket(bucket);
  if (b == nullptr) return Fail(merrors::New("no " + std::string(bucket) + " bucket"));
  return b;
}

std::string EntryJson(const DbEntry& e) {
  return fmt::format(
      R"({{"Creation":{},"Expiration":{},"Access":{},"Retention":{},"Rank":{},"Size":{},"BlobHash":{}}})",
      e.Creation.MarshalJSON(), e.Expiration.MarshalJSON(), e.Access.MarshalJSON(), e.Retention,
      e.Rank, e.Size, e.BlobHash);
}

// Parses like a signed decimal reader that gives 0 for text that is no number and the nearest
// limit for a number out of range; false when the text did not parse cleanly.
bool ParseMeta(std::string_view text, int64_t& out) {
  out = 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) {
    return false;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (end != digits.data() + digits.size()) {
    out = 0;
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    out = digits.front() == '-' ? INT64_MIN : INT64_MAX;
    return false;
  }
  if (ec != std::errc()) {
    out = 0;
    return false;
  }
  return true;
}

}  // namespace

// What a batch does to files once its transaction has committed (or failed).
struct Cache::CommitEffects {
  struct Move {
    std::string ns;
    std::string key;
    std::string from;
    std::string to;
    DbEntry entry;
    std::string record;  // the record's stored bytes
  };
  std::vector<Move> moves;
  // Pending-layer files of creates that were refused or failed.
  std::vector<std::string> removals;
};

Result<Cache::RecordLookup> Cache::LookupRecord(std::string_view ns, std::string_view key) {
  RecordLookup out;
  Error err = db_->View([&](fenwix::Tx& tx) -> Error {
    auto cache = Need(tx, kCacheBucket);
    if (!cache) return cache.error();
    auto v = (*cache)->Get(CacheKey(ns, key));
    if (!v) return {};
    auto e = DecodeDbEntry(*v);
    if (!e) {
      out.undecodable = e.error();
      return {};
    }
    out.entry = *e;
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<std::optional<DbEntry>> Cache::FenwixEntry(std::string_view ns, std::string_view key) {
  auto r = LookupRecord(ns, key);
  if (!r) return Fail(r.error());
  return r->entry;
}

Result<int64_t> Cache::RemoveUndecodableTx(fenwix::Tx& tx, std::string_view ns,
                                           std::string_view key, const Error& why) {
  // Its index keys cannot be computed from it: they are found by the names they end in.
  const std::string ck = CacheKey(ns, key);
  const std::string tail = std::string(1, '\0') + ck;
  std::vector<std::pair<fenwix::Bucket*, std::string>> doomed;
  for (const auto& [name, parts] :
       {std::pair{kExpirationBucket, size_t{3}}, {kEvictionBucket, 5}}) {
    auto b = Need(tx, name);
    if (!b) return Fail(b.error());
    Error err = (*b)->ForEach([&](std::string_view k, std::optional<std::string_view>) -> Error {
      if (k.ends_with(tail) && SplitKey(k).size() == parts) doomed.emplace_back(*b, k);
      return {};
    });
    if (err) return Fail(err);
  }
  auto cr = Need(tx, kCreationBucket);
  if (!cr) return Fail(cr.error());
  if (fenwix::Bucket* child = (*cr)->GetBucket(ns)) {
    const std::string key_tail = std::string(1, '\0') + std::string(key);
    Error err = child->ForEach([&](std::string_view k, std::optional<std::string_view>) -> Error {
      if (k.ends_with(key_tail) && SplitKey(k).size() == 2) doomed.emplace_back(child, k);
      return {};
    });
    if (err) return Fail(err);
  }
  auto cache = Need(tx, kCacheBucket);
  if (!cache) return Fail(cache.error());
  if (Error err = (*cache)->Delete(ck)) return Fail(err);
  for (const auto& [bucket, k] : doomed) {
    if (Error err = bucket->Delete(k)) return Fail(err);
  }
  // The recorded size is unreadable; the committed file's length is what the counter holds for
  // an entry whose file matched its record.
  int64_t size = 0;
  if (auto st = ops_.OsStat(layout_.EntryPath(kCommittedLayer, ns, key))) size = st->size;
  if (auto r = FenwixAddMetaInt64(tx, kBytesInCacheKey, -size); !r) return r;
  if (auto r = FenwixAddMetaInt64(tx, kItemsInCacheKey, -1); !r) return r;
  logger_.Warn("removed a tracking record that does not decode", mlog::String("namespace", ns),
               mlog::String("key", key), mlog::Err(why));
  return size;
}

Result<int64_t> Cache::FenwixGetMetaInt64(fenwix::Tx& tx, std::string_view key) {
  auto meta = Need(tx, kMetaBucket);
  if (!meta) return Fail(meta.error());
  auto v = (*meta)->Get(key);
  if (!v) return 0;
  int64_t n = 0;
  if (!ParseMeta(*v, n)) {
    logger_.Warn("weird value in meta bucket for " + std::string(key) + " key",
                 mlog::String("value", *v));
  }
  return n;
}

Result<int64_t> Cache::FenwixAddMetaInt64(fenwix::Tx& tx, std::string_view key, int64_t n) {
  auto current = FenwixGetMetaInt64(tx, key);
  if (!current) return current;
  const int64_t sum =
      static_cast<int64_t>(static_cast<uint64_t>(*current) + static_cast<uint64_t>(n));
  auto meta = Need(tx, kMetaBucket);
  if (!meta) return Fail(meta.error());
  if (Error err = (*meta)->Put(key, tx.CopyBytes(std::to_string(sum)))) return Fail(err);
  return sum;
}

Error Cache::RemoveRecordKeysTx(fenwix::Tx& tx, std::string_view ns, std::string_view key,
                                const DbEntry& old) {
  auto cache = Need(tx, kCacheBucket);
  if (!cache) return cache.error();
  if (Error err = (*cache)->Delete(CacheKey(ns, key))) return err;
  if (Expires(old.Expiration)) {
    auto exp = Need(tx, kExpirationBucket);
    if (!exp) return exp.error();
    if (Error err = (*exp)->Delete(ExpirationKey(old, ns, key))) return err;
  }
  auto ev = Need(tx, kEvictionBucket);
  if (!ev) return ev.error();
  if (Error err = (*ev)->Delete(EvictionKey(old, ns, key))) return err;
  auto cr = Need(tx, kCreationBucket);
  if (!cr) return cr.error();
  if (fenwix::Bucket* child = (*cr)->GetBucket(ns)) {
    if (Error err = child->Delete(CreationKey(old.Creation, key))) return err;
  }
  if (auto r = FenwixAddMetaInt64(tx, kBytesInCacheKey, -old.Size); !r) return r.error();
  if (auto r = FenwixAddMetaInt64(tx, kItemsInCacheKey, -1); !r) return r.error();
  return {};
}

Cache::DeleteOutcome Cache::FenwixDeleteTx(fenwix::Tx& tx, std::string_view ns,
                                           std::string_view key, mtime::Time if_creation_older_than,
                                           uint8_t if_lesser_or_equal_rank, bool remove_file) {
  auto cache = Need(tx, kCacheBucket);
  if (!cache) return {0, 0, cache.error()};
  auto v = (*cache)->Get(CacheKey(ns, key));
  if (!v) return {};
  auto old = DecodeDbEntry(*v);
  if (!old) {
    // A record that does not decode names no version to protect: it goes whatever the
    // conditions, or it would stay and fail every operation on its entry.
    auto size = RemoveUndecodableTx(tx, ns, key, old.error());
    if (!size) return {0, 0, size.error()};
    Error err = ops_.OsRemove(layout_.EntryPath(kCommittedLayer, ns, key));
    held_.NoteRecordRemoved(ns, key);
    if (err && merrors::Is(err, merrors::ErrNotExist)) err = {};
    return {*size, 1, err};
  }
  if ((!if_creation_older_than.IsZero() &&
       UnixNano(old->Creation) > UnixNano(if_creation_older_than)) ||
      if_lesser_or_equal_rank < old->Rank) {
    return {0, 0, merrors::ErrExist};
  }
  if (Error err = RemoveRecordKeysTx(tx, ns, key, *old)) return {0, 0, err};
  Error err = remove_file ? ops_.OsRemove(layout_.EntryPath(kCommittedLayer, ns, key)) : Error();
  // Held values of the entry go with its file.
  held_.NoteRecordRemoved(ns, key);
  if (err && merrors::Is(err, merrors::ErrNotExist)) err = {};
  return {old->Size, 1, err};
}

Error Cache::FenwixAccessTx(fenwix::Tx& tx, std::string_view ns, std::string_view key,
                            mtime::Time access) {
  auto cache = Need(tx, kCacheBucket);
  if (!cache) return cache.error();
  auto ev = Need(tx, kEvictionBucket);
  if (!ev) return ev.error();
  const std::string ck = CacheKey(ns, key);
  auto v = (*cache)->Get(ck);
  if (!v) return {};
  auto e = DecodeDbEntry(*v);
  if (!e) return e.error();
  const std::string old_eviction = EvictionKey(*e, ns, key);
  e->Access = access;
  const std::string_view encoded = tx.CopyBytes(EncodeDbEntry(*e));
  if (Error err = (*cache)->Delete(ck)) return err;
  if (Error err = (*ev)->Delete(old_eviction)) return err;
  if (Error err = (*cache)->Put(ck, encoded)) return err;
  return (*ev)->Put(EvictionKey(*e, ns, key), "");
}

Error Cache::FenwixCommitTx(fenwix::Tx& tx, std::string_view ns, std::string_view key,
                            const DbEntry& entry, const Error& unflushed, CommitEffects& effects) {
  const std::string pending_path = layout_.EntryPath(kPendingLayer, ns, key);
  auto refuse = [&](Error err) {
    effects.removals.push_back(pending_path);
    return err;
  };
  // Everything that can refuse or fail is checked before the first change, so that a failing
  // create leaves the transaction (and the counters) as they were.
  fenwix::Bucket* buckets[5];
  const std::string_view names[5] = {kCacheBucket, kExpirationBucket, kEvictionBucket,
                                     kCreationBucket, kMetaBucket};
  for (int i = 0; i < 5; ++i) {
    auto b = Need(tx, names[i]);
    if (!b) return refuse(b.error());
    buckets[i] = *b;
  }
  fenwix::Bucket* cache = buckets[0];
  fenwix::Bucket* creation = buckets[3];
  if (ns.empty()) return refuse(fenwix::ErrBucketNameRequired);
  if (creation->GetBucket(ns) == nullptr && creation->Get(ns).has_value()) {
    return refuse(fenwix::ErrIncompatibleValue);
  }
  const std::string ck = CacheKey(ns, key);
  const std::string eviction_key = EvictionKey(entry, ns, key);
  if (eviction_key.size() > fenwix::kMaxKeySize) {
    return refuse(fenwix::ErrKeyTooLarge);
  }
  if (unflushed) return refuse(unflushed);
  std::optional<DbEntry> old;
  if (auto v = cache->Get(ck)) {
    auto decoded = DecodeDbEntry(*v);
    if (!decoded) {
      // An undecodable record reads as none: the new create replaces it.
      if (auto r = RemoveUndecodableTx(tx, ns, key, decoded.error()); !r) return refuse(r.error());
    } else if (UnixNano(decoded->Creation) > UnixNano(entry.Creation) ||
               entry.Rank < decoded->Rank) {
      return refuse(merrors::ErrExist);
    } else {
      old = *decoded;
    }
  }
  const std::string_view encoded = tx.CopyBytes(EncodeDbEntry(entry));

  // The committed-layer file is replaced by the move after the commit; the old record's keys
  // go here.
  if (old) {
    if (Error err = RemoveRecordKeysTx(tx, ns, key, *old)) return refuse(err);
  }
  if (Error err = cache->Put(ck, encoded)) return refuse(err);
  if (Expires(entry.Expiration)) {
    if (Error err = buckets[1]->Put(ExpirationKey(entry, ns, key), "")) return refuse(err);
  }
  if (Error err = buckets[2]->Put(eviction_key, "")) return refuse(err);
  auto child = creation->CreateBucketIfNotExists(ns);
  if (!child) return refuse(child.error());
  if (Error err = (*child)->Put(CreationKey(entry.Creation, key), "")) return refuse(err);
  if (auto r = FenwixAddMetaInt64(tx, kBytesInCacheKey, entry.Size); !r) return refuse(r.error());
  if (auto r = FenwixAddMetaInt64(tx, kItemsInCacheKey, 1); !r) return refuse(r.error());
  effects.moves.push_back({std::string(ns), std::string(key), pending_path,
                           layout_.EntryPath(kCommittedLayer, ns, key), entry,
                           std::string(encoded)});
  return {};
}

std::vector<Error> Cache::SyncTogether(const std::vector<std::string>& paths) {
  std::vector<Error> errs(paths.size());
  // Each flush mostly waits for the disk: issued together, their waits overlap, and the file
  // system can share one journal commit among them.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) errs[i] = ops_.OsSyncFile(paths[i]);
  };
  // Threads of their own rather than the shared pool's: they only wait for the disk, and a
  // process forked from a busy one (the crash tests' children) has no pool threads behind it.
  const int helpers = static_cast<int>(std::min<size_t>(kFlushThreads, paths.size())) - 1;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(std::max(helpers, 0)));
  for (int i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  return errs;
}

std::vector<std::string> Cache::MoveDirs(const std::vector<PlannedMove>& moves) const {
  std::set<std::string> dirs;
  for (const PlannedMove& m : moves) {
    const std::string to = layout_.EntryPath(kCommittedLayer, m.ns, m.key);
    dirs.insert(to.substr(0, to.find_last_of('/')));
  }
  return {dirs.begin(), dirs.end()};
}

bool Cache::SyncMoveDirs(const std::vector<PlannedMove>& moves) {
  bool ok = true;
  for (const Error& err : SyncTogether(MoveDirs(moves))) {
    if (err) {
      logger_.Error("error flushing a directory of the committed layer", mlog::Err(err));
      ok = false;
    }
  }
  return ok;
}

std::unordered_map<const PendingEntry*, Error> Cache::FlushBatchFiles(const PendingBatch& batch) {
  // Every path to flush: the creates' files, then their pending-layer directories (their names
  // there), then the committed-layer directories of earlier moves not yet known durable.
  std::vector<std::string> paths;
  std::vector<const PendingEntry*> creates;
  std::map<std::string, std::vector<const PendingEntry*>> dirs;
  for (const auto& [ns, keys] : batch) {
    for (const auto& [key, action] : keys) {
      if (action.action != PendingAction::kCreate) continue;
      std::string path = layout_.EntryPath(kPendingLayer, ns, key);
      dirs[path.substr(0, path.find_last_of('/'))].push_back(&action);
      paths.push_back(std::move(path));
      creates.push_back(&action);
    }
  }
  for (const auto& [dir, in_dir] : dirs) paths.push_back(dir);
  const size_t moves_from = paths.size();
  for (std::string& dir : MoveDirs(unsecured_moves_)) paths.push_back(std::move(dir));
  std::unordered_map<const PendingEntry*, Error> unflushed;
  if (paths.empty()) return unflushed;
  const std::vector<Error> errs = SyncTogether(paths);
  for (size_t i = 0; i < creates.size(); ++i) {
    if (errs[i]) unflushed.emplace(creates[i], errs[i]);
  }
  size_t i = creates.size();
  for (const auto& [dir, in_dir] : dirs) {
    if (const Error& err = errs[i++]) {
      for (const PendingEntry* action : in_dir) unflushed.emplace(action, err);
    }
  }
  bool moves_flushed = true;
  for (i = moves_from; i < paths.size(); ++i) {
    if (errs[i]) {
      logger_.Error("error flushing a directory of the committed layer", mlog::Err(errs[i]));
      moves_flushed = false;
    }
  }
  if (moves_flushed) unsecured_moves_.clear();
  return unflushed;
}

void Cache::SecureMoves() {
  if (unsecured_moves_.empty() && !moves_file_written_) return;
  if (!unsecured_moves_.empty()) {
    if (!SyncMoveDirs(unsecured_moves_)) {
      logger_.Error("the last moves into the committed layer may not survive a power loss");
      return;
    }
    unsecured_moves_.clear();
  }
  ops_.OsRemove(MovesPath(layout_));
  moves_file_written_ = false;
}

void Cache::FenwixCommitPending(const PendingBatch& batch) {
  if (batch.empty()) return;
  mconc::MutexLock commit_lock(commit_mu_);
  CommitEffects effects;
  auto step = [this](CommitStep s) {
    if (ops_.OnCommitStep) ops_.OnCommitStep(s);
  };
  const std::string moves_path = MovesPath(layout_);
  step(CommitStep::kBegun);
  // A record must never reach the disk before its file's bytes do: after a power loss a file
  // left at its full length over blocks never written would be served under the record. The
  // batch's files are flushed while the transaction flushes its pages, before the meta page that
  // makes the records durable is written, so that the two waits overlap. When a file does not
  // flush, that transaction commits nothing and the batch is recorded again, knowing which.
  std::optional<std::unordered_map<const PendingEntry*, Error>> unflushed;
  const Error flushed;
  std::vector<PlannedMove> planned;
  auto record = [&](fenwix::Tx& tx) -> Error {
    // Run on this thread, within the commit lock taken above.
    commit_mu_.AssertHeld();
    effects = {};
    planned.clear();
    if (!unflushed) {
      tx.AlongsidePagesFlush([&]() -> Error {
        // The commit lock's holder waits for this thread inside its commit.
        commit_mu_.AssertHeld();
        unflushed = FlushBatchFiles(batch);
        return unflushed->empty() ? Error() : kBatchUnflushed;
      });
    }
    for (const auto& [ns, keys] : batch) {
      for (const auto& [key, action] : keys) {
        switch (action.action) {
          case PendingAction::kCreate: {
            const Error* why = &flushed;
            if (unflushed) {
              if (const auto f = unflushed->find(&action); f != unflushed->end()) why = &f->second;
            }
            if (Error e = FenwixCommitTx(tx, ns, key, action.entry, *why, effects);
                e && !merrors::Is(e, merrors::ErrExist)) {
              logger_.Error("error from fenwixCommitTx in fenwixCommitPending",
                            mlog::String("namespace", ns), mlog::String("key", key),
                            mlog::Json("entry", EntryJson(action.entry)), mlog::Err(e));
            }
            break;
          }
          case PendingAction::kAccess:
            if (Error e = FenwixAccessTx(tx, ns, key, action.entry.Access)) {
              logger_.Error("error from fenwixAccessTx in fenwixCommitPending",
                            mlog::String("namespace", ns), mlog::String("key", key),
                            mlog::Json("access", action.entry.Access.MarshalJSON()), mlog::Err(e));
            }
            break;
          case PendingAction::kDelete: {
            DeleteOutcome r = FenwixDeleteTx(tx, ns, key, action.entry.Creation, action.entry.Rank);
            if (r.err && !merrors::Is(r.err, merrors::ErrExist)) {
              logger_.Error("error from cache.fenwixDeleteTx in fenwixCommitPending",
                            mlog::String("namespace", ns), mlog::String("key", key),
                            mlog::Err(r.err));
            }
            break;
          }
        }
      }
    }
    // The records are not durable before the transaction commits, the moves not before a later
    // flush: what lies between is written down first, so that a start after a crash there finds
    // every committed record's file. Moves of earlier batches that no flush has secured yet stay
    // in the list (also those that this commit's flush is to secure: the list is written first).
    if (!effects.moves.empty()) {
      planned.reserve(effects.moves.size());
      for (const auto& m : effects.moves) {
        PlannedMove& p = planned.emplace_back(PlannedMove{m.ns, m.key, m.record});
        IdentifyFile(m.from, p);
      }
      std::vector<PlannedMove> listed = unsecured_moves_;
      listed.insert(listed.end(), planned.begin(), planned.end());
      const bool new_file = !moves_file_written_;
      moves_file_written_ = true;
      if (Error e = WriteMoves(moves_path, listed)) return e;
      // A new list's name must be durable with it, or a start after a power loss misses it.
      if (new_file) {
        if (Error e = ops_.OsSyncFile(layout_.LayerDir(kPendingLayer))) return e;
      }
    }
    step(CommitStep::kRecorded);
    return {};
  };
  Error err = db_->Update(record);
  if (merrors::Is(err, kBatchUnflushed)) err = db_->Update(record);
  ++commits_;
  if (!err) step(CommitStep::kCommitted);
  if (err) {
    logger_.Error("error in fenwixCommitPending", mlog::Err(err));
    // Nothing was recorded: the batch's files must not stay where readers take them for
    // stored entries.
    for (const auto& m : effects.moves) effects.removals.push_back(m.from);
    effects.moves.clear();
    planned.clear();
  }
  FinishCommit(effects);
  step(CommitStep::kMoved);
  unsecured_moves_.insert(unsecured_moves_.end(), std::make_move_iterator(planned.begin()),
                          std::make_move_iterator(planned.end()));
  // Nothing left to redo: the list of a batch whose moves a flush has since secured goes.
  if (unsecured_moves_.empty() && moves_file_written_) {
    ops_.OsRemove(moves_path);
    moves_file_written_ = false;
  }
}

void Cache::FinishLeftoverMoves() {
  // Taken though the store is not yet shared: what the moves list holds is the lock's.
  mconc::MutexLock commit_lock(commit_mu_);
  const std::string path = MovesPath(layout_);
  auto moves = ReadMoves(path);
  if (!moves) {
    if (!merrors::Is(moves.error(), merrors::ErrNotExist)) {
      // Written in full before its transaction committed: a damaged one belongs to a batch that
      // never committed.
      logger_.Warn("ignoring the moves of an unfinished batch", mlog::Err(moves.error()));
    }
    return;
  }
  int64_t moved = 0;
  for (const PlannedMove& m : *moves) {
    const std::string from = layout_.EntryPath(kPendingLayer, m.ns, m.key);
    PlannedMove now;
    // A file that a later writer put at the path is not the batch's.
    if (IdentifyFile(from, now) || now.inode != m.inode || now.size != m.size ||
        now.mtime_ns != m.mtime_ns) {
      continue;
    }
    bool committed = false;
    db_->View([&](fenwix::Tx& tx) -> Error {
      if (fenwix::Bucket* cache = tx.Bucket(kCacheBucket)) {
        auto v = cache->Get(CacheKey(m.ns, m.key));
        committed = v && *v == m.record;
      }
      return {};
    });
    if (!committed) continue;
    const std::string to = layout_.EntryPath(kCommittedLayer, m.ns, m.key);
    Error err = ops_.OsRename(from, to);
    if (err) {
      ops_.OsMkdirAll(to.substr(0, to.find_last_of('/')), kDirMode);
      err = ops_.OsRename(from, to);
    }
    if (err) {
      logger_.Error("error moving a committed entry left in the pending layer",
                    mlog::String("namespace", m.ns), mlog::String("key", m.key), mlog::Err(err));
      continue;
    }
    ++moved;
    unsecured_moves_.push_back(m);
  }
  logger_.Info("finished the moves of a batch that committed before the previous run ended",
               mlog::Int("files moved", moved), mlog::Int("files planned", moves->size()));
  // The pending layer is dropped next: the moves must be durable before that.
  moves_file_written_ = true;
  SecureMoves();
}

void Cache::FinishCommit(CommitEffects& effects) {
  for (const std::string& path : effects.removals) ops_.OsRemove(path);
  std::vector<const CommitEffects::Move*> failed;
  for (const auto& m : effects.moves) {
    // Files reach the committed layer only once their records are durable, so a failed
    // transaction never leaves a file there that nothing tracks.
    Error first = ops_.OsRename(m.from, m.to);
    if (first) {
      const size_t slash = m.to.find_last_of('/');
      Error mkdir = ops_.OsMkdirAll(m.to.substr(0, slash), kDirMode);
      Error second = ops_.OsRename(m.from, m.to);
      if (second) {
        auto st = ops_.OsStat(m.from);
        // A delete removed the pending file meanwhile: its own action removes the record.
        if (!st && merrors::Is(st.error(), merrors::ErrNotExist)) {
          committed_chan_.TrySend(CacheKey(m.ns, m.key));
          continue;
        }
        Error status = st ? Error() : st.error();
        logger_.Error("error from fenwixCommitTx in fenwixCommitPending",
                      mlog::String("namespace", m.ns), mlog::String("key", m.key),
                      mlog::Json("entry", EntryJson(m.entry)),
                      mlog::Err(merrors::ErrSlice({first, mkdir, second, status}).ToError()));
        ops_.OsRemove(m.from);
        failed.push_back(&m);
        continue;
      }
    }
    committed_chan_.TrySend(CacheKey(m.ns, m.key));
  }
  if (failed.empty()) return;
  // The records of files that could not be moved would name content that is not there.
  Error err = db_->Update([&](fenwix::Tx& tx) -> Error {
    for (const auto* m : failed) {
      DeleteOutcome r = FenwixDeleteTx(tx, m->ns, m->key, m->entry.Creation, 255);
      if (r.err && !merrors::Is(r.err, merrors::ErrExist)) {
        logger_.Error("error from cache.fenwixDeleteTx in fenwixCommitPending",
                      mlog::String("namespace", m->ns), mlog::String("key", m->key),
                      mlog::Err(r.err));
      }
    }
    return {};
  });
  if (err) logger_.Error("error in fenwixCommitPending", mlog::Err(err));
}

Error Cache::FenwixDeleteNamespace(std::string_view ns) {
  const std::string prefix = CacheKey(ns, "");
  std::string resume = prefix;
  for (;;) {
    std::vector<std::string> keys;
    bool more = false;
    Error err = db_->View([&](fenwix::Tx& tx) -> Error {
      auto cache = Need(tx, kCacheBucket);
      if (!cache) return cache.error();
      fenwix::Cursor c = (*cache)->Cursor();
      for (fenwix::Item it = c.Seek(resume); it && it.key->starts_with(prefix); it = c.Next()) {
        if (keys.size() == kDeleteNamespacePass) {
          resume = std::string(*it.key);
          more = true;
          break;
        }
        keys.emplace_back(it.key->substr(prefix.size()));
      }
      return {};
    });
    if (err) return err;
    if (keys.empty()) break;
    err = db_->Update([&](fenwix::Tx& tx) -> Error {
      for (const std::string& k : keys) {
        if (DeleteOutcome r = FenwixDeleteTx(tx, ns, k, mtime::Time(), 255); r.err) return r.err;
      }
      return {};
    });
    if (err) return err;
    if (!more) break;
  }
  return db_->Update([&](fenwix::Tx& tx) -> Error {
    auto cr = Need(tx, kCreationBucket);
    if (!cr) return cr.error();
    Error err = (*cr)->DeleteBucket(ns);
    if (err && !merrors::Is(err, fenwix::ErrBucketNotFound)) return err;
    return {};
  });
}

}  // namespace vellicor::mcache
