#include "pkg/mcache/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pkg/mcache/keys.h"
#include "pkg/mcache/test_util.h"

namespace vellicor::mcache {
namespace {

using merrors::Error;
using testutil::Bytes;
using testutil::FailingTrackingFileOpen;
using testutil::FilesUnder;
using testutil::ReadAll;
namespace fs = std::filesystem;

struct PutArgs {
  int64_t creation_sec = 0;  // 0: the next of a rising sequence
  uint8_t rank = 0;
  uint8_t retention = 0;
  int64_t size = -2;  // -2: the content's size
  uint64_t blob_hash = 0;
  bool hashed = false;  // with a content hasher that expects the content's digest
};

class CacheTest : public ::testing::Test {
 protected:
  Config MakeConfig(int64_t max_pending) {
    Config c;
    c.Instrm = instrm_;
    c.OrgID = "org";
    c.Dir = dir_.path();
    c.DirSplit = 2;
    c.MaxPending = max_pending;
    c.MinFreeBytes = -1;
    c.EvictUntilFreeBytes = -1;
    c.Clock = &clock_;
    return c;
  }

  Cache& Start(Config c, Ops ops = {}) {
    auto r = Cache::New(std::move(c), std::move(ops));
    EXPECT_TRUE(r) << r.error().Text();
    cache_ = std::move(*r);
    return *cache_;
  }
  Cache& Start(int64_t max_pending) { return Start(MakeConfig(max_pending)); }

  merrors::Result<std::unique_ptr<File>> CreateFor(std::string_view ns, std::string_view key,
                                                   std::string_view content, PutArgs a) {
    const int64_t sec = a.creation_sec != 0 ? a.creation_sec : 1700000000 + ++seq_;
    std::unique_ptr<Hasher> hasher;
    std::function<std::string()> expected;
    if (a.hashed) {
      hasher = NewModifiedXXH64Hasher();
      const std::string digest = fmt::format("{:016x}", ModifiedXXH64(content));
      expected = [digest] { return digest; };
    }
    return cache_->Create(ns, key, mtime::Time::FromUnix(sec, 0), mtime::Time::FromUnix(0, 0),
                          a.retention, a.rank,
                          a.size == -2 ? static_cast<int64_t>(content.size()) : a.size,
                          std::move(hasher), std::move(expected), a.blob_hash);
  }

  Error Put(std::string_view ns, std::string_view key, std::string_view content, PutArgs a = {}) {
    auto f = CreateFor(ns, key, content, a);
    if (!f) return f.error();
    if (auto n = (*f)->Write(Bytes(content)); !n) return n.error();
    return (*f)->Close();
  }

  merrors::Result<std::string> Get(std::string_view ns, std::string_view key) {
    auto f = cache_->OpenWithoutUpdatingAccessTime(ns, key);
    if (!f) return merrors::Fail(f.error());
    auto content = ReadAll(**f);
    (*f)->Close();
    return content;
  }

  std::optional<DbEntry> Record(std::string_view ns, std::string_view key) {
    auto r = cache_->FenwixEntry(ns, key);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::nullopt;
  }

  std::pair<int64_t, int64_t> Counters() {
    std::pair<int64_t, int64_t> out;
    cache_->db().View([&](fenwix::Tx& tx) -> Error {
      out.first = *cache_->FenwixGetMetaInt64(tx, kBytesInCacheKey);
      out.second = *cache_->FenwixGetMetaInt64(tx, kItemsInCacheKey);
      return {};
    });
    return out;
  }

  int64_t CacheKeys() {
    int64_t n = 0;
    cache_->db().View([&](fenwix::Tx& tx) -> Error {
      return tx.Bucket(kCacheBucket)->ForEach([&](auto, auto) -> Error {
        ++n;
        return {};
      });
    });
    return n;
  }

  std::string Path(std::string_view layer, std::string_view ns, std::string_view key) {
    return cache_->layout().EntryPath(layer, ns, key);
  }
  std::string Layer(std::string_view layer) { return cache_->layout().LayerDir(layer); }

  // Files of the pending layer other than the preallocation probe's.
  size_t TempFiles() { return FilesUnder(Layer(kPendingLayer)).size(); }

