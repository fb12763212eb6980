// Crash safety: a child process committing in a loop is killed with SIGKILL at random moments,
// and images of a recorded run are cut at every flush with the unflushed writes torn. Every
// reopened file must pass Check and hold exactly one committed state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <thread>

#include "fenwix/test_util.h"
#include "fenwix/tx.h"

namespace vellicor::fenwix {
namespace {

using testing::FaultOpener;
using testing::FaultPlan;
using testing::Op;
using testing::TempDir;

using State = std::map<std::string, std::string>;

// Commit number i: a counter, ten puts (some of them several pages long), one delete, and
// every 25th commit a nested bucket dropped and rebuilt.
void ApplyCommit(uint64_t i, State& s) {
  s["counter"] = std::to_string(i);
  for (uint64_t j = 0; j < 10; ++j) {
    uint64_t k = (i * 7 + j) % 200;
    size_t len = (i + j) % 17 == 0 ? 9000 : 40 + (i * 31 + j) % 300;
    s[fmt::format("k{:03}", k)] =
        fmt::format("{}:{}:", i, j) + std::string(len, 'a' + (i + j) % 26);
  }
  s.erase(fmt::format("k{:03}", (i * 13) % 200));
  if (i % 25 == 0) {
    std::erase_if(s, [](auto& kv) { return kv.first.starts_with("sub/"); });
    for (uint64_t j = 0; j < 30; ++j) s[fmt::format("sub/{:02}", j)] = std::to_string(i);
  }
}

State StateAt(uint64_t n) {
  State s;
  for (uint64_t i = 1; i <= n; ++i) ApplyCommit(i, s);
  return s;
}

// Writes what ApplyCommit(i) changed into the database.
Error CommitStep(DB& db, uint64_t i) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("data");
    if (!b) return b.error();
    State after;
    ApplyCommit(i, after);  // from empty: exactly the keys this step touches
    if (Error e = (*b)->Put("counter", after["counter"])) return e;
    for (auto& [k, v] : after) {
      if (k.starts_with("k")) {
        if (Error e = (*b)->Put(k, v)) return e;
      }
    }
    if (Error e = (*b)->Delete(fmt::format("k{:03}", (i * 13) % 200))) return e;
    if (i % 25 == 0) {
      if (tx.Bucket("sub")) {
        if (Error e = tx.DeleteBucket("sub")) return e;
      }
      auto sub = tx.CreateBucket("sub");
      if (!sub) return sub.error();
      for (uint64_t j = 0; j < 30; ++j) {
        if (Error e = (*sub)->Put(fmt::format("{:02}", j), std::to_string(i))) return e;
      }
    }
    return Error();
  });
}

// The committed state of the file: its counter and its content.
struct Found {
  uint64_t counter = 0;
  State content;
};

Found ReadState(DB& db) {
  Found f;
  EXPECT_FALSE(db.View([&](Tx& tx) -> Error {
    for (const Error& e : tx.Check()) ADD_FAILURE() << "check: " << e.Text();
    if (Bucket* b = tx.Bucket("data")) {
      b->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
        if (v) f.content[std::string(k)] = std::string(*v);
        return Error();
      });
      if (auto c = b->Get("counter")) f.counter = std::stoull(std::string(*c));
    }
    if (Bucket* sub = tx.Bucket("sub")) {
      sub->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
        f.content["sub/" + std::string(k)] = std::string(*v);
        return Error();
      });
    }
    return Error();
  }));
  return f;
}

int KillIterations() {
  const char* s = std::getenv("FENWIX_KILL_ITERATIONS");
  return s ? std::atoi(s) : 200;
}

