#include "pkg/mcache/evict.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/i15n/i15n.h"
#include "pkg/mcache/store_fixture.h"
#include "rollcall/director.h"

namespace vellicor::mcache {
namespace {

using merrors::Error;
namespace fs = std::filesystem;

constexpr int64_t kGiB = 1073741824;

class EvictTest : public testutil::StoreFixture {
 protected:
  // The disk the store sees.
  Ops FakeDisk() {
    Ops ops;
    ops.DiskUsage = [this](const std::string&) -> merrors::Result<DiskUsageStats> {
      if (disk_fails_) return merrors::Fail(merrors::New("statfs: no such volume"));
      return DiskUsageStats{total_, free_, total_ - free_};
    };
    return ops;
  }

  void SetUsed(int64_t used) {
    ASSERT_FALSE(cache_->db().Update([&](fenwix::Tx& tx) -> Error {
      auto now = cache_->FenwixGetMetaInt64(tx, kBytesInCacheKey);
      auto r = cache_->FenwixAddMetaInt64(tx, kBytesInCacheKey, used - *now);
      return r ? Error() : r.error();
    }));
  }

  double Metric(const char* name) { return instrm_->Counter("cache", name)->Read(); }
  double Gauge(const char* name) { return instrm_->Gauge("cache", name)->Read(); }

  // A file of the beta layer: <Dir>/cache/<org>/<project>/<split>/<name>.
  std::string BetaFile(const std::string& org, const std::string& project, const std::string& split,
                       const std::string& name, size_t size) {
    const fs::path dir = fs::path(dir_.path()) / "cache" / org / project / split;
    fs::create_directories(dir);
    const std::string path = (dir / name).string();
    std::ofstream(path) << std::string(size, 'b');
    return path;
  }

  void Advance() { clock_.Advance(std::chrono::seconds(1)); }

  // `n` records of `size` bytes in namespace "ns", keys "k00000" on, in eviction order. Their
  // files are absent, which removal takes as already gone.
  void PutRecords(int n, int64_t size) {
    ASSERT_FALSE(cache_->db().Update([&](fenwix::Tx& tx) -> Error {
      for (int i = 0; i < n; ++i) {
        DbEntry e;
        e.Creation = mtime::Time::FromUnix(1700000000, 0);
        e.Access = mtime::Time::FromUnix(1700000000 + i, 0);
        e.Size = size;
        const std::string key = RecordKey(i);
        if (Error err =
                tx.Bucket(kCacheBucket)->Put(CacheKey("ns", key), tx.CopyBytes(EncodeDbEntry(e))))
          return err;
        if (Error err =
                tx.Bucket(kEvictionBucket)->Put(tx.CopyBytes(EvictionKey(e, "ns", key)), ""))
          return err;
      }
      cache_->FenwixAddMetaInt64(tx, kBytesInCacheKey, n * size);
      cache_->FenwixAddMetaInt64(tx, kItemsInCacheKey, n);
      return {};
    }));
  }
  static std::string RecordKey(int i) { return fmt::format("k{:05d}", i); }

  size_t Count(std::string_view text) {
    const std::string log = lines_.All();
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
    return n;
  }