  testutil::TempDir dir_;
  testutil::Lines lines_;
  std::shared_ptr<i15n::I15N> instrm_ = i15n::New("test", lines_.Logger(), "test", "", {});
  mconc::FakeClock clock_;
  std::unique_ptr<Cache> cache_;
  int64_t seq_ = 0;
};

TEST_F(CacheTest, PathsFollowTheLayout) {
  Start(100);
  EXPECT_EQ(Path(kCommittedLayer, "ns", "key"),
            dir_.path() +
                "/cachedb/5a445d710ae24cd276062b0c84850838/f01a37d157918910f2035b2af81ea4e1/3c/"
                "3c6e0b8a9c15224a8228b9a98ca1531d");
  Layout no_split(dir_.path(), "org", 0);
  EXPECT_EQ(no_split.EntryPath(kBetaLayer, "ns", "key"),
            dir_.path() +
                "/cache/5a445d710ae24cd276062b0c84850838/f01a37d157918910f2035b2af81ea4e1/"
                "3c6e0b8a9c15224a8228b9a98ca1531d");
  EXPECT_TRUE(fs::exists(dir_.path() + "/cachedb/fenwix.db"));
  EXPECT_TRUE(cache_->preallocation_enabled());
}

TEST_F(CacheTest, WriteThenReadInBothCommitModes) {
  for (int64_t max_pending : {0, 100}) {
    SCOPED_TRACE(max_pending);
    cache_.reset();
    fs::remove_all(dir_.path() + "/cachedb");
    Start(max_pending);
    ASSERT_FALSE(Put("ns", "k", "hello world", {.rank = 2, .retention = 4, .blob_hash = 77}));
    // Before and after the commit the entry reads the same.
    for (int round = 0; round < 2; ++round) {
      auto f = cache_->Open("ns", "k");
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_EQ((*f)->ExpectedSize(), 11);
      EXPECT_EQ(*(*f)->BlobHash(), 77u);
      EXPECT_EQ(*ReadAll(**f), "hello world");
      // A pending entry has no record yet to tell its creation.
      const int64_t creation = round == 1 || max_pending == 0 ? 1700000000 + seq_ : 0;
      EXPECT_EQ(UnixNano((*f)->Creation()), UnixNano(mtime::Time::FromUnix(creation, 0)));
      EXPECT_FALSE((*f)->Close());
      EXPECT_FALSE((*f)->Close());
      cache_->CommitPending();
    }
    auto rec = Record("ns", "k");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Size, 11);
    EXPECT_EQ(rec->Rank, 2);
    EXPECT_EQ(rec->Retention, 4);
    EXPECT_EQ(rec->BlobHash, 77u);
    EXPECT_TRUE(fs::exists(Path(kCommittedLayer, "ns", "k")));
    EXPECT_FALSE(fs::exists(Path(kPendingLayer, "ns", "k")));
    EXPECT_EQ(Counters(), std::make_pair(int64_t{11}, int64_t{1}));
    EXPECT_EQ(cache_->CommittedChan().TryRecv(), CacheKey("ns", "k"));
    EXPECT_EQ(TempFiles(), 0u);
    EXPECT_TRUE(merrors::Is(Get("ns", "other").error(), merrors::ErrNotExist));
  }
}

TEST_F(CacheTest, FollowerSeesEveryByteWithBoundedWaits) {
  Start(100);
  const std::string content = "0123456789";
  auto w = CreateFor("ns", "k", content, {.hashed = true});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(Bytes(content.substr(0, 3))));
  auto r = cache_->Open("ns", "k");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->ExpectedSize(), 10);
  uint8_t buf[64];
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "012");

  std::string rest;
  std::thread reader([&] { rest = *ReadAll(**r); });
  // The follower waits on the clock in steps of 100 ms while nothing is there.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  ASSERT_TRUE((*w)->Write(Bytes(content.substr(3, 4))));
  clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE((*w)->Write(Bytes(content.substr(7))));
  ASSERT_FALSE((*w)->Close());  // the follower keeps the entry open: nothing is checked yet
  reader.join();
  EXPECT_EQ(rest, "3456789");
  EXPECT_FALSE(Record("ns", "k"));
  EXPECT_FALSE((*r)->Close());  // the last close checks and commits
  cache_->CommitPending();
  EXPECT_EQ(*Get("ns", "k"), content);
}

TEST_F(CacheTest, FollowerOfAShortWriterGetsUnexpectedEnd) {
  Start(100);
  auto w = CreateFor("ns", "k", "0123456789", {.hashed = true});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(Bytes("0123")));
  auto r = cache_->Open("ns", "k");
  ASSERT_TRUE(r);
  ASSERT_FALSE((*w)->Close());
  auto got = ReadAll(**r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(merrors::Is(got.error(), merrors::ErrUnexpectedEOF)) << got.error().Text();
  Error err = (*r)->Close();
  EXPECT_EQ(err.Text(), "expected size mismatch 10 != 4");
  EXPECT_TRUE(merrors::Is(Get("ns", "k").error(), merrors::ErrNotExist));
  EXPECT_EQ(TempFiles(), 0u);

  // A writer of 0 bytes: its follower ends at once.
  auto empty = CreateFor("ns", "e", "", {.hashed = true});
  ASSERT_TRUE(empty);
  auto follower = cache_->Open("ns", "e");
  ASSERT_TRUE(follower);
  uint8_t buf[8];
  EXPECT_TRUE(merrors::Is((*follower)->Read(buf).error(), merrors::ErrEOF));
}

