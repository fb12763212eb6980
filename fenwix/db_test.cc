#include "fenwix/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "fenwix/freelist.h"
#include "fenwix/test_util.h"
#include "fenwix/tx.h"

extern char** environ;

namespace vellicor::fenwix {

namespace {

using testing::FaultOpener;
using testing::FaultPlan;
using testing::GetKV;
using testing::MustOpen;
using testing::Op;
using testing::PutKV;
using testing::TempDir;

TEST(DBErrors, FixedTexts) {
  const std::pair<Error, const char*> cases[] = {
      {ErrDatabaseNotOpen, "database not open"},
      {ErrInvalid, "invalid database"},
      {ErrInvalidMapping, "database isn't correctly mapped"},
      {ErrVersionMismatch, "version mismatch"},
      {ErrChecksum, "checksum error"},
      {ErrTimeout, "timeout"},
      {ErrTxNotWritable, "tx not writable"},
      {ErrTxClosed, "tx closed"},
      {ErrDatabaseReadOnly, "database is in read-only mode"},
      {ErrFreePagesNotLoaded, "free pages are not pre-loaded"},
      {ErrBucketNotFound, "bucket not found"},
      {ErrBucketExists, "bucket already exists"},
      {ErrBucketNameRequired, "bucket name required"},
      {ErrKeyRequired, "key required"},
      {ErrKeyTooLarge, "key too large"},
      {ErrValueTooLarge, "value too large"},
      {ErrIncompatibleValue, "incompatible value"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].first.Text(), cases[i].second);
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(cases[i].first == cases[j].first);
  }
}

TEST(DBMmap, SizeTable) {
  const uint64_t kGiB = uint64_t{1} << 30;
  const std::pair<uint64_t, uint64_t> cases[] = {
      {16384, 32768}, {32768, 32768},       {40000, 65536},
      {kGiB, kGiB},   {kGiB + 1, 2 * kGiB}, {3 * kGiB + kGiB / 2, 4 * kGiB},
  };
  for (auto [in, want] : cases) {
    auto got = MmapSize(in, 4096);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << in;
  }
  auto big = MmapSize(0xFFFFFFFFFFFFull + 1, 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "mmap too large");
}

TEST(DBTx, LifecycleEdgeCases) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  EXPECT_EQ(db->String(), "DB<\"" + dir.File("db") + "\">");

  auto ro = db->Begin(false);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(merrors::Is((*ro)->Commit(), ErrTxNotWritable));
  EXPECT_FALSE((*ro)->Rollback());
  EXPECT_TRUE(merrors::Is((*ro)->Rollback(), ErrTxClosed));

  auto rw = db->Begin(true);
  ASSERT_TRUE(rw);
  txid_t id = (*rw)->ID();
  EXPECT_FALSE((*rw)->Commit());
  EXPECT_TRUE(merrors::Is((*rw)->Commit(), ErrTxClosed));

  Error mine = merrors::New("mine");
  EXPECT_EQ(db->Update([&](Tx& tx) -> Error {
    EXPECT_FALSE(tx.CreateBucket("b") ? Error() : merrors::New("create"));
    return mine;
  }),
            mine);
  EXPECT_EQ(db->View([&](Tx& tx) { return tx.Bucket("b") ? merrors::New("visible") : mine; }),
            mine);
  EXPECT_FALSE(db->View([&](Tx& tx) -> Error {
    EXPECT_EQ(tx.ID(), id) << "the failed Update left the meta unchanged";
    auto info = tx.Page(tx.meta().pgid);
    EXPECT_TRUE(info && !info->has_value());
    auto p3 = tx.Page(3);
    EXPECT_TRUE(p3 && p3->has_value() && (*p3)->Type == "leaf");
    EXPECT_TRUE(tx.Commit().Text().starts_with("assertion failed: managed tx commit"));
    return Error();
  }));