  uint64_t total_ = 100 * kGiB;
  uint64_t free_ = 50 * kGiB;
  bool disk_fails_ = false;
};

using testutil::Hex32;

TEST_F(EvictTest, AmountFromThresholds) {
  struct Case {
    const char* name;
    uint64_t total;
    uint64_t free;
    int64_t used;
    std::function<void(Config&)> set;
    uint64_t want_amount;
    std::string want_reason;
  };
  auto defaults = [](Config& c) {
    c.MinFreeBytes = 1073741824;
    c.EvictUntilFreeBytes = 5368709120;
  };
  const uint64_t low = 966367641;  // 0.9 GiB
  const Case cases[] = {
      {"defaults, 0.9 GiB free", 100 * kGiB, low, 0, defaults, 5368709120 - low,
       "free bytes low 966367641 < 1073741824"},
      {"defaults, 1.1 GiB free", 100 * kGiB, 1181116006, 0, defaults, 0, ""},
      {"rule fires, no evict-until", 100 * kGiB, 10, 0, [](Config& c) { c.MinFreeBytes = 100; }, 0,
       "free bytes low 10 < 100"},
      {"total 0", 0, 0, 0,
       [](Config& c) {
         c.MinFreeBytes = 1;
         c.EvictUntilFreeBytes = 10;
       },
       0, "free bytes low 0 < 1"},
      {"evict-until beyond the disk", 10 * kGiB, kGiB / 2, 0,
       [](Config& c) {
         c.MinFreeBytes = kGiB;
         c.EvictUntilFreeBytes = 20 * kGiB;
         c.EvictUntilFreePercent = 50;
       },
       5 * kGiB - kGiB / 2, "free bytes low 536870912 < 1073741824"},
      // The settings' doubled free-space target of a 60 % minimum: 120 % of the disk cannot be
      // met, so with no other target nothing is evicted (a cap at 99 % would take 89 %).
      {"doubled free percent beyond the disk", 1000, 100, 900,
       [](Config& c) {
         c.MinFreeBytes = -1;
         c.EvictUntilFreeBytes = -1;
         c.MinFreePercent = 60;
         c.EvictUntilFreePercent = 120;
       },
       0, "percent free low 10% < 60%"},
      {"used bytes high", 100000, 90000, 2000,
       [](Config& c) {
         c.MaxUsedBytes = 1000;
         c.EvictUntilUsedBytes = 500;
       },
       1500, "used bytes high 2000 > 1000"},
      {"used 0 becomes off", 100000, 90000, 2000, [](Config& c) { c.MaxUsedBytes = 0; }, 0, ""},
      {"percent free low", 1000, 50, 0,
       [](Config& c) {
         c.MinFreePercent = 10;
         c.EvictUntilFreePercent = 20;
       },
       150, "percent free low 5% < 10%"},
      {"percent used high", 1000, 300, 600,
       [](Config& c) {
         c.MaxUsedPercent = 50;
         c.EvictUntilUsedPercent = 40;
       },
       200, "percent used high 60 > 50"},
      {"largest candidate wins", 1000, 50, 600,
       [](Config& c) {
         c.MinFreePercent = 10;
         c.EvictUntilFreeBytes = 100;
         c.EvictUntilUsedBytes = 100;
       },
       500, "percent free low 5% < 10%"},
  };
  for (const Case& c : cases) {
    cache_.reset();
    Config cfg = MakeConfig();
    c.set(cfg);
    total_ = c.total;
    free_ = c.free;
    Start(cfg, FakeDisk());
    SetUsed(c.used);
    const EvictionPlan plan = OverallBytesToEvict(*cache_);
    EXPECT_EQ(plan.amount, c.want_amount) << c.name;
    EXPECT_EQ(plan.reason, c.want_reason) << c.name;
  }
  disk_fails_ = true;
  EXPECT_EQ(OverallBytesToEvict(*cache_).amount, 0u);
  EXPECT_NE(lines_.All().find("diskUsage error"), std::string::npos);
}

TEST_F(EvictTest, PassOrderExpiredThenBetaThenTrackedLowestFirst) {
  Start(MakeConfig(), FakeDisk());
  const int64_t now_ns = clock_.Now().time_since_epoch().count();
  MustPut("ns", "expired", "12345", {.expiration_ns = now_ns - kSec, .retention = 200});
  MustPut("ns", "later", "12345", {.expiration_ns = now_ns + 3600 * kSec, .retention = 200});
  MustPut("ns", "r10", std::string(10, 'x'), {.retention = 10});
  Advance();
  MustPut("ns", "r2-rank9", std::string(10, 'x'), {.retention = 2, .rank = 9});
  Advance();
  MustPut("ns", "r2-old", std::string(10, 'x'), {.retention = 2});
  Advance();
  MustPut("ns", "r2-new", std::string(10, 'x'), {.retention = 2});
  cache_->CommitPending();
  const std::string beta = BetaFile("org", "proj", "ab", Hex32(0xab), 7);
  const std::string short_name = BetaFile("org", "proj", "ab", std::string(31, 'a'), 100);
  const std::string other = BetaFile("org", "proj", "ab", "notes.txt", 100);

  StandardEvict(*cache_, 20, false);
  EXPECT_FALSE(Tracked("ns", "expired"));
  EXPECT_TRUE(Tracked("ns", "later"));
  EXPECT_FALSE(fs::exists(beta));
  EXPECT_FALSE(Tracked("ns", "r2-old"));
  EXPECT_FALSE(Tracked("ns", "r2-new"));
  EXPECT_TRUE(Tracked("ns", "r2-rank9"));
  EXPECT_TRUE(Tracked("ns", "r10"));
  EXPECT_FALSE(fs::exists(cache_->layout().EntryPath(kCommittedLayer, "ns", "r2-old")));
  EXPECT_EQ(Metric("bytes_evicted"), 27);
  EXPECT_EQ(Metric("files_evicted"), 3);
  EXPECT_EQ(Metric("bytes_evicted_unscheduled"), 27);
  EXPECT_EQ(Metric("files_evicted_unscheduled"), 3);
  EXPECT_EQ(MetaCounter(kBytesInCacheKey), 25);
  EXPECT_EQ(MetaCounter(kItemsInCacheKey), 3);
  EXPECT_EQ(lines_.All().find("not enough found to evict!"), std::string::npos);

  StandardEvict(*cache_, 1000, true);
  EXPECT_FALSE(Tracked("ns", "r2-rank9"));
  EXPECT_FALSE(Tracked("ns", "r10"));
  EXPECT_FALSE(Tracked("ns", "later"));
  EXPECT_TRUE(fs::exists(short_name));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(Metric("bytes_evicted"), 27 + 25);
  EXPECT_EQ(Metric("files_evicted"), 6);
  EXPECT_EQ(Metric("bytes_evicted_unscheduled"), 27);
  const std::string log = lines_.All();
  const size_t at = log.find(R"("msg":"not enough found to evict!")");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.find(R"("bytes evicted":25,"files evicted":3,"bytes left to evict":975})", at),
            std::string::npos)
      << log;
}

// An entry whose committed file cannot be removed stays recorded and counts nothing; the pass
// goes on with the next candidate.
TEST_F(EvictTest, FailedRemovalCountsNothingAndKeepsTheRecord) {
  Ops ops = FakeDisk();
  std::string stuck;
  ops.OsRemove = [&stuck](const std::string& path) -> Error {
    if (path == stuck) return merrors::SysError("remove", path, EACCES);
    return ::unlink(path.c_str()) == 0 ? Error() : merrors::SysError("remove", path, errno);
  };
  Start(MakeConfig(), ops);
  stuck = cache_->layout().EntryPath(kCommittedLayer, "ns", "stuck");
  MustPut("ns", "stuck", "1234", {.retention = 0});
  MustPut("ns", "next", "123456", {.retention = 1});
  MustPut("ns", "last", "12", {.retention = 2});
  cache_->CommitPending();

  const EvictTotals t = FenwixEvict(*cache_, 1);
  EXPECT_EQ(t.bytes, 6u);
  EXPECT_EQ(t.files, 1u);
  EXPECT_TRUE(Tracked("ns", "stuck"));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(Tracked("ns", "next"));
  EXPECT_TRUE(Tracked("ns", "last"));
  EXPECT_EQ(MetaCounter(kBytesInCacheKey), 6);
  EXPECT_EQ(MetaCounter(kItemsInCacheKey), 2);
  EXPECT_NE(lines_.All().find("error evicting using fenwixDeleteTx"), std::string::npos);
}

TEST_F(EvictTest, PassListsAtMostTenThousandTrackedEntries) {
  Start(MakeConfig(), FakeDisk());
  PutRecords(15000, 1);
  StandardEvict(*cache_, 12000, true);
  EXPECT_EQ(MetaCounter(kItemsInCacheKey), 5000);
  EXPECT_FALSE(Tracked("ns", "k09999"));
  EXPECT_TRUE(Tracked("ns", "k10000"));
  EXPECT_NE(lines_.All().find(R"("bytes left to evict":2000)"), std::string::npos);
  auto next = FenwixEvictions(*cache_);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 5000u);
  EXPECT_EQ(next->front().second, "k10000");
}

