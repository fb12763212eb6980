// The bound on the work acknowledged but not yet committed: a full pending batch holds back the
// put, delete or access that would add to it until a commit takes the batch; nothing waiting is
// lost; and the listing never falls more than two batches behind the acknowledged puts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/mcache/listings.h"
#include "pkg/mcache/store_fixture.h"
#include "rollcall/signal.h"

namespace vellicor::mcache {
namespace {

using merrors::Error;
using testutil::Drain;

// Bounded spins for another thread to reach a state.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000000; ++i) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

class CommitBoundTest : public testutil::StoreFixture {
 protected:
  Config BoundConfig() {
    Config c = MakeConfig();
    c.MaxPending = Cache::kMinPendingLimit;
    return c;
  }

  size_t Listed(std::string_view ns) {
    auto got = Drain(KeysSince(*cache_, mctx::Context::Background(), std::string(ns), "",
                               mconc::TimePoint{}, 1 << 30));
    EXPECT_TRUE(got.errors.empty());
    return got.items.size();
  }

  // Whether `want` keys of the namespace are listed within a few seconds of real time: the
  // store's own loop commits them on its thread.
  bool ListedWithin(std::string_view ns, size_t want) {
    for (int i = 0; i < 5000; ++i) {
      if (Listed(ns) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Listed(ns) == want;
  }
};

TEST_F(CommitBoundTest, ActionsWaitWhileTheBatchIsFullAndNoneIsLost) {
  struct Case {
    const char* name;
    // The action tried on a full batch, run in a thread of its own.
    std::function<Error(Cache&)> action;
    // Whether it adds an action of an entry that has none in the batch yet.
    bool waits;
  };
  const Case cases[] = {
      {"put of a new entry", [this](Cache&) { return Put("ns", "extra", "x"); }, true},
      {"delete", [](Cache& c) { return c.Delete("ns", "committed", 0); }, true},
      {"get with an access time",
       [](Cache& c) -> Error {
         auto f = c.Open("ns", "committed");
         if (!f) return f.error();
         return (*f)->Close();
       },
       true},
      {"put of an entry already in the batch", [this](Cache&) { return Put("ns", "k0", "again"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    Config config = BoundConfig();
    config.Dir = dir_.path() + "/" + c.name;
    Cache& cache = Start(config);
    ASSERT_EQ(cache.PendingLimit(), Cache::kMinPendingLimit);
    MustPut("ns", "committed", "c");
    cache.CommitPending();
    for (int i = 0; i < cache.PendingLimit(); ++i) MustPut("ns", fmt::format("k{}", i), "v");
    ASSERT_EQ(cache.PendingCount(), cache.PendingLimit());
    EXPECT_EQ(cache.commit_trigger().TryRecv(), std::optional<bool>(true));

    std::atomic<bool> done{false};
    Error err;
    std::thread t([&] {
      err = c.action(cache);
      done = true;
    });
    if (c.waits) {
      ASSERT_TRUE(Eventually([&] { return cache.RoomWaiters() == 1; }));
      EXPECT_FALSE(done.load());
      EXPECT_EQ(cache.PendingCount(), cache.PendingLimit());
      // The waiter asks for the commit it waits for.
      EXPECT_EQ(cache.commit_trigger().TryRecv(), std::optional<bool>(true));
      cache.CommitPending();
    }
    t.join();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(cache.RoomWaiters(), 0);
    EXPECT_EQ(cache.PendingCount(), c.waits ? 1 : cache.PendingLimit());
    cache.CommitPending();
    // Every acknowledged put is listed; the put that waited is among them.
    const bool deleted = std::string_view(c.name) == "delete";
    const bool extra = std::string_view(c.name).starts_with("put of a new");
    EXPECT_EQ(Listed("ns"),
              static_cast<size_t>(cache.PendingLimit()) + (deleted ? 0 : 1) + (extra ? 1 : 0));
    EXPECT_TRUE(testutil::TrackingProblems(cache, true).empty());
  }
}

// Several writers against the store's own loop, whose first commit is held until writers wait
// for room: the puts wait rather than pile up, the listing stays within two batches of what was
// acknowledged, and at the end every acknowledged put is listed with its bytes.
TEST_F(CommitBoundTest, ConcurrentPutsStayWithinTwoBatchesOfTheListing) {
  constexpr int kWriters = 4;
  constexpr int kPutsEach = 700;
  std::atomic<bool> hold{true};
  std::atomic<int> held{0};
  Ops ops;
  ops.OnCommitStep = [&](CommitStep s) {
    if (s != CommitStep::kBegun || !hold.load()) return;
    ++held;
    // Far longer than the test waits for the writers below, so that it is the test that ends it.
    for (int64_t i = 0; hold.load() && i < 2000000000; ++i) std::this_thread::yield();
  };
  Cache& cache = Start(BoundConfig(), ops);
  rollcall::SignalChan signals(1);
  std::thread loop([&] { cache.Run(signals); });

  std::atomic<int64_t> acked{0};
  std::atomic<int64_t> worst_lag{0};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPutsEach; ++i) {
        const std::string key = fmt::format("w{}-{}", w, i);
        auto f =
            cache.Create("ns", key, mtime::Time::FromUnix(1700000000, w * kPutsEach + i + 1),
                         mtime::Time(), 0, 0, static_cast<int64_t>(key.size()), nullptr, {}, 0);
        ASSERT_TRUE(f) << f.error().Text();
        ASSERT_TRUE((*f)->Write(testutil::Bytes(key)));
        ASSERT_FALSE((*f)->Close());
        ++acked;
      }
      --writers_left;
    });
  }
  std::thread lister([&] {
    for (int i = 0; writers_left.load() > 0 && i < 100000; ++i) {
      const int64_t before = acked.load();
      const int64_t lag = before - static_cast<int64_t>(Listed("ns"));
      int64_t worst = worst_lag.load();
      while (lag > worst && !worst_lag.compare_exchange_weak(worst, lag)) {
      }
    }
  });
  // One batch is being committed and the next is full: every writer still at work waits, and
  // at most two batches were acknowledged (the first commit may have taken the batch one short
  // of full, when a writer was placing its file as another found no room).
  EXPECT_TRUE(Eventually([&] {
    return held.load() == 1 && cache.PendingCount() == cache.PendingLimit() &&
           cache.RoomWaiters() > 0 && cache.RoomWaiters() == writers_left.load();
  }));
  EXPECT_LE(acked.load(), 2 * cache.PendingLimit());
  EXPECT_GE(acked.load(), 2 * cache.PendingLimit() - kWriters);
  hold = false;
  for (auto& t : writers) t.join();
  lister.join();
  signals.Close();
  loop.join();
  cache.CommitPending();
  EXPECT_LE(worst_lag.load(), 2 * cache.PendingLimit());
  EXPECT_EQ(Listed("ns"), static_cast<size_t>(kWriters * kPutsEach));
  for (int w = 0; w < kWriters; ++w) {
    const std::string key = fmt::format("w{}-{}", w, kPutsEach - 1);
    auto f = cache.OpenWithoutUpdatingAccessTime("ns", key);
    ASSERT_TRUE(f);
    EXPECT_EQ(*testutil::ReadAll(**f), key);
  }
  EXPECT_TRUE(testutil::TrackingProblems(cache, true).empty());
}

// A batch smaller than `MaxPending` commits one batch delay after its first action, not at the
// monitor's next pass, and the actions that come within the delay share its commit; a batch
// that fills commits at once, delay or not.
TEST_F(CommitBoundTest, APartialBatchCommitsOneDelayAfterItsFirstAction) {
  std::atomic<int> commits{0};
  Ops ops;
  ops.OnCommitStep = [&](CommitStep s) {
    if (s == CommitStep::kBegun) ++commits;
  };
  Config config = MakeConfig();
  config.MaxPending = 100;
  Cache& cache = Start(config, ops);
  rollcall::SignalChan signals(1);
  std::thread loop([&] { cache.Run(signals); });
  constexpr auto kJustBefore = Cache::kCommitDelay - std::chrono::milliseconds(1);
  const mconc::TimePoint start = clock_.Now();

  size_t acked = 0;
  for (int batch = 1; batch <= 2; ++batch) {
    SCOPED_TRACE(batch);
    const int puts = batch == 1 ? 50 : 1;
    for (int i = 0; i < puts; ++i) MustPut("ns", fmt::format("b{}-{}", batch, i), "v");
    acked += static_cast<size_t>(puts);
    // The monitor's timer and the batch delay's.
    ASSERT_TRUE(clock_.AwaitTimers(2));
    clock_.Advance(kJustBefore);
    EXPECT_EQ(commits.load(), batch - 1);
    EXPECT_EQ(Listed("ns"), acked - static_cast<size_t>(puts));
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(ListedWithin("ns", acked));
    EXPECT_EQ(commits.load(), batch);
  }
  // A full batch asks for its commit itself; the clock stays where it is.
  for (int i = 0; i < 100; ++i) MustPut("ns", fmt::format("full-{}", i), "v");
  EXPECT_TRUE(ListedWithin("ns", acked + 100));
  EXPECT_EQ(commits.load(), 3);
  EXPECT_EQ(clock_.Now() - start, 2 * Cache::kCommitDelay);
  signals.Close();
  loop.join();
}

}  // namespace
}  // namespace vellicor::mcache
