// The tracking database engine: a single-file, copy-on-write B+tree key/value store with
// nested buckets, one read-write transaction at a time and any number of read-only
// transactions, each on the snapshot that was current when it began.
//
// Usage:
//   auto db = DB::Open(path, 0664, &opts);            // Result<std::unique_ptr<DB>>
//   Error err = (*db)->Update([](Tx& tx) -> Error {   // commits when fn returns nil
//     auto b = tx.CreateBucketIfNotExists("name");
//     if (!b) return b.error();
//     return (*b)->Put("key", "value");
//   });
//   (*db)->View([](Tx& tx) -> Error { ...; return {}; });
//
// Contracts:
// - Keys and values handed out are views of memory the engine owns (the read-only mapping or
//   the transaction), valid until the transaction ends; copy what you keep longer.
// - Put copies both key and value into memory owned by the transaction.
// - A task that holds a read-only transaction must not run a read-write transaction that may
//   grow the file: growing remaps the file, and a remap waits for every reader to end.
// - A damaged file never makes the engine read outside the mapping: the failure becomes an
//   error ("assertion failed: ..." or a text naming the damage). Operations that return no error
//   (Get, Bucket, cursor moves) raise it as an InternalError exception; Update and View turn
//   that exception into their error after rolling back.
// - After a commit failed while writing or flushing its meta page, every later read-write Begin
//   fails with ErrMetaWriteFailed until the handle is closed and reopened.
// - Check returns its findings as a list (empty when the file is sound) rather than a queue.
// - A commit flushes its pages, then writes its meta page (the record, then zero bytes) and
//   flushes again. Files whose meta pages carry a seal, written by one-flush commits of earlier
//   versions, still open: Open passes over a newest meta whose seal its pages do not match (see
//   Seal in format.h).
// - Not built: Batch, WriteTo/Copy/CopyFile and Mlock; the system never calls them.
// Thread-safety: a DB may be shared by any number of threads; a Tx and its buckets and cursors
// are used by one thread at a time. Every Tx must end before its DB is destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenwix/errors.h"
#include "fenwix/file.h"
#include "fenwix/format.h"
#include "fenwix/locks.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/mutex.h"

namespace vellicor::fenwix {

class Freelist;
class Tx;

inline constexpr int kDefaultMaxBatchSize = 1000;
inline constexpr std::chrono::milliseconds kDefaultMaxBatchDelay{10};
inline constexpr uint64_t kDefaultAllocSize = 16 * 1024 * 1024;

struct Options {
  // How long Open keeps trying to take the file lock; 0 waits without limit.
  std::chrono::nanoseconds Timeout{0};
  bool NoGrowSync = false;
  // Commit writes no free-list page; the list is rebuilt by a page scan on open.
  bool NoFreelistSync = false;
  bool PreLoadFreelist = false;
  std::string FreelistType = "array";  // or "hashmap"
  bool ReadOnly = false;
  int MmapFlags = 0;
  uint64_t InitialMmapSize = 0;
  // Page size of a new file; 0 means the operating system's page size.
  uint32_t PageSize = 0;
  bool NoSync = false;
  // How the file is opened; empty means OpenOsFile.
  OpenFileFunc OpenFile;
  // Clock for the waits between lock attempts; null means the real clock.
  mconc::Clock* Clock = nullptr;
};

Options DefaultOptions();

// Counters of one transaction (or the sum over ended ones). Times in nanoseconds.
struct TxStats {
  int64_t PageCount = 0;
  int64_t PageAlloc = 0;
  int64_t CursorCount = 0;
  int64_t NodeCount = 0;
  int64_t NodeDeref = 0;
  int64_t Rebalance = 0;
  int64_t RebalanceTime = 0;
  int64_t Split = 0;
  int64_t Spill = 0;
  int64_t SpillTime = 0;
  int64_t Write = 0;
  int64_t WriteTime = 0;

  TxStats Sub(const TxStats& other) const;
  void Add(const TxStats& other);
};

// Atomically increases one TxStats counter.
inline void Inc(int64_t& counter, int64_t delta = 1) {
  std::atomic_ref<int64_t>(counter).fetch_add(delta, std::memory_order_relaxed);
}

struct Stats {
  int64_t FreePageN = 0;
  int64_t PendingPageN = 0;
  int64_t FreeAlloc = 0;
  int64_t FreelistInuse = 0;
  int64_t TxN = 0;
  int64_t OpenTxN = 0;
  fenwix::TxStats TxStats;

  fenwix::Stats Sub(const fenwix::Stats* other) const;
};

struct Info {
  const uint8_t* Data = nullptr;
  uint32_t PageSize = 0;
};

struct PageInfo {
  pgid_t ID = 0;
  std::string Type;
  int Count = 0;
  int OverflowCount = 0;
};

// Mapping size for a file of `size` bytes: powers of two from 32 KiB to 1 GiB, then whole GiB
// rounded to the page size; "mmap too large" above the format's limit.
Result<uint64_t> MmapSize(uint64_t size, uint32_t page_size);

// The operating system's memory page size, read once.
uint32_t OsPageSize();

class DB {
 public:
  static Result<std::unique_ptr<DB>> Open(const std::string& path, mode_t mode,
                                          const Options* options = nullptr);
  // Closes the handle (waiting for its transactions) when still open.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the running transactions, unmaps, unlocks and closes. A closed handle: success.
  Error Close();
  Result<std::unique_ptr<Tx>> Begin(bool writable);
  Error Update(const std::function<Error(Tx&)>& fn);
  Error View(const std::function<Error(Tx&)>& fn);
  Error Sync();
  fenwix::Stats Stats();
  // "assertion failed: database file isn't correctly mapped" without a mapping.
  Result<fenwix::Info> Info();
  const std::string& Path() const { return path_; }
  bool IsReadOnly() const { return read_only_; }
  // "DB<\"path\">".
  std::string String() const;