// Entries go many to a transaction, yet removal stops at the entry that reaches the amount,
// wherever that entry lies in its batch.
TEST_F(EvictTest, TrackedRemovalStopsAtTheEntryThatReachesTheAmount) {
  Start(MakeConfig(), FakeDisk());
  const int batch = static_cast<int>(kEvictBatchSize);
  const int total = 3 * batch;
  for (int amount : {1, batch - 1, batch, batch + 1, 2 * batch + 3}) {
    PutRecords(total, 1);
    const EvictTotals t = FenwixEvict(*cache_, static_cast<uint64_t>(amount));
    EXPECT_EQ(t.bytes, static_cast<uint64_t>(amount)) << amount;
    EXPECT_EQ(t.files, static_cast<uint64_t>(amount)) << amount;
    EXPECT_FALSE(Tracked("ns", RecordKey(amount - 1))) << amount;
    EXPECT_TRUE(Tracked("ns", RecordKey(amount))) << amount;
    EXPECT_EQ(MetaCounter(kItemsInCacheKey), total - amount) << amount;
    EXPECT_EQ(MetaCounter(kBytesInCacheKey), total - amount) << amount;
    EXPECT_EQ(FenwixEvict(*cache_, UINT64_MAX).files, static_cast<uint64_t>(total - amount));
  }
}

