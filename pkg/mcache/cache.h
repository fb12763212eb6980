// `Cache`: the agent's disk cache store, run as the worker "cache".
//
// Entries are files in three layer directories (see layout.h); committed entries are recorded
// in the tracking file `<Dir>/cachedb/fenwix.db`. Writers' creates, accesses and deletes collect
// in the pending batch and reach the tracking file in one write transaction when `MaxPending`
// actions have gathered, kCommitDelay after a batch's first action, before each scheduled pass
// and at `Cleanup` (at once when `MaxPending` is 0 or below). Refusals are merrors::ErrExist,
// misses merrors::ErrNotExist.
//
// - Create gives a writer for a new version of an entry, refused when its record or its pending
//   create is as new or newer or of a higher rank, or a hashed writer is at work on it. Nothing
//   is stored unless the writer's last close finds the declared size (and the content hash, when
//   one is checked) met; the version is then pending, and committed with its batch.
// - Open serves one version whole: the bytes of the version whose blob hash it reports, read
//   from the pending or committed layer, from memory (held_values.h) or, while a hashed writer is
//   at work, as that writer writes them. An Open that returns after a Delete returned misses; a
//   file missing or of another length than its record reads as a miss and its record is dropped.
// - Delete has removed the entry's files when it returns, unless a pending create of a higher
//   rank refuses it; the record goes with the next commit, unless one of a higher rank refuses.
//
// Durability: before a batch's records commit, the batch's own files are flushed (their data and
// their pending-layer directories' names); the tracking file is synced at every commit. Moves
// into the committed layer are written down (moves.h) until a later flush has made them durable,
// and a start finishes any that a crash undid. After a power loss the committed records survive
// with their files' bytes; entries still pending are lost; a file that cannot be flushed is
// dropped from its batch.
//
// Bounds: the pending batch holds at most PendingLimit() actions; an operation that would add
// one more waits until a commit has taken the batch, so the work acknowledged but not yet
// committed is at most two batches. A writer reserves its file's space kReserveStep ahead of the
// bytes written, never its whole declared size at once.
//
// Thread-safety: every public operation may be called from any thread; a handle is used by one
// thread at a time. The store lock and its protocol are described beside `pending_mu_`. Handles
// must be closed, and no operation started, after Cleanup; the store outlives its handles.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenwix/db.h"
#include "fenwix/tx.h"
#include "pkg/mcache/config.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mcache/held_values.h"
#include "pkg/mcache/layout.h"
#include "pkg/mcache/moves.h"
#include "pkg/mcache/os_ops.h"
#include "pkg/mcache/record.h"
#include "pkg/mconc/chan.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/mutex.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mlog/logger.h"
#include "rollcall/worker.h"

namespace vellicor::i15n {
class Counter;
class Gauge;
class I15N;
}  // namespace vellicor::i15n

namespace vellicor::mcache {

// Hits, misses and bytes of one component: "hits", "misses", "bytes_in", "bytes_out", with the
// prefix "cache_" unless the component's name ends in "cache" ("" means "cache").
struct Metrics {
  std::shared_ptr<i15n::Counter> Hits;
  std::shared_ptr<i15n::Counter> Misses;
  std::shared_ptr<i15n::Counter> BytesIn;
  std::shared_ptr<i15n::Counter> BytesOut;
};
Metrics NewMetrics(i15n::I15N& instrm, std::string component);

enum class PendingAction : uint8_t { kCreate = 0, kAccess = 1, kDelete = 2 };

// One action of the pending batch: a create carries the whole record, an access only `Access`,
// a delete only `Rank`.
struct PendingEntry {
  PendingAction action = PendingAction::kCreate;
  DbEntry entry;
};

// namespace -> key -> action; at most one action per entry.
using PendingBatch = NameMap<NameMap<PendingEntry>>;

// Returned by a writer's close after `Abandon`: nothing was stored.
extern const merrors::Error ErrAbandoned;  // "cache entry writer abandoned"

namespace internal {
struct WriterJob;
class EntryFile;
}  // namespace internal

class Cache : public rollcall::Worker {
 public:
  static constexpr int kCreateAttempts = 10;
  static constexpr mconc::Duration kCreateRetryWait = std::chrono::milliseconds(100);
  static constexpr mconc::Duration kFollowerWait = std::chrono::milliseconds(100);
  static constexpr size_t kDeleteNamespacePass = 1000;
  // The pending batch's bound when `MaxPending` is below it.
  static constexpr int64_t kMinPendingLimit = 1024;
  // How far a writer's reserved space runs ahead of the bytes it has written.
  static constexpr int64_t kReserveStep = 8 << 20;
  // Threads that flush a batch's files together. Each flush mostly waits for the file system's
  // journal commit, which flushes waiting together share: a batch of 1000 small files flushed
  // in half the time with 16 as with 4.
  static constexpr int kFlushThreads = 16;
  // The longest a batch waits for more actions once its first one has come: a batch smaller
  // than `MaxPending` commits then, so that work acknowledged just before the puts stop does not
  // wait for the monitor's schedule. Under load a batch fills long before.
  static constexpr mconc::Duration kCommitDelay = std::chrono::milliseconds(200);
  // Looks an open takes without holding the store lock across its file-system calls before it
  // takes one with the lock held throughout.
  static constexpr int kOpenAttempts = 4;