TEST_F(CacheTest, ChecksAtCloseRefuseAndLeaveNothing) {
  struct Case {
    const char* name;
    bool validate;
    PutArgs args;
    std::string written;
    std::string error;
  };
  const Case cases[] = {
      {"size", false, {.size = 10}, "123456789", "expected size mismatch 10 != 9"},
      {"blob hash",
       true,
       {.blob_hash = 0x1234},
       "content",
       fmt::format("hash mismatch \"{:016x}\" != \"0000000000001234\"", ModifiedXXH64("content"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    Config cfg = MakeConfig(0);
    cfg.BlobHashValidateWrites = c.validate;
    Start(cfg);
    auto f = CreateFor("ns", c.name, c.written, c.args);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(Bytes(c.written)));
    EXPECT_EQ((*f)->Close().Text(), c.error);
    EXPECT_TRUE(merrors::Is(Get("ns", c.name).error(), merrors::ErrNotExist));
    EXPECT_FALSE(Record("ns", c.name));
    EXPECT_EQ(TempFiles(), 0u);
  }
  // A hasher whose expected digest differs.
  std::unique_ptr<Hasher> h = NewModifiedXXH64Hasher();
  auto f = cache_->Create(
      "ns", "md", mtime::Time::FromUnix(1700000100, 0), {}, 0, 0, -1, std::move(h),
      [] { return std::string("00"); }, 0);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(Bytes("x")));
  EXPECT_TRUE((*f)->Close().Text().starts_with("hash mismatch "));
}

TEST_F(CacheTest, StreamedPutValidatedAgainstItsFinalHash) {
  Config cfg = MakeConfig(100);
  cfg.BlobHashValidateWrites = true;
  cfg.BlobHashRequired = true;
  Start(cfg);
  auto w = CreateFor("ns", "k", "streamed", {.blob_hash = 1});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(Bytes("streamed")));
  auto follower = cache_->Open("ns", "k");
  ASSERT_TRUE(follower);
  EXPECT_EQ(*(*follower)->BlobHash(), 1u);
  EXPECT_FALSE((*follower)->Close());
  EXPECT_FALSE((*w)->CloseWithBlobHash(ModifiedXXH64("streamed")));
  cache_->CommitPending();
  EXPECT_EQ(Record("ns", "k")->BlobHash, ModifiedXXH64("streamed"));
  EXPECT_EQ(CreateFor("ns", "z", "", {}).error().Text(), "blob hash is required by configuration");
}

