/*
 * Starts and stops the disk cache store: it settles the configuration, opens the tracking file,
 * tidies the layer directories and shuts all of it down again. New is the only way in and runs the
 * start steps in a fixed order, in which leftover moves are finished before the old pending layer
 * is dropped. Failures to open the tracking file or to clear the pending layer end the start; the
 * preallocation probe and the settings check only log. Cleanup commits what is pending, secures
 * the file moves and closes the tracking file, and the destructor copes with a store that never
 * got that far.
 */
#include "pkg/mcache/cache.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <random>

#include "fenwix/errors.h"
#include "fenwix/file.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache_internal.h"
#include "pkg/mcache/evict.h"
#include "pkg/mcache/keys.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::mcache {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

const Error ErrAbandoned = merrors::New("cache entry writer abandoned");

namespace {

constexpr std::string_view kDefaultDiscardNamespace = "memory-discard";
constexpr int64_t kPreallocateProbeSize = 1048576;
constexpr int64_t kDefaultCommittedChanSize = 100000;

// Zero counts as unset for the two used-space limits and becomes -1, which CheckEvictionSettings
// passes over. A free-space setting of 0 stays 0 and is checked.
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

// Works on the configured size, not the normalized one: a negative size gives capacity 0, and 0
// gives the default of 100000.
size_t CommittedCapacity(int64_t size) {
  if (size < 0) return 0;
  return size == 0 ? kDefaultCommittedChanSize : static_cast<size_t>(size);
}

}  // namespace

// Without this rule, namespace "a" with key "b\0c" and namespace "a\0b" with key "c" would share
// one tracking key. Empty names pass.
Error CheckName(std::string_view ns, std::string_view key) {
  // Keys of the tracking file join namespace and key with 0x00: a name holding one would be
  // read back as another entry and could never be evicted.
  if (ns.find('\0') == std::string_view::npos && key.find('\0') == std::string_view::npos) {
    return {};
  }
  return merrors::Errorf("invalid cache entry name {} {}: contains a NUL byte", mfmt::Quote(ns),
                         mfmt::Quote(key));
}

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
  // Only the time-out is reworded, with the engine's error kept as the cause so that callers can
  // still test for it. Other errors are returned as they came.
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
  // "assetcache" gives the plain name "hits", while "peer" gives "cache_hits".
  const std::string prefix = component.size() >= 5 && component.ends_with("cache") ? "" : "cache_";
  return Metrics{instrm.Counter(component, prefix + "hits"),
                 instrm.Counter(component, prefix + "misses"),
                 instrm.Counter(component, prefix + "bytes_in"),
                 instrm.Counter(component, prefix + "bytes_out")};
}