  bool ran = false;
  ASSERT_FALSE(db->Update([&](Tx& tx) {
    tx.OnCommit([&] { ran = true; });
    return Error();
  }));
  EXPECT_TRUE(ran);

  ASSERT_FALSE(db->Close());
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(merrors::Is(db->Begin(false).error(), ErrDatabaseNotOpen));
  EXPECT_TRUE(merrors::Is(db->Begin(true).error(), ErrDatabaseNotOpen));

  Options o;
  o.ReadOnly = true;
  auto rodb = MustOpen(dir.File("db"), o);
  EXPECT_TRUE(merrors::Is(rodb->Begin(true).error(), ErrDatabaseReadOnly));
  auto t = rodb->Begin(false);
  EXPECT_TRUE(merrors::Is((*t)->Page(2).error(), ErrFreePagesNotLoaded));
}

TEST(DBTx, EmptyCommitRewritesFreelistAndMeta) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  auto before = db->Begin(false);
  pgid_t old_fl = (*before)->meta().freelist;
  (*before)->Rollback();
  ASSERT_FALSE(db->Update([](Tx&) { return Error(); }));
  auto after = db->Begin(false);
  EXPECT_NE((*after)->meta().freelist, old_fl);
  auto info = (*after)->Page(old_fl);
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->Type, "free");
}

TEST(DBLock, SecondProcessTimesOutUntilHolderIsKilled) {
  TempDir dir;
  std::string path = dir.File("db");
  { MustOpen(path); }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto db = DB::Open(path, 0600, nullptr);
    char c = db ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  Options o;
  o.Timeout = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto db = DB::Open(path, 0600, &o);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), ErrTimeout);
  EXPECT_GE(waited, std::chrono::milliseconds(900));

  ::kill(child, SIGKILL);
  int status;
  ::waitpid(child, &status, 0);
  start = std::chrono::steady_clock::now();
  auto again = DB::Open(path, 0600, &o);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(DBLock, ChildProcessDoesNotInheritTheLock) {
  TempDir dir;
  std::string path = dir.File("db");
  auto db = MustOpen(path);
  pid_t child;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  ASSERT_FALSE(db->Close());
  Options o;
  o.Timeout = std::chrono::milliseconds(200);
  auto again = DB::Open(path, 0600, &o);
  EXPECT_TRUE(again) << "the spawned child kept the lock: " << again.error().Text();
  ::kill(child, SIGKILL);
  int status;
  ::waitpid(child, &status, 0);
}

TEST(DBConcurrency, CloseWaitsForOpenReaders) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(db->Close());
    closed = true;
  });
  while (!DBTestPeer::MmapLock(*db).WriterWaiting()) std::this_thread::yield();
  EXPECT_FALSE(closed.load());
  EXPECT_FALSE((*reader)->Rollback());
  closer.join();
  EXPECT_TRUE(closed.load());
}

// A transaction lets go of its lock before its last touch of the handle (the statistics): Close
// must not return, and its caller destroy the handle, before that touch.
TEST(DBConcurrency, CloseWaitsForTheEndOfATransactionThatReleasedItsLock) {
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "read-write" : "read-only");
    TempDir dir;
    auto db = MustOpen(dir.File("db"));
    std::atomic<bool> at_hook{false}, release{false}, closed{false};
    std::atomic<int> order{0};
    int tx_done = 0, close_done = 0;
    // The held transaction's end is counted inside it, where it still touches the handle: the
    // caller's return comes after the handle is let go, so Close may return before it.
    DBTestPeer::SetEndHook(*db, [&] {
      if (at_hook.exchange(true)) return;  // only the first transaction's end is held
      while (!release) std::this_thread::yield();
      tx_done = ++order;
    });
    std::thread txn([&] {
      Error err = writable ? db->Update([](Tx&) { return Error(); })
                           : db->View([](Tx&) { return Error(); });
      EXPECT_FALSE(err);
    });
    while (!at_hook) std::this_thread::yield();
    std::thread closer([&] {
      EXPECT_FALSE(db->Close());
      close_done = ++order;
      closed = true;
    });
    for (int i = 0; i < 100000 && !closed; ++i) std::this_thread::yield();
    EXPECT_FALSE(closed.load());
    release = true;
    txn.join();
    closer.join();
    EXPECT_LT(tx_done, close_done);
  }
}

