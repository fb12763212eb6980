// The store killed at chosen and at random points of its work, in a child process, and checked
// after each restart: every record has its own file with its own bytes, and no put acknowledged
// and committed is lost or shadowed by an older one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/evict.h"
#include "pkg/mcache/test_util.h"

namespace vellicor::mcache {
namespace {

using merrors::Error;
using testutil::Bytes;
namespace fs = std::filesystem;

using testutil::kBaseSec;

// The content of version `v` of `key`: `size` bytes that no other version shares.
std::string Content(const std::string& key, int64_t v, int64_t size) {
  uint64_t x = std::hash<std::string>{}(key) ^ (static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ULL);
  std::string out(static_cast<size_t>(size), '\0');
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

Config StoreConfig(const std::string& dir, std::shared_ptr<i15n::I15N> instrm) {
  Config c;
  c.Instrm = std::move(instrm);
  c.OrgID = "org";
  c.Dir = dir;
  c.MaxPending = 1000000;  // batches commit when the test says
  c.MinFreeBytes = -1;
  c.EvictUntilFreeBytes = -1;
  return c;
}

// Puts version `v` of `key` with its blob hash, creation `kBaseSec + v` seconds.
Error PutVersion(Cache& cache, const std::string& key, int64_t v, int64_t size) {
  const std::string content = Content(key, v, size);
  auto f = cache.Create("ns", key, mtime::Time::FromUnix(kBaseSec + v, 0), mtime::Time(), 0, 0,
                        size, nullptr, {}, ModifiedXXH64(content));
  if (!f) return f.error();
  if (auto n = (*f)->Write(Bytes(content)); !n) return n.error();
  return (*f)->Close();
}

// ThreadSanitizer cannot start threads in the forked child of a process that has some, and the
// store's commit starts its flush threads there.
#if defined(VELLICOR_TSAN)
constexpr bool kForkedStoresRun = false;
#else
constexpr bool kForkedStoresRun = true;
#endif

// Runs `child` in a forked process, which is expected to die by SIGKILL.
void RunChild(const std::function<void()>& child) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
}

// The store as a restart finds it: its records, and each one's content as a get reads it.
struct Restarted {
  std::unique_ptr<Cache> cache;
  std::vector<std::string> problems;
};

Restarted Restart(const std::string& dir, std::shared_ptr<i15n::I15N> instrm) {
  Restarted r;
  auto made = Cache::New(StoreConfig(dir, std::move(instrm)));
  if (!made) {
    r.problems.push_back("cannot restart: " + made.error().Text());
    return r;
  }
  r.cache = std::move(*made);
  r.problems = testutil::TrackingProblems(*r.cache, true);
  return r;
}

std::string Read(Cache& cache, const std::string& key) {
  auto f = cache.OpenWithoutUpdatingAccessTime("ns", key);
  if (!f) return "<" + f.error().Text() + ">";
  auto content = testutil::ReadAll(**f);
  (*f)->Close();
  return content ? *content : "<" + content.error().Text() + ">";
}

class CacheCrashTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  testutil::Lines lines_;
  std::shared_ptr<i15n::I15N> instrm_ = i15n::New("test", lines_.Logger(), "test", "", {});
};

TEST_F(CacheCrashTest, KillAtEachStepOfACommitKeepsEveryRecordsOwnBytes) {
  if (!kForkedStoresRun) GTEST_SKIP() << "no threads in a forked child under ThreadSanitizer";
  struct Case {
    const char* name;
    std::optional<CommitStep> step;  // none: after the first of the batch's moves
    bool batch_kept;
  };
  const Case cases[] = {
      {"transaction begun", CommitStep::kBegun, false},
      {"records written", CommitStep::kRecorded, false},
      {"transaction committed", CommitStep::kCommitted, true},
      {"one file moved", std::nullopt, true},
      {"files moved", CommitStep::kMoved, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.path() + "/" + c.name;
    RunChild([&] {
      bool armed = false;
      Ops ops;
      ops.OnCommitStep = [&](CommitStep s) {
        if (armed && c.step == s) ::raise(SIGKILL);
      };
      ops.OsRename = [&](const std::string& from, const std::string& to) -> Error {
        Error err = fs::exists(from) ? Error() : merrors::ErrNotExist;
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec) err = merrors::SysError("rename", from, ec.value());
        if (armed && !c.step && to.find("/cachedb/") != std::string::npos) ::raise(SIGKILL);
        return err;
      };
      auto cache = Cache::New(StoreConfig(dir, instrm_), ops);
      if (!cache) return;
      PutVersion(**cache, "a", 1, 3000);
      PutVersion(**cache, "b", 1, 100);
      (*cache)->CommitPending();
      armed = true;
      PutVersion(**cache, "a", 2, 2000);
      PutVersion(**cache, "c", 1, 5000);
      (*cache)->CommitPending();
      ::raise(SIGKILL);
    });
    Restarted r = Restart(dir, instrm_);
    ASSERT_TRUE(r.cache) << r.problems.front();
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_EQ(Read(*r.cache, "a") == Content("a", 2, 2000), c.batch_kept);
    EXPECT_EQ(Read(*r.cache, "a") == Content("a", 1, 3000), !c.batch_kept);
    EXPECT_EQ(Read(*r.cache, "b"), Content("b", 1, 100));
    EXPECT_EQ(Read(*r.cache, "c") == Content("c", 1, 5000), c.batch_kept);
    for (const std::string key : {"a", "b", "c"}) {
      auto rec = r.cache->FenwixEntry("ns", key);
      ASSERT_TRUE(rec);
      if (*rec) {
        EXPECT_EQ((*rec)->BlobHash, ModifiedXXH64(Read(*r.cache, key))) << key;
      }
    }
    EXPECT_TRUE(testutil::FilesUnder(r.cache->layout().LayerDir(kPendingLayer)).empty());
  }
}

// A kill in the middle of an eviction pass, at chosen points of its removals: the restarted
// store serves each entry it still records with that entry's own bytes or, where the pass had
// removed the file, reads it as a miss and drops its record; once those gets are done, records,
// index keys, counters and committed files agree, and no committed file is left untracked.
TEST_F(CacheCrashTest, KillInTheMiddleOfAnEvictionPassLeavesNoEntryServedWrong) {
  if (!kForkedStoresRun) GTEST_SKIP() << "no threads in a forked child under ThreadSanitizer";
  const int batch = static_cast<int>(kEvictBatchSize);
  const int total = 2 * batch + 17;
  auto key_of = [](int i) { return fmt::format("k{:04d}", i); };
  auto size_of = [](int i) { return int64_t{100} + i; };
  struct Case {
    const char* name;
    bool at_flush;  // at the first flush of a directory, else after removal `kill_at`
    int kill_at;
  };
  const Case cases[] = {
      {"after the first removal", false, 1},
      {"in the middle of the first batch's removals", false, batch / 2},
      {"in the second batch's removals", false, batch + 3},
      {"at the first batch's directory flushes", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.path() + "/" + c.name;
    RunChild([&] {
      std::atomic<bool> armed{false};
      std::atomic<int> removals{0};
      Ops ops;
      ops.OsRemove = [&](const std::string& path) -> Error {
        Error err = WithPlatformOps({}).OsRemove(path);
        if (armed && !c.at_flush && removals.fetch_add(1) + 1 == c.kill_at) ::raise(SIGKILL);
        return err;
      };
      ops.OsSyncFile = [&](const std::string& path) -> Error {
        if (armed && c.at_flush && path.find("/cachedb/") != std::string::npos) ::raise(SIGKILL);
        return WithPlatformOps({}).OsSyncFile(path);
      };
      auto cache = Cache::New(StoreConfig(dir, instrm_), ops);
      if (!cache) return;
      for (int i = 0; i < total; ++i) {
        if (PutVersion(**cache, key_of(i), 1, size_of(i))) return;
      }
      (*cache)->CommitPending();
      armed = true;
      FenwixEvict(**cache, UINT64_MAX);
      ::raise(SIGKILL);
    });
    Restarted r = Restart(dir, instrm_);
    ASSERT_TRUE(r.cache) << r.problems.front();
    for (const std::string& p : r.problems) {
      EXPECT_TRUE(p.starts_with("record without a committed file")) << p;
    }
    int served = 0;
    for (int i = 0; i < total; ++i) {
      auto f = r.cache->OpenWithoutUpdatingAccessTime("ns", key_of(i));
      if (!f) {
        EXPECT_TRUE(merrors::Is(f.error(), merrors::ErrNotExist)) << f.error().Text();
        continue;
      }
      auto content = testutil::ReadAll(**f);
      (*f)->Close();
      EXPECT_TRUE(content && *content == Content(key_of(i), 1, size_of(i))) << key_of(i);
      ++served;
    }
    EXPECT_LT(served, total);
    const std::vector<std::string> left = testutil::TrackingProblems(*r.cache, true);
    EXPECT_TRUE(left.empty()) << left.front();
    std::set<std::string> tracked;
    for (int i = 0; i < total; ++i) {
      auto rec = r.cache->FenwixEntry("ns", key_of(i));
      ASSERT_TRUE(rec);
      if (*rec) tracked.insert(r.cache->layout().EntryPath(kCommittedLayer, "ns", key_of(i)));
    }
    EXPECT_EQ(static_cast<int>(tracked.size()), served);
    for (const std::string& f : testutil::FilesUnder(r.cache->layout().LayerDir(kCommittedLayer))) {
      if (f.ends_with("/fenwix.db")) continue;
      EXPECT_TRUE(tracked.contains(f)) << "untracked committed file " << f;
    }
  }
}

// A power loss may undo renames that no flush has made durable yet. The image it leaves holds the
// batch's files back at their pending paths and the older files at the committed ones; the start
// redoes those moves, so no record serves the bytes of the version it replaced or reads as a miss.
TEST_F(CacheCrashTest, MovesUndoneByAPowerLossAreRedoneAtStart) {
  const std::string dir = dir_.path() + "/store";
  struct Undo {
    std::string from, to, before;  // `before`: a copy of the file the move replaced, if any
  };
  std::vector<Undo> undo;
  bool armed = false;
  Ops ops;
  ops.OsRename = [&](const std::string& from, const std::string& to) -> Error {
    if (!armed || to.find("/cachedb/") == std::string::npos) {
      return WithPlatformOps({}).OsRename(from, to);
    }
    Undo u{from, to, ""};
    if (fs::exists(to)) {
      u.before = fmt::format("{}/before-{}", dir_.path(), undo.size());
      fs::copy_file(to, u.before);
    }
    Error err = WithPlatformOps({}).OsRename(from, to);
    if (!err) undo.push_back(u);  // a first attempt fails where the directory is still missing
    return err;
  };
  {
    auto cache = Cache::New(StoreConfig(dir, instrm_), ops);
    ASSERT_TRUE(cache);
    ASSERT_FALSE(PutVersion(**cache, "a", 1, 1000));
    ASSERT_FALSE(PutVersion(**cache, "b", 1, 100));
    (*cache)->CommitPending();
    armed = true;
    ASSERT_FALSE(PutVersion(**cache, "a", 2, 1000));  // the same length as the version it replaces
    ASSERT_FALSE(PutVersion(**cache, "c", 1, 500));
    (*cache)->CommitPending();
    // Dropped without Cleanup: the power goes now, before any later flush.
  }
  ASSERT_EQ(undo.size(), 2u);
  for (auto u = undo.rbegin(); u != undo.rend(); ++u) {
    fs::rename(u->to, u->from);
    if (!u->before.empty()) fs::rename(u->before, u->to);
  }
  Restarted r = Restart(dir, instrm_);
  ASSERT_TRUE(r.cache) << r.problems.front();
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  EXPECT_EQ(Read(*r.cache, "a"), Content("a", 2, 1000));
  EXPECT_EQ(Read(*r.cache, "b"), Content("b", 1, 100));
  EXPECT_EQ(Read(*r.cache, "c"), Content("c", 1, 500));
  EXPECT_TRUE(testutil::FilesUnder(r.cache->layout().LayerDir(kPendingLayer)).empty());
}

// What a child of the crash loop reports, one line each: "P key v size" before a writer's close,
// "A key v" once the close succeeded, "C" once a batch commit returned.
struct Report {
  std::map<std::string, std::map<int64_t, int64_t>> attempted;  // key -> version -> size
  std::map<std::string, int64_t> committed;  // key -> newest acknowledged and committed version
  int64_t last_version = 0;
};

Report ParseReport(const std::string& text) {
  Report r;
  std::map<std::string, int64_t> acked;  // since the last commit
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, key;
    int64_t v = 0, size = 0;
    fields >> kind;
    if (kind == "P" && fields >> key >> v >> size) {
      r.attempted[key][v] = size;
      r.last_version = std::max(r.last_version, v);
    } else if (kind == "A" && fields >> key >> v) {
      acked[key] = std::max(acked[key], v);
    } else if (kind == "C") {
      for (const auto& [k, ver] : acked) r.committed[k] = std::max(r.committed[k], ver);
      acked.clear();
    }
  }
  return r;
}

// Puts versions of a few keys, committing every few puts, until a countdown of file-system
// steps, commit steps and puts drawn from `seed` kills it.
void CrashChild(const std::string& dir, std::shared_ptr<i15n::I15N> instrm, uint64_t seed,
                int64_t first_version, int64_t max_size, int out) {
  std::mt19937_64 rng(seed);
  // Flushes run on several threads at once.
  std::atomic<int64_t> countdown = std::uniform_int_distribution<int64_t>(1, 400)(rng);
  auto tick = [&] {
    if (countdown.fetch_sub(1) <= 1) ::raise(SIGKILL);
  };
  auto say = [out](const std::string& line) {
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  };
  Ops ops = WithPlatformOps({});
  Ops plain = ops;
  ops.OsRename = [&](const std::string& from, const std::string& to) {
    tick();
    Error err = plain.OsRename(from, to);
    tick();
    return err;
  };
  ops.OsRemove = [&](const std::string& path) {
    tick();
    Error err = plain.OsRemove(path);
    tick();
    return err;
  };
  ops.CreateTemp = [&](const std::string& d, const std::string& prefix) {
    tick();
    return plain.CreateTemp(d, prefix);
  };
  ops.OsSyncFile = [&](const std::string& path) {
    tick();
    Error err = plain.OsSyncFile(path);
    tick();
    return err;
  };
  ops.OnCommitStep = [&](CommitStep) { tick(); };
  auto cache = Cache::New(StoreConfig(dir, std::move(instrm)), std::move(ops));
  if (!cache) _exit(2);
  const char* keys[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
  for (int64_t v = first_version;; ++v) {
    const std::string key = keys[rng() % std::size(keys)];
    const int64_t size = std::uniform_int_distribution<int64_t>(1024, max_size)(rng);
    const std::string content = Content(key, v, size);
    auto f = (*cache)->Create("ns", key, mtime::Time::FromUnix(kBaseSec + v, 0), mtime::Time(), 0,
                              0, size, nullptr, {}, ModifiedXXH64(content));
    if (!f) continue;
    (*f)->Write(Bytes(content));
    say(fmt::format("P {} {} {}\n", key, v, size));
    tick();
    if (!(*f)->Close()) say(fmt::format("A {} {}\n", key, v));
    if (rng() % 4 == 0) {
      (*cache)->CommitPending();
      say("C\n");
    }
  }
}

// A bounded number of kills with a fixed seed; VELLICOR_MCACHE_CRASH_LOOPS asks for more, with
// entries up to 2 MiB.
TEST_F(CacheCrashTest, RandomKillsNeverLoseOrMixCommittedPuts) {
  if (!kForkedStoresRun) GTEST_SKIP() << "no threads in a forked child under ThreadSanitizer";
  const char* env = std::getenv("VELLICOR_MCACHE_CRASH_LOOPS");
  const int loops = env != nullptr ? std::atoi(env) : 12;
  const int64_t max_size = env != nullptr ? 2097152 : 65536;
  const std::string dir = dir_.path() + "/store";
  std::map<std::string, std::map<int64_t, int64_t>> attempted;
  std::map<std::string, int64_t> committed;
  int64_t next_version = 1;
  for (int loop = 0; loop < loops; ++loop) {
    SCOPED_TRACE(fmt::format("kill {}", loop));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint64_t seed = 0x5EED0000 + static_cast<uint64_t>(loop);
    RunChild([&] {
      ::close(fds[0]);
      CrashChild(dir, instrm_, seed, next_version, max_size, fds[1]);
    });
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fds[0]);
    const Report report = ParseReport(text);
    for (const auto& [key, versions] : report.attempted) {
      attempted[key].insert(versions.begin(), versions.end());
    }
    for (const auto& [key, v] : report.committed) committed[key] = std::max(committed[key], v);
    next_version = std::max(next_version, report.last_version + 1);

    Restarted r = Restart(dir, instrm_);
    ASSERT_TRUE(r.cache) << r.problems.front();
    ASSERT_TRUE(r.problems.empty()) << r.problems.front();
    for (const auto& [key, versions] : attempted) {
      auto rec = r.cache->FenwixEntry("ns", key);
      ASSERT_TRUE(rec);
      const auto newest = committed.find(key);
      if (!*rec) {
        EXPECT_EQ(newest, committed.end()) << key << " lost version " << newest->second;
        continue;
      }
      // The record names one version that was put; the get serves that version's bytes.
      int64_t version = 0;
      for (const auto& [v, size] : versions) {
        if (size == (*rec)->Size && ModifiedXXH64(Content(key, v, size)) == (*rec)->BlobHash) {
          version = v;
        }
      }
      ASSERT_NE(version, 0) << key << ": a record of no version put";
      EXPECT_EQ(UnixNano((*rec)->Creation), (kBaseSec + version) * 1000000000) << key;
      EXPECT_TRUE(Read(*r.cache, key) == Content(key, version, versions.at(version))) << key;
      if (newest != committed.end()) {
        EXPECT_GE(version, newest->second) << key << ": an older version than one committed";
      }
    }
    ASSERT_FALSE(r.cache->Cleanup());
  }
}

}  // namespace
}  // namespace vellicor::mcache