  // Builds the store: drops a leftover pending layer, opens the tracking file, probes
  // preallocation and checks the eviction settings against the disk. Empty members of `ops`
  // become the platform's operations (`config.DiskUsage`, when set, is the disk-usage one).
  static merrors::Result<std::unique_ptr<Cache>> New(Config config, Ops ops = {});
  ~Cache() override;

  // Worker.
  merrors::Error Init() override;
  // Commits the batch whenever the commit trigger fires, kCommitDelay after a batch's first
  // action and on the monitor's schedule, and passes the writers' eviction requests to the
  // eviction operation, until a signal arrives or the trigger closes. Always succeeds.
  merrors::Error Run(rollcall::SignalChan signals) override;
  // Commits the pending batch and closes the tracking file; a second call does nothing.
  merrors::Error Cleanup() override;

  // Cache keys (namespace, 0x00, key) of committed creates; full queues drop keys.
  mconc::Chan<std::string> CommittedChan() const { return committed_chan_; }

  // A writer for a new version of the entry. `size` is the expected size, -1 when unknown;
  // `hasher` and `hasher_hash` (the expected digest as lower-case hexadecimal) are optional;
  // `blob_hash` 0 means none.
  merrors::Result<std::unique_ptr<File>> Create(std::string_view ns, std::string_view key,
                                                mtime::Time creation, mtime::Time expiration,
                                                uint8_t retention, uint8_t rank, int64_t size,
                                                std::unique_ptr<Hasher> hasher,
                                                std::function<std::string()> hasher_hash,
                                                uint64_t blob_hash);
  merrors::Result<std::unique_ptr<File>> Open(std::string_view ns, std::string_view key);
  merrors::Result<std::unique_ptr<File>> OpenWithoutUpdatingAccessTime(std::string_view ns,
                                                                       std::string_view key);
  merrors::Error Delete(std::string_view ns, std::string_view key, uint8_t rank);
  merrors::Error DeleteNamespace(std::string_view ns);

  // Swaps the pending batch out and commits it. The batch stays visible to every check of the
  // store until its files have moved; operations that would change an entry of it (a writer's
  // close, a delete, a namespace's deletion) wait until then.
  void CommitPending();
  // For tests: operations waiting for the batch being committed.
  int CommitWaiters();
  // For tests: operations waiting for a writer's rename into the pending layer.
  int PlacingWaiters();
  // For tests: operations waiting for room in the pending batch.
  int RoomWaiters();
  // For tests: the values held in memory and their bytes.
  std::pair<size_t, int64_t> HeldValueCount();
  // The most actions the pending batch holds: `MaxPending`, at least kMinPendingLimit.
  int64_t PendingLimit() const { return pending_limit_; }
  // The most bytes the cache may ever hold: the volume's size, lowered by `MaxUsedBytes` and
  // `MaxUsedPercent` where they are set; none when the disk usage cannot be read.
  std::optional<uint64_t> Capacity();
  // Runs `fn` in a write transaction of the tracking file while no batch commit is between its
  // transaction and the moves of its files into the committed layer. Removals go through it: one
  // run in that gap would drop a new record whose file then arrives untracked.
  merrors::Error UpdateBetweenCommits(const std::function<merrors::Error(fenwix::Tx&)>& fn);
  // The values held in memory and the change counts that keep them valid; a removal of a record
  // with its file tells them (NoteRecordRemoved) once the file is gone.
  HeldValues& held() { return held_; }