// An entry that cannot be removed keeps its record, wherever it lies in its batch; every other
// entry of the batch is removed and counted exactly once, though the batch's transaction had to
// run again without that entry.
TEST_F(EvictTest, FailedRemovalInsideABatchKeepsOnlyThatEntry) {
  std::set<std::string> stuck;
  Ops ops = FakeDisk();
  ops.OsRemove = [&stuck](const std::string& path) -> Error {
    if (stuck.contains(path)) return merrors::SysError("remove", path, EACCES);
    return ::unlink(path.c_str()) == 0 ? Error() : merrors::SysError("remove", path, errno);
  };
  Start(MakeConfig(), ops);
  const int batch = static_cast<int>(kEvictBatchSize);
  const int total = batch + 10;
  const std::vector<std::vector<int>> cases = {
      {0}, {batch / 2}, {batch - 1}, {batch}, {3, batch - 2, batch + 1}};
  for (const std::vector<int>& positions : cases) {
    const std::string name = fmt::format("stuck at {}", fmt::join(positions, ","));
    PutRecords(total, 2);
    stuck.clear();
    for (int p : positions) {
      stuck.insert(cache_->layout().EntryPath(kCommittedLayer, "ns", RecordKey(p)));
    }
    const size_t errors_before = Count("error evicting using fenwixDeleteTx");

    const EvictTotals t = FenwixEvict(*cache_, UINT64_MAX);
    const uint64_t removed = static_cast<uint64_t>(total) - positions.size();
    EXPECT_EQ(t.files, removed) << name;
    EXPECT_EQ(t.bytes, 2 * removed) << name;
    EXPECT_EQ(MetaCounter(kItemsInCacheKey), static_cast<int64_t>(positions.size())) << name;
    EXPECT_EQ(MetaCounter(kBytesInCacheKey), 2 * static_cast<int64_t>(positions.size())) << name;
    for (int i = 0; i < total; ++i) {
      const bool kept = std::find(positions.begin(), positions.end(), i) != positions.end();
      EXPECT_EQ(Tracked("ns", RecordKey(i)), kept) << name << ": " << i;
    }
    EXPECT_EQ(Count("error evicting using fenwixDeleteTx") - errors_before, positions.size())
        << name;

    stuck.clear();
    EXPECT_EQ(FenwixEvict(*cache_, UINT64_MAX).files, positions.size()) << name;
  }
}

// A crash in the middle of a batch must never leave a committed file that no record tracks:
// every file is unlinked while the committed state still records its entry, so a crash leaves
// at worst records whose files are gone.
TEST_F(EvictTest, EachFileIsUnlinkedBeforeTheRemovalOfItsRecordCommits) {
  Ops ops = FakeDisk();
  std::map<std::string, std::string> key_of_path;
  // Removals run on several threads.
  std::atomic<int> unlinked{0};
  std::atomic<int> recorded_when_unlinked{0};
  ops.OsRemove = [&](const std::string& path) -> Error {
    if (auto it = key_of_path.find(path); it != key_of_path.end()) {
      ++unlinked;
      // A read transaction sees only what has committed.
      if (Tracked("ns", it->second)) ++recorded_when_unlinked;
    }
    return ::unlink(path.c_str()) == 0 ? Error() : merrors::SysError("remove", path, errno);
  };
  Start(MakeConfig(), ops);
  const int total = static_cast<int>(kEvictBatchSize) + 5;
  PutRecords(total, 1);
  for (int i = 0; i < total; ++i) {
    key_of_path[cache_->layout().EntryPath(kCommittedLayer, "ns", RecordKey(i))] = RecordKey(i);
  }
  EXPECT_EQ(FenwixEvict(*cache_, UINT64_MAX).files, static_cast<uint64_t>(total));
  EXPECT_EQ(unlinked, total);
  EXPECT_EQ(recorded_when_unlinked, total);
  EXPECT_EQ(MetaCounter(kItemsInCacheKey), 0);
}

