#include "pkg/mcache/evict.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <thread>

#include "fenwix/bucket.h"
#include "fenwix/tx.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/keys.h"
#include "pkg/mcache/record.h"

namespace vellicor::mcache {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

namespace {

void LogEvictError(Cache& cache, const NamespaceKey& nk, const Error& err) {
  cache.logger().Error("error evicting using fenwixDeleteTx", mlog::String("namespace", nk.first),
                       mlog::String("key", nk.second), mlog::Err(err));
}

struct BatchOutcome {
  EvictTotals totals;
  bool reached = false;  // `amount` was reached; later candidates stay
};

// The size recorded for the entry, 0 when it has none; none when its record does not decode.
std::optional<int64_t> RecordedSize(fenwix::Tx& tx, const NamespaceKey& nk) {
  fenwix::Bucket* b = tx.Bucket(kCacheBucket);
  if (b == nullptr) return 0;
  auto v = b->Get(CacheKey(nk.first, nk.second));
  if (!v) return 0;
  auto e = DecodeDbEntry(*v);
  if (!e) return std::nullopt;
  return e->Size;
}

// Removes the committed files of `batch[take[j]]` together, then flushes their directories, so
// that no removal can come back after the records' removal has committed. Each entry's failure
// at its index j (a file already gone is none); a failed flush fails every entry of its
// directory. The held values of an entry go once its file does.
std::vector<Error> RemoveFilesTogether(Cache& cache, std::span<const NamespaceKey> batch,
                                       const std::vector<size_t>& take) {
  struct Removal {
    std::string dir;
    std::string path;
    size_t j = 0;
  };
  std::vector<Removal> removals;
  removals.reserve(take.size());
  for (size_t j = 0; j < take.size(); ++j) {
    const NamespaceKey& nk = batch[take[j]];
    std::string path = cache.layout().EntryPath(kCommittedLayer, nk.first, nk.second);
    std::string dir = path.substr(0, path.find_last_of('/'));
    removals.push_back({std::move(dir), std::move(path), j});
  }
  // A directory's removals together: its blocks are read once, and no two threads wait on its
  // lock.
  std::sort(removals.begin(), removals.end(),
            [](const Removal& a, const Removal& b) { return a.path < b.path; });
  std::vector<size_t> dir_starts;
  for (size_t i = 0; i < removals.size(); ++i) {
    if (i == 0 || removals[i].dir != removals[i - 1].dir) dir_starts.push_back(i);
  }
  dir_starts.push_back(removals.size());
  const size_t dirs = dir_starts.size() - 1;
  std::vector<Error> errs(take.size());
  std::vector<char> dir_changed(dirs, 0);
  auto run = [&](const std::function<void(size_t)>& each_dir) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t d; (d = next.fetch_add(1)) < dirs;) each_dir(d);
    };
    const int helpers = static_cast<int>(std::min<size_t>(kRemovalThreads, dirs)) - 1;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(std::max(helpers, 0)));
    for (int i = 0; i < helpers; ++i) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
  };
  run([&](size_t d) {
    for (size_t i = dir_starts[d]; i < dir_starts[d + 1]; ++i) {
      const Removal& r = removals[i];
      Error err = cache.ops().OsRemove(r.path);
      if (err && merrors::Is(err, merrors::ErrNotExist)) err = {};
      if (!err) {
        // Also when the file was gone already: an abandoned run may have removed it without
        // its directory's flush.
        dir_changed[d] = 1;
        const NamespaceKey& nk = batch[take[r.j]];
        cache.held().NoteRecordRemoved(nk.first, nk.second);
      }
      errs[r.j] = std::move(err);
    }
  });
  run([&](size_t d) {
    if (dir_changed[d] == 0) return;
    Error err = cache.ops().OsSyncFile(removals[dir_starts[d]].dir);
    // A directory that is not there holds no name that could come back.
    if (!err || merrors::Is(err, merrors::ErrNotExist)) return;
    for (size_t i = dir_starts[d]; i < dir_starts[d + 1]; ++i) {
      if (!errs[removals[i].j]) errs[removals[i].j] = err;
    }
  });
  return errs;
}