TEST(DBConcurrency, RemapIsNotStarvedByNewReaders) {
  TempDir dir;
  // The commit's first flush comes after its remap: it waits there (bounded) for the late reader
  // to begin, so a writer that runs on to its meta before the reader is scheduled cannot hand
  // the reader the new snapshot.
  FaultPlan plan;
  std::atomic<bool> committing{false}, late_begun{false};
  plan.before = [&](Op op) {
    if (op != Op::kSync || !committing) return;
    for (int i = 0; i < 1000000 && !late_begun; ++i) std::this_thread::yield();
  };
  Options o;
  o.OpenFile = FaultOpener(&plan);
  auto db = MustOpen(dir.File("db"), o);
  auto first = db->Begin(false);
  ASSERT_TRUE(first);
  txid_t writer_id = 0;
  committing = true;
  std::thread writer([&] {
    // About 200 KiB of values: the 32 KiB mapping must grow during the commit.
    EXPECT_FALSE(db->Update([&](Tx& tx) -> Error {
      writer_id = tx.ID();
      auto b = tx.CreateBucket("big");
      if (!b) return b.error();
      std::string v(1000, 'x');
      for (int i = 0; i < 200; ++i) {
        if (Error e = (*b)->Put(fmt::format("k{:04}", i), v)) return e;
      }
      return Error();
    }));
  });
  while (!DBTestPeer::MmapLock(*db).WriterWaiting()) std::this_thread::yield();
  std::atomic<txid_t> late_id{0};
  std::thread late_reader([&] {
    auto t = db->Begin(false);
    ASSERT_TRUE(t);
    late_id = (*t)->ID();
    late_begun = true;
  });
  while (DBTestPeer::MmapLock(*db).ReadersWaiting() == 0) std::this_thread::yield();
  EXPECT_EQ(late_id.load(), 0u) << "a new reader overtook the waiting remap";
  EXPECT_FALSE((*first)->Rollback());
  writer.join();
  late_reader.join();
  // It began once the remap was done (during the commit), on the snapshot before it.
  EXPECT_EQ(late_id.load(), writer_id - 1);
}