// A power cut may undo a removal that no flush of its directory has made durable: every removed
// file's directory is flushed after its removal and before the tracking file's sync that commits
// the removal of its record, so no record's removal is durable while its file may come back.
TEST_F(EvictTest, EachRemovalIsFlushedBeforeTheRemovalOfItsRecordCommits) {
  struct Seen {
    std::mutex mu;
    std::set<std::string> unflushed;  // removed files whose directory no flush has covered
    int syncs_with_unflushed = 0;
    int flushed = 0;
  };
  auto seen = std::make_shared<Seen>();
  class SyncWatch : public fenwix::FileWrapper {
   public:
    SyncWatch(std::unique_ptr<fenwix::File> inner, std::shared_ptr<Seen> seen)
        : FileWrapper(std::move(inner)), seen_(std::move(seen)) {}
    Error Sync() override {
      std::lock_guard lock(seen_->mu);
      if (!seen_->unflushed.empty()) ++seen_->syncs_with_unflushed;
      return inner_->Sync();
    }

   private:
    std::shared_ptr<Seen> seen_;
  };
  Ops ops = FakeDisk();
  ops.TrackingFileOpen = [seen](const std::string& path, int flags,
                                mode_t mode) -> merrors::Result<std::unique_ptr<fenwix::File>> {
    auto f = fenwix::OpenOsFile(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<fenwix::File>(std::make_unique<SyncWatch>(std::move(*f), seen));
  };
  ops.OsRemove = [seen](const std::string& path) -> Error {
    if (::unlink(path.c_str()) != 0) return merrors::SysError("remove", path, errno);
    std::lock_guard lock(seen->mu);
    if (path.find("/cachedb/") != std::string::npos) seen->unflushed.insert(path);
    return {};
  };
  ops.OsSyncFile = [seen](const std::string& path) -> Error {
    Error err = WithPlatformOps({}).OsSyncFile(path);
    std::lock_guard lock(seen->mu);
    std::erase_if(seen->unflushed, [&](const std::string& f) {
      const bool covered = f.starts_with(path + "/") && f.find('/', path.size() + 1) == f.npos;
      seen->flushed += covered ? 1 : 0;
      return covered;
    });
    return err;
  };
  Start(MakeConfig(), ops);
  const int total = static_cast<int>(kEvictBatchSize) + 40;
  for (int i = 0; i < total; ++i) MustPut("ns", RecordKey(i), "123");
  cache_->CommitPending();

  EXPECT_EQ(FenwixEvict(*cache_, UINT64_MAX).files, static_cast<uint64_t>(total));
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->flushed, total);
  EXPECT_EQ(seen->syncs_with_unflushed, 0);
  EXPECT_TRUE(seen->unflushed.empty());
  EXPECT_EQ(MetaCounter(kItemsInCacheKey), 0);
}

// A batch's removals are issued together: removals of different directories overlap, while one
// directory's removals are done in one run by one thread.
TEST_F(EvictTest, RemovalsOverlapAcrossDirectoriesAndGoADirectoryAtATime) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0;
    int most_in_flight = 0;
    std::vector<std::pair<std::thread::id, std::string>> order;  // thread, directory
  };
  Seen seen;
  Ops ops = FakeDisk();
  ops.OsRemove = [&seen](const std::string& path) -> Error {
    if (path.find("/cachedb/") != std::string::npos) {
      std::unique_lock lock(seen.mu);
      seen.order.emplace_back(std::this_thread::get_id(), path.substr(0, path.rfind('/')));
      seen.most_in_flight = std::max(seen.most_in_flight, ++seen.in_flight);
      seen.cv.notify_all();
      // The first removals wait for a second one to begin; the wait is bounded so that removals
      // issued one at a time fail the test rather than hang it.
      if (seen.most_in_flight < 2) {
        seen.cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.most_in_flight >= 2; });
      }
      --seen.in_flight;
    }
    return ::unlink(path.c_str()) == 0 ? Error() : merrors::SysError("remove", path, errno);
  };
  Start(MakeConfig(), ops);
  const int total = 200;
  for (int i = 0; i < total; ++i) MustPut("ns", RecordKey(i), "1");
  cache_->CommitPending();

  EXPECT_EQ(FenwixEvict(*cache_, UINT64_MAX).files, static_cast<uint64_t>(total));
  std::lock_guard lock(seen.mu);
  EXPECT_GE(seen.most_in_flight, 2);
  ASSERT_EQ(seen.order.size(), static_cast<size_t>(total));
  // Each directory's removals are one run of one thread within the thread's own sequence.
  std::map<std::thread::id, std::vector<std::string>> by_thread;
  for (const auto& [thread, dir] : seen.order) by_thread[thread].push_back(dir);
  std::set<std::string> dirs_done;
  for (const auto& [thread, dirs] : by_thread) {
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (i > 0 && dirs[i] == dirs[i - 1]) continue;
      EXPECT_TRUE(dirs_done.insert(dirs[i]).second) << dirs[i] << " was visited twice";
    }
  }
  EXPECT_GT(dirs_done.size(), 100u);  // 200 entries over 256 split directories
}

