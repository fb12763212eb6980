#include "pkg/mcache/evict.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>

#include "fenwix/bucket.h"
#include "fenwix/tx.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/keys.h"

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

// Removes the entries of `batch` unconditionally, in order, in one write transaction, until
// `amount` bytes are counted. An entry whose record or file cannot be removed must keep both,
// but the engine cannot undo part of a transaction: the transaction is abandoned and run again
// without that entry. Entries whose files the abandoned run already unlinked are then found
// with their files gone, which removal takes as done, so each is counted once, by the run that
// commits. Every retry drops one entry, so there are at most as many runs as entries.
BatchOutcome EvictBatch(Cache& cache, std::span<const NamespaceKey> batch, uint64_t amount) {
  std::vector<bool> skip(batch.size(), false);
  for (;;) {
    BatchOutcome out;
    // Stays at the whole batch when the transaction could not even begin.
    size_t attempted = batch.size();
    std::optional<size_t> failed;
    Error failure;
    Error err = cache.UpdateBetweenCommits([&](fenwix::Tx& tx) -> Error {
      out = {};
      for (attempted = 0; attempted < batch.size() && !out.reached; ++attempted) {
        if (skip[attempted]) continue;
        const NamespaceKey& nk = batch[attempted];
        const Cache::DeleteOutcome r =
            cache.FenwixDeleteTx(tx, nk.first, nk.second, mtime::Time(), 255);
        if (r.err) {
          failed = attempted;
          failure = r.err;
          return r.err;
        }
        if (r.items > 0 && r.bytes > 0) {
          out.totals.bytes += static_cast<uint64_t>(r.bytes);
          out.totals.files += 1;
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
    for (size_t i = 0; i < attempted; ++i) {
      if (!skip[i]) LogEvictError(cache, batch[i], err);
    }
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
