// An open looks at the writer table and the batches under the store lock, opens the entry's file
// and reads its record without it, then looks again under the lock. These tests run a change of
// the entry in that gap, from the store's own file-open operation, and check that the open
// answers as of one moment: the bytes of one version with that version's blob hash, or a miss.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/evict.h"
#include "pkg/mcache/store_fixture.h"
#include "pkg/mcache/test_util.h"
#include "pkg/pb/crc32.h"

namespace vellicor::mcache {
namespace {

using merrors::Error;
using testutil::Bytes;
using testutil::ReadAll;

constexpr std::string_view kNs = "ns";
constexpr std::string_view kKey = "k";

// Runs `race` on a thread of its own when the store opens `path`, before or after the open
// itself, and waits for it to end there. A race that cannot end while the open is under way
// (one that waits for the store lock the open holds) is waited for a bounded number of turns
// and then left to end after the open.
class RacedOpen {
 public:
  void Install(Ops& ops) {
    ops.OsOpen = [this, open = WithPlatformOps({}).OsOpen](const std::string& p) {
      ++opened_;
      const bool fire = armed_ > 0 && p == path_;
      if (fire) --armed_;
      if (fire && before_) Run();
      auto f = open(p);
      if (fire && !before_) Run();
      return f;
    };
  }
  // Races the next `times` opens of `path`.
  void Arm(std::string path, bool before, std::function<void()> race, int times = 1) {
    path_ = std::move(path);
    before_ = before;
    race_ = std::move(race);
    ran_ = 0;
    armed_ = times;
  }
  ~RacedOpen() { Join(); }
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Races that ended while their open was under way.
  int ran() const { return ran_; }
  // Files and directories the store has opened.
  int opened() const { return opened_; }

 private:
  void Run() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back([this, done] {
      race_();
      *done = true;
    });
    for (int i = 0; i < 2000000 && !*done; ++i) std::this_thread::yield();
    if (*done) ++ran_;
  }

  std::string path_;
  bool before_ = false;
  std::function<void()> race_;
  std::atomic<int> armed_{0};
  std::atomic<int> opened_{0};
  int ran_ = 0;
  std::vector<std::thread> threads_;
};

class OpenRaceTest : public testutil::StoreFixture {
 public:  // the cases of table-driven tests reach the fixture through a reference
  using StoreFixture::cache_;
  using StoreFixture::Put;

  void Start(Ops ops = {}) {
    raced_.Install(ops);
    ops.OsSyncFile = [this](const std::string& path) -> Error {
      if (skip_sync_) return {};
      if (!failing_sync_.empty() && path == failing_sync_) {
        return merrors::SysError("sync", path, EIO);
      }
      return WithPlatformOps({}).OsSyncFile(path);
    };
    Config c = MakeConfig();
    c.MaxPending = 100;
    StoreFixture::Start(std::move(c), std::move(ops));
  }

  // Puts `content` as the next version, with its blob hash.
  void Put(std::string_view content) {
    auto f = cache_->Create(kNs, kKey, mtime::Time::FromUnix(1700000000 + ++seq_, 0),
                            mtime::Time::FromUnix(0, 0), 0, 0, static_cast<int64_t>(content.size()),
                            nullptr, {}, ModifiedXXH64(content));
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Write(Bytes(content)));
    ASSERT_FALSE((*f)->Close());
  }

  std::string Path(std::string_view layer) { return cache_->layout().EntryPath(layer, kNs, kKey); }

  // A fresh store whose entry holds "first", committed and opened once: held in memory.
  void StartHoldingFirst(Ops ops = {}) {
    cache_.reset();
    std::filesystem::remove_all(dir_.path() + "/cachedb");
    Start(std::move(ops));
    Put("first");
    cache_->CommitPending();
    EXPECT_EQ(OpenAndRead(), "first");
  }