// When a batch's transaction cannot commit, its entries stay recorded and count nothing; the
// files it unlinked leave records that read as misses: a get drops its entry's record at once,
// and the next pass drops the rest.
TEST_F(EvictTest, FailedBatchCommitCountsNothingAndTheNextPassDropsTheRecords) {
  auto fail = std::make_shared<std::atomic<bool>>(false);
  Ops ops = FakeDisk();
  ops.TrackingFileOpen = testutil::FailingTrackingFileOpen(fail);
  Start(MakeConfig(), ops);
  MustPut("ns", "a", "123");
  Advance();
  MustPut("ns", "b", "4567");
  cache_->CommitPending();

  *fail = true;
  StandardEvict(*cache_, 1000, true);
  *fail = false;
  EXPECT_EQ(Metric("bytes_evicted"), 0);
  EXPECT_EQ(Metric("files_evicted"), 0);
  EXPECT_EQ(Count("error evicting using fenwixDeleteTx"), 2u);
  EXPECT_TRUE(Tracked("ns", "a"));
  EXPECT_TRUE(Tracked("ns", "b"));
  EXPECT_EQ(MetaCounter(kBytesInCacheKey), 7);
  auto miss = cache_->Open("ns", "a");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(merrors::Is(miss.error(), merrors::ErrNotExist)) << miss.error().Text();

  EXPECT_FALSE(Tracked("ns", "a"));
  EXPECT_EQ(MetaCounter(kBytesInCacheKey), 4);

  StandardEvict(*cache_, 1000, true);
  EXPECT_EQ(Metric("bytes_evicted"), 4);
  EXPECT_EQ(Metric("files_evicted"), 1);
  EXPECT_FALSE(Tracked("ns", "a"));
  EXPECT_FALSE(Tracked("ns", "b"));
  EXPECT_EQ(MetaCounter(kItemsInCacheKey), 0);
}

// A batch commit moves its files into the committed layer after its transaction. A removal
// that ran in between would drop the new record and then see the new file arrive untracked:
// removals wait until the commit's moves are done.
TEST_F(EvictTest, RemovalWaitsForTheMovesOfACommittedBatch) {
  Ops ops = FakeDisk();
  std::string committed;  // the entry's committed path, once known
  std::atomic<bool> eviction_done{false};
  std::thread eviction;
  ops.OsRename = [&](const std::string& from, const std::string& to) -> Error {
    if (to == committed && !eviction.joinable()) {
      eviction = std::thread([&] {
        FenwixEvict(*cache_, UINT64_MAX);
        eviction_done = true;
      });
      // Give the removal every chance to run to its end before the move; it must wait.
      for (int spin = 0; spin < 50000 && !eviction_done; ++spin) std::this_thread::yield();
    }
    return std::rename(from.c_str(), to.c_str()) == 0
               ? Error()
               : merrors::SysError("rename", from + " " + to, errno);
  };
  Start(MakeConfig(), ops);
  MustPut("ns", "k", "old", {.creation_ns = 1700000000 * kSec});
  cache_->CommitPending();
  MustPut("ns", "k", "newer", {.creation_ns = 1700000001 * kSec});
  committed = cache_->layout().EntryPath(kCommittedLayer, "ns", "k");
  cache_->CommitPending();
  ASSERT_TRUE(eviction.joinable());
  eviction.join();
  // Record and file went together.
  EXPECT_FALSE(Tracked("ns", "k"));
  EXPECT_FALSE(fs::exists(committed));
  EXPECT_EQ(MetaCounter(kItemsInCacheKey), 0);
}

