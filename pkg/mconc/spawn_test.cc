#include "pkg/mconc/spawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/mconc/chan.h"
#include "pkg/mconc/event.h"
#include "pkg/mconc/eventually.h"
#include "pkg/mconc/waitgroup.h"

namespace vellicor::mconc {
namespace {

TEST(GoTest, TasksThatWaitOnEachOtherDoNotDeadlock) {
  // A chain of 64 tasks, each waiting for the next one's answer: a fixed-size pool would stall.
  constexpr int kDepth = 64;
  std::vector<Chan<int>> links;
  for (int i = 0; i <= kDepth; ++i) links.emplace_back(0);
  for (int i = 0; i < kDepth; ++i) {
    Spawn([in = links[i + 1], out = links[i]] {
      auto v = in.Recv();
      out.Send(*v + 1);
    });
  }
  links[kDepth].Send(0);
  EXPECT_EQ(links[0].Recv(), kDepth);
}

TEST(GoTest, WaitGroupCountsEveryTask) {
  WaitGroup wg;
  std::atomic<int> n{0};
  for (int i = 0; i < 500; ++i) {
    wg.Add();
    Spawn([&] {
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 500);
  EXPECT_GE(TaskPoolStats().threads, 1u);
}

using namespace std::chrono_literals;

constexpr auto kLimit = kTestLimit;

TEST(GoTest, TheMostRecentlyIdledThreadTakesTheNextTask) {
  TaskPool pool(1h);
  struct Task {
    Event gate;
    std::thread::id tid;
  };
  std::vector<Task> tasks(3);
  WaitGroup wg;
  for (Task& t : tasks) {
    wg.Add();
    pool.Submit([&t, &wg] {
      t.tid = std::this_thread::get_id();
      wg.Done();
      t.gate.Wait();
    });
  }
  wg.Wait();
  EXPECT_EQ(pool.Stats().threads, 3u);
  // Idle order: 0, 2, 1 (1 last).
  for (size_t i : {0u, 2u, 1u}) {
    const size_t idle_before = pool.Stats().idle;
    tasks[i].gate.Set();
    ASSERT_TRUE(Eventually([&] { return pool.Stats().idle == idle_before + 1; }));
  }
  // Three tasks held at once take the idle threads from the most recently idled on.
  Event gate;
  std::vector<std::thread::id> tids(3);
  WaitGroup started;
  for (auto& tid : tids) {
    started.Add();
    pool.Submit([&] {
      tid = std::this_thread::get_id();
      started.Done();
      gate.Wait();
    });
    started.Wait();
  }
  EXPECT_EQ(tids, (std::vector<std::thread::id>{tasks[1].tid, tasks[2].tid, tasks[0].tid}));
  EXPECT_EQ(pool.Stats().threads, 3u);  // idle threads were there: none started
  EXPECT_EQ(pool.Stats().idle, 0u);
  gate.Set();
  ASSERT_TRUE(Eventually([&] { return pool.Stats().idle == 3; }));
}

TEST(GoTest, ManySubmittersWaitingTasksNoTaskLostAndIdleThreadsRetire) {
  // A retirement time this short makes threads time out while submitters pick them, so the
  // hand-over of a task to a retiring thread is exercised too.
  constexpr int kSubmitters = 8;
  constexpr int kRounds = 300;
  Event give_up;  // set on failure, so that waiting tasks end and the pool can be destroyed
  TaskPool pool(50us);
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      std::atomic<int> done{0};
      for (int r = 0; r < kRounds; ++r) {
        // A waits for B's answer; B is submitted after A, so A holds its thread meanwhile.
        Chan<int> link(0);
        pool.Submit([&, link, r] {
          auto v = link.RecvOr(give_up);
          if (v && *v == r) ++ran;
          ++done;
        });
        pool.Submit([&, link, r] {
          if (link.SendOr(r, give_up)) ++ran;
          ++done;
        });
        // Let the pool go idle now and then, and at the end.
        if (r % 16 == 15 || r == kRounds - 1) {
          if (!Eventually([&] { return done == 2 * (r + 1); })) {
            ADD_FAILURE() << "tasks lost: " << 2 * (r + 1) - done;
            give_up.Set();
            Eventually([&] { return done == 2 * (r + 1); });
            return;
          }
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_EQ(ran.load(), 2 * kSubmitters * kRounds);
  ASSERT_TRUE(Eventually([&] { return pool.Stats().threads == 0; }));
  EXPECT_EQ(pool.Stats().idle, 0u);
  // A pool whose threads all retired still serves.
  Event done;
  pool.Submit([&] { done.Set(); });
  EXPECT_TRUE(done.WaitFor(kLimit));
}

TEST(GoTest, DestroyingAPoolLetsRunningTasksFinishAndEndsItsThreads) {
  std::atomic<bool> finished{false};
  Event started;
  Event gate;
  auto pool = std::make_unique<TaskPool>(1h);
  for (int i = 0; i < 4; ++i) pool->Submit([] {});
  pool->Submit([&] {
    started.Set();
    gate.Wait();
    std::this_thread::sleep_for(1ms);  // still running when the destructor starts waiting
    finished = true;
  });
  ASSERT_TRUE(started.WaitFor(kLimit));
  std::thread releaser([&] { gate.Set(); });
  pool.reset();
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(GoTest, APoolAtItsThreadLimitRefusesTasksUntilAThreadIsIdle) {
  Event gate;
  std::atomic<int> ran{0};
  TaskPool pool(1h, 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      gate.Wait();
      ++ran;
    }));
  }
  // Both threads are busy: the third task is refused and never runs.
  EXPECT_FALSE(pool.TrySubmit([&] { ran += 100; }));
  EXPECT_EQ(pool.Stats().threads, 2u);
  gate.Set();
  ASSERT_TRUE(Eventually([&] { return pool.Stats().idle == 2; }));
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
  ASSERT_TRUE(Eventually([&] { return ran.load() == 3; }));
  EXPECT_EQ(pool.Stats().threads, 2u);
}

// Where TrySubmit refuses, Submit waits for a thread instead of ending the process, and the task
// it was given is the one that runs.
TEST(GoTest, SubmitAtTheThreadLimitWaitsForAThreadAndRunsItsTask) {
  Event gate, submitted;
  std::atomic<int> ran{0};
  TaskPool pool(1h, 1);
  pool.Submit([&] {
    gate.Wait();
    ++ran;
  });
  std::thread submitter([&] {
    pool.Submit([&] { ran += 10; });
    submitted.Set();
  });
  EXPECT_FALSE(submitted.WaitFor(20ms)) << "no thread is free yet";
  gate.Set();
  ASSERT_TRUE(submitted.WaitFor(kLimit));
  submitter.join();
  ASSERT_TRUE(Eventually([&] { return ran.load() == 11; }));
}

}  // namespace
}  // namespace vellicor::mconc