// Every file operation of one commit fails in turn; the state after it must be sound.
TEST(DBFaults, EachCommitOperationFailsInTurn) {
  struct Case {
    const char* name;
    Op op;
    int nth;            // among operations of that kind during the commit
    bool poisons;       // later writers refused until reopen
    bool lost_mapping;  // the remap failed after unmapping
  };
  // A growing commit: truncate (remap), page writes, grow flush, pages flush, meta write, flush.
  const Case cases[] = {
      {"truncate", Op::kTruncate, 0, false, true}, {"page write", Op::kWrite, 0, false, false},
      {"grow flush", Op::kSync, 0, false, false},  {"pages flush", Op::kSync, 1, false, false},
      {"meta write", Op::kWrite, -1, true, false}, {"meta flush", Op::kSync, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("db");
    FaultPlan plan;
    Options o;
    o.OpenFile = FaultOpener(&plan);
    auto db = MustOpen(path, o);
    ASSERT_FALSE(PutKV(*db, "b", "base", "1"));

    // Count the page writes of the commit first, so "meta write" can name the last one.
    int nth = c.nth;
    if (nth < 0) {
      TempDir probe_dir;
      FaultPlan probe;
      Options po;
      po.OpenFile = FaultOpener(&probe);
      auto pdb = MustOpen(probe_dir.File("db"), po);
      ASSERT_FALSE(PutKV(*pdb, "b", "base", "1"));
      probe.record = true;
      ASSERT_FALSE(pdb->Update([](Tx& tx) -> Error {
        std::string v(1000, 'v');
        for (int i = 0; i < 100; ++i) {
          if (Error e = tx.Bucket("b")->Put(fmt::format("n{:03}", i), v)) return e;
        }
        return Error();
      }));
      nth = -1;
      for (auto& r : probe.log) nth += r.op == Op::kWrite;
    }
    plan.Arm(c.op, nth);
    Error err = db->Update([](Tx& tx) -> Error {
      std::string v(1000, 'v');
      for (int i = 0; i < 100; ++i) {
        if (Error e = tx.Bucket("b")->Put(fmt::format("n{:03}", i), v)) return e;
      }
      return Error();
    });
    ASSERT_TRUE(plan.fired);
    ASSERT_TRUE(err) << "a failed commit step must be reported";

    Error next = PutKV(*db, "b", "after", "2");
    if (c.lost_mapping) {
      EXPECT_TRUE(merrors::Is(next, ErrInvalidMapping)) << next.Text();
    } else if (c.poisons) {
      EXPECT_TRUE(merrors::Is(next, ErrMetaWriteFailed)) << next.Text();
    } else {
      EXPECT_FALSE(next) << next.Text();
      EXPECT_EQ(GetKV(*db, "b", "n000"), std::nullopt);
      EXPECT_EQ(GetKV(*db, "b", "after"), "2");
    }
    ASSERT_FALSE(db->Close());

    auto re = MustOpen(path);
    ASSERT_TRUE(re);
    EXPECT_EQ(GetKV(*re, "b", "base"), "1");
    EXPECT_FALSE(re->View([](Tx& tx) {
      for (const Error& e : tx.Check()) ADD_FAILURE() << e.Text();
      return Error();
    }));
    // The reopened handle writes again.
    EXPECT_FALSE(PutKV(*re, "b", "later", "3"));
  }
}

// What runs beside the pages' flush sees the file before the commit, its error commits nothing
// (no meta page is written), as a failed flush of the pages would, and the handle writes on.
TEST(DBFaults, AlongsidePagesFlushEndsBeforeTheMeta) {
  TempDir dir;
  FaultPlan plan;
  Options o;
  o.OpenFile = FaultOpener(&plan);
  auto db = MustOpen(dir.File("db"), o);
  ASSERT_FALSE(PutKV(*db, "b", "k", "1"));
  const Error refused = merrors::New("other files not flushed");
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "fails" : "succeeds");
    plan.log.clear();
    plan.record = true;
    std::optional<std::string> seen;
    Error err = db->Update([&](Tx& tx) -> Error {
      tx.AlongsidePagesFlush([&]() -> Error {
        seen = GetKV(*db, "b", "k");
        return fails ? refused : Error();
      });
      return tx.Bucket("b")->Put("k", "2");
    });
    plan.record = false;
    EXPECT_EQ(merrors::Is(err, refused), fails) << err.Text();
    EXPECT_EQ(seen, "1");
    EXPECT_EQ(GetKV(*db, "b", "k"), fails ? "1" : "2");
    // After the pages' flush only the meta page's write and flush, and only when it succeeded.
    std::vector<Op> after;
    bool flushed = false;
    for (const auto& r : plan.log) {
      if (flushed) after.push_back(r.op);
      flushed = flushed || r.op == Op::kSync;
    }
    EXPECT_TRUE(flushed);
    EXPECT_EQ(after, fails ? std::vector<Op>{} : (std::vector<Op>{Op::kWrite, Op::kSync}));
  }
  EXPECT_FALSE(PutKV(*db, "b", "later", "3"));
}