TEST_F(EvictTest, BetaLayerVisitsEverySplitDirectoryOnceAndLeastRecentOrgFirst) {
  Start(MakeConfig(), FakeDisk());
  for (int i = 0; i < 256; ++i) {
    const std::string split = fmt::format("{:02x}", i);
    BetaFile("orgB", "proj", split, split + std::string(30, '0'), 1);
  }
  const std::string old_org = BetaFile("orgA", "proj", "00", Hex32(1), 1);
  // orgA was used longest ago: it is picked first.
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_.path() + "/cache/orgA").c_str(), times, 0), 0);
  EvictTotals first = StandardEvictBeta(*cache_, 1);
  EXPECT_EQ(first.bytes, 1u);
  EXPECT_FALSE(fs::exists(old_org));

  EvictTotals all = StandardEvictBeta(*cache_, 1000000);
  EXPECT_EQ(all.files, 256u);
  EXPECT_TRUE(testutil::FilesUnder(dir_.path() + "/cache").empty());
  const std::string log = lines_.All();
  std::multiset<std::string> visited;
  for (size_t pos = 0; (pos = log.find(R"("split_dir":")", pos)) != std::string::npos;) {
    pos += 13;
    visited.insert(log.substr(pos, 2));
  }
  // Split directories of orgB: each of the 256 once in the second pass (orgA's "00" twice:
  // once in each pass).
  EXPECT_EQ(visited.size(), 258u);
  EXPECT_EQ(visited.count("ff"), 1u);
  EXPECT_EQ(visited.count("00"), 3u);
  EXPECT_NE(log.find("no more orgs to pick from"), std::string::npos);
}

TEST_F(EvictTest, MissingBetaLayerIsNothing) {
  Start(MakeConfig(), FakeDisk());
  const EvictTotals t = StandardEvictBeta(*cache_, 100);
  EXPECT_EQ(t.bytes, 0u);
  EXPECT_EQ(lines_.All().find("osOpen error"), std::string::npos);
}

rollcall::SignalPtr Graceful() { return std::make_shared<rollcall::DefaultSignal>(SIGINT); }

// The store as the worker "cache": a graceful signal ends its loop, and the director's clean-up
// commits the pending batch, which a reopened store then finds.
TEST_F(EvictTest, WorkerUnderDirectorCommitsPendingBatchInCleanup) {
  Config c = MakeConfig();
  c.MaxPending = 100;
  Start(c, FakeDisk());
  MustPut("ns", "a", "1");
  MustPut("ns", "b", "22");
  EXPECT_EQ(cache_->PendingCount(), 2);
  EXPECT_FALSE(Tracked("ns", "a"));

  rollcall::DefaultSignalGenerator generator;
  rollcall::SignalChan shutdown(1);
  auto director = rollcall::NewDirector(generator, shutdown);
  director->AddWorker("cache", std::shared_ptr<rollcall::Worker>(cache_.get(), [](auto*) {}));
  ASSERT_TRUE(shutdown.TrySend(Graceful()));
  const std::vector<Error> errors = director->Execute();
  EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0].Text());
  EXPECT_FALSE(cache_->Cleanup());  // a second clean-up does nothing

  cache_.reset();
  Start(c, FakeDisk());
  EXPECT_TRUE(Tracked("ns", "a"));
  EXPECT_TRUE(Tracked("ns", "b"));
  EXPECT_EQ(MetaCounter(kBytesInCacheKey), 3);
}