// A child process that commits through the real DB and reports the number of each commit it
// made through a pipe, so the parent knows which commits a kill must not lose.
class ReportingChild {
 public:
  // Forks; the child runs `body` with a function that reports one commit (false when the parent
  // is gone) and must end with _exit or a signal. `ok()` is false when the fork failed.
  explicit ReportingChild(const std::function<void(const std::function<bool(uint64_t)>&)>& body) {
    if (::pipe(fds_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(fds_[1]);
      return;
    }
    ::close(fds_[0]);
    body([fd = fds_[1]](uint64_t done) { return ::write(fd, &done, sizeof done) == sizeof done; });
    ::_exit(6);
  }
  ~ReportingChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;

  bool ok() const { return pid_ > 0; }
  // Waits for the child's next report; false when it ended without one.
  bool ReadOne(uint64_t& v) { return ::read(fds_[0], &v, sizeof v) == sizeof v; }
  void Kill() { ::kill(pid_, SIGKILL); }
  // Waits for the child to end and raises `reported` to the last commit it reported; its status.
  int Reap(uint64_t* reported = nullptr) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    uint64_t v;
    while (ReadOne(v)) {
      if (reported != nullptr) *reported = std::max(*reported, v);
    }
    return status;
  }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(Crash, SigkillDuringCommitLoop) {
  TempDir dir;
  std::string path = dir.File("db");
  std::mt19937 rng(4242);
  uint64_t reported = 0;
  State replay;
  uint64_t replayed = 0;
  auto state_at = [&](uint64_t n) -> const State& {
    if (n < replayed) {
      replay = State();
      replayed = 0;
    }
    while (replayed < n) ApplyCommit(++replayed, replay);
    return replay;
  };
  for (int iter = 0; iter < KillIterations(); ++iter) {
    ReportingChild child([&](const std::function<bool(uint64_t)>& report) {
      auto db = DB::Open(path, 0600, nullptr);
      if (!db) ::_exit(2);
      for (uint64_t i = reported + 1;; ++i) {
        // The counter on disk may be one ahead of what the parent heard last time.
        if (i == reported + 1) {
          Found f;
          (*db)->View([&](Tx& tx) {
            if (Bucket* b = tx.Bucket("data")) {
              if (auto c = b->Get("counter")) f.counter = std::stoull(std::string(*c));
            }
            return Error();
          });
          i = f.counter + 1;
        }
        if (CommitStep(**db, i)) ::_exit(3);
        if (!report(i)) ::_exit(4);
      }
    });
    ASSERT_TRUE(child.ok());
    uint64_t v;
    // Every other round waits for one commit first, so slow builds still make progress; the
    // others may also kill during open.
    if (iter % 2 == 1 && child.ReadOne(v)) reported = std::max(reported, v);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    child.Kill();
    const int status = child.Reap(&reported);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

    auto db = DB::Open(path, 0600, nullptr);
    ASSERT_TRUE(db) << "iteration " << iter << ": " << db.error().Text();
    Found f = ReadState(**db);
    ASSERT_GE(f.counter, reported) << "a commit reported as done was lost";
    ASSERT_LE(f.counter, reported + 1);
    ASSERT_EQ(f.content, state_at(f.counter)) << "iteration " << iter << " counter " << f.counter;
    reported = f.counter;
    ASSERT_FALSE((*db)->Close());
  }
  EXPECT_GT(reported, 0u);
}

// Applies a recorded write torn at 512-byte sectors: some sectors reach the disk, some not.
void ApplyTorn(std::vector<uint8_t>& img, const FaultPlan::Record& r, std::mt19937& rng) {
  constexpr size_t kSector = 512;
  for (size_t off = 0; off < r.data.size(); off += kSector) {
    if (rng() % 3 == 0) continue;
    size_t n = std::min(kSector, r.data.size() - off);
    if (img.size() < r.off + off + n) img.resize(r.off + off + n);
    std::memcpy(img.data() + r.off + off, r.data.data() + off, n);
  }
}

void Apply(std::vector<uint8_t>& img, const FaultPlan::Record& r) {
  if (r.op == Op::kTruncate) {
    img.resize(r.off);
  } else if (r.op == Op::kWrite) {
    if (img.size() < r.off + r.data.size()) img.resize(r.off + r.data.size());
    std::memcpy(img.data() + r.off, r.data.data(), r.data.size());
  }
}

// The txid of the newest meta in an image that validates: the one the format makes current.
uint64_t NewestValidTxid(const std::vector<uint8_t>& img, uint32_t p) {
  uint64_t best = 0;
  for (uint64_t page : {0, 1}) {
    if (img.size() < (page + 1) * p) continue;
    Meta m = Meta::Decode(img.data() + page * p + kPageHeaderSize);
    if (!m.Validate()) best = std::max(best, m.txid);
  }
  return best;
}

TEST(Crash, PowerLossImagesAtEveryFlush) {
  TempDir dir;
  FaultPlan plan;
  plan.record = true;
  Options o;
  o.OpenFile = FaultOpener(&plan);
  const int kCommits = 40;
  {
    auto db = DB::Open(dir.File("db"), 0600, &o);
    ASSERT_TRUE(db) << db.error().Text();
    for (uint64_t i = 1; i <= kCommits; ++i) ASSERT_FALSE(CommitStep(**db, i));
    ASSERT_FALSE((*db)->Close());
  }
  const uint32_t p = OsPageSize();
  // Which counter each meta write commits: the first meta write after opening is the counter
  // 1 commit (the open itself commits nothing on a new file).
  std::vector<uint64_t> meta_counter(plan.log.size(), 0);
  uint64_t commits = 0;
  for (size_t i = 0; i < plan.log.size(); ++i) {
    const auto& r = plan.log[i];
    bool meta = r.op == Op::kWrite && (r.off == 0 || r.off == p) && r.data.size() == p;
    if (!meta || i == 0) continue;
    meta_counter[i] = ++commits;
    // The commit's pages were flushed before its meta page was written, and the meta page is
    // flushed on its own; after the record the page holds zero bytes only.
    ASSERT_EQ(plan.log[i - 1].op, Op::kSync) << "commit " << commits;
    ASSERT_TRUE(i + 1 < plan.log.size() && plan.log[i + 1].op == Op::kSync) << "commit " << commits;
    for (size_t b = kPageHeaderSize + kMetaRecordSize; b < p; ++b) {
      ASSERT_EQ(r.data[b], 0) << "commit " << commits << ", meta page byte " << b;
    }
  }
  ASSERT_EQ(commits, static_cast<uint64_t>(kCommits));

  std::vector<size_t> syncs;
  for (size_t i = 0; i < plan.log.size(); ++i) {
    if (plan.log[i].op == Op::kSync) syncs.push_back(i);
  }
  std::mt19937 rng(99);
  int images = 0;
  for (size_t k = 0; k < syncs.size(); ++k) {
    size_t end = k + 1 < syncs.size() ? syncs[k + 1] : plan.log.size();
    for (int variant = 0; variant < 3; ++variant) {
      std::vector<uint8_t> img;
      uint64_t durable = 0, maybe = 0;
      for (size_t i = 0; i <= syncs[k]; ++i) {
        Apply(img, plan.log[i]);
        if (meta_counter[i]) durable = meta_counter[i];
      }
      maybe = durable;
      for (size_t i = syncs[k] + 1; i < end; ++i) {
        const auto& r = plan.log[i];
        if (r.op == Op::kWrite) {
          ApplyTorn(img, r, rng);
          if (meta_counter[i]) maybe = meta_counter[i];
        } else {
          Apply(img, r);
        }
      }
      std::string path = dir.File(fmt::format("img-{}-{}", k, variant));
      testing::WriteAll(path, img);
      auto db = DB::Open(path, 0600, nullptr);
      ASSERT_TRUE(db) << "flush " << k << ": " << db.error().Text();
      Found f = ReadState(**db);
      ASSERT_TRUE(f.counter == durable || f.counter == maybe)
          << "flush " << k << " variant " << variant << ": counter " << f.counter << ", durable "
          << durable;
      ASSERT_EQ(f.content, StateAt(f.counter)) << "flush " << k;
      // The state read is the one any reader of the format would take.
      auto tx = (*db)->Begin(false);
      ASSERT_TRUE(tx);
      EXPECT_EQ((*tx)->ID(), NewestValidTxid(img, p)) << "flush " << k << " variant " << variant;
      ASSERT_FALSE((*tx)->Rollback());
      ASSERT_FALSE((*db)->Close());
      std::filesystem::remove(path);
      ++images;
    }
  }
  EXPECT_GT(images, 3 * kCommits);
}

// How a child's last commit meets its end: which of its writes never reach the file before the
// process is killed at the commit's next flush (or at its meta write).
enum class Cut { kNothingLost, kPageLost, kMetaLost, kKilledAtMetaWrite };

// The file of a child that dies in its armed commit: it drops the write the cut names and kills
// its own process with SIGKILL at the flush that would have made that write durable (for
// kNothingLost, the flush after the meta write), as a power cut leaves a disk whose cache took
// some of the commit's writes and not others.
class DyingFile : public FileWrapper {
 public:
  DyingFile(std::unique_ptr<File> inner, const bool* armed, Cut cut)
      : FileWrapper(std::move(inner)), armed_(armed), cut_(cut) {}
  Error WriteAt(const void* buf, size_t n, uint64_t off) override {
    if (*armed_) {
      const uint32_t p = OsPageSize();
      const bool meta = (off == 0 || off == p) && n == p;
      if (meta && cut_ == Cut::kKilledAtMetaWrite) ::raise(SIGKILL);
      meta_seen_ = meta_seen_ || meta;
      if ((meta && cut_ == Cut::kMetaLost) || (!meta && cut_ == Cut::kPageLost && !lost_)) {
        lost_ = true;
        return Error();
      }
    }
    return inner_->WriteAt(buf, n, off);
  }
  Error Sync() override {
    if (*armed_ && (lost_ || meta_seen_)) ::raise(SIGKILL);
    return inner_->Sync();
  }