TEST(DBFreelist, NoFreelistSyncRebuildsByScan) {
  TempDir dir;
  Options o;
  o.NoFreelistSync = true;
  {
    auto db = MustOpen(dir.File("db"), o);
    for (int i = 0; i < 20; ++i)
      ASSERT_FALSE(PutKV(*db, "b", fmt::format("k{}", i), std::string(500, 'a')));
    ASSERT_FALSE(db->Update([](Tx& tx) { return tx.DeleteBucket("b"); }));
    auto tx = db->Begin(false);
    EXPECT_EQ((*tx)->meta().freelist, kPgidNoFreelist);
  }
  auto db = MustOpen(dir.File("db"), o);
  EXPECT_GT(DBTestPeer::FreeList(*db)->FreeCount(), 0u);
  EXPECT_FALSE(db->View([](Tx& tx) {
    for (const Error& e : tx.Check()) ADD_FAILURE() << e.Text();
    return Error();
  }));
  // A handle that syncs the list writes a free-list page at open.
  ASSERT_FALSE(db->Close());
  auto synced = MustOpen(dir.File("db"));
  auto tx = synced->Begin(false);
  EXPECT_NE((*tx)->meta().freelist, kPgidNoFreelist);
}

// Records the vectored writes the engine issues and passes them on to the platform's file.
class WritevLog : public FileWrapper {
 public:
  struct Call {
    uint64_t off;
    uint64_t len;
  };
  WritevLog(std::unique_ptr<File> inner, std::vector<Call>* calls)
      : FileWrapper(std::move(inner)), calls_(calls) {}
  Error WriteAtv(std::span<const iovec> pieces, uint64_t off) override {
    uint64_t len = 0;
    for (const iovec& v : pieces) len += v.iov_len;
    calls_->push_back({off, len});
    return inner_->WriteAtv(pieces, off);
  }

 private:
  std::vector<Call>* calls_;
};

TEST(DBWrites, EachRunOfContiguousDirtyPagesIsOneWrite) {
  TempDir dir;
  std::vector<WritevLog::Call> calls;
  Options o;
  o.PageSize = 4096;
  o.OpenFile = [&](const std::string& path, int flags,
                   mode_t mode) -> Result<std::unique_ptr<File>> {
    auto f = OpenOsFile(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<File>(std::make_unique<WritevLog>(std::move(*f), &calls));
  };
  auto db = MustOpen(dir.File("db"), o);
  std::map<std::string, std::string> want;
  // In-order keys fill fresh pages at the end of the file; random keys then dirty pages all
  // over the tree, with free pages reused between them.
  auto commit = [&](const std::vector<std::string>& keys) {
    calls.clear();
    int64_t pages_before = db->Stats().TxStats.PageCount;
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      for (const std::string& k : keys) {
        want[k] = k + std::string(90, 'v');
        if (Error e = (*b)->Put(k, want[k])) return e;
      }
      return Error();
    }));
    int64_t pages = db->Stats().TxStats.PageCount - pages_before;
    uint64_t written = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].off % 4096, 0u);
      EXPECT_EQ(calls[i].len % 4096, 0u);
      written += calls[i].len;
      if (i > 0) {
        // Ascending, and a run never ends where the next one starts.
        EXPECT_GT(calls[i].off, calls[i - 1].off + calls[i - 1].len) << "call " << i;
      }
    }
    EXPECT_EQ(written, static_cast<uint64_t>(pages) * 4096);
  };
  std::vector<std::string> in_order, shuffled;
  for (int i = 0; i < 2000; ++i) in_order.push_back(fmt::format("{:08}", i));
  commit(in_order);
  // 2000 entries of ~106 bytes at fill 0.5 make well over a hundred leaves, all of them new
  // pages at the end of the file: a handful of writes carry them.
  EXPECT_LE(calls.size(), 3u);
  for (int i = 0; i < 300; ++i) shuffled.push_back(fmt::format("{:08}", (i * 7919) % 4000));
  commit(shuffled);
  db.reset();

  auto reopened = MustOpen(dir.File("db"));
  ASSERT_FALSE(reopened->View([&](Tx& tx) {
    std::map<std::string, std::string> got;
    Cursor c = tx.Bucket("b")->Cursor();
    for (Item it = c.First(); it; it = c.Next()) got[std::string(*it.key)] = std::string(*it.value);
    EXPECT_EQ(got, want);
    for (const Error& e : tx.Check()) ADD_FAILURE() << e.Text();
    return Error();
  }));
}