  // What an open gives: the content, "<miss>", or "<mixed>" for bytes that are not of the blob
  // hash the handle reports, or (a value held in memory) not of the checksum it reports.
  std::string OpenAndRead() {
    auto f = cache_->Open(kNs, kKey);
    if (!f) {
      return merrors::Is(f.error(), merrors::ErrNotExist) ? "<miss>" : "<" + f.error().Text() + ">";
    }
    const auto* held = dynamic_cast<const HeldReader*>(f->get());
    auto content = ReadAll(**f);
    auto hash = (*f)->BlobHash();
    (*f)->Close();
    if (!content || !hash) return "<read failed>";
    if (held != nullptr && held->WholeChecksum() != pb::Crc32(*content)) return "<mixed>";
    return *hash == ModifiedXXH64(*content) ? *content : "<mixed>";
  }

  RacedOpen raced_;
  std::string failing_sync_;
  bool skip_sync_ = false;
};

TEST_F(OpenRaceTest, AChangeBetweenTheOpenAndItsSecondLookIsSeen) {
  struct Case {
    const char* name;
    bool pending;      // the open finds "second version" pending, else "first" committed
    bool before;       // the race runs before the open of the file, else right after it
    bool flush_fails;  // the pending version's flush fails at its commit
    std::function<void(OpenRaceTest&)> race;
    std::string want;  // what the open gives
  };
  const Case cases[] = {
      {"a delete", false, false, false,
       [](OpenRaceTest& t) { EXPECT_FALSE(t.cache_->Delete(kNs, kKey, 255)); }, "<miss>"},
      {"a namespace deletion", false, false, false,
       [](OpenRaceTest& t) { EXPECT_FALSE(t.cache_->DeleteNamespace(kNs)); }, "<miss>"},
      {"a commit that moves a longer version over the file", false, false, false,
       [](OpenRaceTest& t) {
         t.Put("a longer third version");
         t.cache_->CommitPending();
       },
       "a longer third version"},
      {"a commit that moves a version of the same length over the file", false, false, false,
       [](OpenRaceTest& t) {
         t.Put("FIRST");
         t.cache_->CommitPending();
       },
       "FIRST"},
      {"a newer pending version", true, true, false,
       [](OpenRaceTest& t) { t.Put("a newer pending one"); }, "a newer pending one"},
      {"a commit that moves the pending file", true, true, false,
       [](OpenRaceTest& t) { t.cache_->CommitPending(); }, "second version"},
      {"a commit that drops the pending version", true, true, true,
       [](OpenRaceTest& t) { t.cache_->CommitPending(); }, "first"},
      {"an eviction", false, false, false,
       [](OpenRaceTest& t) { EXPECT_EQ(FenwixEvict(*t.cache_, 1).files, 1u); }, "<miss>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    std::filesystem::remove_all(dir_.path() + "/cachedb");
    failing_sync_.clear();
    Start();
    Put("first");
    cache_->CommitPending();
    if (c.pending) Put("second version");
    if (c.flush_fails) failing_sync_ = Path(kPendingLayer);
    const double hits = cache_->metrics().Hits->Read();
    const double misses = cache_->metrics().Misses->Read();
    raced_.Arm(Path(c.pending ? kPendingLayer : kCommittedLayer), c.before, [&] { c.race(*this); });
    EXPECT_EQ(OpenAndRead(), c.want);
    EXPECT_EQ(raced_.ran(), 1);
    raced_.Join();
    // Counted once, however often the open looked.
    EXPECT_EQ(cache_->metrics().Hits->Read(), hits + (c.want == "<miss>" ? 0 : 1));
    EXPECT_EQ(cache_->metrics().Misses->Read(), misses + (c.want == "<miss>" ? 1 : 0));
    failing_sync_.clear();
    cache_->CommitPending();
    // No record went for a file the open took for another version's.
    EXPECT_EQ(OpenAndRead(), c.want);
    auto record = cache_->FenwixEntry(kNs, kKey);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->has_value(), c.want != "<miss>");
    const auto problems = testutil::TrackingProblems(*cache_, true);
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

// A commit whose move into the committed layer fails removes the pending file, and only then
// the record it had just written: an open that finds neither the pending file nor a record that
// matches the committed one must wait for that commit rather than take the old file for the new
// version.
TEST_F(OpenRaceTest, AnOpenBesideACommitWhoseMoveFailedWaitsForItsOutcome) {
  std::atomic<bool> fail_move{false}, hold{false}, reached{false}, release{false};
  std::string committed, pending;
  Ops ops;
  ops.OsRename = [&](const std::string& from, const std::string& to) -> Error {
    if (fail_move && to == committed) return merrors::SysError("rename", to, EACCES);
    return WithPlatformOps({}).OsRename(from, to);
  };
  ops.OsRemove = [&](const std::string& path) -> Error {
    Error err = WithPlatformOps({}).OsRemove(path);
    if (hold && path == pending && !reached.exchange(true)) {
      while (!release) std::this_thread::yield();
    }
    return err;
  };
  Start(std::move(ops));
  committed = Path(kCommittedLayer);
  pending = Path(kPendingLayer);
  Put("first");
  cache_->CommitPending();
  Put("FIRST");  // as long as the committed version
  fail_move = true;
  hold = true;
  std::thread commit([&] { cache_->CommitPending(); });
  while (!reached) std::this_thread::yield();
  std::string got;
  std::atomic<bool> done{false};
  std::thread open([&] {
    got = OpenAndRead();
    done = true;
  });
  for (int i = 0; i < 2000000 && !done && cache_->CommitWaiters() == 0; ++i) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(done);
  release = true;
  commit.join();
  open.join();
  // The failed commit dropped the new record and, with it, the committed file.
  EXPECT_EQ(got, "<miss>");
  fail_move = false;
  auto record = cache_->FenwixEntry(kNs, kKey);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->has_value());
}

TEST_F(OpenRaceTest, AnEntryThatChangesUnderEveryUnlockedLookStillOpens) {
  Start();
  Put("v0");
  cache_->CommitPending();
  int n = 0;
  raced_.Arm(
      Path(kCommittedLayer), false,
      [&] {
        Put(fmt::format("version {}", ++n));
        cache_->CommitPending();
      },
      Cache::kOpenAttempts - 1);
  const double hits = cache_->metrics().Hits->Read();
  EXPECT_EQ(OpenAndRead(), fmt::format("version {}", Cache::kOpenAttempts - 1));
  EXPECT_EQ(raced_.ran(), Cache::kOpenAttempts - 1);
  EXPECT_EQ(cache_->metrics().Hits->Read(), hits + 1);
}

TEST_F(OpenRaceTest, AWriterThatClosesWhileItsFollowerOpensLeavesItTheWholeEntry) {
  Start();
  const std::string content = "streamed while a reader joins";
  auto hasher = NewModifiedXXH64Hasher();
  const std::string digest = fmt::format("{:016x}", ModifiedXXH64(content));
  auto w = cache_->Create(
      kNs, kKey, mtime::Time::FromUnix(1700000000, 0), mtime::Time::FromUnix(0, 0), 0, 0,
      static_cast<int64_t>(content.size()), std::move(hasher), [digest] { return digest; },
      ModifiedXXH64(content));
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(Bytes(content.substr(0, 8))));
  std::string temp_path;
  for (const auto& f : testutil::FilesUnder(cache_->layout().LayerDir(kPendingLayer))) {
    if (std::filesystem::path(f).filename().string().starts_with(Layout::TempPrefix(kKey))) {
      temp_path = f;
    }
  }
  ASSERT_FALSE(temp_path.empty());
  // The writer ends in the gap between the follower's counting in and its open of the file.
  raced_.Arm(temp_path, true, [&] {
    ASSERT_TRUE((*w)->Write(Bytes(content.substr(8))));
    EXPECT_FALSE((*w)->Close());
  });
  auto follower = cache_->OpenWithoutUpdatingAccessTime(kNs, kKey);
  ASSERT_TRUE(follower) << follower.error().Text();
  EXPECT_EQ(raced_.ran(), 1);
  EXPECT_EQ(*ReadAll(**follower), content);
  // Nothing is stored until the follower, the last handle, closes.
  EXPECT_FALSE(std::filesystem::exists(Path(kPendingLayer)));
  EXPECT_FALSE((*follower)->Close());
  cache_->CommitPending();
  EXPECT_EQ(OpenAndRead(), content);
}