// Members are initialized in the order the class declares them, and `config_` comes first because
// the layout, the clock and the held values read it. No file is touched here.
Cache::Cache(Config config, Ops ops)
    : config_(Normalize(config)),
      layout_(config_.Dir, config_.OrgID, static_cast<int>(config_.DirSplit)),
      ops_(std::move(ops)),
      clock_(config_.Clock != nullptr ? config_.Clock : &mconc::RealClock()),
      held_(std::max(config_.MaxPending, kMinPendingLimit)),
      committed_chan_(CommittedCapacity(config.CommittedChanSize)) {
  // A `MaxPending` of 0 gives a limit of 1024, the same number `held_` was built with.
  pending_limit_ = std::max(config_.MaxPending, kMinPendingLimit);
  // Dereferenced unchecked: New has already refused a configuration without instrumentation.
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

// Background deletes use the store's members, so they have to end before anything is torn down.
// `db_` is null when the tracking file could not be opened.
Cache::~Cache() {
  background_.Wait();
  if (db_) db_->Close();
}

Result<std::unique_ptr<Cache>> Cache::New(Config config, Ops ops) {
  if (!config.Instrm) return Fail(merrors::New("cache settings without instrumentation"));
  // An operation given in `ops` wins over the one in the configuration.
  if (config.DiskUsage && !ops.DiskUsage) ops.DiskUsage = config.DiskUsage;
  // Read before `ops` is moved from and its empty members are filled in.
  const bool standard_evict = !ops.Evict;
  std::unique_ptr<Cache> c(new Cache(std::move(config), WithPlatformOps(std::move(ops))));
  if (standard_evict) {
    // The raw pointer stays valid because the store owns this function, and handing on the
    // unique_ptr does not move the store itself.
    c->ops_.Evict = [store = c.get()](uint64_t amount, bool scheduled) {
      StandardEvict(*store, amount, scheduled);
    };
  }
  // The tracking file first: a batch that committed before the previous run ended may have
  // files left in the pending layer, which go to the committed layer before the rest is dropped.
  if (Error err = c->FenwixNew()) return Fail(err);
  c->FinishLeftoverMoves();
  if (Error err = c->PrepareLayers()) return Fail(err);
  // Has to follow PrepareLayers: the probe makes the pending directory, which that step would
  // rename away.
  c->ProbePreallocation();
  c->CheckEvictionSettings();
  return c;
}

Error Cache::PrepareLayers() {
  const std::string pending = layout_.LayerDir(kPendingLayer);
  auto st = ops_.OsStat(pending);
  if (!st) {
    // No pending layer, as on a first start, means there is nothing to drop.
    if (merrors::Is(st.error(), merrors::ErrNotExist)) return {};
    return st.error();
  }
  // What was pending when the previous run ended is dropped. A leftover of an earlier start
  // that could not be removed must not block the rename, or no later start would succeed.
  std::string previous = layout_.LayerDir(kPendingPrevious);
  ops_.OsRemoveAll(previous);
  // The rename frees the pending name in one step, so a removal that stops halfway leaves no old
  // file in the new pending layer.
  if (Error err = ops_.OsRename(pending, previous)) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    previous += "." + std::to_string(rng() % 10000000000ULL);
    // When the second name fails too, the first rename's error is returned, since it concerns the
    // usual name.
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
    // A failed open may just mean the directory is not there yet, so it is made and the open tried
    // once more. With the lock held elsewhere both tries time out, and the start fails after about
    // two seconds.
    if (Error err = ops_.OsMkdirAll(layout_.LayerDir(kCommittedLayer), kDirMode)) return err;
    db = fenwix::DB::Open(path, kTrackingFileMode, &options);
    if (!db) {
      return merrors::WithCause("cannot open fenwix database: " + db.error().Text(), db.error());
    }
  }
  db_ = std::move(*db);
  // Runs at each start and skips buckets that exist, so a new file and one with sections removed
  // both end up complete.
  return db_->Update([](fenwix::Tx& tx) -> Error {
    for (std::string_view name : kBuckets) {
      if (tx.Bucket(name) != nullptr) continue;
      if (auto b = tx.CreateBucket(name); !b) return b.error();
    }
    return {};
  });
}

// Reserves 1 MiB in a temporary file to see whether the file system supports it. Any failure
// leaves `preallocate_` false, and the store starts without it.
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
      // Closing and removing run even when the reservation failed, so the probe file does not stay
      // behind. The earliest failure is the one logged.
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

// Settings that cannot work are logged, never corrected or refused.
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
      // Negative means unset. The sign is tested first because the cast would turn -1 into a huge
      // number.
      if (s.value >= 0 && static_cast<uint64_t>(s.value) >= du->Total) {
        logger_.Error(
            fmt::format("BAD CACHE EVICTION SETTINGS: {} is set to {} but the disk "
                        "size is only {}",
                        s.name, s.value, du->Total));
      }
    }
  }
  // Eviction has to free more than the level that starts it: starting below 10 and stopping at 10
  // is reported, stopping at 20 is not.
  if (c.EvictUntilFreeBytes >= 0 && c.MinFreeBytes >= 0 &&
      c.MinFreeBytes >= c.EvictUntilFreeBytes) {
    logger_.Error(
        fmt::format("BAD CACHE EVICTION SETTINGS: evictUntilFreeBytes is set to {} and "
                    "is less than or equals the minFreeBytes setting of {}",
                    c.EvictUntilFreeBytes, c.MinFreeBytes));
  }
  // The mirror case for used bytes: with a maximum of 100, an evict-until value of 90 passes and
  // 100 is reported.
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
  // The starting value matches no real second, so a thread's first call looks the offset up.
  // Comparing for inequality also covers a clock that was set back.
  thread_local int64_t offset_of = std::numeric_limits<int64_t>::min();
  thread_local int offset = 0;
  if (utc.Unix() != offset_of) {
    offset = mtime::LocalOffset(utc.Unix());
    offset_of = utc.Unix();
  }
  return utc.In(offset);
}

Error Cache::Init() { return {}; }

Error Cache::Cleanup() {
  // Drains triggers still queued and learns whether the channel is closed, which means an earlier
  // call has done the work.
  for (;;) {
    bool closed = false;
    auto v = commit_trigger_.TryRecv(&closed);
    if (closed) return {};
    if (!v) break;
  }
  // The closed trigger ends the Run loop. Background deletes then finish while the tracking file
  // is still open, ahead of the last commit.
  commit_trigger_.Close();
  background_.Wait();
  CommitPending();
  {
    mconc::MutexLock commit_lock(commit_mu_);
    // Comes after the last commit so that the moves of that batch are made durable too.
    SecureMoves();
  }
  return db_->Close();
}

}  // namespace vellicor::mcache