// Removes the entries of `batch` unconditionally, in order, in one write transaction, until
// `amount` bytes are counted. The files of the entries that the amount still needs (by their
// recorded sizes) are removed together first (RemoveFilesTogether), then their records; the
// record removals find the files gone. An entry whose record or file cannot be removed must keep
// both, but the engine cannot undo part of a transaction: the transaction is abandoned and run
// again without that entry. Entries whose files the abandoned run already unlinked are then
// found with their files gone, which removal takes as done, so each is counted once, by the run
// that commits. Every retry drops one entry, so there are at most as many runs as entries.
BatchOutcome EvictBatch(Cache& cache, std::span<const NamespaceKey> batch, uint64_t amount) {
  std::vector<bool> skip(batch.size(), false);
  for (;;) {
    BatchOutcome out;
    // The entries whose files this run removed, or the whole batch when it could not begin.
    std::vector<size_t> attempted;
    bool begun = false;
    std::optional<size_t> failed;
    Error failure;
    Error err = cache.UpdateBetweenCommits([&](fenwix::Tx& tx) -> Error {
      begun = true;
      out = {};
      attempted.clear();
      size_t next = 0;
      // Recorded sizes can fall short of what the removals count (a record that does not
      // decode), so the entries are planned again until the amount or the batch is used up.
      auto remove_record = [&](size_t i, bool file_removed) -> Error {
        const NamespaceKey& nk = batch[i];
        const Cache::DeleteOutcome r =
            cache.FenwixDeleteTx(tx, nk.first, nk.second, mtime::Time(), 255, !file_removed);
        if (r.err) {
          failed = i;
          failure = r.err;
          return r.err;
        }
        if (r.items > 0 && r.bytes > 0) {
          out.totals.bytes += static_cast<uint64_t>(r.bytes);
          out.totals.files += 1;
        }
        return {};
      };
      while (next < batch.size() && !out.reached) {
        // The entries that the amount still needs by their recorded sizes, up to one whose
        // record does not decode: only its file's length tells what it counted, so that entry
        // goes on its own, its file removed after its length was read.
        std::vector<size_t> take;
        std::optional<size_t> undecodable;
        uint64_t planned = out.totals.bytes;
        for (; next < batch.size() && planned < amount && !undecodable; ++next) {
          if (skip[next]) continue;
          const std::optional<int64_t> size = RecordedSize(tx, batch[next]);
          if (!size) {
            undecodable = next;
            continue;
          }
          take.push_back(next);
          planned += static_cast<uint64_t>(std::max<int64_t>(*size, 0));
        }
        attempted.insert(attempted.end(), take.begin(), take.end());
        const std::vector<Error> removed = RemoveFilesTogether(cache, batch, take);
        for (size_t j = 0; j < take.size(); ++j) {
          if (removed[j]) {
            failed = take[j];
            failure = removed[j];
            return failure;
          }
          if (Error err = remove_record(take[j], true)) return err;
        }
        if (undecodable && !(out.totals.bytes >= amount)) {
          attempted.push_back(*undecodable);
          if (Error err = remove_record(*undecodable, false)) return err;
        } else if (undecodable) {
          next = *undecodable;  // not needed after all: left to a later pass
        }
        out.reached = out.totals.bytes >= amount;
      }
      return {};
    });
    if (!err) return out;
    if (failed) {
      LogEvictError(cache, batch[*failed], failure);
      skip[*failed] = true;
      continue;
    }
    // The transaction itself failed: nothing of it was recorded, and the files it unlinked
    // leave records behind that a later removal drops.
    if (!begun) {
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!skip[i]) attempted.push_back(i);
      }
    }
    for (size_t i : attempted) LogEvictError(cache, batch[i], err);
    return {};
  }
}

// Removes `candidates` in order, `kEvictBatchSize` per write transaction, until `amount` bytes
// are counted.
EvictTotals EvictEntries(Cache& cache, std::span<const NamespaceKey> candidates, uint64_t amount) {
  EvictTotals totals;
  for (size_t begin = 0; begin < candidates.size(); begin += kEvictBatchSize) {
    const BatchOutcome b = EvictBatch(
        cache, candidates.subspan(begin, std::min(kEvictBatchSize, candidates.size() - begin)),
        amount - totals.bytes);
    totals.bytes += b.totals.bytes;
    totals.files += b.totals.files;
    if (b.reached) break;
  }
  return totals;
}

std::string NowKeyTime(Cache& cache) {
  return KeyTime(cache.clock().Now().time_since_epoch().count());
}

// --- beta layer ---

struct DirEntry {
  mio::FileInfo info;
  int64_t access_ns = 0;
  int64_t mod_ns = 0;
};

int64_t Nanos(std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> t) {
  return t.time_since_epoch().count();
}