TEST_F(CacheTest, EntryWithoutBlobHashMissesWhenRequired) {
  Start(0);
  ASSERT_FALSE(Put("ns", "k", "abc"));
  cache_.reset();
  Config cfg = MakeConfig(0);
  cfg.BlobHashRequired = true;
  Start(cfg);
  EXPECT_TRUE(merrors::Is(Get("ns", "k").error(), merrors::ErrNotExist));
  for (int i = 0; i < 1000 && Record("ns", "k"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(Record("ns", "k"));
  EXPECT_FALSE(fs::exists(Path(kCommittedLayer, "ns", "k")));
}

TEST_F(CacheTest, RankAndCreationRules) {
  Start(0);
  ASSERT_FALSE(Put("ns", "k", "v5", {.creation_sec = 1700000100, .rank = 5}));
  struct Case {
    const char* name;
    int64_t creation;
    uint8_t rank;
    bool refused;
  };
  const Case creates[] = {
      {"lower rank", 1700000200, 3, true},
      {"same creation", 1700000100, 5, true},
      {"older creation", 1700000050, 9, true},
      {"newer, same rank", 1700000300, 5, false},
  };
  for (const Case& c : creates) {
    SCOPED_TRACE(c.name);
    auto f = CreateFor("ns", "k", "x", {.creation_sec = c.creation, .rank = c.rank});
    EXPECT_EQ(!f && merrors::Is(f.error(), merrors::ErrExist), c.refused);
  }
  // A lower-rank delete is refused before any file goes.
  EXPECT_TRUE(merrors::Is(cache_->Delete("ns", "k", 4), merrors::ErrExist));
  EXPECT_TRUE(fs::exists(Path(kCommittedLayer, "ns", "k")));
  EXPECT_EQ(*Get("ns", "k"), "v5");
  // Rank 255 removes any record, and a beta-layer file too.
  fs::create_directories(fs::path(Path(kBetaLayer, "ns", "k")).parent_path());
  std::FILE* beta = std::fopen(Path(kBetaLayer, "ns", "k").c_str(), "w");
  std::fclose(beta);
  EXPECT_FALSE(cache_->Delete("ns", "k", 255));
  EXPECT_FALSE(Record("ns", "k"));
  EXPECT_FALSE(fs::exists(Path(kBetaLayer, "ns", "k")));
  EXPECT_FALSE(fs::exists(Path(kCommittedLayer, "ns", "k")));
  EXPECT_EQ(Counters(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_FALSE(cache_->Delete("ns", "never", 0));
}

TEST_F(CacheTest, PendingBatchKeepsTheWinningCreate) {
  Start(100);
  struct Case {
    const char* name;
    int64_t creation;
    uint8_t rank;
    std::string expect;  // content after both closed
  };
  // Each case: a pending create "first" (creation 1700000100, rank 5), then the case's create.
  const Case cases[] = {
      {"lower rank dropped", 1700000200, 3, "first"},
      {"same rank, newer replaces", 1700000200, 5, "second"},
      {"older creation dropped", 1700000050, 9, "first"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(i++);
    ASSERT_FALSE(Put("ns", key, "first", {.creation_sec = 1700000100, .rank = 5}));
    ASSERT_FALSE(Put("ns", key, "second", {.creation_sec = c.creation, .rank = c.rank}));
    EXPECT_EQ(*Get("ns", key), c.expect);
    cache_->CommitPending();
    EXPECT_EQ(*Get("ns", key), c.expect);
    EXPECT_EQ(Record("ns", key)->Size, static_cast<int64_t>(c.expect.size()));
  }
  EXPECT_EQ(TempFiles(), 0u);
  // A pending create of higher rank refuses a delete.
  ASSERT_FALSE(Put("ns", "p", "v", {.rank = 5}));
  EXPECT_TRUE(merrors::Is(cache_->Delete("ns", "p", 4), merrors::ErrExist));
}

TEST_F(CacheTest, HashedWritersAndContentAddressedWrites) {
  Start(100);
  auto first = CreateFor("ns", "k", "abc", {.hashed = true});
  ASSERT_TRUE(first);
  auto second = CreateFor("ns", "k", "abc", {.hashed = true});
  EXPECT_TRUE(merrors::Is(second.error(), merrors::ErrExist));
  auto plain = CreateFor("ns", "k", "abc", {});
  EXPECT_TRUE(plain) << "a writer without hasher is not stopped by a hashed one";
  ASSERT_TRUE((*first)->Write(Bytes("abc")));
  ASSERT_FALSE((*first)->Close());
  EXPECT_TRUE((*plain)->Abandon().IsNil());
  // The file exists now: a content-addressed write is refused before any byte.
  EXPECT_TRUE(
      merrors::Is(CreateFor("ns", "k", "abc", {.hashed = true}).error(), merrors::ErrExist));
  EXPECT_EQ(TempFiles(), 1u);  // the pending file of "first"
}

TEST_F(CacheTest, CommitByCountAndByCleanup) {
  Start(2);
  ASSERT_FALSE(Put("ns", "a", "1"));
  EXPECT_FALSE(cache_->commit_trigger().TryRecv());
  EXPECT_EQ(cache_->PendingCount(), 1);
  // An access of an entry with a pending create changes the create without counting.
  ASSERT_TRUE(cache_->Open("ns", "a"));
  EXPECT_EQ(cache_->PendingCount(), 1);
  ASSERT_FALSE(Put("ns", "b", "22"));
  EXPECT_EQ(cache_->commit_trigger().TryRecv(), true);
  EXPECT_FALSE(Record("ns", "a"));
  ASSERT_FALSE(Put("ns", "c", "333"));
  EXPECT_FALSE(cache_->Cleanup());
  EXPECT_FALSE(cache_->Cleanup());  // a second call does nothing
  cache_.reset();
  Start(2);
  for (auto [key, size] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}}) {
    auto rec = Record("ns", key);
    ASSERT_TRUE(rec) << key;
    EXPECT_EQ(rec->Size, size);
  }
  EXPECT_EQ(Counters(), std::make_pair(int64_t{6}, int64_t{3}));
}

TEST_F(CacheTest, RestartKeepsEveryStoredEntry) {
  std::map<std::string, DbEntry> stored;
  {
    Start(7);
    for (int i = 0; i < 30; ++i) {
      const std::string key = "key" + std::to_string(i);
      ASSERT_FALSE(Put(i % 2 ? "odd" : "even", key, std::string(i, 'x'),
                       {.rank = static_cast<uint8_t>(i % 4), .blob_hash = uint64_t(i) + 1}));
    }
    ASSERT_FALSE(cache_->Delete("odd", "key3", 255));
    ASSERT_FALSE(cache_->Cleanup());
    cache_.reset();
  }
  Start(7);
  for (int i = 0; i < 30; ++i) {
    const std::string ns = i % 2 ? "odd" : "even";
    const std::string key = "key" + std::to_string(i);
    auto rec = Record(ns, key);
    if (i == 3) {
      EXPECT_FALSE(rec);
      continue;
    }
    ASSERT_TRUE(rec) << key;
    EXPECT_EQ(rec->Size, i);
    EXPECT_EQ(rec->BlobHash, uint64_t(i) + 1);
    EXPECT_EQ(*Get(ns, key), std::string(i, 'x'));
  }
  EXPECT_EQ(Counters(), std::make_pair(int64_t{29 * 30 / 2 - 3}, int64_t{29}));
  EXPECT_FALSE(fs::exists(dir_.path() + "/cachedbpendingprevious"));
}

TEST_F(CacheTest, DeleteNamespaceWithWritersAtWork) {
  Start(100);
  ASSERT_FALSE(Put("ab", "done", "1"));
  ASSERT_FALSE(Put("abc", "done", "2"));
  cache_->CommitPending();
  ASSERT_FALSE(Put("ab", "pending", "3"));
  auto hashed = CreateFor("ab", "w1", "four", {.hashed = true});
  auto plain = CreateFor("ab", "w2", "five!", {});
  ASSERT_TRUE(hashed && plain);
  ASSERT_TRUE((*hashed)->Write(Bytes("fo")));
  EXPECT_EQ(cache_->PendingCount(), 1);
  ASSERT_FALSE(cache_->DeleteNamespace("ab"));
  EXPECT_EQ(cache_->PendingCount(), 0);
  EXPECT_FALSE(Record("ab", "done"));
  EXPECT_TRUE(merrors::Is(Get("ab", "pending").error(), merrors::ErrNotExist));
  EXPECT_EQ(*Get("abc", "done"), "2");
  // The writers finish and store their entries.
  ASSERT_TRUE((*hashed)->Write(Bytes("ur")));
  ASSERT_FALSE((*hashed)->Close());
  ASSERT_TRUE((*plain)->Write(Bytes("five!")));
  ASSERT_FALSE((*plain)->Close());
  cache_->CommitPending();
  EXPECT_EQ(*Get("ab", "w1"), "four");
  EXPECT_EQ(*Get("ab", "w2"), "five!");
  EXPECT_EQ(Counters(), std::make_pair(int64_t{1 + 4 + 5}, int64_t{3}));
}

TEST_F(CacheTest, DeleteNamespaceInPasses) {
  Start(100000);
  for (int i = 0; i < 2500; ++i) ASSERT_FALSE(Put("big", std::to_string(i), "x"));
  ASSERT_FALSE(Put("other", "k", "y"));
  cache_->CommitPending();
  EXPECT_EQ(CacheKeys(), 2501);
  ASSERT_FALSE(cache_->DeleteNamespace("big"));
  EXPECT_EQ(CacheKeys(), 1);
  EXPECT_EQ(Counters(), std::make_pair(int64_t{1}, int64_t{1}));
  cache_->db().View([](fenwix::Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket(kCreationBucket)->GetBucket("big"), nullptr);
    return {};
  });
  EXPECT_FALSE(cache_->DeleteNamespace("never-there"));
}

TEST_F(CacheTest, DiscardNamespace) {
  Start(100);
  auto w = CreateFor("memory-discard", "x", "0123456789", {});
  ASSERT_TRUE(w);
  EXPECT_EQ(*(*w)->Write(Bytes("0123456789")), 10u);
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(
      merrors::Is(CreateFor("memory-discard", "x", "", {.size = -1}).error(), merrors::ErrExist));
  auto five = cache_->Open("memory-discard", "5");
  ASSERT_TRUE(five);
  EXPECT_EQ(ReadAll(**five)->size(), 5u);
  EXPECT_EQ(cache_->Open("memory-discard", "x").error().Text(),
            "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_TRUE(merrors::Is(cache_->Open("memory-discard", "-1").error(), merrors::ErrExist));
  EXPECT_FALSE(cache_->Delete("memory-discard", "5", 0));
  EXPECT_FALSE(cache_->DeleteNamespace("memory-discard"));
  EXPECT_EQ(CacheKeys(), 0);
}

TEST_F(CacheTest, IndexKeysFollowTheRecord) {
  Start(0);
  auto put = [&](std::string_view key, mtime::Time expiration) {
    auto f = cache_->Create("ns", key, mtime::Time::FromUnix(0, 0), expiration, 3, 2, 1, nullptr,
                            nullptr, 0);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(Bytes("x")));
    ASSERT_FALSE((*f)->Close());
  };
  put("never", mtime::Time::FromUnix(0, 0));
  put("zero", mtime::Time());
  put("soon", mtime::Time::FromUnix(0, 1));
  auto rec = Record("ns", "soon");
  ASSERT_TRUE(rec);
  // A creation at the epoch became the clock's time.
  EXPECT_EQ(UnixNano(rec->Creation), clock_.Now().time_since_epoch().count());
  auto keys = [&](std::string_view bucket) {
    std::vector<std::string> out;
    cache_->db().View([&](fenwix::Tx& tx) -> Error {
      return tx.Bucket(bucket)->ForEach([&](std::string_view k, auto) -> Error {
        out.emplace_back(k);
        return {};
      });
    });
    return out;
  };
  using namespace std::string_literals;
  EXPECT_EQ(keys(kExpirationBucket), std::vector<std::string>{"0000000000000000001\0ns\0soon"s});
  EXPECT_EQ(keys(kEvictionBucket).size(), 3u);
  EXPECT_EQ(keys(kEvictionBucket)[0], EvictionKey(*rec, "ns", "never"));
  // An access moves the eviction key.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(cache_->Open("ns", "soon"));
  auto after = Record("ns", "soon");
  EXPECT_EQ(UnixNano(after->Access), clock_.Now().time_since_epoch().count());
  auto ev = keys(kEvictionBucket);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), EvictionKey(*after, "ns", "soon")), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), EvictionKey(*rec, "ns", "soon")), 0);
  cache_->db().View([&](fenwix::Tx& tx) -> Error {
    EXPECT_TRUE(
        tx.Bucket(kCreationBucket)->GetBucket("ns")->Get(CreationKey(rec->Creation, "soon")));
    return {};
  });
}