  // --- record operations on the tracking file ---
  merrors::Result<std::optional<DbEntry>> FenwixEntry(std::string_view ns, std::string_view key);
  // Deletes a record unless it was created after `if_creation_older_than` (when not zero) or
  // has a rank above `if_lesser_or_equal_rank` (merrors::ErrExist), then removes its committed
  // file (unless `remove_file` is false: the caller removed it already). `bytes` and `items`
  // are the recorded size and 1 once the record's keys went (also when the file's removal then
  // failed), 0 and 0 when there was no record.
  struct DeleteOutcome {
    int64_t bytes = 0;
    int64_t items = 0;
    merrors::Error err;
  };
  DeleteOutcome FenwixDeleteTx(fenwix::Tx& tx, std::string_view ns, std::string_view key,
                               mtime::Time if_creation_older_than, uint8_t if_lesser_or_equal_rank,
                               bool remove_file = true);
  merrors::Error FenwixAccessTx(fenwix::Tx& tx, std::string_view ns, std::string_view key,
                                mtime::Time access);
  merrors::Error FenwixDeleteNamespace(std::string_view ns);
  merrors::Result<int64_t> FenwixAddMetaInt64(fenwix::Tx& tx, std::string_view key, int64_t n);
  merrors::Result<int64_t> FenwixGetMetaInt64(fenwix::Tx& tx, std::string_view key);
  // Runs a batch in one write transaction; failures are logged, never returned.
  void FenwixCommitPending(const PendingBatch& batch);

  // --- for the parts built on the store (eviction, listings, asset records) and tests ---
  const Config& config() const { return config_; }
  const Layout& layout() const { return layout_; }
  fenwix::DB& db() { return *db_; }
  // Replace operations only while no other operation runs.
  Ops& ops() { return ops_; }
  const mlog::Logger& logger() const { return logger_; }
  mconc::Clock& clock() const { return *clock_; }
  Metrics& metrics() { return metrics_; }
  mconc::Chan<bool> commit_trigger() const { return commit_trigger_; }
  mconc::Chan<uint64_t> evict_chan() const { return evict_chan_; }
  bool preallocation_enabled() const { return preallocate_; }
  // Pending actions waiting for the next commit.
  int64_t PendingCount();

  // The gauges and counters of component "cache" that eviction keeps.
  struct EvictionMetrics {
    std::shared_ptr<i15n::Gauge> BytesStored;
    std::shared_ptr<i15n::Gauge> FilesStored;
    std::shared_ptr<i15n::Counter> BytesEvicted;
    std::shared_ptr<i15n::Counter> FilesEvicted;
    std::shared_ptr<i15n::Counter> BytesEvictedUnscheduled;
    std::shared_ptr<i15n::Counter> FilesEvictedUnscheduled;
  };
  EvictionMetrics& eviction_metrics() { return eviction_metrics_; }

 private:
  friend class internal::EntryFile;
  struct CommitEffects;

  Cache(Config config, Ops ops);
  merrors::Error PrepareLayers();
  // Moves the files of a batch whose records committed but whose moves did not all run.
  void FinishLeftoverMoves() EXCLUDES(commit_mu_);
  merrors::Error FenwixNew();
  void ProbePreallocation();
  void CheckEvictionSettings();