 private:
  const bool* armed_;
  Cut cut_;
  bool lost_ = false;
  bool meta_seen_ = false;
};

// A child commits through the real handle and dies inside one commit whose writes only partly
// reached the file; the reopened file must hold the last commit the child reported done, whole
// (or, when nothing was lost, the commit it died in), and pass Check.
TEST(Crash, KilledInsideACommitWhoseWritesPartlyArrived) {
  struct Case {
    const char* name;
    Cut cut;
    bool dying_commit_survives;
  };
  const Case cases[] = {
      {"every write arrived", Cut::kNothingLost, true},
      {"one page lost", Cut::kPageLost, false},
      {"the meta lost", Cut::kMetaLost, false},
      {"killed at the meta write", Cut::kKilledAtMetaWrite, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("db");
    uint64_t reported = 0;
    // Rounds that die at different depths of the file's history, one of them at a commit that
    // rebuilds the nested bucket (every 25th).
    for (uint64_t die_at : {1, 4, 9, 25, 31}) {
      SCOPED_TRACE(fmt::format("dies in commit {}", die_at));
      ReportingChild child([&](const std::function<bool(uint64_t)>& report) {
        bool armed = false;
        Options o;
        o.OpenFile = [&](const std::string& p, int flags,
                         mode_t mode) -> Result<std::unique_ptr<File>> {
          auto f = OpenOsFile(p, flags, mode);
          if (!f) return f;
          return std::unique_ptr<File>(std::make_unique<DyingFile>(std::move(*f), &armed, c.cut));
        };
        auto db = DB::Open(path, 0600, &o);
        if (!db) ::_exit(2);
        for (uint64_t i = reported + 1;; ++i) {
          armed = i == die_at;
          if (CommitStep(**db, i)) ::_exit(3);
          if (!report(i)) ::_exit(4);
          if (i >= die_at) ::_exit(5);
        }
      });
      ASSERT_TRUE(child.ok());
      const int status = child.Reap(&reported);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child did not die in its commit, status " << status;
      ASSERT_EQ(reported, die_at - 1);

      auto db = DB::Open(path, 0600, nullptr);
      ASSERT_TRUE(db) << db.error().Text();
      Found f = ReadState(**db);
      EXPECT_EQ(f.counter, c.dying_commit_survives ? die_at : reported);
      ASSERT_EQ(f.content, StateAt(f.counter));
      // The file takes commits again, and they survive a reopen.
      reported = f.counter;
      ASSERT_FALSE(CommitStep(**db, reported + 1));
      ++reported;
      ASSERT_FALSE((*db)->Close());
      auto again = DB::Open(path, 0600, nullptr);
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_EQ(ReadState(**again).counter, reported);
      ASSERT_FALSE((*again)->Close());
    }
  }
}

}  // namespace
}  // namespace vellicor::fenwix
