/*
 * Opens, maps and closes a single-file page database, and starts and ends the transactions over
 * it. Open locks the file, writes a first layout into an empty one or finds the page size of an
 * existing one, maps it, settles which meta page counts and loads the freelist. Readers share
 * mmaplock_ for their whole life, so a remap or a Close waits for them; a writer holds rwlock_
 * instead. Code that holds several of these locks takes them in the order rwlock_, metalock_,
 * mmaplock_. Transactions also count themselves in touching_, which Close waits on last.
 */
#include "fenwix/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fenwix/freelist.h"
#include "fenwix/tx.h"

namespace vellicor::fenwix {
namespace {

// Serves both as the pause between lock attempts and as the margin Flock takes off the caller's
// timeout.
constexpr std::chrono::milliseconds kFlockRetryTimeout{50};
constexpr uint64_t kMaxMmapStep = uint64_t{1} << 30;

// Accepts powers of two from 1024 to 65536; p & (p - 1) clears the lowest set bit, so it is zero
// just for a power of two.
bool ValidPageSize(uint64_t p) { return p >= 1024 && p <= 65536 && (p & (p - 1)) == 0; }

// Escapes quotes, backslashes and control bytes, so a newline comes out as \x0a. Bytes from 0x80
// up pass unchanged, which keeps UTF-8 paths readable.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

Options DefaultOptions() { return Options{}; }

uint32_t OsPageSize() {
  static const uint32_t size = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

namespace {
// Sub and Add both walk this table. A counter missing from it would be left out of the totals by
// Add, and Sub would return its full value instead of the difference.
constexpr int64_t TxStats::*kTxStatsFields[] = {
    &TxStats::PageCount, &TxStats::PageAlloc, &TxStats::CursorCount,   &TxStats::NodeCount,
    &TxStats::NodeDeref, &TxStats::Rebalance, &TxStats::RebalanceTime, &TxStats::Split,
    &TxStats::Spill,     &TxStats::SpillTime, &TxStats::Write,         &TxStats::WriteTime,
};
}  // namespace

TxStats TxStats::Sub(const TxStats& o) const {
  TxStats d = *this;
  for (auto f : kTxStatsFields) d.*f -= o.*f;
  return d;
}

void TxStats::Add(const TxStats& o) {
  for (auto f : kTxStatsFields) Inc(this->*f, o.*f);
}

// Subtracts just the running counters, TxN and TxStats. The other fields keep the current values,
// except OpenTxN, which is zeroed because a count of open transactions has no meaning as a
// difference. With a null other, the stats come back unchanged, OpenTxN included.
Stats Stats::Sub(const fenwix::Stats* other) const {
  if (!other) return *this;
  fenwix::Stats d = *this;
  d.TxN = TxN - other->TxN;
  d.OpenTxN = 0;
  d.TxStats = TxStats.Sub(other->TxStats);
  return d;
}

// Doubles from 32 KiB up to 1 GiB, then rounds up to whole GiB steps, so that a growing file is
// not remapped for each small increase. For example, 40000 bytes gives 65536, and 1.5 GiB gives 2
// GiB. Sizes above kMaxMapSize fail, and rounding is capped at that limit.
Result<uint64_t> MmapSize(uint64_t size, uint32_t page_size) {
  for (int k = 15; k <= 30; ++k) {
    if (size <= (uint64_t{1} << k)) return uint64_t{1} << k;
  }
  if (size > kMaxMapSize) return merrors::Fail(merrors::New("mmap too large"));
  uint64_t sz = size;
  if (sz % kMaxMmapStep) sz += kMaxMmapStep - sz % kMaxMmapStep;
  if (sz % page_size) sz = (sz / page_size + 1) * page_size;
  return std::min(sz, kMaxMapSize);
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, mode_t mode, const Options* options) {
  Options opts = options ? *options : DefaultOptions();
  std::unique_ptr<DB> db(new DB());
  db->opened_ = true;
  db->NoSync = opts.NoSync;
  db->NoGrowSync = opts.NoGrowSync;
  db->MmapFlags = opts.MmapFlags;
  db->NoFreelistSync = opts.NoFreelistSync;
  db->PreLoadFreelist = opts.PreLoadFreelist;
  db->FreelistType = opts.FreelistType;
  db->clock_ = opts.Clock ? opts.Clock : &mconc::RealClock();

  int flags = O_RDWR | O_CREAT;
  if (opts.ReadOnly) {
    db->read_only_ = true;
    flags = O_RDONLY | O_CREAT;
  } else {
    // Writers need the freelist whatever the option says: BeginRWTx releases pending pages through
    // freelist_ without a null check.
    db->PreLoadFreelist = true;
  }
  if (opts.PageSize != 0 && !ValidPageSize(opts.PageSize)) {
    return merrors::Fail(merrors::Errorf("invalid page size {}", opts.PageSize));
  }
  db->open_file_ = opts.OpenFile ? opts.OpenFile : OpenFileFunc(OpenOsFile);
  auto file = db->open_file_(path, flags, mode);
  if (!file) return merrors::Fail(file.error());
  db->file_ = std::move(*file);
  db->path_ = db->file_->Name();

  // Cleans up without taking locks, as no other thread can have the handle yet. CloseLocked also
  // clears opened_, so the Close run later by the destructor finds nothing left to close.
  auto fail = [&](Error err) -> Result<std::unique_ptr<DB>> {
    db->CloseLocked();
    return merrors::Fail(std::move(err));
  };
  if (Error err = db->Flock(!db->read_only_, opts.Timeout)) return fail(err);
  // A first guess: Init uses it for an empty file, and GetPageSize falls back to it when it can
  // read the file but finds no valid meta.
  db->page_size_ = opts.PageSize ? opts.PageSize : OsPageSize();
  auto size = db->file_->Size();
  if (!size) return fail(size.error());
  if (*size == 0) {
    if (Error err = db->Init()) return fail(err);
  } else {
    auto ps = db->GetPageSize(*size);
    if (!ps) return fail(ErrInvalid);
    db->page_size_ = *ps;
  }
  if (Error err = db->Mmap(opts.InitialMmapSize)) return fail(err);
  // Must come before the first CurrentMeta call, which LoadFreelist makes, or the freelist could
  // be read through a meta whose seal does not hold.
  db->ConfirmNewestMeta();
  try {
    if (db->PreLoadFreelist) db->LoadFreelist();
  } catch (const InternalError& e) {
    return fail(e.error());
  }
  if (db->read_only_) return db;
  bool needs_freelist;
  try {
    needs_freelist = !db->NoFreelistSync && db->CurrentMeta().freelist == kPgidNoFreelist;
  } catch (const InternalError& e) {
    return fail(e.error());
  }
  // The file was last committed without a stored freelist, but this handle is to keep one. An
  // empty write transaction is committed to put it on disk.
  if (needs_freelist) {
    auto tx = db->Begin(true);
    if (!tx) return fail(tx.error());
    if (Error err = (*tx)->Commit()) return fail(err);
  }
  return db;
}

DB::~DB() { Close(); }

// Polls with a non-blocking flock so that the timeout can be honoured; a zero timeout waits
// without limit. It gives up once another pause would overrun: with 120 ms, attempts fall at about
// 0, 50 and 100 ms, and the third fails because 100 > 70. A timeout below 50 ms allows one
// attempt.
Error DB::Flock(bool exclusive, std::chrono::nanoseconds timeout) {
  auto start = clock_->Now();
  for (;;) {
    if (::flock(file_->Fd(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
      locked_ = true;
      return Error();
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return merrors::SysError("flock", path_, errno);
    if (timeout.count() != 0 && clock_->Since(start) > timeout - kFlockRetryTimeout) {
      return ErrTimeout;
    }
    clock_->Sleep(kFlockRetryTimeout);
  }
}

Error DB::Funlock() {
  if (::flock(file_->Fd(), LOCK_UN) != 0) return merrors::SysError("flock", path_, errno);
  locked_ = false;
  return Error();
}

// Lays out four pages: metas 0 and 1, an empty freelist on page 2 and an empty leaf as root on
// page 3. pgid is 4, the first page id not yet in use. The metas carry txids 0 and 1, so page 1
// starts as the newer one.
Error DB::Init() {
  const uint32_t p = page_size_;
  std::vector<uint8_t> buf(4 * size_t{p});
  for (txid_t i = 0; i < 2; ++i) {
    Meta m;
    m.magic = kMagic;
    m.version = kVersion;
    m.page_size = p;
    m.root = {3, 0};
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    m.WritePage(buf.data() + i * p);
  }
  SetPageHeader(buf.data() + 2 * p, 2, kFreelistPageFlag, 0, 0);
  SetPageHeader(buf.data() + 3 * p, 3, kLeafPageFlag, 0, 0);
  if (Error err = file_->WriteAt(buf.data(), buf.size(), 0)) return err;
  if (Error err = file_->Sync()) return err;
  filesz_ = buf.size();
  return Error();
}

// The second meta sits one page in, at an offset that depends on the size being sought. If the
// meta at offset 0 is unusable, the loop probes 1024, 2048, 4096 and so on; a file with 4096-byte
// pages is recognised at the third probe.
Result<uint32_t> DB::GetPageSize(uint64_t file_size) {
  std::vector<uint8_t> buf(4096);
  bool any_readable = false;
  auto try_at = [&](uint64_t off, bool allow_tail) -> std::optional<uint32_t> {
    auto n = file_->ReadAt(buf.data(), buf.size(), off);
    if (!n) return std::nullopt;
    // A short read counts just when it ends exactly at the end of the file, and not at offset 0.
    bool readable = *n == buf.size() || (allow_tail && *n == file_size - off);
    if (!readable || *n < kPageHeaderSize + kMetaRecordSize) {
      any_readable = any_readable || readable;
      return std::nullopt;
    }
    any_readable = true;
    Meta m = Meta::Decode(buf.data() + kPageHeaderSize);
    if (m.Validate() || !ValidPageSize(m.page_size)) return std::nullopt;
    return m.page_size;
  };
  if (auto p = try_at(0, false)) return *p;
  for (int i = 0; i <= 14; ++i) {
    uint64_t off = uint64_t{1024} << i;
    if (off + 1024 >= file_size) break;
    if (auto p = try_at(off, true)) return *p;
  }
  // Some part was readable but held no valid meta. Returning the preset size lets Mmap check both
  // metas and report the precise error.
  if (any_readable) return page_size_;
  return merrors::Fail(ErrInvalid);
}

// Replaces the mapping with one of at least minsz bytes. The exclusive lock waits for open read
// transactions, which hold the shared side, since their pages would otherwise vanish under them. A
// failure after Munmap and before the new mapping leaves data_ null, and Begin then returns
// ErrInvalidMapping.
Error DB::Mmap(uint64_t minsz) {
  mmaplock_.Lock();
  struct Unlock {
    WriterPreferringLock& l;
    ~Unlock() { l.Unlock(); }
  } unlock{mmaplock_};

  auto fsize = file_->Size();
  if (!fsize) return merrors::Errorf("mmap stat error: {}", fsize.error().Text());
  if (*fsize < 2 * uint64_t{page_size_}) return merrors::New("file size too small");
  auto size = MmapSize(std::max(*fsize, minsz), page_size_);
  if (!size) return size.error();
  // Has to run before Munmap, while whatever the write transaction's nodes still refer to in the
  // old mapping can be read.
  if (rwtx_) rwtx_->root()->Dereference();
  if (Error err = Munmap()) return err;
  uint64_t len = *size;
  // Touching a mapped page beyond the end of the file raises SIGBUS. A writable file is therefore
  // extended to the mapping's length, while a read-only one is mapped at just its present length.
  if (!read_only_) {
    if (Error err = file_->Truncate(len)) return merrors::Errorf("truncate: {}", err.Text());
  } else {
    len = *fsize;
  }
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, file_->Fd(), 0);
  if (p == MAP_FAILED) return merrors::Errorf("mmap: {}", merrors::ErrnoText(errno));
  // A fault on a page that is not in memory reads that page alone. Without the advice the
  // kernel reads around it as much as the device's read-ahead allows (8 MiB on some volumes),
  // so a get on a tracking file that left memory read 64-145 KiB for a path of 3-4 pages. That
  // read-around brought a whole cold file back in fewer waits (a million random gets on a 1M-key
  // file out of memory: 15 s against 40 s), but each get then pays for pages it never needs and
  // pushes other files out of the page cache.
  ::madvise(p, len, MADV_RANDOM);
  data_ = static_cast<const uint8_t*>(p);
  datasz_ = len;
  mapped_pages_ = len / page_size_;
  Error e0 = Meta::Decode(data_ + kPageHeaderSize).Validate();
  Error e1 = Meta::Decode(data_ + page_size_ + kPageHeaderSize).Validate();
  // One valid meta is enough to go on, since CurrentMeta falls back to the other page.
  if (e0 && e1) return e0;
  return Error();
}

// The fields are cleared even when munmap fails, so that later calls see no mapping. errno is
// saved right after the call for the message.
Error DB::Munmap() {
  if (!data_) return Error();
  int rc = ::munmap(const_cast<uint8_t*>(data_), datasz_);
  int e = errno;
  data_ = nullptr;
  datasz_ = 0;
  mapped_pages_ = 0;
  if (rc != 0) return merrors::New("unmap error: " + merrors::ErrnoText(e));
  return Error();
}

// Tries the meta with the higher txid first, then the other. The page marked by ConfirmNewestMeta
// is skipped even if the other is invalid, in which case this ends in Fatal. Callers must have a
// mapping, as data_ is not checked here.
Meta DB::CurrentMeta() const {
  const Meta m[2] = {Meta::Decode(data_ + kPageHeaderSize),
                     Meta::Decode(data_ + page_size_ + kPageHeaderSize)};
  const int newer = m[1].txid > m[0].txid ? 1 : 0;
  const int skip = unconfirmed_meta_.load(std::memory_order_acquire);
  for (int i : {newer, 1 - newer}) {
    if (i != skip && !m[i].Validate()) return m[i];
  }
  Fatal("fenwa.DB.meta(): invalid meta pages");
}

// Recomputes the hash over the page runs listed in the seal and compares it with the stored one.
// Each page's hash feeds the next, so the order of runs counts. A seal whose txid differs from the
// meta's belongs to another commit and is reported as damaged.
DB::SealCheck DB::CheckSeal(int page, const Meta& m) const {
  Seal seal;
  const Seal::Found found = Seal::Decode(data_ + page * page_size_, page_size_, &seal);
  if (found == Seal::Found::kNone) return SealCheck::kNone;
  if (found == Seal::Found::kDamaged || seal.txid != m.txid) return SealCheck::kDamaged;
  uint64_t hash = 0;
  for (const SealRun& r : seal.runs) {
    // Comparing r.pages with pgid first keeps the subtraction from wrapping, and that in turn
    // bounds the sum below. With pgid 10, a run of 2 from page 8 passes (8 > 8 is false), while a
    // run of 3 fails (8 > 7).
    if (r.start < 2 || r.pages > m.pgid || r.start > m.pgid - r.pages ||
        r.start + r.pages > mapped_pages_) {
      return SealCheck::kDamaged;
    }
    for (uint64_t id = r.start; id < r.start + r.pages; ++id) {
      hash = SealHash(hash, data_ + id * page_size_, page_size_);
    }
  }
  return hash == seal.hash ? SealCheck::kMatches : SealCheck::kMismatch;
}

void DB::ConfirmNewestMeta() {
  const Meta m[2] = {Meta::Decode(data_ + kPageHeaderSize),
                     Meta::Decode(data_ + page_size_ + kPageHeaderSize)};
  const int newer = m[1].txid > m[0].txid ? 1 : 0;
  // An invalid newest meta is passed over by CurrentMeta anyway. Only the newest needs the
  // check: a sealing commit began only after the one before it had been flushed whole.
  if (m[newer].Validate()) return;
  // A meta without a seal is accepted as it stands; just a damaged or mismatching seal makes
  // CurrentMeta use the older page.
  const SealCheck check = CheckSeal(newer, m[newer]);
  if (check == SealCheck::kDamaged || check == SealCheck::kMismatch) {
    unconfirmed_meta_.store(newer, std::memory_order_release);
  }
}

std::vector<std::string> DB::DescribeMetaPages() const {
  std::vector<std::string> lines;
  if (!data_) return lines;
  const txid_t current = CurrentMeta().txid;
  for (int page : {0, 1}) {
    const Meta m = Meta::Decode(data_ + page * page_size_ + kPageHeaderSize);
    if (Error err = m.Validate()) {
      lines.push_back(fmt::format("meta page {}: invalid ({})", page, err.Text()));
      continue;
    }
    const char* state = "previous";
    if (m.txid == current) {
      state = "current";
    } else if (unconfirmed_meta_.load(std::memory_order_acquire) == page) {
      state = "passed over";
    }
    const char* after = "zero bytes after the record";
    switch (CheckSeal(page, m)) {
      case SealCheck::kNone:
        // Tells an untouched tail from one that holds bytes Seal::Decode does not recognise as a
        // seal.
        if (std::any_of(data_ + page * page_size_ + kSealOffset,
                        data_ + (page + 1) * uint64_t{page_size_}, [](uint8_t b) { return b; })) {
          after = "unknown bytes after the record";
        }
        break;
      case SealCheck::kDamaged:
        after = "a damaged seal after the record";
        break;
      case SealCheck::kMatches:
        after = "a seal after the record, its pages match it";
        break;
      case SealCheck::kMismatch:
        after = "a seal after the record, its pages do not match it";
        break;
    }
    lines.push_back(fmt::format("meta page {}: txid {}, {}, {}", page, m.txid, state, after));
  }
  return lines;
}

// Returns a view over the page and its overflow pages; with 4096-byte pages and an overflow of 2
// it spans 12288 bytes. The view points into the mapping, so it must not outlive it. The id check
// comes first because the overflow count is itself read from the page.
PageView DB::PageAt(pgid_t id) const {
  if (!data_ || id >= mapped_pages_) {
    Fatal(fmt::format("page {} lies outside the mapping", id));
  }
  uint64_t off = id * page_size_;
  uint64_t len = datasz_ - off;
  uint32_t overflow = Load<uint32_t>(data_ + off + 12);
  uint64_t want = (uint64_t{overflow} + 1) * page_size_;
  if (want > len) Fatal(fmt::format("page {}: overflow {} reaches past the mapping", id, overflow));
  return PageView(data_ + off, want);
}

// Runs once per open handle. The flag is set after the read, so if that throws, the next call
// starts again with a fresh freelist. When the file stores no freelist, the free ids come from
// FreePages instead.
void DB::LoadFreelist() {
  if (freelist_loaded_) return;
  freelist_ = Freelist::New(FreelistType);
  Meta m = CurrentMeta();
  if (m.freelist == kPgidNoFreelist) {
    freelist_->ReadIDs(FreePages());
  } else {
    PageView p = PageAt(m.freelist);
    p.FastCheck(m.freelist);
    freelist_->Read(p);
  }
  freelist_loaded_ = true;
  mconc::WriterLock sl(statlock_);
  stats_.FreePageN = static_cast<int64_t>(freelist_->FreeCount());
}

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) { return writable ? BeginRWTx() : BeginTx(); }

Result<std::unique_ptr<Tx>> DB::BeginTx() {
  mconc::UniqueLock ml(metalock_);
  // On success this shared lock stays held until RemoveTx, which keeps the mapping in place for
  // the reader.
  mmaplock_.LockShared();
  if (!opened_ || !data_) {
    mmaplock_.UnlockShared();
    return merrors::Fail(!opened_ ? ErrDatabaseNotOpen : ErrInvalidMapping);
  }
  std::unique_ptr<Tx> tx(new Tx(this, false));
  try {
    tx->meta_ = CurrentMeta();
  } catch (const InternalError& e) {
    mmaplock_.UnlockShared();
    tx->db_ = nullptr;
    return merrors::Fail(e.error());
  }
  tx->root_->header_ = tx->meta_.root;
  txs_.push_back(tx.get());
  int64_t n = static_cast<int64_t>(txs_.size());
  {
    mconc::MutexLock ql(quiet_mu_);
    // Counted while metalock_ is still held. Close needs that lock to shut the handle, so it
    // either sees this transaction in the count or makes Begin fail.
    ++touching_;
  }
  ml.Unlock();
  mconc::WriterLock sl(statlock_);
  ++stats_.TxN;
  stats_.OpenTxN = n;
  return tx;
}

// On success rwlock_ stays locked after the return, which allows one writer at a time; each
// failure path unlocks it. A poisoned_ error turns away new writers, while BeginTx does not look
// at it.
Result<std::unique_ptr<Tx>> DB::BeginRWTx() {
  if (read_only_) return merrors::Fail(ErrDatabaseReadOnly);
  rwlock_.Lock();
  mconc::MutexLock ml(metalock_);
  Error err;
  if (!opened_) {
    err = ErrDatabaseNotOpen;
  } else if (!data_) {
    err = ErrInvalidMapping;
  } else if (poisoned_) {
    err = poisoned_;
  }
  if (err) {
    rwlock_.Unlock();
    return merrors::Fail(err);
  }
  std::unique_ptr<Tx> tx(new Tx(this, true));
  try {
    tx->meta_ = CurrentMeta();
    tx->root_->header_ = tx->meta_.root;
    // The writer works on its own copy of the meta under the next txid, so readers that begin
    // meanwhile still get the committed one.
    ++tx->meta_.txid;
    rwtx_ = tx.get();
    ReleasePending();
  } catch (const InternalError& e) {
    rwtx_ = nullptr;
    tx->db_ = nullptr;
    rwlock_.Unlock();
    return merrors::Fail(e.error());
  }
  mconc::MutexLock ql(quiet_mu_);
  ++touching_;
  return tx;
}

// Hands the freelist the txids of the open readers, whose snapshots decide which pending pages can
// be reused. Requires metalock_, which guards txs_.
void DB::ReleasePending() {
  std::vector<txid_t> ids;
  ids.reserve(txs_.size());
  for (Tx* t : txs_) ids.push_back(t->meta_.txid);
  freelist_->ReleaseForReaders(std::move(ids));
}

void DB::RemoveTx(Tx* tx) {
  // Released before metalock_ is taken. BeginTx can hold metalock_ while it waits for mmaplock_
  // behind a remap, and that remap waits for this reader, so the opposite order could deadlock.
  mmaplock_.UnlockShared();
  if (end_hook_) end_hook_();
  int64_t n;
  {
    mconc::MutexLock ml(metalock_);
    auto it = std::find(txs_.begin(), txs_.end(), tx);
    // Fills the gap with the last entry, so removal shifts nothing and txs_ keeps no order.
    if (it != txs_.end()) {
      *it = txs_.back();
      txs_.pop_back();
    }
    n = static_cast<int64_t>(txs_.size());
  }
  {
    mconc::WriterLock sl(statlock_);
    stats_.OpenTxN = n;
    stats_.TxStats.Add(tx->stats_);
  }
  LeaveTx();
}

void DB::LeaveTx() {
  // Notified under the mutex: a Close waiting here returns, and its caller may destroy the
  // handle, only after this unlock, the transaction's last touch.
  mconc::MutexLock ql(quiet_mu_);
  if (--touching_ == 0) quiet_cv_.NotifyAll();
}

// Moves filesz_ ahead of the need, by AllocSize once the mapping is larger than that, so that
// later calls up to the new mark return at once. filesz_ changes after the sync has succeeded, so
// a failed sync is tried again on the next call.
Error DB::Grow(uint64_t sz) {
  if (sz <= filesz_) return Error();
  uint64_t next = datasz_ <= AllocSize ? datasz_ : sz + AllocSize;
  if (!NoGrowSync && !read_only_) {
    if (Error err = file_->Sync()) return merrors::Errorf("file sync error: {}", err.Text());
  }
  filesz_ = next;
  return Error();
}

std::vector<uint8_t> DB::GetPageBuffer() {
  {
    mconc::MutexLock lk(pool_mu_);
    if (!page_pool_.empty()) {
      auto buf = std::move(page_pool_.back());
      page_pool_.pop_back();
      return buf;
    }
  }
  return std::vector<uint8_t>(page_size_);
}

void DB::PutPageBuffer(std::vector<uint8_t> buf) {
  // Zeroed on return, so GetPageBuffer hands out clean bytes whether the buffer is pooled or new.
  // This runs before the lock to keep the time under it short. Buffers must be page_size_ long, as
  // the pool does not check.
  std::fill(buf.begin(), buf.end(), 0);
  mconc::MutexLock lk(pool_mu_);
  if (page_pool_.size() < 1024) page_pool_.push_back(std::move(buf));
}

// Waits for the writer through rwlock_ and for readers through mmaplock_, so a thread that closes
// while its own transaction is open blocks itself.
Error DB::Close() {
  rwlock_.Lock();
  metalock_.lock();
  mmaplock_.Lock();
  Error err = CloseLocked();
  mmaplock_.Unlock();
  metalock_.unlock();
  rwlock_.Unlock();
  // A reader gives up mmaplock_ early in RemoveTx but still uses the handle afterwards. Waiting
  // for touching_ to reach zero covers that last stretch.
  mconc::MutexLock ql(quiet_mu_);
  while (touching_ != 0) quiet_cv_.Wait(quiet_mu_);
  return err;
}

// The caller holds the locks, or is Open with a handle nobody else has. opened_ is cleared first,
// so a second call does nothing and returns success, even after a failed first one.
Error DB::CloseLocked() {
  if (!opened_) return Error();
  opened_ = false;
  freelist_.reset();
  freelist_loaded_ = false;
  if (Error err = Munmap()) return err;
  if (file_) {
    if (!read_only_ && locked_) {
      if (Error err = Funlock()) {
        return merrors::WithCause("fenwa.Close(): funlock error: " + err.Text(), err);
      }
    }
    Error err = file_->Close();
    file_.reset();
    if (err) return merrors::Errorf("db file close: {}", err.Text());
  }
  path_.clear();
  return Error();
}

// Ends the transaction on each path out of fn. An InternalError becomes a returned error, while
// other exceptions roll back and go on to the caller. managed_ is set just while fn runs and is
// cleared before the commit or rollback made here.
Error DB::RunManaged(bool writable, const std::function<Error(Tx&)>& fn) {
  auto t = Begin(writable);
  if (!t) return t.error();
  Tx& tx = **t;
  tx.managed_ = true;
  Error err;
  try {
    err = fn(tx);
  } catch (const InternalError& e) {
    tx.managed_ = false;
    tx.RollbackInternal(true);
    return e.error();
  } catch (...) {
    tx.managed_ = false;
    tx.RollbackInternal(true);
    throw;
  }
  tx.managed_ = false;
  if (err) {
    tx.Rollback();
    return err;
  }
  // A read transaction has nothing to write, so rolling it back is its normal end.
  return writable ? tx.Commit() : tx.Rollback();
}

Error DB::Update(const std::function<Error(Tx&)>& fn) { return RunManaged(true, fn); }
Error DB::View(const std::function<Error(Tx&)>& fn) { return RunManaged(false, fn); }

Error DB::Sync() {
  if (!file_) return ErrDatabaseNotOpen;
  return file_->Sync();
}

fenwix::Stats DB::Stats() {
  mconc::ReaderLock sl(statlock_);
  return stats_;
}

// The result carries the raw mapping address, which is stale once the file is remapped or closed.
Result<fenwix::Info> DB::Info() {
  if (!data_) {
    return merrors::Fail(merrors::New("assertion failed: database file isn't correctly mapped"));
  }
  return fenwix::Info{data_, page_size_};
}

std::string DB::String() const { return "DB<" + Quote(path_) + ">"; }

}  // namespace vellicor::fenwix