// A small committed value is kept in memory by the open that reads it: later opens read no file
// until something changes the entry, and then answer as the disk does.
TEST_F(OpenRaceTest, AHeldValueServesOpensUntilItsEntryChanges) {
  struct Case {
    const char* name;
    std::function<void(OpenRaceTest&)> change;
    std::string want;  // what the opens after the change give
  };
  const Case cases[] = {
      {"nothing", [](OpenRaceTest&) {}, "first"},
      {"a delete", [](OpenRaceTest& t) { EXPECT_FALSE(t.cache_->Delete(kNs, kKey, 255)); },
       "<miss>"},
      {"a delete whose commit ran",
       [](OpenRaceTest& t) {
         EXPECT_FALSE(t.cache_->Delete(kNs, kKey, 255));
         t.cache_->CommitPending();
       },
       "<miss>"},
      {"a namespace deletion",
       [](OpenRaceTest& t) { EXPECT_FALSE(t.cache_->DeleteNamespace(kNs)); }, "<miss>"},
      {"a newer version still pending", [](OpenRaceTest& t) { t.Put("a newer pending one"); },
       "a newer pending one"},
      {"a newer version of the same length committed",
       [](OpenRaceTest& t) {
         t.Put("FIRST");
         t.cache_->CommitPending();
       },
       "FIRST"},
      {"an eviction", [](OpenRaceTest& t) { EXPECT_EQ(FenwixEvict(*t.cache_, 1).files, 1u); },
       "<miss>"},
      {"an expiry",
       [](OpenRaceTest& t) {
         ASSERT_FALSE(t.Put(kNs, kKey, "second", {.expiration_ns = 1000 * kSec}));
         t.cache_->CommitPending();
         // Held too: that put carries no blob hash, which the check reads as another's bytes.
         ASSERT_EQ(t.OpenAndRead(), "<mixed>");
         FenwixEvictExpirations(*t.cache_);
       },
       "<miss>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartHoldingFirst();
    EXPECT_EQ(cache_->HeldValueCount(), std::make_pair(size_t{1}, int64_t{5}));
    const int opened = raced_.opened();
    const double hits = cache_->metrics().Hits->Read();
    EXPECT_EQ(OpenAndRead(), "first");
    EXPECT_EQ(raced_.opened(), opened);
    EXPECT_EQ(cache_->metrics().Hits->Read(), hits + 1);
    c.change(*this);
    EXPECT_EQ(OpenAndRead(), c.want);
    // The value that replaced the held one, if any, is served right from then on too.
    EXPECT_EQ(OpenAndRead(), c.want);
    cache_->CommitPending();
    EXPECT_EQ(OpenAndRead(), c.want);
  }
}

// A hit on a held value takes no store lock: a change that begins after the hit found the value
// and before it checked the value's counts is still seen, and the open answers as the disk does.
TEST_F(OpenRaceTest, AChangeBetweenAHeldHitsLookAndItsCheckIsSeen) {
  struct Case {
    const char* name;
    std::function<void(OpenRaceTest&)> change;  // run in the gap
    std::string want;                           // what the open in the gap gives
  };
  const Case cases[] = {
      {"a delete", [](OpenRaceTest& t) { EXPECT_FALSE(t.cache_->Delete(kNs, kKey, 255)); },
       "<miss>"},
      {"a namespace deletion",
       [](OpenRaceTest& t) { EXPECT_FALSE(t.cache_->DeleteNamespace(kNs)); }, "<miss>"},
      {"a newer version still pending", [](OpenRaceTest& t) { t.Put("a newer pending one"); },
       "a newer pending one"},
      {"an eviction", [](OpenRaceTest& t) { EXPECT_EQ(FenwixEvict(*t.cache_, 1).files, 1u); },
       "<miss>"},
  };
  std::function<void()> gap;
  Ops ops;
  ops.OnHeldLook = [&gap] {
    if (gap) std::exchange(gap, nullptr)();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartHoldingFirst(ops);
    EXPECT_EQ(OpenAndRead(), "first");  // from memory
    gap = [&] { c.change(*this); };
    EXPECT_EQ(OpenAndRead(), c.want);
    EXPECT_FALSE(gap);
    EXPECT_EQ(OpenAndRead(), c.want);
    cache_->CommitPending();
    EXPECT_EQ(OpenAndRead(), c.want);
  }

  // A hashed writer that begins in the gap is followed, as it is by any open after it began.
  StartHoldingFirst(ops);
  const std::string content = "the streamed version";
  const std::string digest = fmt::format("{:016x}", ModifiedXXH64(content));
  merrors::Result<std::unique_ptr<File>> writer = merrors::Fail(merrors::New("not created"));
  gap = [&] {
    writer = cache_->Create(
        kNs, kKey, mtime::Time::FromUnix(1800000000, 0), mtime::Time::FromUnix(0, 0), 0, 0,
        static_cast<int64_t>(content.size()), NewModifiedXXH64Hasher(), [digest] { return digest; },
        ModifiedXXH64(content));
  };
  auto follower = cache_->Open(kNs, kKey);
  ASSERT_TRUE(writer) << writer.error().Text();
  ASSERT_TRUE(follower) << follower.error().Text();
  EXPECT_EQ((*follower)->ExpectedSize(), static_cast<int64_t>(content.size()));
  ASSERT_TRUE((*writer)->Write(Bytes(content)));
  EXPECT_FALSE((*writer)->Close());
  EXPECT_EQ(*ReadAll(**follower), content);
  EXPECT_FALSE((*follower)->Close());
  cache_->CommitPending();
  EXPECT_EQ(OpenAndRead(), content);
}

TEST_F(OpenRaceTest, AHeldHitQueuesItsAccessTime) {
  Start();
  Put("first");
  cache_->CommitPending();
  EXPECT_EQ(OpenAndRead(), "first");
  cache_->CommitPending();
  ASSERT_EQ(cache_->PendingCount(), 0);
  auto before = cache_->FenwixEntry(kNs, kKey);
  ASSERT_TRUE(before && *before);
  clock_.Advance(std::chrono::hours(1));
  const int opened = raced_.opened();
  auto f = cache_->Open(kNs, kKey);
  ASSERT_TRUE(f);
  EXPECT_EQ(raced_.opened(), opened);
  EXPECT_EQ(UnixNano((*f)->Creation()), 1700000001 * kSec);
  EXPECT_EQ((*f)->ExpectedSize(), 5);
  (*f)->Close();
  EXPECT_EQ(cache_->PendingCount(), 1);
  cache_->CommitPending();
  auto record = cache_->FenwixEntry(kNs, kKey);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(UnixNano((*record)->Access) - UnixNano((*before)->Access), 3600 * kSec);
  // Without the update, nothing is queued.
  auto quiet = cache_->OpenWithoutUpdatingAccessTime(kNs, kKey);
  ASSERT_TRUE(quiet);
  (*quiet)->Close();
  EXPECT_EQ(cache_->PendingCount(), 0);
}

TEST_F(OpenRaceTest, AQueuedAccessTimeOfAnEntryThatChangedIsDropped) {
  struct Case {
    const char* name;
    std::function<void(Cache&)> change;
  };
  const Case cases[] = {
      {"a delete", [](Cache& c) { EXPECT_FALSE(c.Delete(kNs, kKey, 255)); }},
      // Takes the namespace's actions out of the batch: nothing there stops the access.
      {"a namespace deletion", [](Cache& c) { EXPECT_FALSE(c.DeleteNamespace(kNs)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartHoldingFirst();
    cache_->CommitPending();
    EXPECT_EQ(OpenAndRead(), "first");  // from memory, its access time queued
    ASSERT_EQ(cache_->PendingCount(), 1);
    c.change(*cache_);
    cache_->CommitPending();
    // The access queued before the change adds nothing after it.
    EXPECT_EQ(cache_->PendingCount(), 0);
    auto record = cache_->FenwixEntry(kNs, kKey);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->has_value());
  }
}

TEST_F(OpenRaceTest, HeldHitsQueueAtMostABatchOfAccessTimes) {
  skip_sync_ = true;
  Start();
  const int n = static_cast<int>(cache_->PendingLimit()) + 1;
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(Put(kNs, fmt::format("k{}", i), "v"));
    if (i % 100 == 99) cache_->CommitPending();  // a full batch would hold the next put
  }
  cache_->CommitPending();
  for (int i = 0; i < n; ++i) {
    auto f = cache_->OpenWithoutUpdatingAccessTime(kNs, fmt::format("k{}", i));
    ASSERT_TRUE(f);
    (*f)->Close();
  }
  ASSERT_EQ(cache_->HeldValueCount().first, static_cast<size_t>(n));
  ASSERT_EQ(cache_->PendingCount(), 0);
  clock_.Advance(std::chrono::hours(1));
  const int opened = raced_.opened();
  for (int i = 0; i < n; ++i) {
    auto f = cache_->Open(kNs, fmt::format("k{}", i));
    ASSERT_TRUE(f);
    (*f)->Close();
  }
  // Every hit was served from memory; the last one's access time went into the batch itself.
  EXPECT_EQ(raced_.opened(), opened);
  EXPECT_EQ(cache_->PendingCount(), n);
  cache_->CommitPending();
  EXPECT_EQ(cache_->PendingCount(), 0);
  for (int i : {0, n - 1}) {
    auto record = cache_->FenwixEntry(kNs, fmt::format("k{}", i));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ(UnixNano((*record)->Access), clock_.Now().time_since_epoch().count());
  }
}

TEST_F(OpenRaceTest, HeldValuesStayWithinTheirBound) {
  skip_sync_ = true;
  Start();
  // Opens here queue no access times: a thousand of them would fill the batch.
  const std::string big(HeldValues::kHeldValueMax, 'v');
  const int fit = static_cast<int>(HeldValues::kHeldBytes / HeldValues::kHeldValueMax);
  for (int i = 0; i < fit + 2; ++i) {
    ASSERT_FALSE(Put(kNs, fmt::format("k{}", i), big));
    if (i % 100 == 99) cache_->CommitPending();  // a full batch would hold the next put
  }
  ASSERT_FALSE(Put(kNs, "too big", big + "!"));
  cache_->CommitPending();
  for (int i = 0; i < fit + 2; ++i) {
    auto f = cache_->OpenWithoutUpdatingAccessTime(kNs, fmt::format("k{}", i));
    ASSERT_TRUE(f);
    ASSERT_EQ(ReadAll(**f)->size(), big.size());
    (*f)->Close();
  }
  EXPECT_EQ(cache_->HeldValueCount(),
            std::make_pair(static_cast<size_t>(fit), HeldValues::kHeldBytes));
  // The least recently opened went first: the first two are read from their files again.
  const int opened = raced_.opened();
  for (int i : {fit + 1, 2}) {
    auto f = cache_->OpenWithoutUpdatingAccessTime(kNs, fmt::format("k{}", i));
    ASSERT_TRUE(f);
    (*f)->Close();
  }
  EXPECT_EQ(raced_.opened(), opened);
  auto f = cache_->OpenWithoutUpdatingAccessTime(kNs, "k0");
  ASSERT_TRUE(f);
  (*f)->Close();
  EXPECT_EQ(raced_.opened(), opened + 1);
  // A value above the size limit is read from its file each time and never held.
  for (int round = 0; round < 2; ++round) {
    auto g = cache_->OpenWithoutUpdatingAccessTime(kNs, "too big");
    ASSERT_TRUE(g);
    EXPECT_EQ(*ReadAll(**g), big + "!");
    (*g)->Close();
  }
  EXPECT_EQ(raced_.opened(), opened + 3);
  EXPECT_EQ(cache_->HeldValueCount().second, HeldValues::kHeldBytes);
}

}  // namespace
}  // namespace vellicor::mcache
