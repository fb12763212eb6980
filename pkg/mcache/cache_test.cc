/*
 * Runs a store in a temporary directory through puts, opens, deletes, commits and restarts, and
 * compares what a reader gets with the files on disk and the records in the tracking file. The
 * fixture holds one store at a time with a fake clock and a log collector; a test calls Start
 * before any helper, since the helpers use the current store, and calls it again on the same
 * directory to act out a restart. An entry goes in through a writer and gets its record when its
 * batch commits: at CommitPending, at Cleanup, or at once when MaxPending is 0. Errors and pauses
 * enter through the Ops hooks, and two helper classes use such hooks to stop one thread at a known
 * step while another operation runs beside it.
 */
#include "pkg/mcache/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "fenwix/bucket.h"
#include "pkg/mcache/evict.h"
#include "pkg/mcache/keys.h"
#include "pkg/mcache/moves.h"
#include "pkg/mcache/test_util.h"

namespace vellicor::mcache {
namespace {

using merrors::Error;
using testutil::Bytes;
using testutil::FailingTrackingFileOpen;
using testutil::FilesUnder;
using testutil::ReadAll;
namespace fs = std::filesystem;

// A test names only what it varies: {.rank = 5} keeps the content's size, no blob hash and the
// next creation time. The two negative sizes differ: -2 declares the content's length, while -1 is
// passed on to Create and means that no size is declared.
struct PutArgs {
  int64_t creation_sec = 0;  // 0: the next of a rising sequence
  uint8_t rank = 0;
  uint8_t retention = 0;
  int64_t size = -2;  // -2: the content's size
  // 0 stands for no blob hash. A store with BlobHashRequired refuses such a create.
  uint64_t blob_hash = 0;
  bool hashed = false;  // with a content hasher that expects the content's digest
};

class CacheTest : public ::testing::Test {
 public:  // the cases of table-driven tests reach the fixture through a reference
  Config MakeConfig(int64_t max_pending) {
    Config c;
    c.Instrm = instrm_;
    c.OrgID = "org";
    c.Dir = dir_.path();
    // The first two characters of the key's digest become a directory of their own, as in
    // 3c/3c6e0b8a..., so entries whose digests begin alike share a directory.
    // FlushFailureDropsThatPutOnly has to reckon with that.
    c.DirSplit = 2;
    c.MaxPending = max_pending;
    c.MinFreeBytes = -1;
    c.EvictUntilFreeBytes = -1;
    // Time stands still unless a test advances it. That makes access times exact and lets a test
    // decide when a waiting follower or a retrying create goes on.
    c.Clock = &clock_;
    return c;
  }

  // The new store is built before the assignment destroys the old one. A test that restarts on the
  // same directory therefore resets cache_ first; otherwise both stores would have the tracking
  // file open for a while.
  Cache& Start(Config c, Ops ops = {}) {
    auto r = Cache::New(std::move(c), std::move(ops));
    EXPECT_TRUE(r) << r.error().Text();
    cache_ = std::move(*r);
    return *cache_;
  }
  Cache& Start(int64_t max_pending) { return Start(MakeConfig(max_pending)); }

  // Opens a writer and writes nothing. The content serves only for the default size and the
  // expected digest, so a test can pass one content here and write another to make a check at
  // close fail.
  merrors::Result<std::unique_ptr<File>> CreateFor(std::string_view ns, std::string_view key,
                                                   std::string_view content, PutArgs a) {
    // Each create that names no time is one second newer than the last such one: 1700000001,
    // 1700000002 and so on. A second put of the same key is thus never refused for being as old as
    // the first.
    const int64_t sec = a.creation_sec != 0 ? a.creation_sec : 1700000000 + ++seq_;
    std::unique_ptr<Hasher> hasher;
    std::function<std::string()> expected;
    if (a.hashed) {
      hasher = NewModifiedXXH64Hasher();
      const std::string digest = fmt::format("{:016x}", ModifiedXXH64(content));
      // Captured by value because the function outlives this call: the content is compared with
      // the digest only once the writer has written it.
      expected = [digest] { return digest; };
    }
    // An expiration at the epoch means none; IndexKeysFollowTheRecord shows that such an entry
    // gets no expiration key.
    return cache_->Create(ns, key, mtime::Time::FromUnix(sec, 0), mtime::Time::FromUnix(0, 0),
                          a.retention, a.rank,
                          a.size == -2 ? static_cast<int64_t>(content.size()) : a.size,
                          std::move(hasher), std::move(expected), a.blob_hash);
  }

  // An Error converts to true when it holds something, so ASSERT_FALSE(Put(...)) says that the put
  // succeeded. The result may come from the create, the write or the close; after a failed write
  // the writer is destroyed unclosed, which discards what it wrote.
  Error Put(std::string_view ns, std::string_view key, std::string_view content, PutArgs a = {}) {
    auto f = CreateFor(ns, key, content, a);
    if (!f) return f.error();
    if (auto n = (*f)->Write(Bytes(content)); !n) return n.error();
    return (*f)->Close();
  }

  // Leaves the access time alone, so that looking at the content neither adds an access to the
  // batch nor moves an eviction key that the test checks next. It still counts as a hit or a miss,
  // and a file that does not match its record is still dropped.
  merrors::Result<std::string> Get(std::string_view ns, std::string_view key) {
    auto f = cache_->OpenWithoutUpdatingAccessTime(ns, key);
    if (!f) return merrors::Fail(f.error());
    auto content = ReadAll(**f);
    (*f)->Close();
    return content;
  }

  // The entry's content, or its error's text in angle brackets.
  std::string Content(std::string_view ns, std::string_view key) {
    auto r = Get(ns, key);
    return r ? *r : "<" + r.error().Text() + ">";
  }

  // Asks the tracking file only: an entry that waits in the batch gives nullopt although Get
  // already reads it. Tests use the difference to tell pending from committed.
  std::optional<DbEntry> Record(std::string_view ns, std::string_view key) {
    auto r = cache_->FenwixEntry(ns, key);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::nullopt;
  }

  // Returns bytes first, then items. Both are running totals that the store adjusts with each
  // change, not sums over the records, so comparing them with the known entries shows whether a
  // removal or replacement was counted right.
  std::pair<int64_t, int64_t> Counters() {
    std::pair<int64_t, int64_t> out;
    cache_->db().View([&](fenwix::Tx& tx) -> Error {
      out.first = *cache_->FenwixGetMetaInt64(tx, kBytesInCacheKey);
      out.second = *cache_->FenwixGetMetaInt64(tx, kItemsInCacheKey);
      return {};
    });
    return out;
  }

  // Counts the records of all namespaces, including any that do not decode, because only the keys
  // are walked.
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

  // Entry and temporary files of the pending layer (the record of a batch's moves is neither).
  size_t TempFiles() {
    const auto files = FilesUnder(Layer(kPendingLayer));
    return std::count_if(files.begin(), files.end(),
                         [](const std::string& f) { return !f.ends_with(kMovesFileName); });
  }
  bool MovesFileExists() {
    return std::filesystem::exists(Layer(kPendingLayer) + "/" + std::string(kMovesFileName));
  }