// Lists `path` through the store's operations. Open failures other than a missing directory
// and listing failures are logged with `what` ("osOpen error", "f.Readdir error"); none when
// it cannot be opened.
std::optional<std::vector<DirEntry>> ListDir(Cache& cache, const std::string& path,
                                             bool quiet_missing) {
  auto dir = cache.ops().OsOpen(path);
  if (!dir) {
    if (!(quiet_missing && merrors::Is(dir.error(), merrors::ErrNotExist))) {
      cache.logger().Error("osOpen error", mlog::String("path", path), mlog::Err(dir.error()));
    }
    return std::nullopt;
  }
  std::vector<DirEntry> out;
  auto list = (*dir)->Readdir(-1);
  (*dir)->Close();
  if (!list) {
    if (!merrors::Is(list.error(), merrors::ErrEOF)) {
      cache.logger().Error("f.Readdir error", mlog::String("path", path), mlog::Err(list.error()));
    }
    return out;
  }
  for (mio::FileInfo& info : *list) {
    DirEntry e;
    e.mod_ns = Nanos(info.mod_time);
    e.access_ns = e.mod_ns;
    // The listing carries no access time; a directory that cannot be looked at again sorts
    // by its modification time.
    struct stat st {};
    if (::stat((path + "/" + info.name).c_str(), &st) == 0) {
      e.access_ns = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
    }
    e.info = std::move(info);
    out.push_back(std::move(e));
  }
  return out;
}

// The unvisited entry with the earliest access time, then the earliest modification time,
// then the first listed.
const DirEntry* PickLeastRecent(const std::vector<DirEntry>& entries,
                                const std::set<std::string>& visited) {
  const DirEntry* best = nullptr;
  for (const DirEntry& e : entries) {
    if (visited.contains(e.info.name)) continue;
    if (best == nullptr || e.access_ns < best->access_ns ||
        (e.access_ns == best->access_ns && e.mod_ns < best->mod_ns)) {
      best = &e;
    }
  }
  return best;
}

bool IsEntryFileName(std::string_view name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Every split directory name of `split` hexadecimal digits, in random order. Beyond four digits
// the names are too many to enumerate; the directory's own entries are shuffled instead, so
// that every split directory that exists is still visited once.
std::vector<std::string> SplitNamesInRandomOrder(Cache& cache, const std::string& ns_dir,
                                                 int split) {
  std::vector<std::string> names;
  if (split <= 4) {
    const size_t n = size_t{1} << (4 * std::max(split, 0));
    names.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      std::string s(static_cast<size_t>(std::max(split, 0)), '0');
      size_t v = i;
      for (int d = split - 1; d >= 0; --d, v >>= 4)
        s[static_cast<size_t>(d)] = "0123456789abcdef"[v & 0xF];
      names.push_back(std::move(s));
    }
  } else if (auto entries = ListDir(cache, ns_dir, true)) {
    for (DirEntry& e : *entries) names.push_back(std::move(e.info.name));
  }
  std::shuffle(names.begin(), names.end(), Rng());
  return names;
}

// Removes entry files of one split directory until `totals` reaches `amount`.
void EvictSplitDir(Cache& cache, const std::string& path, uint64_t amount, EvictTotals& totals,
                   const std::string& org, const std::string& project, const std::string& split) {
  auto dir = cache.ops().OsOpen(path);
  if (!dir) {
    if (!merrors::Is(dir.error(), merrors::ErrNotExist)) {
      cache.logger().Error("osOpen", mlog::String("path", path), mlog::Err(dir.error()));
    }
    return;
  }
  cache.logger().Debug("evicting from project split dir", mlog::String("org_fn", org),
                       mlog::String("project_fn", project), mlog::String("split_dir", split));
  bool done = false;
  while (!done) {
    auto batch = (*dir)->Readdir(kBetaReaddirBatch);
    if (!batch) {
      if (!merrors::Is(batch.error(), merrors::ErrEOF)) {
        cache.logger().Error("f.Readdir", mlog::String("path", path), mlog::Err(batch.error()));
      }
      break;
    }
    if (batch->empty()) break;
    for (const mio::FileInfo& info : *batch) {
      if (!IsEntryFileName(info.name)) continue;
      const std::string file = path + "/" + info.name;
      if (Error err = cache.ops().OsRemove(file)) {
        if (!merrors::Is(err, merrors::ErrNotExist)) {
          cache.logger().Error("osRemove", mlog::String("path", file), mlog::Err(err));
        }
      } else {
        cache.logger().Debug(
            "evicted", mlog::String("path", file), mlog::Int("size", info.size),
            mlog::String("mod_time", mtime::Time::FromTimePoint(info.mod_time).String()));
        totals.bytes += static_cast<uint64_t>(std::max<int64_t>(info.size, 0));
        totals.files += 1;
      }
      if (totals.bytes >= amount) {
        done = true;
        break;
      }
    }
  }
  (*dir)->Close();
}

}  // namespace