// Pages of the file at `path` that the page cache holds.
int64_t CachedPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int64_t n = -1;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t len = static_cast<size_t>(st.st_size);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> in((len + page - 1) / page);
    if (m != MAP_FAILED && ::mincore(m, len, in.data()) == 0) {
      n = 0;
      for (unsigned char c : in) n += c & 1;
    }
    if (m != MAP_FAILED) ::munmap(m, len);
  }
  ::close(fd);
  return n;
}

// A lookup in a file that has left memory reads the pages on its path, not their neighbours:
// on a large tracking file every page read around a leaf is a page the get never needed.
TEST(DBMmap, ColdLookupReadsOnlyItsPath) {
  TempDir dir;
  const std::string path = dir.File("db");
  constexpr int kKeys = 60000;
  constexpr int kGets = 20;
  const std::string value(100, 'v');
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    for (int from = 0; from < kKeys; from += 10000) {
      ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("b");
        if (!b) return b.error();
        for (int i = from; i < from + 10000; ++i) {
          if (Error e = (*b)->Put(fmt::format("{:08}", i), value)) return e;
        }
        return Error();
      }));
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
  if (CachedPages(path) > 4) GTEST_SKIP() << "the page cache of " << path << " is not dropped";

  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  const int64_t after_open = CachedPages(path);
  for (int i = 0; i < kGets; ++i) {
    const std::string key = fmt::format("{:08}", (i * 7919) % kKeys);
    EXPECT_EQ(GetKV(*db, "b", key), value) << key;
  }
  // 60,000 keys make a tree three pages deep (root, branch, leaf), and the root is read by the
  // first get alone.
  EXPECT_LE(CachedPages(path) - after_open, 3 * kGets);
}

// The platform file's vectored write against the bytes it was given: many more pieces than one
// system call takes, empty pieces between them, and one piece larger than the rest together.
TEST(OsFile, VectoredWriteTable) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  std::vector<size_t> many(3000, 7), gaps;
  for (int i = 0; i < 2100; ++i) gaps.push_back(i % 3 == 0 ? 0 : 1 + i % 5);
  const Case cases[] = {
      {"no pieces", {}},
      {"one page", {4096}},
      {"3000 small pieces", many},
      {"empty pieces between", gaps},
      {"one large piece among small ones", {5, 3 << 20, 0, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto f = OpenOsFile(dir.File("f"), O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(f) << f.error().Text();
    std::vector<std::string> data;
    std::vector<iovec> pieces;
    std::string want(100, '\0');
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      data.push_back(std::string(c.sizes[i], static_cast<char>('a' + i % 26)));
      want += data.back();
    }
    for (std::string& d : data) pieces.push_back(iovec{d.data(), d.size()});
    ASSERT_FALSE((*f)->WriteAtv(pieces, 100));
    ASSERT_FALSE((*f)->Close());
    std::vector<uint8_t> got = testing::ReadAll(dir.File("f"));
    if (c.sizes.empty()) want.clear();  // nothing written: the file stays empty
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
  }
}

TEST(DBStats, CountsTransactions) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_FALSE(PutKV(*db, "b", "k", "v"));
  ASSERT_FALSE(db->View([](Tx&) { return Error(); }));
  Stats s = db->Stats();
  EXPECT_EQ(s.TxN, 1);
  EXPECT_EQ(s.OpenTxN, 0);
  EXPECT_GT(s.TxStats.Write, 0);
  EXPECT_GT(s.TxStats.PageCount, 0);
  EXPECT_EQ(s.FreeAlloc, (s.FreePageN + s.PendingPageN) * 4096);
}

}  // namespace
}  // namespace vellicor::fenwix