  // Members are destroyed in reverse order of declaration. The store must stay below the
  // directory, the log lines and the clock, since it holds a pointer to the clock and uses the
  // others until it is gone.
  testutil::TempDir dir_;
  testutil::Lines lines_;
  std::shared_ptr<i15n::I15N> instrm_ = i15n::New("test", lines_.Logger(), "test", "", {});
  mconc::FakeClock clock_;
  std::unique_ptr<Cache> cache_;
  int64_t seq_ = 0;
};

// The expected paths are written out instead of being worked out with the layout's own functions:
// a change of the scheme would make the files of an existing store unfindable, and a test that
// computed both sides would not notice.
TEST_F(CacheTest, PathsFollowTheLayout) {
  Start(100);
  EXPECT_EQ(Path(kCommittedLayer, "ns", "key"),
            dir_.path() +
                "/cachedb/5a445d710ae24cd276062b0c84850838/f01a37d157918910f2035b2af81ea4e1/3c/"
                "3c6e0b8a9c15224a8228b9a98ca1531d");
  // With a split of 0 the two-character level is missing and the file lies directly in its
  // namespace's directory.
  Layout no_split(dir_.path(), "org", 0);
  EXPECT_EQ(no_split.EntryPath(kBetaLayer, "ns", "key"),
            dir_.path() +
                "/cache/5a445d710ae24cd276062b0c84850838/f01a37d157918910f2035b2af81ea4e1/"
                "3c6e0b8a9c15224a8228b9a98ca1531d");
  EXPECT_TRUE(fs::exists(dir_.path() + "/cachedb/fenwix.db"));
  EXPECT_TRUE(cache_->preallocation_enabled());
}

// With MaxPending 0 the close itself commits and both rounds read the committed file. With 100 the
// first round reads the file in the pending layer, and the CommitPending at its end moves it for
// the second.
TEST_F(CacheTest, WriteThenReadInBothCommitModes) {
  for (int64_t max_pending : {0, 100}) {
    SCOPED_TRACE(max_pending);
    cache_.reset();
    // The store is closed before its directory is removed. The second mode then begins with an
    // empty tracking file, which the expected counters of one entry and 11 bytes rely on.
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
      // A second close is allowed and reports nothing.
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

// The follower reads the writer's own temporary file while it grows. The writer stores 3, then 4,
// then 3 bytes; the first read gets "012" at once, and the reader thread has to collect the other
// seven across the waits.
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
  // Time may move only once the reader's timer exists. Advancing earlier would leave the reader
  // waiting for a moment counted from the later time, which nothing here would bring about. The
  // second wait for a timer shows that the reader woke, found nothing and went back to sleep.
  clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  ASSERT_TRUE((*w)->Write(Bytes(content.substr(3, 4))));
  clock_.Advance(std::chrono::milliseconds(100));
  // The clock is not advanced again. The reader must come to its end from the remaining bytes and
  // the writer's close, without a further tick.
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
  // Succeeds although 4 of the declared 10 bytes were written, because the follower still has the
  // entry open and the size is checked at the last close. The follower learns of it twice: its
  // read ends in an unexpected end, and its own close returns the mismatch.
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

// A follower that has read everything a writer wrote learns at the writer's close whether that
// was the entry: bytes that fail the content check end in an error, never a clean end.
TEST_F(CacheTest, FollowerOfADiscardedWriterFails) {
  struct Case {
    const char* name;
    std::string expected;  // the content the hasher expects
    std::string written;
    // Whether the written bytes are the expected ones. If so, the follower's read ends cleanly,
    // its close succeeds and the entry is stored; if not, none of the three happens.
    bool whole;
  } cases[] = {
      {"the object", "the object", "the object", true},
      {"an error text in place of the object", "the object", "<Error>AccessDenied</Error>", false},
  };
  Start(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a key of its own because all of them share one store.
    const std::string key = std::string("k-") + c.name;
    // No declared size, as a download that does not know its length.
    auto w = CreateFor("ns", key, c.expected, {.size = -1, .hashed = true});
    ASSERT_TRUE(w);
    auto r = cache_->Open("ns", key);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE((*w)->Write(Bytes(c.written)));
    uint8_t buf[64];
    auto n = (*r)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), c.written);
    // No error here even for the wrong bytes: the outcome reaches the follower through its next
    // read and its own close, which is the last one.
    EXPECT_FALSE((*w)->Close());
    auto end = (*r)->Read(buf);
    ASSERT_FALSE(end);
    EXPECT_EQ(merrors::Is(end.error(), merrors::ErrEOF), c.whole) << end.error().Text();
    EXPECT_EQ(merrors::Is(end.error(), merrors::ErrUnexpectedEOF), !c.whole);
    EXPECT_EQ((*r)->Close().IsNil(), c.whole);
    cache_->CommitPending();
    EXPECT_EQ(Get("ns", key).has_value(), c.whole);
  }
}

TEST_F(CacheTest, ChecksAtCloseRefuseAndLeaveNothing) {
  struct Case {
    const char* name;
    // Turns on BlobHashValidateWrites. Without it a given blob hash is stored as it is, like the
    // 77 in WriteThenReadInBothCommitModes, which nobody compares with the content.
    bool validate;
    PutArgs args;
    std::string written;
    std::string error;
  };
  // Each case breaks one check at close. The size message names the declared value first (10
  // declared, 9 written), the hash message the computed one first (the content's hash, then the
  // declared 0x1234).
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
  // Size -1 and blob hash 0 leave the digest as the only thing to compare, and a 16-digit hash can
  // never equal "00".
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(Bytes("x")));
  EXPECT_TRUE((*f)->Close().Text().starts_with("hash mismatch "));
}

// A streamed put knows its hash only at the end, yet the store requires one at Create. The writer
// passes 1 for the time being, which a follower sees, and CloseWithBlobHash puts the final hash in
// its place before the content is checked against it.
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
  // The follower closes first, so the writer's close is the last and reports the result of the
  // check itself.
  EXPECT_FALSE((*follower)->Close());
  EXPECT_FALSE((*w)->CloseWithBlobHash(ModifiedXXH64("streamed")));
  cache_->CommitPending();
  EXPECT_EQ(Record("ns", "k")->BlobHash, ModifiedXXH64("streamed"));
  EXPECT_EQ(CreateFor("ns", "z", "", {}).error().Text(), "blob hash is required by configuration");
}