EvictionPlan OverallBytesToEvict(Cache& cache) {
  const Config& c = cache.config();
  auto du = cache.ops().DiskUsage(c.Dir);
  if (!du) {
    cache.logger().Error("diskUsage error", mlog::Err(du.error()));
    return {};
  }
  int64_t used = 0;
  Error err = cache.db().View([&](fenwix::Tx& tx) -> Error {
    auto v = cache.FenwixGetMetaInt64(tx, kBytesInCacheKey);
    if (!v) return v.error();
    used = *v;
    return {};
  });
  if (err) {
    cache.logger().Error("overallBytesToEvict db error", mlog::Err(err));
    return {};
  }
  const uint64_t free = du->Free;
  const uint64_t total = du->Total;
  const double t = total == 0 ? 1.0 : static_cast<double>(total);
  const auto free_percent = static_cast<int64_t>(static_cast<double>(free) / t * 100);
  const auto used_percent = static_cast<int64_t>(static_cast<double>(used) / t * 100);
  EvictionPlan plan;
  if (c.MinFreeBytes >= 0 && free < static_cast<uint64_t>(c.MinFreeBytes)) {
    plan.reason = fmt::format("free bytes low {} < {}", free, c.MinFreeBytes);
  } else if (c.MaxUsedBytes >= 0 && used > c.MaxUsedBytes) {
    plan.reason = fmt::format("used bytes high {} > {}", used, c.MaxUsedBytes);
  } else if (c.MinFreePercent >= 0 && free_percent < c.MinFreePercent) {
    plan.reason = fmt::format("percent free low {}% < {}%", free_percent, c.MinFreePercent);
  } else if (c.MaxUsedPercent >= 0 && used_percent > c.MaxUsedPercent) {
    plan.reason = fmt::format("percent used high {} > {}", used_percent, c.MaxUsedPercent);
  } else {
    return {};
  }
  const double f = static_cast<double>(free);
  const double u = static_cast<double>(used);
  const double tot = static_cast<double>(total);
  auto candidate = [](int64_t setting, double value) {
    return setting < 0 ? 0.0 : std::max(0.0, value);
  };
  std::array<double, 4> candidates = {
      candidate(c.EvictUntilFreeBytes, static_cast<double>(c.EvictUntilFreeBytes) - f),
      candidate(c.EvictUntilFreePercent,
                static_cast<double>(c.EvictUntilFreePercent) / 100 * tot - f),
      candidate(c.EvictUntilUsedBytes, u - static_cast<double>(c.EvictUntilUsedBytes)),
      candidate(c.EvictUntilUsedPercent,
                u - static_cast<double>(c.EvictUntilUsedPercent) / 100 * tot)};
  std::sort(candidates.begin(), candidates.end());
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    // A candidate beyond the disk's size cannot be met; the next one is taken.
    const auto amount = static_cast<uint64_t>(*it);
    if (amount <= total) {
      plan.amount = amount;
      break;
    }
  }
  return plan;
}

void EvictIfDue(Cache& cache) {
  const EvictionPlan plan = OverallBytesToEvict(cache);
  if (plan.amount == 0) return;
  cache.logger().Debug(plan.reason + "; starting eviction pass",
                       mlog::Uint("bytes to evict", plan.amount));
  cache.ops().Evict(plan.amount, true);
}

void StandardEvict(Cache& cache, uint64_t amount, bool scheduled) {
  FenwixEvictExpirations(cache);
  EvictTotals totals = StandardEvictBeta(cache, amount);
  if (totals.bytes < amount) {
    const EvictTotals tracked = FenwixEvict(cache, amount - totals.bytes);
    totals.bytes += tracked.bytes;
    totals.files += tracked.files;
  }
  Cache::EvictionMetrics& m = cache.eviction_metrics();
  m.BytesEvicted->Add(static_cast<double>(totals.bytes));
  m.FilesEvicted->Add(static_cast<double>(totals.files));
  if (!scheduled) {
    m.BytesEvictedUnscheduled->Add(static_cast<double>(totals.bytes));
    m.FilesEvictedUnscheduled->Add(static_cast<double>(totals.files));
  }
  if (totals.bytes < amount) {
    cache.logger().Error("not enough found to evict!", mlog::Uint("bytes evicted", totals.bytes),
                         mlog::Uint("files evicted", totals.files),
                         mlog::Uint("bytes left to evict", amount - totals.bytes));
  }
  cache.logger().Debug("eviction pass complete", mlog::Uint("desired bytes to evict", amount),
                       mlog::Uint("actual bytes evicted", totals.bytes),
                       mlog::Uint("files evicted", totals.files));
}

