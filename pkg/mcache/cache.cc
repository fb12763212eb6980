#include "pkg/mcache/cache.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>

#include "fenwix/errors.h"
#include "fenwix/file.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/entry_file.h"
#include "pkg/mcache/evict.h"
#include "pkg/mcache/keys.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/pb/crc32.h"

namespace vellicor::mcache {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

const Error ErrAbandoned = merrors::New("cache entry writer abandoned");

namespace {

constexpr std::string_view kDefaultDiscardNamespace = "memory-discard";
// The version of a committed-layer file that no record tracks: no blob hash, no creation.
const DbEntry kUntracked{.Creation = mtime::Time::FromUnix(0, 0)};
constexpr int64_t kPreallocateProbeSize = 1048576;
constexpr int64_t kDefaultCommittedChanSize = 100000;

std::string Dirname(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Error CheckName(std::string_view ns, std::string_view key) {
  // Keys of the tracking file join namespace and key with 0x00: a name holding one would be
  // read back as another entry and could never be evicted.
  if (ns.find('\0') == std::string_view::npos && key.find('\0') == std::string_view::npos) {
    return {};
  }
  return merrors::Errorf("invalid cache entry name {} {}: contains a NUL byte", mfmt::Quote(ns),
                         mfmt::Quote(key));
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

Config Normalize(Config c) {
  if (c.Dir.empty()) c.Dir = ".";
  if (c.MaxUsedBytes == 0) c.MaxUsedBytes = -1;
  if (c.MaxUsedPercent == 0) c.MaxUsedPercent = -1;
  if (c.MonitorInterval < mtime::Duration(std::chrono::seconds(1))) {
    c.MonitorInterval = std::chrono::seconds(1);
  }
  if (c.CommittedChanSize < 0) c.CommittedChanSize = 0;
  if (c.CommittedChanSize == 0) c.CommittedChanSize = kDefaultCommittedChanSize;
  if (c.DiscardNamespace.empty()) c.DiscardNamespace = kDefaultDiscardNamespace;
  return c;
}

size_t CommittedCapacity(int64_t size) {
  if (size < 0) return 0;
  return size == 0 ? kDefaultCommittedChanSize : static_cast<size_t>(size);
}

}  // namespace

fenwix::Options TrackingFileOptions() {
  fenwix::Options o = fenwix::DefaultOptions();
  o.Timeout = std::chrono::seconds(1);
  return o;
}

merrors::Result<std::unique_ptr<fenwix::DB>> OpenTrackingFileForTool(const std::string& path,
                                                                     bool read_only) {
  fenwix::Options o = TrackingFileOptions();
  o.ReadOnly = read_only;
  // A tool given a wrong name must not leave a new, empty tracking file behind.
  o.OpenFile = [](const std::string& name, int flags, mode_t mode) {
    return fenwix::OpenOsFile(name, flags & ~O_CREAT, mode);
  };
  auto db = fenwix::DB::Open(path, kTrackingFileMode, &o);
  if (!db && merrors::Is(db.error(), fenwix::ErrTimeout)) {
    return merrors::Fail(merrors::WithCause(
        fmt::format("{}: another process holds the lock of {} (a running agent?)",
                    db.error().Text(), mfmt::Quote(path)),
        db.error()));
  }
  return db;
}

Metrics NewMetrics(i15n::I15N& instrm, std::string component) {
  if (component.empty()) component = "cache";
  const std::string prefix = component.size() >= 5 && component.ends_with("cache") ? "" : "cache_";
  return Metrics{instrm.Counter(component, prefix + "hits"),
                 instrm.Counter(component, prefix + "misses"),
                 instrm.Counter(component, prefix + "bytes_in"),
                 instrm.Counter(component, prefix + "bytes_out")};
}

Cache::Cache(Config config, Ops ops)
    : config_(Normalize(config)),
      layout_(config_.Dir, config_.OrgID, static_cast<int>(config_.DirSplit)),
      ops_(std::move(ops)),
      clock_(config_.Clock != nullptr ? config_.Clock : &mconc::RealClock()),
      held_(std::max(config_.MaxPending, kMinPendingLimit)),
      committed_chan_(CommittedCapacity(config.CommittedChanSize)) {
  pending_limit_ = std::max(config_.MaxPending, kMinPendingLimit);
  i15n::I15N& in = *config_.Instrm;
  logger_ = in.Logger().With(mlog::String("component", "cache"),
                             mlog::Uint("subprocess_id", i15n::NewID()));
  metrics_ = NewMetrics(in, "cache");
  eviction_metrics_ = EvictionMetrics{in.Gauge("cache", "bytes_stored"),
                                      in.Gauge("cache", "files_stored"),
                                      in.Counter("cache", "bytes_evicted"),
                                      in.Counter("cache", "files_evicted"),
                                      in.Counter("cache", "bytes_evicted_unscheduled"),
                                      in.Counter("cache", "files_evicted_unscheduled")};
}

Cache::~Cache() {
  background_.Wait();
  if (db_) db_->Close();
}

Result<std::unique_ptr<Cache>> Cache::New(Config config, Ops ops) {
  if (!config.Instrm) return Fail(merrors::New("cache settings without instrumentation"));
  if (config.DiskUsage && !ops.DiskUsage) ops.DiskUsage = config.DiskUsage;
  const bool standard_evict = !ops.Evict;
  std::unique_ptr<Cache> c(new Cache(std::move(config), WithPlatformOps(std::move(ops))));
  if (standard_evict) {
    c->ops_.Evict = [store = c.get()](uint64_t amount, bool scheduled) {
      StandardEvict(*store, amount, scheduled);
    };
  }
  // The tracking file first: a batch that committed before the previous run ended may have
  // files left in the pending layer, which go to the committed layer before the rest is dropped.
  if (Error err = c->FenwixNew()) return Fail(err);
  c->FinishLeftoverMoves();
  if (Error err = c->PrepareLayers()) return Fail(err);
  c->ProbePreallocation();
  c->CheckEvictionSettings();
  return c;
}

Error Cache::PrepareLayers() {
  const std::string pending = layout_.LayerDir(kPendingLayer);
  auto st = ops_.OsStat(pending);
  if (!st) {
    if (merrors::Is(st.error(), merrors::ErrNotExist)) return {};
    return st.error();
  }
  // What was pending when the previous run ended is dropped. A leftover of an earlier start
  // that could not be removed must not block the rename, or no later start would succeed.
  std::string previous = layout_.LayerDir(kPendingPrevious);
  ops_.OsRemoveAll(previous);
  if (Error err = ops_.OsRename(pending, previous)) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    previous += "." + std::to_string(rng() % 10000000000ULL);
    if (ops_.OsRename(pending, previous)) return err;
  }
  ops_.OsRemoveAll(previous);
  return {};
}

Error Cache::FenwixNew() {
  const std::string path = layout_.TrackingFile();
  fenwix::Options options = TrackingFileOptions();
  options.OpenFile = ops_.TrackingFileOpen;
  auto db = fenwix::DB::Open(path, kTrackingFileMode, &options);
  if (!db) {
    if (Error err = ops_.OsMkdirAll(layout_.LayerDir(kCommittedLayer), kDirMode)) return err;
    db = fenwix::DB::Open(path, kTrackingFileMode, &options);
    if (!db) {
      return merrors::WithCause("cannot open fenwix database: " + db.error().Text(), db.error());
    }
  }
  db_ = std::move(*db);
  return db_->Update([](fenwix::Tx& tx) -> Error {
    for (std::string_view name : kBuckets) {
      if (tx.Bucket(name) != nullptr) continue;
      if (auto b = tx.CreateBucket(name); !b) return b.error();
    }
    return {};
  });
}

void Cache::ProbePreallocation() {
  const std::string dir = layout_.LayerDir(kPendingLayer);
  std::string path;
  Error err = ops_.OsMkdirAll(dir, kDirMode);
  if (!err) {
    auto f = ops_.CreateTemp(dir, std::string(kPreallocateProbePrefix));
    if (!f) {
      err = f.error();
    } else {
      path = (*f)->Name();
      err = ops_.Preallocate(**f, kPreallocateProbeSize);
      Error close_err = (*f)->Close();
      Error remove_err = ops_.OsRemove(path);
      if (!err) err = close_err ? close_err : remove_err;
    }
  }
  if (err) {
    logger_.Warn("not enabling preallocations; test case failed", mlog::String("path", path),
                 mlog::Err(err));
    return;
  }
  preallocate_ = true;
}

void Cache::CheckEvictionSettings() {
  const Config& c = config_;
  auto du = ops_.DiskUsage(c.Dir);
  if (!du) {
    logger_.Error("diskUsage error", mlog::Err(du.error()));
  } else {
    const struct {
      const char* name;
      int64_t value;
    } sizes[] = {{"minFreeBytes", c.MinFreeBytes},
                 {"evictUntilFreeBytes", c.EvictUntilFreeBytes},
                 {"maxUsedBytes", c.MaxUsedBytes},
                 {"evictUntilUsedBytes", c.EvictUntilUsedBytes}};
    for (const auto& s : sizes) {
      if (s.value >= 0 && static_cast<uint64_t>(s.value) >= du->Total) {
        logger_.Error(
            fmt::format("BAD CACHE EVICTION SETTINGS: {} is set to {} but the disk "
                        "size is only {}",
                        s.name, s.value, du->Total));
      }
    }
  }
  if (c.EvictUntilFreeBytes >= 0 && c.MinFreeBytes >= 0 &&
      c.MinFreeBytes >= c.EvictUntilFreeBytes) {
    logger_.Error(
        fmt::format("BAD CACHE EVICTION SETTINGS: evictUntilFreeBytes is set to {} and "
                    "is less than or equals the minFreeBytes setting of {}",
                    c.EvictUntilFreeBytes, c.MinFreeBytes));
  }
  if (c.EvictUntilUsedBytes >= 0 && c.MaxUsedBytes >= 0 &&
      c.EvictUntilUsedBytes >= c.MaxUsedBytes) {
    logger_.Error(
        fmt::format("BAD CACHE EVICTION SETTINGS: evictUntilUsedBytes is set to {} and "
                    "exceeds or equals the maxUsedBytes setting of {}",
                    c.EvictUntilUsedBytes, c.MaxUsedBytes));
  }
}

mtime::Time Cache::Now() const {
  // The zone's offset changes on a whole second at most, so each thread looks it up once a
  // second: the look-up takes the C library's zone lock, which every get's access time would
  // otherwise share.
  const mtime::Time utc = mtime::Time::FromTimePoint(clock_->Now(), 0);
  thread_local int64_t offset_of = std::numeric_limits<int64_t>::min();
  thread_local int offset = 0;
  if (utc.Unix() != offset_of) {
    offset = mtime::LocalOffset(utc.Unix());
    offset_of = utc.Unix();
  }
  return utc.In(offset);
}

int64_t Cache::PendingCount() {
  mconc::MutexLock lock(pending_mu_);
  // The access times that held hits queued join the batch when a commit takes it.
  return pending_count_ + held_.QueuedCount();
}

// --- entries ---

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

bool Cache::CommittingLocked(std::string_view ns, const std::string_view* key) const {
  if (!commit_in_flight_) return false;
  auto it = committing_.find(ns);
  if (it == committing_.end()) return false;
  return key == nullptr || it->second.contains(*key);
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

void Cache::PutPendingLocked(const std::string& ns, const std::string& key, PendingEntry action) {
  if (action.action != PendingAction::kAccess) held_.NoteChange(ns, key);
  auto [it, added] = pending_[ns].insert_or_assign(key, std::move(action));
  if (added && ++pending_count_ == 1) batch_begun_.TrySend(true);
  if (pending_count_ >= config_.MaxPending) commit_trigger_.TrySend(true);
}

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
    if (PendingEntry* p = FindPendingLocked(ns, key)) {
      if (p->action != PendingAction::kDelete) p->entry.Access = access.entry.Access;
      return;
    }
    if (!FullLocked()) break;
    AwaitRoomLocked();
  }
  PutPendingLocked(ns, key, std::move(access));
}

Error Cache::Delete(std::string_view ns, std::string_view key, uint8_t rank) {
  if (ns == config_.DiscardNamespace) return {};
  if (Error err = CheckName(ns, key)) return err;
  mconc::MutexLock lock(pending_mu_);
  for (;;) {
    // Files of a batch being committed are on their way to the committed layer: removing them
    // now would leave its records without files. A writer's file on its way into the pending
    // layer would arrive after the removal, its create then replacing this delete.
    AwaitPlacingAndCommitOfLocked(ns, &key);
    if (config_.MaxPending <= 0 || !FullLocked() || FindPendingLocked(ns, key) != nullptr) break;
    AwaitRoomLocked();
  }
  if (PendingEntry* p = FindPendingLocked(ns, key);
      p != nullptr && p->action == PendingAction::kCreate && p->entry.Rank > rank) {
    return merrors::ErrExist;
  }
  // The files go at once, the record only at the next commit: refuse a delete that the record's
  // rank would refuse before anything is removed.
  auto record = LookupRecord(ns, key);
  if (!record) return record.error();
  if (record->entry && rank < record->entry->Rank) return merrors::ErrExist;
  if (record->undecodable) {
    // Its size is known only from its file: it goes before the file does.
    if (Error err = UpdateBetweenCommits([&](fenwix::Tx& tx) -> Error {
          return FenwixDeleteTx(tx, ns, key, mtime::Time(), 255).err;
        })) {
      return err;
    }
  }
  // An open that looked before the removals must look again, also when one of them fails.
  held_.NoteChange(ns, key);
  for (std::string_view layer : {kBetaLayer, kCommittedLayer, kPendingLayer}) {
    Error err = ops_.OsRemove(layout_.EntryPath(layer, ns, key));
    if (err && !merrors::Is(err, merrors::ErrNotExist)) return err;
  }
  PendingEntry del{PendingAction::kDelete, {}};
  del.entry.Rank = rank;
  if (config_.MaxPending > 0) {
    PutPendingLocked(std::string(ns), std::string(key), std::move(del));
  } else {
    RunBatchNowLocked(std::string(ns), std::string(key), std::move(del));
  }
  return {};
}

Error Cache::RemoveNamespaceTree(std::string_view layer, std::string_view ns) {
  const std::string dir = layout_.NamespaceDir(layer, ns);
  const std::string prefix = dir + "/";
  auto first = writer_temp_paths_.lower_bound(prefix);
  if (first == writer_temp_paths_.end() || !first->starts_with(prefix)) {
    return ops_.OsRemoveAll(dir);
  }
  // Writers at work keep their temporary files (and the directories holding them); they commit
  // their entries when they close.
  auto entries = ops_.OsOpen(dir);
  if (!entries) {
    return merrors::Is(entries.error(), merrors::ErrNotExist) ? Error() : entries.error();
  }
  auto list = (*entries)->Readdir(0);
  (*entries)->Close();
  if (!list) return list.error();
  for (const mio::FileInfo& info : *list) {
    const std::string path = prefix + info.name;
    auto kept = writer_temp_paths_.lower_bound(path);
    const bool holds_writer =
        kept != writer_temp_paths_.end() && (*kept == path || kept->starts_with(path + "/"));
    if (holds_writer) continue;
    if (Error err = ops_.OsRemoveAll(path)) return err;
  }
  return {};
}

Error Cache::DeleteNamespace(std::string_view ns) {
  if (ns == config_.DiscardNamespace) return {};
  if (Error err = CheckName(ns, "")) return err;
  mconc::MutexLock lock(pending_mu_);
  AwaitPlacingAndCommitOfLocked(ns, nullptr);
  held_.NoteTreeRemoval();
  if (Error err = RemoveNamespaceTree(kPendingLayer, ns)) return err;
  if (Error err = RemoveNamespaceTree(kBetaLayer, ns)) return err;
  if (auto it = pending_.find(std::string(ns)); it != pending_.end()) {
    pending_count_ -= static_cast<int64_t>(it->second.size());
    pending_.erase(it);
    room_.NotifyAll();
  }
  return FenwixDeleteNamespace(ns);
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

// --- the batch ---

void Cache::CommitPending() {
  {
    mconc::MutexLock lock(pending_mu_);
    while (commit_in_flight_) commit_done_.Wait(pending_mu_);
    MergeQueuedAccessesLocked();
    pending_count_ = 0;
    if (pending_.empty()) return;
    committing_.swap(pending_);
    commit_in_flight_ = true;
  }
  room_.NotifyAll();
  FenwixCommitPending(committing_);
  {
    mconc::MutexLock lock(pending_mu_);
    committing_.clear();
    commit_in_flight_ = false;
    ++commits_done_;
  }
  commit_done_.NotifyAll();
}

Error Cache::UpdateBetweenCommits(const std::function<Error(fenwix::Tx&)>& fn) {
  mconc::MutexLock commit_lock(commit_mu_);
  return db_->Update(fn);
}

Error Cache::Init() { return {}; }

Error Cache::Cleanup() {
  for (;;) {
    bool closed = false;
    auto v = commit_trigger_.TryRecv(&closed);
    if (closed) return {};
    if (!v) break;
  }
  commit_trigger_.Close();
  background_.Wait();
  CommitPending();
  {
    mconc::MutexLock commit_lock(commit_mu_);
    SecureMoves();
  }
  return db_->Close();
}

}  // namespace vellicor::mcache