  merrors::Result<std::unique_ptr<File>> OpenEntry(std::string_view ns, std::string_view key,
                                                   bool update_access_time);
  merrors::Result<std::unique_ptr<File>> OpenDiscard(std::string_view key);
  // A reader that follows `job`, counted in by the caller under pending_mu_.
  merrors::Result<std::unique_ptr<File>> OpenFollower(std::shared_ptr<internal::WriterJob> job,
                                                      const std::string& ns, const std::string& key,
                                                      bool access) EXCLUDES(pending_mu_);
  // What an open saw of an entry under the store lock, and the counts that tell whether it
  // changed since.
  struct OpenView {
    HeldValues::Seen seen;
    uint64_t commits_done = 0;
    bool has_action = false;  // a create or a delete of the entry in a batch
    std::optional<DbEntry> pending_create;
  };
  struct OpenProbe;
  OpenView ViewLocked(std::string_view ns, std::string_view key, size_t slot) REQUIRES(pending_mu_);
  // Opens the file of the version `view` names and reads its record; no store lock needed.
  OpenProbe ProbeEntry(const std::string& ns, const std::string& key, const std::string& tail,
                       const OpenView& view);
  // Moves the access times that held hits queued into the pending batch.
  void MergeQueuedAccessesLocked() REQUIRES(pending_mu_);
  // `now` is read before the lock is taken.
  void UpdateAccessTimeLocked(const std::string& ns, const std::string& key, const mtime::Time& now)
      REQUIRES(pending_mu_);
  void RunBatchNowLocked(const std::string& ns, const std::string& key, PendingEntry action)
      REQUIRES(pending_mu_);
  PendingEntry* FindPendingLocked(std::string_view ns, std::string_view key) REQUIRES(pending_mu_);
  // The entry's action in the pending batch or in the batch being committed.
  const PendingEntry* FindActionLocked(std::string_view ns, std::string_view key)
      REQUIRES(pending_mu_);
  // A record whose file is missing or of another length (`file_size`, -1 when absent), or that
  // does not decode (`seen` none).
  struct StaleRecord {
    std::string ns;
    std::string key;
    std::optional<DbEntry> seen;
    int64_t file_size = -1;
  };
  // Deletes the stale record with its file unless a newer version replaced it meanwhile.
  void DropStaleRecord(const StaleRecord& stale);
  void PutPendingLocked(const std::string& ns, const std::string& key, PendingEntry action)
      REQUIRES(pending_mu_);
  // Whether the pending batch has no room for an action of an entry that has none in it. Writers
  // renaming their file without the lock have their room taken already.
  bool FullLocked() const REQUIRES(pending_mu_) {
    return pending_count_ + static_cast<int64_t>(placing_.size()) >= pending_limit_;
  }
  // Waits, letting go of pending_mu_ meanwhile, until a commit has made room in the batch.
  void AwaitRoomLocked() REQUIRES(pending_mu_);
  // Whether the batch being committed holds an action of the entry (of the namespace when `key`
  // is null).
  bool CommittingLocked(std::string_view ns, const std::string_view* key) const
      REQUIRES(pending_mu_);
  // Waits, letting go of pending_mu_ meanwhile, until the batch being committed holds no action
  // of the entry (of the namespace when `key` is null).
  void AwaitCommitOfLocked(std::string_view ns, const std::string_view* key) REQUIRES(pending_mu_);
  // Waits, letting go of pending_mu_ meanwhile, until no writer is moving a file into the
  // pending path of the entry (of the namespace when `key` is null) and the batch being committed
  // holds no action of it.
  void AwaitPlacingAndCommitOfLocked(std::string_view ns, const std::string_view* key)
      REQUIRES(pending_mu_);
  bool PlacingLocked(std::string_view ns, const std::string_view* key) const REQUIRES(pending_mu_);
  // The writer's check and commit, run by the last close of a writer and its followers; the
  // commit may let go of pending_mu_ meanwhile.
  merrors::Error CompleteWriterLocked(internal::WriterJob& job) REQUIRES(pending_mu_);
  // Whether the writer's content passes its checks (declared size, content hasher); the error
  // says why not. Run when the writer closes, so that its followers know before they end.
  static merrors::Error CheckWriterContent(internal::WriterJob& job);
  void RollBackWriterLocked(internal::WriterJob& job) REQUIRES(pending_mu_);
  // Reserves the first `target` bytes of a writer's file, of which `more` are not yet reserved.
  // When the disk has no room, asks eviction for `more` and the pending batch's commit, and tries
  // again kCreateRetryWait later, up to kCreateAttempts times; the last failure is returned.
  merrors::Error ReserveAhead(UnderlyingFile& file, int64_t target, int64_t more,
                              std::string_view ns, std::string_view key);
  // The first reservation of a writer that declared `size` bytes: one step, at most `size`.
  static int64_t FirstReservation(int64_t size) { return std::min(size, kReserveStep); }
  void UnregisterWriterLocked(internal::WriterJob& job) REQUIRES(pending_mu_);
  void ScheduledPass();
  // Sets the stored-bytes and stored-files gauges from the tracking file's counters.
  void RefreshStoredGauges();
  void UnscheduledPass(uint64_t amount);
  // Lets go of pending_mu_ around the rename into the pending layer when it may.
  merrors::Error CommitClosedWriterLocked(internal::WriterJob& job) REQUIRES(pending_mu_);
  merrors::Error RemoveNamespaceTree(std::string_view layer, std::string_view ns)
      REQUIRES(pending_mu_);