TEST_F(CacheTest, MetaCountersParseLeniently) {
  Start(0);
  struct Case {
    std::string stored;
    int64_t value;
    bool warned;
  };
  const Case cases[] = {{"42", 42, false},
                        {"-7", -7, false},
                        {"abc", 0, true},
                        {"99999999999999999999", INT64_MAX, true},
                        {"-99999999999999999999", INT64_MIN, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const size_t before = lines_.All().size();
    cache_->db().Update([&](fenwix::Tx& tx) -> Error {
      EXPECT_FALSE(tx.Bucket(kMetaBucket)->Put("counter", c.stored));
      EXPECT_EQ(*cache_->FenwixGetMetaInt64(tx, "counter"), c.value);
      EXPECT_EQ(*cache_->FenwixAddMetaInt64(tx, "counter", 0), c.value);
      EXPECT_EQ(tx.Bucket(kMetaBucket)->Get("counter"), std::to_string(c.value));
      return {};
    });
    const std::string log = lines_.All().substr(before);
    EXPECT_EQ(log.find("weird value in meta bucket for counter key") != std::string::npos,
              c.warned);
  }
}

// --- the mended faults ---

TEST_F(CacheTest, NamesWithNulAreRefused) {
  Start(100);
  using namespace std::string_literals;
  const std::pair<std::string, std::string> names[] = {{"a\0b"s, "k"}, {"ns", "k\0x"s}};
  for (const auto& [ns, key] : names) {
    auto c = CreateFor(ns, key, "v", {});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Text().find("NUL byte") != std::string::npos) << c.error().Text();
    EXPECT_FALSE(merrors::Is(cache_->Open(ns, key).error(), merrors::ErrNotExist));
    EXPECT_TRUE(cache_->Delete(ns, key, 255));
  }
}