// A scheduled pass commits, measures the fake disk, evicts and refreshes the gauges.
// After a restart on a full disk the preallocation probe fails, so no create ever asks for
// eviction: the scheduled pass alone must make room.
TEST_F(EvictTest, FullDiskAtStartStillEvictsOnSchedule) {
  Config c = MakeConfig();
  c.MinFreeBytes = 100;
  c.EvictUntilFreeBytes = 130;
  total_ = 1000;
  free_ = 500;
  Start(c, FakeDisk());
  MustPut("ns", "a", std::string(20, 'a'));
  Advance();
  MustPut("ns", "b", std::string(20, 'b'));
  cache_->CommitPending();
  ASSERT_FALSE(cache_->Cleanup());
  cache_.reset();

  free_ = 90;
  Ops ops = FakeDisk();
  ops.Preallocate = [](UnderlyingFile&, int64_t) -> Error {
    return merrors::New("no space left on device");
  };
  Start(c, ops);
  EXPECT_FALSE(cache_->preallocation_enabled());
  rollcall::SignalChan signals(1);
  std::thread run([&] { EXPECT_FALSE(cache_->Run(signals)); });
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(std::chrono::seconds(66));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  ASSERT_TRUE(signals.TrySend(Graceful()));
  run.join();
  EXPECT_FALSE(Tracked("ns", "a"));
  EXPECT_FALSE(Tracked("ns", "b"));
  EXPECT_EQ(Metric("bytes_evicted"), 40);
}

TEST_F(EvictTest, ScheduledPassEvictsAndSetsGauges) {
  Config c = MakeConfig();
  c.MinFreeBytes = 100;
  c.EvictUntilFreeBytes = 130;
  c.MonitorInterval = std::chrono::seconds(60);
  total_ = 1000;
  free_ = 90;
  Start(c, FakeDisk());
  MustPut("ns", "a", std::string(20, 'a'));
  Advance();
  MustPut("ns", "b", std::string(20, 'b'));
  Advance();
  MustPut("ns", "c", std::string(20, 'c'));
  // Committed already, so that no batch waits out its delay: the monitor's is the loop's only
  // timer.
  cache_->CommitPending();

  rollcall::SignalChan signals(1);
  std::thread run([&] { EXPECT_FALSE(cache_->Run(signals)); });
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(std::chrono::seconds(66));
  ASSERT_TRUE(clock_.AwaitTimers(1));  // the next pass is scheduled once this one is done
  ASSERT_TRUE(signals.TrySend(Graceful()));
  run.join();

  EXPECT_FALSE(Tracked("ns", "a"));
  EXPECT_FALSE(Tracked("ns", "b"));
  EXPECT_TRUE(Tracked("ns", "c"));
  EXPECT_EQ(Metric("bytes_evicted"), 40);
  EXPECT_EQ(Metric("files_evicted"), 2);
  EXPECT_EQ(Metric("bytes_evicted_unscheduled"), 0);
  EXPECT_EQ(Gauge("bytes_stored"), 20);
  EXPECT_EQ(Gauge("files_stored"), 1);
  EXPECT_NE(lines_.All().find("free bytes low 90 < 100; starting eviction pass"),
            std::string::npos);
}

// Queued requests of writers are summed into one unscheduled pass; the gauges stay.
TEST_F(EvictTest, UnscheduledPassSumsQueuedRequests) {
  std::mutex mu;
  std::vector<std::pair<uint64_t, bool>> calls;
  mconc::Event called;
  Ops ops = FakeDisk();
  ops.Evict = [&](uint64_t amount, bool scheduled) {
    std::lock_guard lock(mu);
    calls.emplace_back(amount, scheduled);
    called.Set();
  };
  Start(MakeConfig(), ops);
  ASSERT_TRUE(cache_->evict_chan().TrySend(0));
  rollcall::SignalChan signals(1);
  {
    // A request of 0 alone starts no pass.
    std::thread run([&] { cache_->Run(signals); });
    for (int spin = 0; spin < 1000000 && cache_->evict_chan().Len() > 0; ++spin) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(signals.TrySend(Graceful()));
    run.join();
    EXPECT_TRUE(calls.empty());
  }
  signals.TryRecv();
  ASSERT_TRUE(cache_->evict_chan().TrySend(100));
  ASSERT_TRUE(cache_->evict_chan().TrySend(200));
  std::thread run([&] { cache_->Run(signals); });
  ASSERT_TRUE(called.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(signals.TrySend(Graceful()));
  run.join();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(uint64_t{300}, false));
  EXPECT_EQ(Gauge("files_stored"), 0);

  // A false flag on the commit trigger ends the loop like a signal.
  rollcall::SignalChan quiet(1);
  ASSERT_TRUE(cache_->commit_trigger().TrySend(false));
  EXPECT_FALSE(cache_->Run(quiet));
}

}  // namespace
}  // namespace vellicor::mcache