  // The record of an entry as stored: none, a record, or one that does not decode.
  struct RecordLookup {
    std::optional<DbEntry> entry;
    merrors::Error undecodable;
  };
  merrors::Result<RecordLookup> LookupRecord(std::string_view ns, std::string_view key);
  // Removes an undecodable record and the index keys that name its entry; the size the counter
  // lost.
  merrors::Result<int64_t> RemoveUndecodableTx(fenwix::Tx& tx, std::string_view ns,
                                               std::string_view key, const merrors::Error& why);
  // Records a create of the batch; `unflushed` is why its file could not be flushed, if so, and
  // then the create fails.
  merrors::Error FenwixCommitTx(fenwix::Tx& tx, std::string_view ns, std::string_view key,
                                const DbEntry& entry, const merrors::Error& unflushed,
                                CommitEffects& effects);
  // Removes a decoded record's keys and subtracts it from the counters.
  merrors::Error RemoveRecordKeysTx(fenwix::Tx& tx, std::string_view ns, std::string_view key,
                                    const DbEntry& old);
  void FinishCommit(CommitEffects& effects);
  // Makes the files of the batch's creates durable before their records commit, and with them
  // the earlier batches' moves; why each create whose file could not be flushed failed.
  std::unordered_map<const PendingEntry*, merrors::Error> FlushBatchFiles(const PendingBatch& batch)
      REQUIRES(commit_mu_);
  // Flushes every path with OsSyncFile, together, from up to kFlushThreads threads; each
  // path's failure at its index.
  std::vector<merrors::Error> SyncTogether(const std::vector<std::string>& paths);
  // The committed-layer directories that `moves` renamed into.
  std::vector<std::string> MoveDirs(const std::vector<PlannedMove>& moves) const;
  // Flushes the directories of `moves`; false (logged) when one failed.
  bool SyncMoveDirs(const std::vector<PlannedMove>& moves);
  // Makes the moves not yet known durable so, and then drops their written-down record.
  void SecureMoves() REQUIRES(commit_mu_);
  mtime::Time Now() const;

  Config config_;
  Layout layout_;
  Ops ops_;
  mconc::Clock* clock_;
  mlog::Logger logger_;
  Metrics metrics_;
  EvictionMetrics eviction_metrics_;
  std::unique_ptr<fenwix::DB> db_;
  bool preallocate_ = false;