TEST_F(CacheTest, CreateLargerThanTheVolumeIsRefusedAtOnce) {
  Ops ops;
  ops.DiskUsage = [](const std::string&) -> merrors::Result<DiskUsageStats> {
    return DiskUsageStats{1000000, 500000, 500000};
  };
  Start(MakeConfig(100), ops);
  auto f = CreateFor("ns", "k", "", {.size = 2000000});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "expected size 2000000 exceeds the cache volume's size 1000000");
  EXPECT_FALSE(cache_->evict_chan().TryRecv());
}

TEST_F(CacheTest, FailedPreallocationRetriesWithBoundedEvictionRequests) {
  Ops ops;
  ops.Preallocate = [](UnderlyingFile&, int64_t size) -> Error {
    if (size == 1048576) return {};  // the start-up probe
    return merrors::New("no space left on device");
  };
  ops.DiskUsage = [](const std::string&) -> merrors::Result<DiskUsageStats> {
    return DiskUsageStats{uint64_t{1} << 50, 0, uint64_t{1} << 50};
  };
  Start(MakeConfig(100), ops);
  std::atomic<bool> done = false;
  std::thread ticker([&] {
    while (!done) {
      if (clock_.AwaitTimers(1, std::chrono::milliseconds(20))) {
        clock_.Advance(Cache::kCreateRetryWait);
      }
    }
  });
  auto small = CreateFor("ns", "k", "", {.size = 5000});
  auto huge = CreateFor("ns", "h", "", {.size = int64_t{2} << 30});
  done = true;
  ticker.join();
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), "no space left on device");
  ASSERT_FALSE(huge);
  std::vector<uint64_t> requests;
  while (auto r = cache_->evict_chan().TryRecv()) requests.push_back(*r);
  ASSERT_EQ(requests.size(), 20u);
  EXPECT_EQ(requests.front(), 50000u);
  EXPECT_EQ(requests.back(), Cache::kMaxEvictRequest);
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_NE(lines_.All().find("error establishing new file"), std::string::npos);
}