// The entry is stored while no hash is required and then opened by a store that requires one. The
// open reports a miss and leaves the removal, a delete of rank 255, to a background thread.
TEST_F(CacheTest, EntryWithoutBlobHashMissesWhenRequired) {
  Start(0);
  ASSERT_FALSE(Put("ns", "k", "abc"));
  cache_.reset();
  Config cfg = MakeConfig(0);
  cfg.BlobHashRequired = true;
  Start(cfg);
  EXPECT_TRUE(merrors::Is(Get("ns", "k").error(), merrors::ErrNotExist));
  // The removal runs on another thread and does not depend on the fake clock, so the test polls in
  // real time, for about 5 seconds at most.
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
  // A create must both be newer than the record and have at least its rank. Against creation
  // 1700000100 and rank 5, rank 9 does not help a creation of 1700000050, and a creation of
  // 1700000200 does not help rank 3.
  const Case creates[] = {
      {"lower rank", 1700000200, 3, true},
      {"same creation", 1700000100, 5, true},
      {"older creation", 1700000050, 9, true},
      {"newer, same rank", 1700000300, 5, false},
  };
  for (const Case& c : creates) {
    SCOPED_TRACE(c.name);
    auto f = CreateFor("ns", "k", "x", {.creation_sec = c.creation, .rank = c.rank});
    // A refused create fails before any byte is written. The one writer that is let through is
    // destroyed here without a close, so the entry is still "v5" for the checks below.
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
  // With MaxPending 0 the record goes in the same call as the files, so record, files and counters
  // can be checked without a commit.
  EXPECT_FALSE(cache_->Delete("ns", "k", 255));
  EXPECT_FALSE(Record("ns", "k"));
  EXPECT_FALSE(fs::exists(Path(kBetaLayer, "ns", "k")));
  EXPECT_FALSE(fs::exists(Path(kCommittedLayer, "ns", "k")));
  EXPECT_EQ(Counters(), std::make_pair(int64_t{0}, int64_t{0}));
  // Deleting an entry that does not exist succeeds: a file that is already missing is no error for
  // Delete.
  EXPECT_FALSE(cache_->Delete("ns", "never", 0));
}

TEST_F(CacheTest, PendingBatchKeepsTheWinningCreate) {
  Start(100);
  struct Case {
    const char* name;
    int64_t creation;
    uint8_t rank;
    bool refused;  // at Create, the same while "first" is pending and once it is committed
  };
  // Each case: a create "first" (creation 1700000100, rank 5), then the case's create "second".
  const Case cases[] = {
      {"lower rank", 1700000200, 3, true},
      {"same rank, newer", 1700000200, 5, false},
      {"older creation, higher rank", 1700000050, 9, true},
      {"same creation, higher rank", 1700000100, 9, true},
      {"newer, higher rank", 1700000200, 9, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string key = "k" + std::to_string(i++);
    // The same rules apply whether "first" is found in the batch or in the tracking file, so each
    // case runs once in each state with keys of its own, such as k0p and k0s.
    for (const bool settled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (settled ? ", committed" : ", pending"));
      const std::string k = key + (settled ? "s" : "p");
      ASSERT_FALSE(Put("ns", k, "first", {.creation_sec = 1700000100, .rank = 5}));
      if (settled) cache_->CommitPending();
      Error err = Put("ns", k, "second", {.creation_sec = c.creation, .rank = c.rank});
      EXPECT_EQ(merrors::Is(err, merrors::ErrExist), c.refused) << err.Text();
      const std::string expect = c.refused ? "first" : "second";
      EXPECT_EQ(*Get("ns", k), expect);
      cache_->CommitPending();
      EXPECT_EQ(*Get("ns", k), expect);
      // The two contents differ in length, 5 and 6 bytes, so the recorded size tells which put
      // won.
      EXPECT_EQ(Record("ns", k)->Size, static_cast<int64_t>(expect.size()));
    }
  }
  // A lower-rank writer created before the higher-rank create reached the batch loses at its
  // close, which succeeds.
  auto late = CreateFor("ns", "w", "late", {.creation_sec = 1700000200, .rank = 3});
  ASSERT_TRUE(late);
  // Allowed past a writer that is still open. When "late" closes it meets this put in the batch,
  // and its rank 3 loses to 5 although its creation is the newer one.
  ASSERT_FALSE(Put("ns", "w", "first", {.creation_sec = 1700000100, .rank = 5}));
  ASSERT_TRUE((*late)->Write(Bytes("late")));
  EXPECT_FALSE((*late)->Close());
  EXPECT_EQ(*Get("ns", "w"), "first");
  cache_->CommitPending();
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
  // A hashed writer names its content by digest, so a second one for the same key would only bring
  // the same bytes again. It is refused as existing while the first is still writing.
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

// With MaxPending 2 the first put leaves the count at 1 and asks for nothing; the second reaches 2
// and sends the trigger.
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
  // The trigger only asks for a commit. Here the test itself receives it and does nothing more, so
  // "a" still has no record.
  EXPECT_FALSE(Record("ns", "a"));
  ASSERT_FALSE(Put("ns", "c", "333"));
  // Commits whatever the batch still holds, which is why the restarted store below has all three
  // records, 1 + 2 + 3 = 6 bytes.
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

// Cached values and their tracking file are read by the agent only: whatever the umask allows,
// every file the cache makes is its owner's alone, and so is every directory.
TEST_F(CacheTest, FilesAndDirectoriesAreTheOwnersAlone) {
  // With a umask of 0 the kernel takes nothing away from the modes given at creation, so the modes
  // found below are exactly those the store asked for. The umask belongs to the whole process and
  // is put back before the files are looked at.
  const mode_t before = ::umask(0);
  Start(1);
  ASSERT_FALSE(Put("ns", "a", "1"));
  ASSERT_FALSE(Put("ns", "b", "22"));
  ASSERT_FALSE(cache_->Cleanup());
  cache_.reset();
  ::umask(before);
  int files = 0;
  // Visits everything below the temporary directory but not the directory itself, whose mode is
  // not the store's doing.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    files += e.is_regular_file();
    EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
  }
  EXPECT_GE(files, 3) << "the tracking file and both values";
}

TEST_F(CacheTest, RestartKeepsEveryStoredEntry) {
  std::map<std::string, DbEntry> stored;
  {
    Start(7);
    // Key i holds i bytes, so size, content and blob hash each tell which entry was read back. Key
    // 0 is empty, which shows that an entry of no bytes survives a restart too.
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
  // The sizes 0 to 29 add up to 435; without the 3 bytes of the deleted key3 that leaves 432 bytes
  // in 29 entries.
  EXPECT_EQ(Counters(), std::make_pair(int64_t{29 * 30 / 2 - 3}, int64_t{29}));
  EXPECT_FALSE(fs::exists(dir_.path() + "/cachedbpendingprevious"));
}

TEST_F(CacheTest, DeleteNamespaceWithWritersAtWork) {
  Start(100);
  ASSERT_FALSE(Put("ab", "done", "1"));
  // The name "abc" begins with "ab". Deleting "ab" must match whole namespace names, so this entry
  // has to survive.
  ASSERT_FALSE(Put("abc", "done", "2"));
  cache_->CommitPending();
  ASSERT_FALSE(Put("ab", "pending", "3"));
  auto hashed = CreateFor("ab", "w1", "four", {.hashed = true});
  auto plain = CreateFor("ab", "w2", "five!", {});
  ASSERT_TRUE(hashed && plain);
  ASSERT_TRUE((*hashed)->Write(Bytes("fo")));
  // Only the closed put counts. The two open writers enter the batch when they close.
  EXPECT_EQ(cache_->PendingCount(), 1);
  // Drops the batch's entries of the namespace, its files and its records, but steps around
  // directories that hold a writer's temporary file. If those went too, "fo" would be lost and the
  // hashed writer's close below could not store "four".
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
  // What remains is "2" of the other namespace and the two entries whose writers closed after the
  // deletion: 1 + 4 + 5 bytes.
  EXPECT_EQ(Counters(), std::make_pair(int64_t{1 + 4 + 5}, int64_t{3}));
}

TEST_F(CacheTest, DeleteNamespaceInPasses) {
  // A bound far above the 2501 puts, so that they all wait in one batch and are committed by the
  // single call below.
  Start(100000);
  for (int i = 0; i < 2500; ++i) ASSERT_FALSE(Put("big", std::to_string(i), "x"));
  ASSERT_FALSE(Put("other", "k", "y"));
  cache_->CommitPending();
  EXPECT_EQ(CacheKeys(), 2501);
  ASSERT_FALSE(cache_->DeleteNamespace("big"));
  EXPECT_EQ(CacheKeys(), 1);
  EXPECT_EQ(Counters(), std::make_pair(int64_t{1}, int64_t{1}));
  cache_->db().View([](fenwix::Tx& tx) -> Error {
    // Each namespace has a child bucket of its own under the creation bucket. It has to go as a
    // whole, not just lose its keys.
    EXPECT_EQ(tx.Bucket(kCreationBucket)->GetBucket("big"), nullptr);
    return {};
  });
  // A namespace without files or records is no error.
  EXPECT_FALSE(cache_->DeleteNamespace("never-there"));
}

TEST_F(CacheTest, DiscardNamespace) {
  Start(100);
  // This name works because MakeConfig leaves DiscardNamespace at its default. Writes to it are
  // accepted and counted to the caller as written, but nothing is kept: at the end there is no
  // record at all.
  auto w = CreateFor("memory-discard", "x", "0123456789", {});
  ASSERT_TRUE(w);
  EXPECT_EQ(*(*w)->Write(Bytes("0123456789")), 10u);
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(
      merrors::Is(CreateFor("memory-discard", "x", "", {.size = -1}).error(), merrors::ErrExist));
  // The key is the size of the reader: "5" gives 5 bytes. "x" is not a number, and "-1" parses but
  // is refused with ErrExist, the same answer that a create of unknown size gets above.
  auto five = cache_->Open("memory-discard", "5");
  ASSERT_TRUE(five);
  EXPECT_EQ(ReadAll(**five)->size(), 5u);
  EXPECT_EQ(cache_->Open("memory-discard", "x").error().Text(), "\"x\" is not a decimal integer");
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
  // The epoch and the zero instant both mean that the entry never expires. One nanosecond after
  // the epoch is a real expiration, so "soon" alone gets an expiration key.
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
  // The time is padded to 19 digits so that the order of the keys as text is their order in time.
  // The s suffix is needed because the literal holds NUL separators, at the first of which a plain
  // C string would end.
  EXPECT_EQ(keys(kExpirationBucket), std::vector<std::string>{"0000000000000000001\0ns\0soon"s});
  EXPECT_EQ(keys(kEvictionBucket).size(), 3u);
  // The record of "soon" can stand in for that of "never" because the three entries agree in
  // everything that an eviction key takes from the record. Only the names then decide the order:
  // never, soon, zero.
  EXPECT_EQ(keys(kEvictionBucket)[0], EvictionKey(*rec, "ns", "never"));
  // An access moves the eviction key.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(cache_->Open("ns", "soon"));
  auto after = Record("ns", "soon");
  EXPECT_EQ(UnixNano(after->Access), clock_.Now().time_since_epoch().count());
  auto ev = keys(kEvictionBucket);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), EvictionKey(*after, "ns", "soon")), 1);
  // The old key must go in the same step. If it stayed, the entry would be listed for eviction
  // twice, once under a time at which it was no longer last used.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), EvictionKey(*rec, "ns", "soon")), 0);
  // The creation index is keyed by the creation, which an access does not change, so the key made
  // from the earlier record must still be there.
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
  // Counters are stored as decimal text. Text that is no number reads as 0, and a number outside
  // 64 bits reads as the nearest limit; both leave a warning in the log, while a negative number
  // is taken as it stands.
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
      // Adding 0 still writes the counter back, so text that could not be read is replaced by the
      // value it was read as.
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
  // The tracking file joins namespace and key with a NUL byte. Namespace "a\0b" with key "k" would
  // give the same joined name as namespace "a" with key "b\0k", so neither part may hold that
  // byte.
  const std::pair<std::string, std::string> names[] = {{"a\0b"s, "k"}, {"ns", "k\0x"s}};
  for (const auto& [ns, key] : names) {
    auto c = CreateFor(ns, key, "v", {});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Text().find("NUL byte") != std::string::npos) << c.error().Text();
    // The open reports the bad name itself. A plain miss would look like an entry that merely has
    // not been stored yet.
    EXPECT_FALSE(merrors::Is(cache_->Open(ns, key).error(), merrors::ErrNotExist));
    EXPECT_TRUE(cache_->Delete(ns, key, 255));
  }
}