  // The store lock. Held:
  // - through Delete and DeleteNamespace;
  // - by Create for its checks and its registration only: its temporary file, its reservation
  //   and its waits between attempts run without it;
  // - by a writer's close for the writer table and the batch: the handle's file closes without
  //   it, and so does the rename into the pending layer of an entry that has no create or delete
  //   pending (`placing_`);
  // - by Open twice, briefly, never across a system call or the tracking file: once to look at
  //   the writer table and the batches, once to see that nothing which could change its answer
  //   happened to the entry meanwhile (a create or delete in a batch, a writer's file on its way
  //   in, a namespace's deletion, a commit that moved or dropped the file it looked for: the
  //   counts of `held_` and `commits_done_`) and to queue the access time. Between the two it
  //   opens the file, reads its length and looks up its record; when something did change it
  //   looks again, and after kOpenAttempts - 1 such looks with the lock held throughout;
  // - by a follower's count-in; it opens the writer's temporary file after, and the writer's
  //   last close waits for it;
  // - to swap a batch out: the batch commits outside it and stays visible to Open and the rank
  //   checks until its files have moved; a writer's close, a Delete or a DeleteNamespace that
  //   touches an entry of it waits (letting go of the lock) until they have;
  // - never by a held hit (only its shard's lock, held_values.h) nor by eviction.
  // Lock order: pending_mu_, then commit_mu_, then the tracking file's own locks; pending_mu_,
  // then a shard lock of `held_`.
  mconc::Mutex pending_mu_ ACQUIRED_BEFORE(commit_mu_);
  // digest of (namespace, key) -> the hashed writer at work on it.
  std::unordered_map<std::string, std::shared_ptr<internal::WriterJob>> in_progress_writers_
      GUARDED_BY(pending_mu_);
  // Temporary files of every writer at work, kept when a namespace's pending tree goes.
  std::multiset<std::string> writer_temp_paths_ GUARDED_BY(pending_mu_);
  PendingBatch pending_ GUARDED_BY(pending_mu_);
  // Changed under pending_mu_; read without it by held hits.
  std::atomic<int64_t> pending_count_{0};
  // The batch whose commit is under way, swapped out of `pending_`. Changed under pending_mu_;
  // its commit reads it without the lock, and nothing changes it until the commit is done.
  PendingBatch committing_;
  bool commit_in_flight_ GUARDED_BY(pending_mu_) = false;
  // Batch commits done, their files moved.
  uint64_t commits_done_ GUARDED_BY(pending_mu_) = 0;
  // Values kept in memory, their access times queued, and the change counts that an open's
  // answer depends on: counted under pending_mu_ (a create or delete put in a batch or run at
  // once, a writer's file set on its way into the pending layer, a delete's removal of files, a
  // hashed writer registered, a namespace's deletion begun; a writer whose temporary file was
  // made without the lock checks the last against its own look) or, for records removed with
  // their files, without it once the file is gone (evictions do not take the lock).
  HeldValues held_;
  // Batch commits whose transaction has ended; a writer whose create saw the same count needs
  // no second look at the record when it closes.
  std::atomic<uint64_t> commits_{0};
  int commit_waiters_ GUARDED_BY(pending_mu_) = 0;
  int placing_waiters_ GUARDED_BY(pending_mu_) = 0;
  int room_waiters_ GUARDED_BY(pending_mu_) = 0;
  int64_t pending_limit_ = kMinPendingLimit;
  // Signalled (on pending_mu_) when a commit takes the pending batch.
  mconc::CondVar room_;
  // Signalled (on pending_mu_) when a commit of `committing_` is done.
  mconc::CondVar commit_done_;
  // Writers renaming their file into the pending layer without the store lock. Their entries
  // have no create or delete in either batch meanwhile, and other writers' closes, deletes and
  // namespace deletions of them wait until the rename is done.
  std::vector<const internal::WriterJob*> placing_ GUARDED_BY(pending_mu_);
  // Signalled (on pending_mu_) when a writer of `placing_` is done.
  mconc::CondVar placed_;

  // Serialises batch commits, so that their moves into the committed layer keep their order.
  mconc::Mutex commit_mu_;
  // Moves into the committed layer that ran after the last flush: a power loss may still undo
  // them, so the moves file keeps them.
  std::vector<PlannedMove> unsecured_moves_ GUARDED_BY(commit_mu_);
  // The moves file lies in the pending layer.
  bool moves_file_written_ GUARDED_BY(commit_mu_) = false;

  // Background deletes of entries without blob hash, waited for by Cleanup.
  mconc::WaitGroup background_;

  mconc::Chan<bool> commit_trigger_{1};
  // Offered when an action lands in an empty pending batch: the loop's batch delay begins.
  mconc::Chan<bool> batch_begun_{1};
  mconc::Chan<uint64_t> evict_chan_{1024};
  mconc::Chan<std::string> committed_chan_;
};

// Prints the tracking file at `path` in readable form: the dump to `out`, complaints about
// malformed keys to `err` (standard output and error when null).
merrors::Error FenwixDump(const std::string& path, std::FILE* out = nullptr,
                          std::FILE* err = nullptr);

// The tracking file's open settings: the engine's defaults with a one-second lock time-out.
fenwix::Options TrackingFileOptions();
// The cache, its tracking file and their directories belong to the agent's account alone.
inline constexpr mode_t kTrackingFileMode = 0600;

// Opens an existing tracking file for the command-line tools (`read_only` under a shared lock): a
// missing file is refused, never created, and a lock held elsewhere past the one-second time-out
// gives the engine's time-out error (still Is fenwix::ErrTimeout) saying that another process
// holds the file's lock.
merrors::Result<std::unique_ptr<fenwix::DB>> OpenTrackingFileForTool(const std::string& path,
                                                                     bool read_only);
// See kTrackingFileMode.
inline constexpr mode_t kDirMode = 0700;

}  // namespace vellicor::mcache