Result<std::vector<NamespaceKey>> FenwixExpirations(Cache& cache) {
  const std::string now = NowKeyTime(cache);
  std::vector<NamespaceKey> out;
  Error err = cache.db().View([&](fenwix::Tx& tx) -> Error {
    fenwix::Bucket* b = tx.Bucket(kExpirationBucket);
    if (b == nullptr) return merrors::New("no expiration bucket");
    fenwix::Cursor c = b->Cursor();
    for (fenwix::Item it = c.First(); it; it = c.Next()) {
      const std::vector<std::string_view> parts = SplitKey(*it.key);
      if (parts.size() != 3) {
        cache.logger().Warn("weird key in expiration bucket", mlog::String("key", *it.key));
        continue;
      }
      if (parts[0] > now) break;
      out.emplace_back(std::string(parts[1]), std::string(parts[2]));
    }
    return {};
  });
  if (err) return Fail(err);
  return out;
}

void FenwixEvictExpirations(Cache& cache) {
  auto expired = FenwixExpirations(cache);
  if (!expired) {
    cache.logger().Error("error calling fenwixExpirations", mlog::Err(expired.error()));
    return;
  }
  // Expired entries go whatever their size: no amount stops the walk.
  EvictEntries(cache, *expired, std::numeric_limits<uint64_t>::max());
}

EvictTotals StandardEvictBeta(Cache& cache, uint64_t amount) {
  EvictTotals totals;
  const std::string beta = cache.layout().LayerDir(kBetaLayer);
  const int split = static_cast<int>(cache.config().DirSplit);
  std::set<std::string> visited_orgs;
  for (;;) {
    auto orgs = ListDir(cache, beta, true);
    if (!orgs) return totals;
    const DirEntry* org = PickLeastRecent(*orgs, visited_orgs);
    if (org == nullptr) {
      cache.logger().Debug("no more orgs to pick from");
      return totals;
    }
    const std::string org_name = org->info.name;
    cache.logger().Debug("evicting from org", mlog::String("org_fn", org_name));
    visited_orgs.insert(org_name);
    const std::string org_dir = beta + "/" + org_name;
    std::set<std::string> visited_projects;
    for (;;) {
      auto projects = ListDir(cache, org_dir, false);
      if (!projects) break;
      const DirEntry* project = PickLeastRecent(*projects, visited_projects);
      if (project == nullptr) {
        cache.logger().Debug("no more projects to pick from",
                             mlog::String("projectsPath", org_dir));
        break;
      }
      const std::string project_name = project->info.name;
      cache.logger().Debug("evicting from project", mlog::String("org_fn", org_name),
                           mlog::String("project_fn", project_name));
      visited_projects.insert(project_name);
      const std::string ns_dir = org_dir + "/" + project_name;
      for (const std::string& s : SplitNamesInRandomOrder(cache, ns_dir, split)) {
        const std::string path = s.empty() ? ns_dir : ns_dir + "/" + s;
        EvictSplitDir(cache, path, amount, totals, org_name, project_name, s);
        if (totals.bytes >= amount) return totals;
      }
    }
  }
}

Result<std::vector<NamespaceKey>> FenwixEvictions(Cache& cache) {
  std::vector<NamespaceKey> out;
  Error err = cache.db().View([&](fenwix::Tx& tx) -> Error {
    fenwix::Bucket* b = tx.Bucket(kEvictionBucket);
    if (b == nullptr) return merrors::New("no eviction bucket");
    fenwix::Cursor c = b->Cursor();
    for (fenwix::Item it = c.First(); it && out.size() < kEvictionListLimit; it = c.Next()) {
      const std::vector<std::string_view> parts = SplitKey(*it.key);
      if (parts.size() != 5) {
        cache.logger().Warn("weird key in eviction bucket", mlog::String("key", *it.key));
        continue;
      }
      out.emplace_back(std::string(parts[3]), std::string(parts[4]));
    }
    return {};
  });
  if (err) return Fail(err);
  return out;
}

EvictTotals FenwixEvict(Cache& cache, uint64_t amount) {
  auto candidates = FenwixEvictions(cache);
  if (!candidates) {
    cache.logger().Error("error calling fenwixEvictions", mlog::Err(candidates.error()));
    return {};
  }
  return EvictEntries(cache, *candidates, amount);
}

}  // namespace vellicor::mcache