  // Settings; change them only while no transaction runs.
  bool StrictMode = false;
  bool NoSync = false;
  bool NoFreelistSync = false;
  bool NoGrowSync = false;
  bool PreLoadFreelist = false;
  std::string FreelistType = "array";
  int MmapFlags = 0;
  int MaxBatchSize = kDefaultMaxBatchSize;
  std::chrono::nanoseconds MaxBatchDelay = kDefaultMaxBatchDelay;
  uint64_t AllocSize = kDefaultAllocSize;

  uint32_t page_size() const { return page_size_; }
  // One line per meta page, for tools that report on a file: its txid, whether it is the
  // current, the previous or a passed-over meta, and what follows its record (zero bytes, or a
  // seal of a one-flush commit and whether the pages match it). Empty without a mapping; call
  // it while no write transaction runs.
  std::vector<std::string> DescribeMetaPages() const;

 private:
  friend class Tx;
  friend class DBTestPeer;
  DB() = default;

  Error Flock(bool exclusive, std::chrono::nanoseconds timeout);
  Error Funlock();
  Error Init();
  Result<uint32_t> GetPageSize(uint64_t file_size);
  Error Mmap(uint64_t minsz);
  Error Munmap();
  Error CloseLocked();
  // The current meta; raises "fenwa.DB.meta(): invalid meta pages" when neither validates.
  // Passes over the meta page that ConfirmNewestMeta found unconfirmed.
  Meta CurrentMeta() const;
  // At open: when the newest meta carries a seal that the pages in the file do not match, its
  // commit did not reach the disk whole, and the previous meta is current (see Seal).
  void ConfirmNewestMeta();
  enum class SealCheck { kNone, kDamaged, kMatches, kMismatch };
  // What meta page `page` (holding the valid record m) carries after its record, checked
  // against the pages in the mapping.
  SealCheck CheckSeal(int page, const Meta& m) const;
  // The page image at id in the mapping, bounded by the mapping's end; raises when outside.
  PageView PageAt(pgid_t id) const;
  void LoadFreelist();
  std::vector<pgid_t> FreePages();
  Result<std::unique_ptr<Tx>> BeginTx();
  Result<std::unique_ptr<Tx>> BeginRWTx();
  void ReleasePending() REQUIRES(metalock_);
  void RemoveTx(Tx* tx);
  Error Grow(uint64_t sz);
  std::vector<uint8_t> GetPageBuffer();
  void PutPageBuffer(std::vector<uint8_t> buf);
  Error RunManaged(bool writable, const std::function<Error(Tx&)>& fn);
  // A transaction's end after its locks are released: its last touch of the handle.
  void LeaveTx() EXCLUDES(quiet_mu_);

  std::string path_;
  OpenFileFunc open_file_;
  std::unique_ptr<File> file_;
  mconc::Clock* clock_ = nullptr;
  const uint8_t* data_ = nullptr;
  uint64_t datasz_ = 0;
  uint64_t mapped_pages_ = 0;
  uint64_t filesz_ = 0;
  uint32_t page_size_ = 0;
  bool opened_ = false;
  bool read_only_ = false;
  bool locked_ = false;
  Error poisoned_;
  // The meta page (0 or 1) found unconfirmed at open, -1 for none; cleared when a commit writes
  // that page again.
  std::atomic<int> unconfirmed_meta_{-1};

  Tx* rwtx_ = nullptr;
  std::vector<Tx*> txs_ GUARDED_BY(metalock_);
  fenwix::Stats stats_ GUARDED_BY(statlock_);
  std::unique_ptr<Freelist> freelist_;
  bool freelist_loaded_ = false;
  mconc::Mutex freelist_load_mu_;  // a read-only handle loads its list on first Check

  mconc::Mutex pool_mu_;
  std::vector<std::vector<uint8_t>> page_pool_ GUARDED_BY(pool_mu_);

  // Lock order: rwlock_, metalock_, mmaplock_, statlock_, quiet_mu_. The writer lock and the
  // mapping lock are held by a transaction from its begin to its end, on whichever thread ends
  // it: the analysis cannot follow them, so they are no capabilities; the others are.
  Gate rwlock_;
  mconc::Mutex metalock_ ACQUIRED_BEFORE(statlock_, quiet_mu_);
  WriterPreferringLock mmaplock_;
  mconc::SharedMutex statlock_ ACQUIRED_BEFORE(quiet_mu_);

  // Transactions begun and not yet past their last touch of the handle. A transaction lets go
  // of the writer or mapping lock before it updates the statistics, so Close, which takes those
  // locks, also waits here until no transaction can still reach the handle.
  mconc::Mutex quiet_mu_;
  mconc::CondVar quiet_cv_;
  int64_t touching_ GUARDED_BY(quiet_mu_) = 0;
  // For tests: runs in a transaction's end between the release of its lock and its last touch.
  std::function<void()> end_hook_;
};

}  // namespace vellicor::fenwix