// A declared size that no eviction could ever make room for is refused before a byte arrives,
// and nothing is evicted for it.
TEST_F(CacheTest, CreateLargerThanTheCacheMayHoldIsRefusedAtOnce) {
  struct Case {
    const char* name;
    int64_t max_used_bytes;
    int64_t max_used_percent;
    int64_t size;
    const char* error;  // "" when the create is let through
  };
  // The volume has 1000000 bytes, so 40 percent is 400000. The smallest bound that is set applies,
  // -1 sets none, and a size equal to the bound passes. What is free at the moment does not
  // matter: 1000000 bytes are let through with only 500000 free.
  const Case cases[] = {
      {"the volume", -1, -1, 2000000,
       "expected size 2000000 exceeds the 1000000 bytes the cache may hold"},
      {"the whole volume fits", -1, -1, 1000000, ""},
      {"the used-bytes bound", 300000, -1, 300001,
       "expected size 300001 exceeds the 300000 bytes the cache may hold"},
      {"the used-percent bound", -1, 40, 400001,
       "expected size 400001 exceeds the 400000 bytes the cache may hold"},
      {"within both bounds", 300000, 40, 300000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    Ops ops;
    ops.DiskUsage = [](const std::string&) -> merrors::Result<DiskUsageStats> {
      return DiskUsageStats{1000000, 500000, 500000};
    };
    Config config = MakeConfig(100);
    config.MaxUsedBytes = c.max_used_bytes;
    config.MaxUsedPercent = c.max_used_percent;
    Start(config, ops);
    auto f = CreateFor("ns", "k", "", {.size = c.size});
    EXPECT_EQ(f ? std::string() : f.error().Text(), c.error);
    if (f) (*f)->Abandon();
    EXPECT_FALSE(cache_->evict_chan().TryRecv());
  }
}

// A create that finds no room asks eviction only for the step it reserves, however large the
// declared size.
TEST_F(CacheTest, FailedReservationRetriesAskingEvictionForOneStep) {
  Ops ops;
  ops.Preallocate = [](UnderlyingFile&, int64_t size) -> Error {
    if (size == 1048576) return {};  // the start-up probe
    return merrors::New("no space left on device");
  };
  ops.DiskUsage = [](const std::string&) -> merrors::Result<DiskUsageStats> {
    // A volume of 2 to the power of 50 bytes, so that the create of 2 GiB passes the check against
    // the cache's bounds and reaches the reservation, which then fails.
    return DiskUsageStats{uint64_t{1} << 50, 0, uint64_t{1} << 50};
  };
  Start(MakeConfig(100), ops);
  std::atomic<bool> done = false;
  // Between attempts the creates sleep on the fake clock, so somebody has to move it while this
  // thread is blocked inside them. The short real-time limit lets the loop notice `done` when no
  // timer is waiting.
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
  // The creates run one after the other, so the requests for 5000 bytes come first. The last one
  // belongs to the huge create and asks for kReserveStep, not for the 2 GiB it declared.
  ASSERT_EQ(requests.size(), 20u);
  EXPECT_EQ(requests.front(), 5000u);
  EXPECT_EQ(requests.back(), static_cast<uint64_t>(Cache::kReserveStep));
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_NE(lines_.All().find("error establishing new file"), std::string::npos);
}

// A create waiting between attempts for space holds no lock: other clients go on, and the
// pending batch is committed early so that eviction finds its entries.
TEST_F(CacheTest, CreateRetriesForSpaceWithoutHoldingTheStore) {
  Ops ops;
  ops.Preallocate = [](UnderlyingFile&, int64_t size) -> Error {
    // Only the create that declares 5000 bytes finds no room; the start-up probe and the small
    // puts go through.
    if (size == 5000) return merrors::New("no space left on device");
    return {};
  };
  Start(MakeConfig(100), ops);
  ASSERT_FALSE(Put("ns", "pending", "p"));
  std::thread full([&] { EXPECT_FALSE(CreateFor("ns", "full", "", {.size = 5000})); });
  ASSERT_TRUE(clock_.AwaitTimers(1));  // the first wait between attempts
  std::atomic<bool> done{false};
  // The clock stands still while this thread runs, so the create cannot leave its wait. The thread
  // can finish only if that waiting create holds no lock the put, the get or the delete needs.
  std::thread other([&] {
    EXPECT_FALSE(Put("ns", "other", "o"));
    EXPECT_EQ(Content("ns", "other"), "o");
    EXPECT_FALSE(cache_->Delete("ns", "pending", 0));
    done = true;
  });
  // Bounded, so that a blocked thread shows up as a failed check instead of a test that never
  // ends.
  for (int i = 0; i < 1000000 && !done; ++i) std::this_thread::yield();
  EXPECT_TRUE(done.load());
  // There is one wait fewer than there are attempts, hence the start at 1.
  for (int i = 1; i < Cache::kCreateAttempts; ++i) {
    if (clock_.AwaitTimers(1, std::chrono::seconds(10))) clock_.Advance(Cache::kCreateRetryWait);
  }
  full.join();
  other.join();
  // The batch is far below the 100 entries that would ask for a commit by count, so this request
  // comes from the create that lacks space.
  EXPECT_EQ(cache_->commit_trigger().TryRecv(), std::optional<bool>(true));
  EXPECT_EQ(TempFiles(), 1u);  // "other" waits in the pending layer
}

TEST_F(CacheTest, RefusedCreateLeavesCountersAndKeysUnchanged) {
  Start(0);
  ASSERT_FALSE(Put("ns", "k", "abc"));
  const auto before = Counters();
  // The empty namespace cannot hold a creation child bucket: a put is refused before its
  // writer exists, and a create that reaches a batch anyway fails there as a whole.
  EXPECT_TRUE(Put("", "k", "zzzz"));
  // Put together by hand and handed straight to the commit, because Create would refuse the empty
  // namespace and the batch's own failure could not be reached through it.
  PendingBatch batch;
  batch[""]["k"] = PendingEntry{PendingAction::kCreate, DbEntry{.Size = 4}};
  cache_->FenwixCommitPending(batch);
  // The transaction is undone as a whole: the counters stay at 3 bytes and 1 item, without the 4
  // bytes that the failed create would have added.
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
  // This batch holds a replacement and a new entry, the two cases a failed commit has to undo:
  // afterwards the first must read as its older version and the second as if it had never been
  // put.
  ASSERT_FALSE(Put("ns", "old", "replacement"));
  ASSERT_FALSE(Put("ns", "new", "n"));
  *fail = true;
  cache_->CommitPending();
  *fail = false;
  EXPECT_NE(lines_.All().find("error in fenwixCommitPending"), std::string::npos);
  // The committed layer holds exactly what the tracking file records.
  EXPECT_FALSE(fs::exists(Path(kCommittedLayer, "ns", "new")));
  EXPECT_EQ(*Get("ns", "old"), "kept");
  // 4 bytes is "kept", the version of the first batch; the replacement would have 11.
  EXPECT_EQ(Record("ns", "old")->Size, 4);
  EXPECT_FALSE(Record("ns", "new"));
  EXPECT_EQ(TempFiles(), 0u);
  // The announcement left over from the first commit. The failed batch must add none, because a
  // key on this channel says that its record is committed.
  EXPECT_EQ(cache_->CommittedChan().TryRecv(), CacheKey("ns", "old"));
  EXPECT_FALSE(cache_->CommittedChan().TryRecv()) << "no key of an uncommitted create";
}

TEST_F(CacheTest, FailedMoveIntoTheCommittedLayerDropsTheRecord) {
  Ops ops;
  std::string committed_dir;
  ops.OsRename = [&](const std::string& from, const std::string& to) -> Error {
    // The prefix stays empty until the store has started, so renames during the start go through.
    // The hook sees the later assignment because it captures the variable by reference.
    if (!committed_dir.empty() && to.starts_with(committed_dir)) {
      return merrors::SysError("rename", from + " " + to, EACCES);
    }
    return std::rename(from.c_str(), to.c_str()) == 0
               ? Error()
               : merrors::SysError("rename", from + " " + to, errno);
  };
  Start(MakeConfig(100), ops);
  // The slash matters: the pending layer's directory, cachedbpending, begins with the same
  // characters, and without it the move into that layer would fail as well.
  committed_dir = Layer(kCommittedLayer) + "/";
  ASSERT_FALSE(Put("ns", "k", "content"));
  cache_->CommitPending();
  // Files move only after the transaction has committed, so the record was already there when the
  // move failed. It has to be taken out again, with its share of the counters, or it would name an
  // entry without a file.
  EXPECT_FALSE(Record("ns", "k"));
  EXPECT_EQ(Counters(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_FALSE(cache_->CommittedChan().TryRecv());
}

// Every file a batch records must be on the disk before its record is: each create's file, with
// its full content, and its pending-layer directory are flushed before the transaction commits,
// and nothing else is (neither the access's nor the delete's entry has a file to flush).
TEST_F(CacheTest, BatchFilesAreFlushedBeforeTheirRecordsCommit) {
  // The file's content when flushed, and whether the tracking file held its record then.
  using Flush = std::pair<std::string, bool>;
  std::mutex mu;
  std::vector<std::string> events;
  std::set<std::string> flushed_paths;
  std::map<std::string, std::pair<std::string, std::string>> entry_of;  // pending path: entry
  std::map<std::string, Flush> flushed;
  Ops ops;
  ops.OsSyncFile = [&](const std::string& path) -> Error {
    {
      std::lock_guard lock(mu);
      // Several files are flushed, in no fixed order, so a run of flushes is noted as one event.
      // The list then shows only where the flushing stands among the commit's steps.
      if (events.empty() || events.back() != "flush") events.push_back("flush");
      flushed_paths.insert(path);
      if (auto e = entry_of.find(path); e != entry_of.end()) {
        std::ifstream in(path, std::ios::binary);
        // A separate read of the tracking file, which sees committed transactions only. It must
        // find nothing here: a record seen at this point would have been committed before its file
        // was on the disk.
        flushed[path] = {std::string(std::istreambuf_iterator<char>(in), {}),
                         Record(e->second.first, e->second.second).has_value()};
      }
    }
    return WithPlatformOps({}).OsSyncFile(path);
  };
  ops.OnCommitStep = [&](CommitStep s) {
    std::lock_guard lock(mu);
    events.push_back(fmt::format("step {}", int(s)));
  };
  Start(MakeConfig(100), ops);
  ASSERT_FALSE(Put("ns", "old", "committed before"));
  ASSERT_FALSE(Put("ns", "gone", "deleted in the batch"));
  cache_->CommitPending();
  // Forgets what the first batch did, so that the lists below describe the second batch alone.
  events.clear();
  flushed.clear();
  flushed_paths.clear();

  const std::map<std::pair<std::string, std::string>, std::string> puts = {
      {{"ns", "a"}, "alpha"}, {{"ns", "b"}, std::string(70000, 'b')}, {{"other", "c"}, "c"}};
  std::map<std::string, Flush> want;
  // The first batch's moves are made durable by this batch's flush.
  std::set<std::string> want_paths;
  for (const char* key : {"old", "gone"}) {
    const std::string moved = Path(kCommittedLayer, "ns", key);
    want_paths.insert(moved.substr(0, moved.find_last_of('/')));
  }
  for (const auto& [entry, content] : puts) {
    const std::string path = Path(kPendingLayer, entry.first, entry.second);
    entry_of[path] = entry;
    want[path] = {content, false};
    want_paths.insert(path);
    // Flushing a file does not make its name durable; that takes a flush of the directory that
    // holds it.
    want_paths.insert(path.substr(0, path.find_last_of('/')));
    ASSERT_FALSE(Put(entry.first, entry.second, content));
  }
  auto r = cache_->Open("ns", "old");  // an access, which has no file of its own
  ASSERT_TRUE(r);
  (*r)->Close();
  ASSERT_FALSE(cache_->Delete("ns", "gone", 0));
  cache_->CommitPending();

  EXPECT_EQ(flushed, want);
  EXPECT_EQ(flushed_paths, want_paths);
  // The files are flushed while the transaction flushes its pages, before it commits.
  const std::vector<std::string> want_events = {fmt::format("step {}", int(CommitStep::kBegun)),
                                                fmt::format("step {}", int(CommitStep::kRecorded)),
                                                "flush",
                                                fmt::format("step {}", int(CommitStep::kCommitted)),
                                                fmt::format("step {}", int(CommitStep::kMoved))};
  EXPECT_EQ(events, want_events) << fmt::format("{}", fmt::join(events, "; "));
  for (const auto& [entry, content] : puts) {
    EXPECT_EQ(Content(entry.first, entry.second), content);
  }
  EXPECT_TRUE(testutil::TrackingProblems(*cache_, true).empty());
}

// A batch's moves into the committed layer are durable only once a flush follows them: the next
// batch's flush, or Cleanup's. Until then the record of the moves keeps them, so that a start
// after a power loss can redo them; once a flush has run they leave it.
TEST_F(CacheTest, MovesStayWrittenDownUntilAFlushFollowsThem) {
  // Noted from the store's flush threads, several at once.
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](const char* event) {
    std::lock_guard lock(mu);
    events.push_back(event);
  };
  Ops ops;
  ops.OsSyncFile = [&](const std::string& path) -> Error {
    // The flush that makes moves durable is that of the committed-layer directories.
    if (path.find("/cachedb/") != std::string::npos) note("flush");
    return WithPlatformOps({}).OsSyncFile(path);
  };
  ops.OsRename = [&](const std::string& from, const std::string& to) -> Error {
    if (to.find("/cachedb/") != std::string::npos) note("move");
    return WithPlatformOps({}).OsRename(from, to);
  };
  Start(MakeConfig(100), ops);
  const std::string moves_path = Layer(kPendingLayer) + "/" + std::string(kMovesFileName);
  // Reads the keys from the moves file. An error becomes a single key in angle brackets, so a
  // missing or unreadable file fails the comparison with its reason shown.
  auto listed = [&] {
    std::set<std::string> keys;
    auto moves = ReadMoves(moves_path);
    if (!moves) return std::set<std::string>{"<" + moves.error().Text() + ">"};
    for (const PlannedMove& m : *moves) keys.insert(m.key);
    return keys;
  };
  using Keys = std::set<std::string>;

  ASSERT_FALSE(Put("ns", "a", "alpha"));
  ASSERT_FALSE(Put("ns", "b", "beta"));
  cache_->CommitPending();
  EXPECT_EQ(listed(), (Keys{"a", "b"}));

  ASSERT_FALSE(Put("ns", "c", "gamma"));
  cache_->CommitPending();
  EXPECT_EQ(listed(), (Keys{"a", "b", "c"}))
      << "the list is written before the flush of this batch's commit secures a and b";

  auto r = cache_->Open("ns", "a");  // a batch of one access, which has no file of its own
  ASSERT_TRUE(r);
  (*r)->Close();
  cache_->CommitPending();
  EXPECT_FALSE(MovesFileExists()) << "its flush secured c, and nothing is left to redo";

  ASSERT_FALSE(Put("ns", "d", "delta"));
  cache_->CommitPending();
  EXPECT_EQ(listed(), Keys{"d"});
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_TRUE(Record("ns", key)) << key;
  events.clear();
  ASSERT_FALSE(cache_->Cleanup());
  EXPECT_FALSE(MovesFileExists());
  // Nothing is pending at this point, so Cleanup moves nothing. One flush makes the move of "d"
  // durable, and only then may the record of the moves go.
  EXPECT_EQ(events, std::vector<std::string>{"flush"});
}

// A file that cannot be flushed must not be recorded, nor can one whose name in the pending layer
// could not be flushed: its own put is dropped (an older committed version stays with its bytes),
// and the rest of the batch commits.
TEST_F(CacheTest, FlushFailureDropsThatPutOnly) {
  struct Case {
    const char* name;
    const char* failing;  // the key whose own flush fails; "" for none
    bool its_directory;   // the flush of its pending-layer directory fails instead
  };
  const Case cases[] = {{"new entry", "new", false},
                        {"replacement", "kept", false},
                        {"directory of a new entry", "new", true},
                        {"every flush succeeds", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    std::string failing_path;
    std::mutex mu;
    std::set<std::string> flushed;
    Ops ops;
    ops.OsSyncFile = [&](const std::string& path) -> Error {
      {
        std::lock_guard lock(mu);
        flushed.insert(path);
      }
      if (path == failing_path) return merrors::SysError("sync", path, EIO);
      return WithPlatformOps({}).OsSyncFile(path);
    };
    Start(MakeConfig(100), ops);
    // The cases share one directory, and the entries of the case before are still in it.
    cache_->DeleteNamespace("ns");
    ASSERT_FALSE(Put("ns", "kept", "version 1"));
    cache_->CommitPending();
    // Takes out what the first commit announced, so that only the keys of the second are left to
    // compare.
    while (cache_->CommittedChan().TryRecv()) {
    }
    flushed.clear();
    auto dir_of = [](const std::string& path) { return path.substr(0, path.find_last_of('/')); };
    if (*c.failing) {
      failing_path = Path(kPendingLayer, "ns", c.failing);
      // The directory is shared by all keys whose digests begin with the same two characters, so
      // its failure may take more than this one put. The test works out below which ones.
      if (c.its_directory) failing_path = dir_of(failing_path);
    }
    const std::map<std::string, std::string> puts = {
        {"kept", "version 2, longer"}, {"new", "new entry"}, {"other", "other entry"}};
    for (const auto& [key, content] : puts) ASSERT_FALSE(Put("ns", key, content));
    cache_->CommitPending();

    if (*c.failing) {
      EXPECT_NE(lines_.All().find("sync " + failing_path), std::string::npos);
    }
    std::set<std::string> want_flushed;
    for (const auto& [key, content] : puts) {
      want_flushed.insert(Path(kPendingLayer, "ns", key));
      want_flushed.insert(dir_of(Path(kPendingLayer, "ns", key)));
    }
    // The directory that the first batch's move went into, not yet known durable.
    want_flushed.insert(dir_of(Path(kCommittedLayer, "ns", "kept")));
    EXPECT_EQ(flushed, want_flushed);
    // A failing directory takes every put whose name lies in it.
    auto fails = [&](const std::string& key) {
      const std::string path = Path(kPendingLayer, "ns", key);
      // In the case without a failure the path is empty and must match no entry.
      return !failing_path.empty() && (path == failing_path || dir_of(path) == failing_path);
    };
    std::set<std::string> announced;
    while (auto k = cache_->CommittedChan().TryRecv()) announced.insert(*k);
    std::set<std::string> want_announced;
    int64_t tracked = 0;
    for (const auto& [key, content] : puts) {
      SCOPED_TRACE(key);
      if (fails(key)) {
        // Only "kept" has an older committed version to fall back on.
        const bool older = key == "kept";
        EXPECT_EQ(Content("ns", key),
                  older ? "version 1" : "<" + Get("ns", key).error().Text() + ">");
        EXPECT_EQ(Record("ns", key).has_value(), older);
        // A failed replacement keeps its older record, so all 3 keys stay tracked; a failed new
        // entry has none to fall back on, which leaves 2.
        tracked += older ? 1 : 0;
        continue;
      }
      ++tracked;
      want_announced.insert(CacheKey("ns", key));
      EXPECT_EQ(Content("ns", key), content);
    }
    EXPECT_EQ(announced, want_announced);
    EXPECT_EQ(TempFiles(), 0u);
    EXPECT_EQ(CacheKeys(), tracked);
    if (*c.failing) {
      EXPECT_TRUE(fails(c.failing));
    }
    EXPECT_EQ(testutil::TrackingProblems(*cache_, true), std::vector<std::string>{});
  }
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
  // A write that fits passes through. One that does not stores the first `limit_` bytes and fails
  // as a full disk does, after which no byte fits any more: with a limit of 3, "abcdef" leaves
  // "abc" in the file and returns ENOSPC.
  merrors::Result<size_t> Write(std::span<const uint8_t> b) override {
    if (b.size() > limit_) {
      if (limit_ > 0) inner_->Write(b.first(limit_));
      limit_ = 0;
      return merrors::Fail(merrors::SysError("write", Name(), ENOSPC));
    }
    limit_ -= b.size();
    return inner_->Write(b);
  }
  // The inner file is closed even when the planted error is reported, so the descriptor does not
  // stay open.
  Error Close() override {
    Error err = inner_->Close();
    return close_error_ ? close_error_ : err;
  }
  // Empty: Close gives the inner file's own result.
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
    // The two cases fail at different points: the short write reports its error at once, while
    // with a limit of 1000 the write succeeds and only the close fails. The writer's close returns
    // an error in both, and neither may leave a file or a record.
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
  // The move into the pending layer is part of the close, so its failure is the close's result.
  // The entry does not enter the batch and the temporary file is removed; reporting success would
  // promise the caller an entry that does not exist.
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
  // What the pending layer held before is gone although the leftover beside it could not be
  // removed.
  EXPECT_FALSE(fs::exists(pending + "/org"));
  EXPECT_TRUE(fs::exists(previous + "/stuck/file"));
  ASSERT_FALSE(Put("ns", "k", "v"));
  cache_.reset();
  Start(MakeConfig(100), ops);  // and again
  // The store above was destroyed with "k" still in its batch. Without a commit or a Cleanup there
  // is no record, and the next start clears the pending layer, so the entry is a miss.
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
  // The follower must not take the 3 bytes that arrived for the whole entry: its read ends in an
  // unexpected end, and its close, the last one, says that the writer was abandoned.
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

// A blob hash of 0 means that there is none, so a computed hash must never be 0.
TEST_F(CacheTest, ModifiedXXH64NeverGivesZero) {
  ModifiedXXH64Hasher h;
  h.Write(Bytes("abc"));
  EXPECT_EQ(h.Sum64(), ModifiedXXH64("abc"));
  // Sum gives the eight bytes with the most significant first, so their hex form equals the number
  // printed with 16 digits. The argument is a prefix to which the digest is appended.
  EXPECT_EQ(HexString(h.Sum("")), fmt::format("{:016x}", ModifiedXXH64("abc")));
  EXPECT_EQ(h.Sum("p").substr(0, 1), "p");
  // The plain XXH64 of empty input with seed 0: a result other than 0 is passed on unchanged.
  EXPECT_EQ(ModifiedXXH64(""), 0xef46db3751d8e999ULL);
  EXPECT_EQ(h.Size(), 8);
  EXPECT_EQ(h.BlockSize(), 32);
}

TEST_F(CacheTest, MetricsNames) {
  Start(100);
  ASSERT_FALSE(Put("ns", "k", "abc"));
  ASSERT_TRUE(Get("ns", "k"));
  EXPECT_FALSE(Get("ns", "missing"));
  // One get that finds its entry and one that does not. The put counts as neither; its 3 bytes
  // show up as bytes in, and the get's as bytes out.
  EXPECT_EQ(cache_->metrics().Hits->Read(), 1);
  EXPECT_EQ(cache_->metrics().Misses->Read(), 1);
  EXPECT_EQ(cache_->metrics().BytesIn->Read(), 3);
  EXPECT_EQ(cache_->metrics().BytesOut->Read(), 3);
  // The same metrics under another subsystem get longer names: "http" counts in cache_hits, the
  // store itself in "cache" under hits. The two are separate counters.
  Metrics http = NewMetrics(*instrm_, "http");
  http.Hits->Add(2);
  EXPECT_EQ(instrm_->Counter("http", "cache_hits")->Read(), 2);
  EXPECT_EQ(instrm_->Counter("cache", "hits")->Read(), 1);
}

TEST_F(CacheTest, DumpPrintsEveryBucket) {
  Start(0);
  ASSERT_FALSE(Put("ns", "k", "abc", {.creation_sec = 1714536000, .rank = 1}));
  // A key without the NUL that separates namespace from key. The dump must report it and go on
  // with the other buckets.
  cache_->db().Update(
      [](fenwix::Tx& tx) -> Error { return tx.Bucket(kCacheBucket)->Put("nokeyseparator", "x"); });
  // The store lets go of the tracking file before the dump opens it by path.
  ASSERT_FALSE(cache_->Cleanup());
  cache_.reset();
  char* out_buf = nullptr;
  size_t out_len = 0;
  char* err_buf = nullptr;
  size_t err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  Error e = FenwixDump(dir_.path() + "/cachedb/fenwix.db", out, err);
  // The buffers and lengths of open_memstream can be relied on only after a flush or a close, so
  // both streams are closed before the strings are made. The buffers come from malloc and are
  // freed by hand.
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
  // Standard error first says what the meta pages hold: the record, then zero bytes.
  const std::string weird = "weird key in cache bucket: \"nokeyseparator\"\n";
  ASSERT_TRUE(er.ends_with(weird)) << er;
  // Cutting off the last line leaves the lines of the two meta pages, which are then split where
  // page 1 begins so that each can be checked for its ending.
  const std::string meta = er.substr(0, er.size() - weird.size());
  const size_t page1 = meta.find("meta page 1: txid ");
  ASSERT_NE(page1, std::string::npos) << meta;
  EXPECT_TRUE(meta.starts_with("meta page 0: txid ")) << meta;
  for (const std::string& line : {meta.substr(0, page1), meta.substr(page1)}) {
    EXPECT_TRUE(line.ends_with(", zero bytes after the record\n")) << line;
  }
}

// --- what the tracking file cannot hold ---

TEST_F(CacheTest, NamesTheTrackingFileCannotHoldAreRefusedBeforeTheWriter) {
  Start(100);
  // Namespace and key bytes that an eviction key holds beside its 29 bytes of numbers and
  // separators.
  const size_t room = fenwix::kMaxKeySize - 29;
  struct Case {
    const char* name;
    std::string ns;
    std::string key;
    std::string error;  // empty: stored
  };
  // The room is 32739 bytes. With the 2 bytes of "ns", a key of 32738 bytes makes 32740, one too
  // many, and a key of 32737 bytes fits exactly.
  const Case cases[] = {
      {"empty namespace", "", "k", "empty namespace"},
      {"eviction key one byte too long", "ns", std::string(room - 1, 'k'), "exceed the 32739"},
      {"eviction key at the limit", "ns", std::string(room - 2, 'k'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = CreateFor(c.ns, c.key, "v", {});
    if (!c.error.empty()) {
      ASSERT_FALSE(f);
      // ErrExist would tell the caller that the entry is already stored, so this refusal needs an
      // error of its own.
      EXPECT_FALSE(merrors::Is(f.error(), merrors::ErrExist));
      EXPECT_NE(f.error().Text().find(c.error), std::string::npos) << f.error().Text();
      EXPECT_EQ(TempFiles(), 0u);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Write(Bytes("v")));
    ASSERT_FALSE((*f)->Close());
    cache_->CommitPending();
    EXPECT_EQ(Content(c.ns, c.key), "v");
  }
  EXPECT_EQ(lines_.All().find("error from fenwixCommitTx"), std::string::npos) << lines_.All();
  EXPECT_TRUE(testutil::TrackingProblems(*cache_, true).empty());
}

TEST_F(CacheTest, TimesOutsideTheStorableRangeAreRefusedAtThePut) {
  Start(100);
  // Times are kept as 64-bit nanoseconds, which end within second 9223372036. Taking one off gives
  // 9223372035, the last second that fits with any fraction.
  constexpr int64_t kMaxSec = INT64_MAX / 1000000000 - 1;
  struct Case {
    const char* name;
    int64_t creation_sec;                   // 0: the next of a rising sequence
    std::optional<int64_t> expiration_sec;  // none: the zero instant
    bool stored;
  };
  // The bounds hold on both sides for an expiration and at the upper end for a creation. A
  // creation before 1970 is not refused but becomes the clock's time, like the creation at the
  // epoch in IndexKeysFollowTheRecord.
  const Case cases[] = {
      {"expiration -1e11 s", 0, -100000000000, false},
      {"creation 2^62 s", int64_t{1} << 62, {}, false},
      {"expiration 2^62 s", 0, int64_t{1} << 62, false},
      {"expiration just before the range", 0, -kMaxSec - 1, false},
      {"creation just after the range", kMaxSec + 1, {}, false},
      {"earliest expiration", 0, -kMaxSec, true},
      {"latest expiration", 0, kMaxSec, true},
      {"latest creation", kMaxSec, {}, true},
      {"creation before 1970 becomes now", -100000000000, {}, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(i++);
    const int64_t creation = c.creation_sec != 0 ? c.creation_sec : 1700000000 + ++seq_;
    auto f = cache_->Create(
        "ns", key, mtime::Time::FromUnix(creation, 0),
        c.expiration_sec ? mtime::Time::FromUnix(*c.expiration_sec, 0) : mtime::Time(), 0, 0, 2,
        nullptr, {}, 0);
    if (!c.stored) {
      ASSERT_FALSE(f);
      EXPECT_NE(f.error().Text().find("out of range"), std::string::npos) << f.error().Text();
      EXPECT_EQ(TempFiles(), 0u);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Write(Bytes("ab")));
    ASSERT_FALSE((*f)->Close());
    cache_->CommitPending();
    // The record reads back: every operation on the entry works.
    ASSERT_TRUE(Record("ns", key));
    EXPECT_EQ(Content("ns", key), "ab");
    // To refuse this older put the store has to read the stored record and compare creations, so
    // ErrExist shows that the extreme time was written and read back in order.
    EXPECT_TRUE(merrors::Is(Put("ns", key, "xy", {.creation_sec = 1600000000}), merrors::ErrExist));
  }
  EXPECT_TRUE(testutil::TrackingProblems(*cache_, true).empty());
  // The sixth case, "earliest expiration"; the keys k0 to k4 were refused and never stored. A
  // single delete must cope with the negative time, and the namespace deletion after it takes the
  // rest.
  EXPECT_FALSE(cache_->Delete("ns", "k5", 255));
  cache_->CommitPending();
  EXPECT_FALSE(Record("ns", "k5"));
  EXPECT_FALSE(cache_->DeleteNamespace("ns"));
  EXPECT_EQ(CacheKeys(), 0);
  EXPECT_EQ(Counters(), std::make_pair(int64_t{0}, int64_t{0}));
}

// A record that does not decode for `key` of namespace "ns", with the index keys and the
// committed file of 3 bytes that a stored record has, counted like one.
void PlantUndecodable(Cache& cache, const std::string& key) {
  // The index keys below are made from these times. Whoever removes the entry cannot work them out
  // again, because the record that would hold them does not decode.
  DbEntry e{.Creation = mtime::Time::FromUnix(1700000000, 0),
            .Expiration = mtime::Time::FromUnix(1800000000, 0),
            .Access = mtime::Time::FromUnix(1700000001, 0),
            .Size = 3};
  ASSERT_FALSE(cache.db().Update([&](fenwix::Tx& tx) -> Error {
    // A type definition cut short: what a decoder refuses.
    if (Error err = tx.Bucket(kCacheBucket)->Put(tx.CopyBytes(CacheKey("ns", key)), "\x05\xff"))
      return err;
    if (Error err = tx.Bucket(kEvictionBucket)->Put(tx.CopyBytes(EvictionKey(e, "ns", key)), ""))
      return err;
    if (Error err =
            tx.Bucket(kExpirationBucket)->Put(tx.CopyBytes(ExpirationKey(e, "ns", key)), ""))
      return err;
    auto child = tx.Bucket(kCreationBucket)->CreateBucketIfNotExists("ns");
    if (Error err = (*child)->Put(tx.CopyBytes(CreationKey(e.Creation, key)), "")) return err;
    // Counted by hand as a commit would, with the 3 bytes of the file written below. The right
    // removal brings both counters back to exactly 0.
    cache.FenwixAddMetaInt64(tx, kBytesInCacheKey, 3);
    cache.FenwixAddMetaInt64(tx, kItemsInCacheKey, 1);
    return {};
  }));
  const std::string path = cache.layout().EntryPath(kCommittedLayer, "ns", key);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "old";
}

TEST_F(CacheTest, UndecodableRecordReadsAsAMissAndGoesWithAnyRemoval) {
  struct Case {
    const char* name;
    std::function<void(CacheTest&)> op;
    bool replaced;  // a new record of 3 bytes stands in its place
  };
  const Case cases[] = {
      {"open misses and drops it",
       [](CacheTest& t) {
         // The open closes the file, reports a miss and has the record dropped. The drop looks
         // again inside its transaction and goes ahead only if the record still does not decode,
         // so a version stored meanwhile would stay.
         EXPECT_TRUE(merrors::Is(t.Get("ns", "bad").error(), merrors::ErrNotExist));
       },
       false},
      {"a put replaces it",
       [](CacheTest& t) {
         ASSERT_FALSE(t.Put("ns", "bad", "new"));
         t.cache_->CommitPending();
         EXPECT_EQ(t.Content("ns", "bad"), "new");
       },
       true},
      {"a delete of rank 0 removes it",
       [](CacheTest& t) {
         // Rank 0 is enough, since Delete can compare ranks only with a record that decodes.
         EXPECT_FALSE(t.cache_->Delete("ns", "bad", 0));
         t.cache_->CommitPending();
       },
       false},
      {"eviction removes it",
       [](CacheTest& t) {
         // One byte is asked for and the whole entry goes. Its size of 3 can come only from the
         // file, as the record does not tell it.
         const EvictTotals r = FenwixEvict(*t.cache_, 1);
         EXPECT_EQ(r.files, 1);
         EXPECT_EQ(r.bytes, 3u);
       },
       false},
      {"the namespace's deletion removes it",
       [](CacheTest& t) { EXPECT_FALSE(t.cache_->DeleteNamespace("ns")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    fs::remove_all(dir_.path() + "/cachedb");
    Start(100);
    PlantUndecodable(*cache_, "bad");
    c.op(*this);
    EXPECT_EQ(CacheKeys(), c.replaced ? 1 : 0);
    // After the replacement the old 3 bytes and 1 item are taken off and the same numbers added
    // for the new entry. Had the old one been forgotten, this would read 6 and 2.
    EXPECT_EQ(Counters(), c.replaced ? std::make_pair(int64_t{3}, int64_t{1})
                                     : std::make_pair(int64_t{0}, int64_t{0}));
    EXPECT_EQ(fs::exists(Path(kCommittedLayer, "ns", "bad")), c.replaced);
    const auto problems = testutil::TrackingProblems(*cache_, true);
    // The message is built only when the expectation fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

// --- files that do not match their records ---

TEST_F(CacheTest, CommittedFileOfAnotherLengthOrMissingReadsAsAMiss) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  // The record says 5 bytes. The damaged file has 2 or 6, or is not there at all; each way the
  // recorded bytes cannot be read, and nothing of the file may be handed out.
  const Case cases[] = {
      {"cut short", [](const std::string& p) { fs::resize_file(p, 2); }},
      {"longer", [](const std::string& p) { std::ofstream(p, std::ios::app) << "!"; }},
      {"missing", [](const std::string& p) { fs::remove(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    fs::remove_all(dir_.path() + "/cachedb");
    Start(100);
    ASSERT_FALSE(Put("ns", "k", "hello"));
    ASSERT_FALSE(Put("ns", "other", "kept"));
    cache_->CommitPending();
    // Nothing has opened "k" so far. A value already held in memory would be served without a look
    // at the file, and the damage would go unnoticed here.
    c.damage(Path(kCommittedLayer, "ns", "k"));
    const double misses = cache_->metrics().Misses->Read();
    // A file of the wrong length is noticed by comparing it with the record. A missing one is
    // looked for in the beta layer as well before its record counts as naming nothing. Both count
    // one miss and drop the record before the call returns.
    EXPECT_TRUE(merrors::Is(cache_->Open("ns", "k").error(), merrors::ErrNotExist));
    EXPECT_EQ(cache_->metrics().Misses->Read(), misses + 1);
    // The record went with its file; the other entry and the counters are as they should be.
    EXPECT_FALSE(Record("ns", "k"));
    EXPECT_FALSE(fs::exists(Path(kCommittedLayer, "ns", "k")));
    // Only "kept" is left: 4 bytes, one entry.
    EXPECT_EQ(Counters(), std::make_pair(int64_t{4}, int64_t{1}));
    EXPECT_EQ(Content("ns", "other"), "kept");
    ASSERT_FALSE(Put("ns", "k", "again"));
    cache_->CommitPending();
    EXPECT_EQ(Content("ns", "k"), "again");
    EXPECT_TRUE(testutil::TrackingProblems(*cache_, true).empty());
  }
}

// --- a batch being committed stays visible ---

// Holds the next batch commit at one step, on a thread of its own, until released.
class HeldCommit {
 public:
  explicit HeldCommit(CommitStep at) : at_(at) {}
  // A std::thread destroyed while joinable ends the program, so a test that leaves early still
  // releases and joins the commit.
  ~HeldCommit() {
    if (thread_.joinable()) Release();
  }
  void Install(Ops& ops) {
    ops.OnCommitStep = [this](CommitStep s) {
      // exchange returns the former value, so only the first arrival at the step is held. The
      // commit that the test runs at the end passes through.
      if (s != at_ || held_.exchange(true)) return;
      reached_ = true;
      while (!release_) std::this_thread::yield();
    };
  }
  void Start(Cache& cache) {
    // Returns only once the commit stands at the chosen step, so whatever the test does next
    // really runs beside it.
    thread_ = std::thread([&cache] { cache.CommitPending(); });
    while (!reached_) std::this_thread::yield();
  }
  // Runs `op` beside the held commit: lets the commit go once `op` has ended or waits for it.
  void Beside(Cache& cache, const std::function<void()>& op) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      op();
      done = true;
    });
    // An operation either finishes beside the commit or shows up among its waiters. Releasing
    // earlier would lose the overlap, and waiting for the end alone would never finish for one
    // that waits for the commit. The bound covers an operation that does neither.
    for (int i = 0; i < 1000000 && !done && cache.CommitWaiters() == 0; ++i) {
      std::this_thread::yield();
    }
    Release();
    t.join();
  }
  // Joins the commit's thread, so it may be called only once for each Start.
  void Release() {
    release_ = true;
    thread_.join();
  }

 private:
  CommitStep at_;
  std::atomic<bool> held_{false}, reached_{false}, release_{false};
  std::thread thread_;
};

TEST_F(CacheTest, OperationsDuringABatchCommitSeeTheBatch) {
  struct Case {
    const char* name;
    bool blob_hash_required;
    // Runs beside the commit of a batch holding ("ns", "k") "rank five" of rank 5; `older` is a
    // rank-0 writer of the same key created before that put.
    std::function<void(CacheTest&, File& older)> op;
  };
  const Case cases[] = {
      {"an older writer's close is dropped", false,
       [](CacheTest&, File& older) { EXPECT_FALSE(older.Close()); }},
      {"a delete of lower rank is refused", false,
       [](CacheTest& t, File&) {
         EXPECT_TRUE(merrors::Is(t.cache_->Delete("ns", "k", 0), merrors::ErrExist));
       }},
      {"a get after an access queued behind the batch reads the batch's file", false,
       [](CacheTest& t, File&) {
         for (int i = 0; i < 2; ++i) {
           auto f = t.cache_->Open("ns", "k");  // the first queues an access in the next batch
           ASSERT_TRUE(f) << f.error().Text();
           EXPECT_EQ(*ReadAll(**f), "rank five");
           (*f)->Close();
         }
       }},
      {"a get reads the batch's blob hash", true,
       [](CacheTest& t, File&) {
         auto f = t.cache_->Open("ns", "k");
         ASSERT_TRUE(f) << f.error().Text();
         EXPECT_EQ(*(*f)->BlobHash(), 55u);
         EXPECT_EQ(*ReadAll(**f), "rank five");
         (*f)->Close();
       }},
  };
  for (const Case& c : cases) {
    // At the first two steps the transaction is not committed yet, and at the third the records
    // stand but the files have not moved. An operation must see the batch's version in each state.
    for (CommitStep step : {CommitStep::kBegun, CommitStep::kRecorded, CommitStep::kCommitted}) {
      SCOPED_TRACE(fmt::format("{} at step {}", c.name, static_cast<int>(step)));
      cache_.reset();
      fs::remove_all(dir_.path() + "/cachedb");
      HeldCommit held(step);
      Ops ops;
      held.Install(ops);
      Config config = MakeConfig(100);
      config.BlobHashRequired = c.blob_hash_required;
      Start(config, ops);
      // Created before the put of rank 5; afterwards Create would refuse rank 0, and there would
      // be no older writer to close during the commit.
      auto older = CreateFor("ns", "k", "older rank zero", {.rank = 0, .blob_hash = 10});
      ASSERT_TRUE(older) << older.error().Text();
      ASSERT_TRUE((*older)->Write(Bytes("older rank zero")));
      ASSERT_FALSE(Put("ns", "k", "rank five", {.rank = 5, .blob_hash = 55}));
      held.Start(*cache_);
      held.Beside(*cache_, [&] { c.op(*this, **older); });
      (*older)->Close();
      // Commits what the operation may have queued behind the held batch. Whatever ran, the entry
      // must end as the version of rank 5 with its own blob hash.
      cache_->CommitPending();
      EXPECT_EQ(Content("ns", "k"), "rank five");
      const auto record = Record("ns", "k");
      EXPECT_TRUE(record);
      // value_or keeps these checks harmless when the record is missing, which the line above has
      // then already reported.
      EXPECT_EQ(record.value_or(DbEntry{}).BlobHash, 55u);
      EXPECT_EQ(record.value_or(DbEntry{}).Rank, 5);
      EXPECT_EQ(TempFiles(), 0u);
      const auto problems = testutil::TrackingProblems(*cache_, true);
      EXPECT_TRUE(problems.empty()) << problems.front();
    }
  }
}

// --- a writer's rename into the pending layer runs without the store lock ---

// Once armed, holds the first rename into the pending path of ("ns", "k") until released.
class HeldRename {
 public:
  void Install(Ops& ops, const Layout& layout) {
    // Worked out from a layout the test builds itself, because the hook must be in place before
    // the store exists.
    target_ = layout.EntryPath(kPendingLayer, "ns", "k");
    ops.OsRename = [this, rename = WithPlatformOps({}).OsRename](const std::string& from,
                                                                 const std::string& to) {
      // Does nothing until armed, so the committed version can be set up first. Only one rename is
      // held: that of a newer writer, which follows the release, goes straight through.
      if (armed_ && to == target_ && !held_.exchange(true)) {
        reached_ = true;
        while (!release_) std::this_thread::yield();
      }
      return rename(from, to);
    };
  }
  std::atomic<bool> armed_{false}, reached_{false}, release_{false};

 private:
  std::string target_;
  std::atomic<bool> held_{false};
};

TEST_F(CacheTest, OperationsBesideAWritersRenameWaitForItOrReadTheCommittedVersion) {
  struct Case {
    const char* name;
    bool waits;  // for the rename to end
    // Runs while the close of the writer of ("ns", "k") "placed" (creation 1700000100) renames.
    std::function<void(CacheTest&)> op;
    std::string content;  // of ("ns", "k") after everything; empty: a miss
  };
  // The version already committed has creation 1700000000, so Create lets all the writers here
  // through. At the close 1700000200 beats the placed 1700000100, and 1700000050 loses to it; that
  // can only be decided once the held rename has ended.
  const Case cases[] = {
      {"a newer writer's close waits, then wins", true,
       [](CacheTest& t) { EXPECT_FALSE(t.Put("ns", "k", "newer", {.creation_sec = 1700000200})); },
       "newer"},
      {"an older writer's close waits, then is dropped", true,
       [](CacheTest& t) { EXPECT_FALSE(t.Put("ns", "k", "older", {.creation_sec = 1700000050})); },
       "placed"},
      {"a delete waits, then removes the entry", true,
       [](CacheTest& t) { EXPECT_FALSE(t.cache_->Delete("ns", "k", 255)); }, ""},
      {"a namespace deletion waits, then removes the entry", true,
       [](CacheTest& t) { EXPECT_FALSE(t.cache_->DeleteNamespace("ns")); }, ""},
      {"a get reads the committed version with its blob hash", false,
       [](CacheTest& t) {
         auto f = t.cache_->Open("ns", "k");
         ASSERT_TRUE(f) << f.error().Text();
         // The create joins the batch only after its rename, so until then the committed version,
         // with hash 11, is the current one. Hash 22 with the old bytes would be a mixture of two
         // versions.
         EXPECT_EQ(*(*f)->BlobHash(), 11u);
         EXPECT_EQ(*ReadAll(**f), "committed");
         (*f)->Close();
       },
       "placed"},
      {"another entry's writer closes", false,
       [](CacheTest& t) { EXPECT_FALSE(t.Put("ns", "other", "other")); }, "placed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    HeldRename held;
    Ops ops;
    const Config config = MakeConfig(100);
    // Built from the same settings as the store's own layout; otherwise the held path would never
    // match and the wait for the rename would not end.
    held.Install(ops, Layout(config.Dir, config.OrgID, static_cast<int>(config.DirSplit)));
    Start(config, ops);
    ASSERT_FALSE(Put("ns", "k", "committed", {.creation_sec = 1700000000, .blob_hash = 11}));
    cache_->CommitPending();
    held.armed_ = true;
    std::thread closer([&] {
      EXPECT_FALSE(Put("ns", "k", "placed", {.creation_sec = 1700000100, .blob_hash = 22}));
    });
    while (!held.reached_) std::this_thread::yield();
    std::atomic<bool> done{false};
    std::thread t([&] {
      c.op(*this);
      done = true;
    });
    // Goes on once the operation has either ended or been counted as waiting for the rename, so
    // the checks below look at a settled state and not at a thread that has barely started.
    for (int i = 0; i < 1000000 && !done && cache_->PlacingWaiters() == 0; ++i) {
      std::this_thread::yield();
    }
    if (c.waits) {
      // Still waiting while the rename is held. Had it gone ahead, a delete would have run before
      // the file arrived, and the entry would come back after its removal.
      EXPECT_FALSE(done);
      EXPECT_EQ(cache_->PlacingWaiters(), 1);
    } else {
      // Done while the rename is still held.
      t.join();
      EXPECT_TRUE(done);
    }
    held.release_ = true;
    closer.join();
    if (t.joinable()) t.join();
    EXPECT_EQ(cache_->PlacingWaiters(), 0);
    cache_->CommitPending();
    if (c.content.empty()) {
      EXPECT_TRUE(merrors::Is(Get("ns", "k").error(), merrors::ErrNotExist));
    } else {
      EXPECT_EQ(Content("ns", "k"), c.content);
    }
    const auto record = Record("ns", "k");
    EXPECT_EQ(record.has_value(), !c.content.empty());
    // The hash shows that the record belongs to the placed version and was not left over from the
    // committed one, which has 11.
    if (record && c.content == "placed") {
      EXPECT_EQ(record->BlobHash, 22u);
    }
    EXPECT_EQ(TempFiles(), 0u);
    const auto problems = testutil::TrackingProblems(*cache_, true);
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

}  // namespace
}  // namespace vellicor::mcache