TEST_F(CacheTest, RefusedCreateLeavesCountersAndKeysUnchanged) {
  Start(0);
  ASSERT_FALSE(Put("ns", "k", "abc"));
  const auto before = Counters();
  // The empty namespace cannot hold a creation child bucket: the create fails as a whole.
  ASSERT_FALSE(Put("", "k", "zzzz"));
  EXPECT_EQ(Counters(), before);
  EXPECT_EQ(CacheKeys(), 1);
  EXPECT_FALSE(Record("", "k"));
  EXPECT_NE(lines_.All().find("bucket name required"), std::string::npos);
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(CacheTest, FailedBatchCommitLeavesNoUntrackedFiles) {
  auto fail = std::make_shared<std::atomic<bool>>(false);
  Ops ops;
  ops.TrackingFileOpen = FailingTrackingFileOpen(fail);
  Start(MakeConfig(100), ops);
  ASSERT_FALSE(Put("ns", "old", "kept"));
  cache_->CommitPending();
  ASSERT_FALSE(Put("ns", "old", "replacement"));
  ASSERT_FALSE(Put("ns", "new", "n"));
  *fail = true;
  cache_->CommitPending();
  *fail = false;
  EXPECT_NE(lines_.All().find("error in fenwixCommitPending"), std::string::npos);
  // The committed layer holds exactly what the tracking file records.
  EXPECT_FALSE(fs::exists(Path(kCommittedLayer, "ns", "new")));
  EXPECT_EQ(*Get("ns", "old"), "kept");
  EXPECT_EQ(Record("ns", "old")->Size, 4);
  EXPECT_FALSE(Record("ns", "new"));
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_EQ(cache_->CommittedChan().TryRecv(), CacheKey("ns", "old"));
  EXPECT_FALSE(cache_->CommittedChan().TryRecv()) << "no key of an uncommitted create";
}

TEST_F(CacheTest, FailedMoveIntoTheCommittedLayerDropsTheRecord) {
  Ops ops;
  std::string committed_dir;
  ops.OsRename = [&](const std::string& from, const std::string& to) -> Error {
    if (!committed_dir.empty() && to.starts_with(committed_dir)) {
      return merrors::SysError("rename", from + " " + to, EACCES);
    }
    return std::rename(from.c_str(), to.c_str()) == 0
               ? Error()
               : merrors::SysError("rename", from + " " + to, errno);
  };
  Start(MakeConfig(100), ops);
  committed_dir = Layer(kCommittedLayer) + "/";
  ASSERT_FALSE(Put("ns", "k", "content"));
  cache_->CommitPending();
  EXPECT_FALSE(Record("ns", "k"));
  EXPECT_EQ(Counters(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_FALSE(cache_->CommittedChan().TryRecv());
}

// A file whose writes stop short after `limit` bytes.
class ShortFile : public UnderlyingFile {
 public:
  ShortFile(FilePtr inner, size_t limit) : inner_(std::move(inner)), limit_(limit) {}
  int Fd() const override { return inner_->Fd(); }
  std::string Name() const override { return inner_->Name(); }
  merrors::Result<int64_t> Size() override { return inner_->Size(); }
  merrors::Result<size_t> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  merrors::Result<std::vector<mio::FileInfo>> Readdir(int n) override { return inner_->Readdir(n); }
  merrors::Result<size_t> Write(std::span<const uint8_t> b) override {
    if (b.size() > limit_) {
      if (limit_ > 0) inner_->Write(b.first(limit_));
      limit_ = 0;
      return merrors::Fail(merrors::SysError("write", Name(), ENOSPC));
    }
    limit_ -= b.size();
    return inner_->Write(b);
  }
  Error Close() override {
    Error err = inner_->Close();
    return close_error_ ? close_error_ : err;
  }
  Error close_error_;

 private:
  FilePtr inner_;
  size_t limit_;
};

TEST_F(CacheTest, FailedWriteOrCloseRollsTheWriterBack) {
  struct Case {
    const char* name;
    size_t limit;
    bool close_fails;
  };
  const Case cases[] = {{"short write", 3, false}, {"failed close", 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    Ops ops;
    ops.CreateTemp = [&](const std::string& dir,
                         const std::string& prefix) -> merrors::Result<FilePtr> {
      auto f = WithPlatformOps({}).CreateTemp(dir, prefix);
      if (!f) return f;
      auto s = std::make_unique<ShortFile>(std::move(*f), c.limit);
      if (c.close_fails) s->close_error_ = merrors::SysError("close", "x", EIO);
      return FilePtr(std::move(s));
    };
    Start(MakeConfig(0), ops);
    // No size is declared and the hasher expects what the caller meant to write: only the
    // bytes that reached the file may count.
    auto f = CreateFor("ns", c.name, "abcdef", {.size = -1, .hashed = true});
    ASSERT_TRUE(f);
    auto n = (*f)->Write(Bytes("abcdef"));
    EXPECT_EQ(n.has_value(), c.close_fails);
    EXPECT_TRUE((*f)->Close());
    EXPECT_TRUE(merrors::Is(Get("ns", c.name).error(), merrors::ErrNotExist));
    EXPECT_FALSE(Record("ns", c.name));
    EXPECT_EQ(TempFiles(), 0u);
  }
}

TEST_F(CacheTest, CloseReportsAFailedMoveIntoPending) {
  Ops ops;
  ops.OsRename = [](const std::string& from, const std::string& to) -> Error {
    return merrors::SysError("rename", from + " " + to, EXDEV);
  };
  Start(MakeConfig(100), ops);
  auto f = CreateFor("ns", "k", "abc", {});
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(Bytes("abc")));
  Error err = (*f)->Close();
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("rename"), std::string::npos);
  EXPECT_NE(lines_.All().find("error moving into pending"), std::string::npos);
  EXPECT_EQ(cache_->PendingCount(), 0);
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(CacheTest, LeftoverPreviousPendingLayerDoesNotStopTheStart) {
  const std::string pending = dir_.path() + "/cachedbpending";
  const std::string previous = dir_.path() + "/cachedbpendingprevious";
  fs::create_directories(pending + "/org");
  fs::create_directories(previous + "/stuck");
  std::FILE* f = std::fopen((previous + "/stuck/file").c_str(), "w");
  std::fclose(f);
  Ops ops;
  // The old leftover cannot be removed (as with a file held open on some systems).
  ops.OsRemoveAll = [previous](const std::string& path) -> Error {
    if (path == previous) return merrors::SysError("unlinkat", path, EBUSY);
    std::error_code ec;
    fs::remove_all(path, ec);
    return {};
  };
  Start(MakeConfig(100), ops);
  EXPECT_FALSE(fs::exists(pending + "/org"));
  EXPECT_TRUE(fs::exists(previous + "/stuck/file"));
  ASSERT_FALSE(Put("ns", "k", "v"));
  cache_.reset();
  Start(MakeConfig(100), ops);  // and again
  EXPECT_TRUE(merrors::Is(Get("ns", "k").error(), merrors::ErrNotExist));
}

TEST_F(CacheTest, AbandonedWriterLeavesNothing) {
  Start(0);
  auto w = CreateFor("ns", "k", "abcdef", {.hashed = true});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(Bytes("abc")));
  auto r = cache_->Open("ns", "k");
  ASSERT_TRUE(r);
  EXPECT_FALSE((*w)->Abandon());
  auto got = ReadAll(**r);
  EXPECT_TRUE(merrors::Is(got.error(), merrors::ErrUnexpectedEOF));
  EXPECT_TRUE(merrors::Is((*r)->Close(), ErrAbandoned));
  EXPECT_FALSE(Record("ns", "k"));
  EXPECT_EQ(TempFiles(), 0u);
  {
    auto dropped = CreateFor("ns", "d", "x", {});
    ASSERT_TRUE(dropped);
    ASSERT_TRUE((*dropped)->Write(Bytes("x")));
  }  // destroyed without a close
  EXPECT_FALSE(Record("ns", "d"));
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(CacheTest, ModifiedXXH64NeverGivesZero) {
  ModifiedXXH64Hasher h;
  h.Write(Bytes("abc"));
  EXPECT_EQ(h.Sum64(), ModifiedXXH64("abc"));
  EXPECT_EQ(HexString(h.Sum("")), fmt::format("{:016x}", ModifiedXXH64("abc")));
  EXPECT_EQ(h.Sum("p").substr(0, 1), "p");
  EXPECT_EQ(ModifiedXXH64(""), 0xef46db3751d8e999ULL);
  EXPECT_EQ(h.Size(), 8);
  EXPECT_EQ(h.BlockSize(), 32);
}

TEST_F(CacheTest, MetricsNames) {
  Start(100);
  ASSERT_FALSE(Put("ns", "k", "abc"));
  ASSERT_TRUE(Get("ns", "k"));
  EXPECT_FALSE(Get("ns", "missing"));
  EXPECT_EQ(cache_->metrics().Hits->Read(), 1);
  EXPECT_EQ(cache_->metrics().Misses->Read(), 1);
  EXPECT_EQ(cache_->metrics().BytesIn->Read(), 3);
  EXPECT_EQ(cache_->metrics().BytesOut->Read(), 3);
  Metrics http = NewMetrics(*instrm_, "http");
  http.Hits->Add(2);
  EXPECT_EQ(instrm_->Counter("http", "cache_hits")->Read(), 2);
  EXPECT_EQ(instrm_->Counter("cache", "hits")->Read(), 1);
}

TEST_F(CacheTest, DumpPrintsEveryBucket) {
  Start(0);
  ASSERT_FALSE(Put("ns", "k", "abc", {.creation_sec = 1714536000, .rank = 1}));
  cache_->db().Update(
      [](fenwix::Tx& tx) -> Error { return tx.Bucket(kCacheBucket)->Put("nokeyseparator", "x"); });
  ASSERT_FALSE(cache_->Cleanup());
  cache_.reset();
  char* out_buf = nullptr;
  size_t out_len = 0;
  char* err_buf = nullptr;
  size_t err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  Error e = FenwixDump(dir_.path() + "/cachedb/fenwix.db", out, err);
  std::fclose(out);
  std::fclose(err);
  const std::string o(out_buf, out_len), er(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
  ASSERT_FALSE(e) << e.Text();
  for (const char* head : {"-=[ Meta Bucket ]=-\n", "\n\n-=[ Cache Bucket ]=-\n",
                           "-=[ Expiration Bucket ]=-", "-=[ Eviction Bucket ]=-",
                           "-=[ Creation Buckets ]=-\n\n-=[ Creation Bucket: Namespace: \"ns\" ]=-",
                           "-=[ AssetMeta Bucket ]=-"}) {
    EXPECT_NE(o.find(head), std::string::npos) << head << "\n" << o;
  }
  EXPECT_NE(o.find("\"bytes_in_cache\" \"3\"\n"), std::string::npos) << o;
  const std::string when = mtime::Time::FromUnix(1714536000, 0).String().substr(0, 19);
  EXPECT_NE(o.find("\"ns\" \"k\" {" + when + " "), std::string::npos) << o;
  EXPECT_EQ(er, "weird key in cache bucket: \"nokeyseparator\"\n");
}

}  // namespace
}  // namespace vellicor::mcache
