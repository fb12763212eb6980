#include "internal/concurrency/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/i15n/i15n.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mconc/eventually.h"
#include "pkg/mconc/spawn.h"

namespace vellicor::concurrency {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = mconc::kTestLimit;
using mconc::Eventually;

// Jobs that block until released and record the order and overlap of their runs.
class Recorder {
 public:
  WorkerPoolJob Job(int tag, mconc::Event gate) {
    WorkerPoolJob job;
    job.WorkFunction = [this, tag, gate] {
      {
        std::lock_guard lock(mu_);
        started_.push_back(tag);
        max_running_ = std::max(max_running_, ++running_);
      }
      gate.Wait();
      std::lock_guard lock(mu_);
      --running_;
      ++finished_;
    };
    return job;
  }
  std::vector<int> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::vector<int> started_;
  int running_ = 0;
  int max_running_ = 0;
  int finished_ = 0;
};

// Stops the pool and waits until its workers have counted their last job, so that no figure of
// this test reaches the next one's.
void Finish(WorkerPool& pool) {
  pool.Shutdown();
  ASSERT_TRUE(pool.ShutdownCompleteChan().WaitFor(kLimit));
}

std::shared_ptr<i15n::I15N> NewInstrm() {
  return i15n::New("test", mlog::Logger(), "production", "", {});
}

// Publishes and forgets whatever earlier tests left in the process-wide figures.
WorkerPoolMetrics FreshMetrics(i15n::I15N& instrm) {
  auto scratch = NewInstrm();
  WorkerPoolMetrics drain = NewWorkerPoolMetrics(*scratch, "protobuf", "get_requests_");
  Update(drain);
  return NewWorkerPoolMetrics(instrm, "protobuf", "get_requests_");
}

// The nine figures as Update publishes them.
struct Published {
  double queued = 0, started = 0, completed = 0;
  double wait_max = 0, wait_average = 0, run_max = 0, run_average = 0, depth_max = 0,
         depth_average = 0;
  bool operator==(const Published&) const = default;
  static Published Of(WorkerPoolMetrics& m) {
    Update(m);
    return Published{m.JobsQueued->Read(),
                     m.JobsStarted->Read(),
                     m.JobsCompleted->Read(),
                     m.QueueWaitTimeMsMax->Read(),
                     m.QueueWaitTimeMsAverage->Read(),
                     m.JobsRunTimeMsMax->Read(),
                     m.JobsRunTimeMsAverage->Read(),
                     m.QueueDepthMax->Read(),
                     m.QueueDepthAverage->Read()};
  }
};
void PrintTo(const Published& p, std::ostream* os) {
  *os << "queued " << p.queued << " started " << p.started << " completed " << p.completed
      << " wait max/average " << p.wait_max << "/" << p.wait_average << " run max/average "
      << p.run_max << "/" << p.run_average << " depth max/average " << p.depth_max << "/"
      << p.depth_average;
}

TEST(WorkerPoolTest, JobIdsStartAtOneInEveryPool) {
  WorkerPool a("GetWorkerPool-1", 2, 10, mlog::Logger());
  WorkerPool b("GetWorkerPool-2", 2, 10, mlog::Logger());
  a.Run();
  b.Run();
  EXPECT_EQ(a.AddJob({}), 1);
  EXPECT_EQ(a.AddJob({}), 2);
  EXPECT_EQ(b.AddJob({}), 1);
  EXPECT_EQ(a.AddJob({}), 3);
  EXPECT_EQ(b.AddJob({}), 2);
  ASSERT_TRUE(Eventually([&] { return a.NumJobsQueued() + b.NumJobsQueued() == 0; }));
  Finish(a);
  Finish(b);
}

TEST(WorkerPoolTest, WorkerCount) {
  struct Case {
    int64_t configured;
    int64_t workers;
  };
  for (const Case& c : {Case{0, 64}, Case{-3, 64}, Case{1, 1}, Case{5, 5}}) {
    SCOPED_TRACE(c.configured);
    WorkerPool pool("p", c.configured, 10000, mlog::Logger());
    EXPECT_EQ(pool.num_workers(), c.workers);
    pool.Run();
    // One job more than there are workers: all workers run at once, one job stays queued.
    Recorder rec;
    mconc::Event gate;
    for (int i = 0; i <= c.workers; ++i) pool.AddJob(rec.Job(i, gate));
    ASSERT_TRUE(Eventually([&] { return rec.running() == c.workers; }));
    EXPECT_EQ(pool.NumJobsQueued(), 1u);
    gate.Set();
    ASSERT_TRUE(Eventually([&] { return rec.finished() == c.workers + 1; }));
    EXPECT_EQ(rec.max_running(), c.workers);
    Finish(pool);
  }
}

// The pools of the process together run at most ProcessLimit jobs on workers at once; a pool that
// found none free gets one as soon as a worker ends anywhere, so every job runs.
TEST(WorkerPoolTest, PoolsShareTheProcessBoundOfWorkersAndEveryJobRuns) {
  const int64_t old = WorkerPool::ProcessLimit().exchange(3);
  constexpr int kPools = 4;
  constexpr int kJobs = 5;
  Recorder rec;
  mconc::Event gate;
  std::vector<std::unique_ptr<WorkerPool>> pools;
  for (int p = 0; p < kPools; ++p) {
    pools.push_back(std::make_unique<WorkerPool>("p", 4, 100, mlog::Logger()));
    pools.back()->Run();
  }
  for (int p = 0; p < kPools; ++p) {
    for (int j = 0; j < kJobs; ++j) pools[p]->AddJob(rec.Job(p * kJobs + j, gate));
  }
  ASSERT_TRUE(Eventually([&] { return rec.running() == 3; }));
  EXPECT_LE(WorkerPool::ProcessWorkersRunning(), 3);
  gate.Set();
  ASSERT_TRUE(Eventually([&] { return rec.finished() == kPools * kJobs; }));
  EXPECT_EQ(rec.max_running(), 3);
  for (auto& pool : pools) Finish(*pool);
  EXPECT_TRUE(Eventually([&] { return WorkerPool::ProcessWorkersRunning() == 0; }));
  WorkerPool::ProcessLimit().store(old);
}

TEST(WorkerPoolTest, JobsStartInQueueOrderAtMostNAtATime) {
  WorkerPool pool("p", 2, 100, mlog::Logger());
  Recorder rec;
  std::vector<mconc::Event> gates(7);
  // Queued before Run: nothing starts until the pool runs.
  for (int i = 0; i < 7; ++i) pool.AddJob(rec.Job(i, gates[i]));
  EXPECT_EQ(pool.NumJobsQueued(), 7u);
  EXPECT_TRUE(rec.started().empty());
  pool.Run();
  for (int i = 0; i < 7; ++i) {
    // Jobs i and i+1 run; release i so that i+2 may start.
    ASSERT_TRUE(Eventually([&] { return rec.started().size() >= std::min(i + 2, 7) * 1u; }));
    EXPECT_LE(rec.running(), 2);
    gates[i].Set();
  }
  ASSERT_TRUE(Eventually([&] { return rec.finished() == 7; }));
  // The first two are taken in queue order by two workers at once, so either may record its
  // start first; every later job starts alone, once a release has freed a worker.
  std::vector<int> started = rec.started();
  ASSERT_EQ(started.size(), 7u);
  std::sort(started.begin(), started.begin() + 2);
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rec.max_running(), 2);
  EXPECT_EQ(pool.NumJobsQueued(), 0u);
  Finish(pool);
}

TEST(WorkerPoolTest, RunHereRunsQuickJobsInOrderOnTheCallingThread) {
  WorkerPool pool("p", 4, 100, mlog::Logger());
  pool.Run();
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<WorkerPoolJob> jobs(5);
  for (int i = 0; i < 5; ++i) {
    jobs[i].WorkFunction = [&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    };
  }
  size_t handed = 0;
  pool.RunHere(jobs, &handed);
  EXPECT_EQ(handed, 5u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(threads, std::vector<std::thread::id>(5, std::this_thread::get_id()));
  EXPECT_EQ(pool.NumJobsQueued(), 0u);
  Finish(pool);
}

TEST(WorkerPoolTest, RunHereLeavesTheJobsBehindASlowOneToWorkers) {
  // The first job holds the calling thread; the others still run, two at a time at most.
  WorkerPool pool("p", 3, 100, mlog::Logger());
  pool.Run();
  Recorder rec;
  std::vector<mconc::Event> gates(6);
  std::vector<WorkerPoolJob> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back(rec.Job(i, gates[i]));
  for (int i = 1; i < 6; ++i) gates[i].Set();
  size_t handed = 0;
  std::thread caller([&] { pool.RunHere(jobs, &handed); });
  ASSERT_TRUE(Eventually([&] { return rec.finished() == 5; }));
  EXPECT_EQ(rec.running(), 1);  // the slow one, still on the caller's thread
  EXPECT_LE(rec.max_running(), 3);
  gates[0].Set();
  caller.join();
  EXPECT_EQ(handed, 6u);
  EXPECT_EQ(rec.finished(), 6);
  Finish(pool);
}

// A hook that counts its calls and, on its first, opens `opens`.
class CountingHook final : public BatchStallHook {
 public:
  explicit CountingHook(mconc::Event opens = {}) : opens_(std::move(opens)) {}
  void Stalled() noexcept override {
    if (returned.load()) ++late;
    if (++calls == 1) opens_.Set();
  }
  std::atomic<int> calls{0};
  std::atomic<int> late{0};           // calls after RunHere returned
  std::atomic<bool> returned{false};  // set by the caller right after RunHere

 private:
  mconc::Event opens_;
};

TEST(WorkerPoolTest, RunHereCallsItsHookOnceWhileAJobIsSlow) {
  // The job ends only once the hook has run: without the call it would hold the test until
  // its bound. Jobs queued behind it, or none.
  for (int behind : {0, 3}) {
    SCOPED_TRACE(behind);
    WorkerPool pool("p", 4, 100, mlog::Logger());
    pool.Run();
    mconc::Event stalled;
    CountingHook hook(stalled);
    std::vector<WorkerPoolJob> jobs(1 + behind);
    bool saw_hook = false;
    jobs[0].WorkFunction = [&] { saw_hook = stalled.WaitFor(kLimit); };
    std::atomic<int> ran{0};
    for (int i = 1; i <= behind; ++i) jobs[i].WorkFunction = [&] { ++ran; };
    size_t handed = 0;
    pool.RunHere(jobs, &handed, &hook);
    hook.returned = true;
    EXPECT_TRUE(saw_hook);
    EXPECT_EQ(hook.calls.load(), 1);
    EXPECT_EQ(handed, static_cast<size_t>(1 + behind));
    EXPECT_EQ(ran.load(), behind);
    Finish(pool);
  }
}

TEST(WorkerPoolTest, RunHereNeverCallsItsHookAfterReturning) {
  // Jobs that take about as long as the hook's stall bound (none to 1.2 times it), so that the
  // watch's look and the batch's end fall together now and then; each hook lives on the stack of
  // its one RunHere.
  WorkerPool pool("p", 4, 100, mlog::Logger());
  pool.Run();
  int called = 0;
  for (int round = 0; round < 200; ++round) {
    CountingHook hook;
    std::vector<WorkerPoolJob> jobs(1 + round % 2);
    const auto length = (round % 4) * WorkerPool::kBatchStalls.hook * 2 / 5;
    for (auto& job : jobs) job.WorkFunction = [length] { std::this_thread::sleep_for(length); };
    size_t handed = 0;
    pool.RunHere(jobs, &handed, &hook);
    hook.returned = true;
    EXPECT_EQ(hook.late.load(), 0);
    EXPECT_LE(hook.calls.load(), 1);
    called += hook.calls.load();
  }
  RecordProperty("hooks_called", called);
  Finish(pool);
}

TEST(WorkerPoolTest, RunHereOnAFullPoolLeavesEveryJobToWorkers) {
  WorkerPool pool("p", 1, 100, mlog::Logger());
  pool.Run();
  Recorder rec;
  mconc::Event hold;
  pool.AddJob(rec.Job(0, hold));  // takes the pool's one place
  ASSERT_TRUE(Eventually([&] { return rec.running() == 1; }));
  mconc::Event open;
  open.Set();
  std::vector<WorkerPoolJob> jobs;
  for (int i = 1; i <= 3; ++i) jobs.push_back(rec.Job(i, open));
  size_t handed = 0;
  pool.RunHere(jobs, &handed);  // returns without running any: no place for this thread
  EXPECT_EQ(handed, 3u);
  EXPECT_EQ(pool.NumJobsQueued(), 3u);
  hold.Set();
  ASSERT_TRUE(Eventually([&] { return rec.finished() == 4; }));
  EXPECT_EQ(rec.started(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(rec.max_running(), 1);
  Finish(pool);
}

// A job's functions may point into what it keeps: it is alive while either runs, whichever way
// the job goes (run by a worker, run here, dropped), and goes with the job.
TEST(WorkerPoolTest, WhatAJobKeepsOutlivesItsFunctions) {
  enum class Way { kWorker, kHere, kDroppedAfterShutdown };
  for (Way way : {Way::kWorker, Way::kHere, Way::kDroppedAfterShutdown}) {
    SCOPED_TRACE(static_cast<int>(way));
    WorkerPool pool("p", 2, 10, mlog::Logger());
    pool.Run();
    if (way == Way::kDroppedAfterShutdown) pool.Shutdown();
    auto kept = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = kept;
    std::atomic<int> runs{0};
    std::atomic<int> drops{0};
    std::atomic<int> kept_alive{0};
    mconc::Event done;
    WorkerPoolJob job;
    job.WorkFunction = [&, done] {
      if (!watch.expired()) ++kept_alive;
      ++runs;
      done.Set();
    };
    job.Dropped = [&, done] {
      if (!watch.expired()) ++kept_alive;
      ++drops;
      done.Set();
    };
    job.Keep = std::move(kept);
    if (way == Way::kHere) {
      std::vector<WorkerPoolJob> jobs;
      jobs.push_back(std::move(job));
      size_t handed = 0;
      pool.RunHere(jobs, &handed);
    } else {
      pool.AddJob(std::move(job));
    }
    ASSERT_TRUE(done.WaitFor(kLimit));
    Finish(pool);
    // The worker lets the job go right after its run, before it can end.
    ASSERT_TRUE(Eventually([&] { return watch.expired(); }));
    EXPECT_EQ(runs.load(), way == Way::kDroppedAfterShutdown ? 0 : 1);
    EXPECT_EQ(drops.load(), way == Way::kDroppedAfterShutdown ? 1 : 0);
    EXPECT_EQ(kept_alive.load(), 1);
  }
}

TEST(WorkerPoolTest, RunHereAfterShutdownDropsTheJobs) {
  WorkerPool pool("p", 2, 100, mlog::Logger());
  pool.Run();
  pool.Shutdown();
  int ran = 0;
  int dropped = 0;
  std::vector<WorkerPoolJob> jobs(2);
  for (auto& job : jobs) {
    job.WorkFunction = [&] { ++ran; };
    job.Dropped = [&] { ++dropped; };
  }
  size_t handed = 0;
  pool.RunHere(jobs, &handed);
  EXPECT_EQ(handed, 2u);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(dropped, 2);
}

TEST(WorkerPoolTest, AddJobWaitsWhileTheQueueIsFull) {
  constexpr size_t kQueue = 10000;
  WorkerPool pool("p", 1, kQueue, mlog::Logger());
  pool.Run();
  Recorder rec;
  mconc::Event gate;
  pool.AddJob(rec.Job(-1, gate));
  ASSERT_TRUE(Eventually([&] { return rec.running() == 1; }));
  for (size_t i = 0; i < kQueue; ++i) pool.AddJob({});
  EXPECT_EQ(pool.NumJobsQueued(), kQueue);

  std::atomic<int64_t> late_id{0};
  std::thread adder([&] { late_id = pool.AddJob({}); });
  std::this_thread::sleep_for(20ms);  // gives a wrongly non-blocking AddJob time to return
  EXPECT_EQ(late_id.load(), 0);
  EXPECT_EQ(pool.NumJobsQueued(), kQueue);
  gate.Set();  // the worker goes on, the queue drains, the waiting job gets in
  adder.join();
  EXPECT_EQ(late_id.load(), static_cast<int64_t>(kQueue) + 2);
  ASSERT_TRUE(Eventually([&] { return pool.NumJobsQueued() == 0; }));
  Finish(pool);
}

TEST(WorkerPoolTest, WaitAndRunTimesAreWholeMillisecondsOnThePoolClock) {
  auto instrm = NewInstrm();
  WorkerPoolMetrics m = FreshMetrics(*instrm);
  mconc::FakeClock clock;
  WorkerPool pool("p", 1, 10, mlog::Logger(), clock);
  pool.Run();
  Recorder rec;
  mconc::Event first_gate, second_gate;
  pool.AddJob(rec.Job(1, first_gate));
  ASSERT_TRUE(Eventually([&] { return rec.running() == 1; }));
  pool.AddJob(rec.Job(2, second_gate));
  clock.Advance(2900us);  // job 2 waits 2.9 ms, job 1 runs 2.9 ms
  first_gate.Set();
  ASSERT_TRUE(Eventually([&] { return rec.started().size() == 2; }));
  clock.Advance(7999us);  // job 2 runs 7.999 ms
  second_gate.Set();
  ASSERT_TRUE(Eventually([&] { return rec.finished() == 2; }));
  // The pool is complete only after its worker has counted the last job.
  pool.Shutdown();
  ASSERT_TRUE(pool.ShutdownCompleteChan().WaitFor(kLimit));
  EXPECT_EQ(Published::Of(m), (Published{.queued = 2,
                                         .started = 2,
                                         .completed = 2,
                                         .wait_max = 2,  // 0 and 2
                                         .wait_average = 1,
                                         .run_max = 7,      // 2 and 7
                                         .run_average = 4,  // truncated
                                         .depth_max = 1,
                                         .depth_average = 1}));
}

// The jobs a thread runs itself are counted as the workers' are, their figures gathered for the
// batch: every count, and averages and maxima over each job's own wait and run.
TEST(WorkerPoolTest, RunHereCountsEveryJobOfItsBatch) {
  auto instrm = NewInstrm();
  WorkerPoolMetrics m = FreshMetrics(*instrm);
  mconc::FakeClock clock;
  // One place, which the calling thread takes: no worker takes a job from it, however slowly
  // this thread is scheduled.
  WorkerPool pool("p", 1, 10, mlog::Logger(), clock);
  pool.Run();
  // Job i runs 3 * i ms: the jobs behind it wait for it.
  std::vector<WorkerPoolJob> jobs(4);
  for (int i = 0; i < 4; ++i) {
    jobs[i].WorkFunction = [&clock, i] { clock.Advance(std::chrono::milliseconds(3 * i)); };
  }
  size_t handed = 0;
  pool.RunHere(jobs, &handed);
  ASSERT_EQ(handed, 4u);
  Finish(pool);
  EXPECT_EQ(Published::Of(m), (Published{.queued = 4,
                                         .started = 4,
                                         .completed = 4,
                                         .wait_max = 9,  // 0, 0, 3, 9
                                         .wait_average = 3,
                                         .run_max = 9,      // 0, 3, 6, 9
                                         .run_average = 4,  // 18 / 4, truncated
                                         .depth_max = 4,    // 1, 2, 3, 4 as they were queued
                                         .depth_average = 2}));
}

TEST(WorkerPoolTest, UpdateWithoutJobsAddsNothingAndZeroesTheGauges) {
  auto instrm = NewInstrm();
  WorkerPoolMetrics m = FreshMetrics(*instrm);
  {
    WorkerPool pool("p", 4, 10, mlog::Logger());
    pool.Run();
    Recorder rec;
    mconc::Event gate;
    gate.Set();
    for (int i = 0; i < 3; ++i) pool.AddJob(rec.Job(i, gate));
    ASSERT_TRUE(Eventually([&] { return rec.finished() == 3; }));
    pool.Shutdown();
    ASSERT_TRUE(pool.ShutdownCompleteChan().WaitFor(kLimit));
  }
  Update(m);
  EXPECT_EQ(m.JobsCompleted->Read(), 3);
  m.QueueDepthMax->Set(99);  // stale values must be overwritten
  m.JobsRunTimeMsMax->Set(99);
  Update(m);
  EXPECT_EQ(m.JobsCompleted->Read(), 3);
  EXPECT_EQ(m.JobsQueued->Read(), 3);
  EXPECT_EQ(m.JobsStarted->Read(), 3);
  for (auto* g : {&m.JobsRunTimeMsAverage, &m.JobsRunTimeMsMax, &m.QueueDepthAverage,
                  &m.QueueDepthMax, &m.QueueWaitTimeMsAverage, &m.QueueWaitTimeMsMax}) {
    EXPECT_EQ((*g)->Read(), 0);
  }
}

TEST(WorkerPoolTest, ShutdownFinishesRunningJobsAndRunsNoQueuedOne) {
  WorkerPool pool("p", 1, 10, mlog::Logger());
  pool.Run();
  Recorder rec;
  mconc::Event gate;
  for (int i = 0; i < 4; ++i) pool.AddJob(rec.Job(i, gate));
  ASSERT_TRUE(Eventually([&] { return rec.running() == 1; }));
  pool.Shutdown();
  EXPECT_TRUE(pool.ShutdownChan().IsSet());
  EXPECT_FALSE(pool.ShutdownCompleteChan().IsSet());  // job 0 still runs
  gate.Set();
  ASSERT_TRUE(pool.ShutdownCompleteChan().WaitFor(kLimit));
  EXPECT_EQ(rec.finished(), 1);
  EXPECT_EQ(rec.started(), std::vector<int>{0});
  // A job added after the stop is dropped, never run.
  pool.AddJob(rec.Job(9, gate));
  EXPECT_EQ(pool.NumJobsQueued(), 0u);
  EXPECT_EQ(rec.started(), std::vector<int>{0});
}

TEST(WorkerPoolTest, JobsThatCanNeverRunAreDropped) {
  // Dropped jobs: three left queued at the stop, one added after it.
  {
    WorkerPool pool("p", 1, 10, mlog::Logger());
    pool.Run();
    Recorder rec;
    mconc::Event gate;
    std::atomic<int> dropped{0};
    for (int i = 0; i < 4; ++i) {
      WorkerPoolJob job = rec.Job(i, gate);
      job.Dropped = [&] { ++dropped; };
      pool.AddJob(std::move(job));
    }
    ASSERT_TRUE(Eventually([&] { return rec.running() == 1; }));
    pool.Shutdown();
    EXPECT_EQ(dropped.load(), 3);
    WorkerPoolJob late = rec.Job(9, gate);
    late.Dropped = [&] { ++dropped; };
    pool.AddJob(std::move(late));
    EXPECT_EQ(dropped.load(), 4);
    gate.Set();
    ASSERT_TRUE(pool.ShutdownCompleteChan().WaitFor(kLimit));
    EXPECT_EQ(rec.started(), std::vector<int>{0});
  }
  // No thread can be started for a worker: the job is dropped at once rather than left queued
  // with nobody to run it, and the pool works again once a thread is free.
  mconc::TaskPool threads(1h, 1);
  mconc::Event hold;
  ASSERT_TRUE(threads.TrySubmit([&] { hold.Wait(); }));
  WorkerPool pool("p", 4, 10, mlog::Logger(), mconc::RealClock(), &threads);
  pool.Run();
  std::atomic<int> dropped{0};
  std::atomic<int> ran{0};
  WorkerPoolJob job;
  job.WorkFunction = [&] { ++ran; };
  job.Dropped = [&] { ++dropped; };
  pool.AddJob(job);
  EXPECT_EQ(dropped.load(), 1);
  EXPECT_EQ(pool.NumJobsQueued(), 0u);
  hold.Set();
  ASSERT_TRUE(Eventually([&] { return threads.Stats().idle == 1; }));
  pool.AddJob(job);
  ASSERT_TRUE(Eventually([&] { return ran.load() == 1; }));
  EXPECT_EQ(dropped.load(), 1);
  Finish(pool);
}

TEST(WorkerPoolTest, ShutdownOfAnIdlePoolCompletesAtOnce) {
  WorkerPool pool("p", 3, 10, mlog::Logger());
  pool.Run();
  pool.Shutdown();
  EXPECT_TRUE(pool.ShutdownCompleteChan().IsSet());
}

// Task pool threads that are running something; this suite's tasks are the only ones.
size_t BusyGoThreads() {
  const mconc::PoolStats stats = mconc::TaskPoolStats();
  return stats.threads - stats.idle;
}

TEST(WorkerPoolTest, WorkersThatWaitedForJobsEndOnceThePoolIsIdleOrStopped) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    ASSERT_TRUE(Eventually([] { return BusyGoThreads() == 0; }));
    {
      WorkerPool pool("p", 3, 10, mlog::Logger());
      pool.Run();
      Recorder rec;
      mconc::Event long_gate, open;
      open.Set();
      pool.AddJob(rec.Job(0, long_gate));
      ASSERT_TRUE(Eventually([&] { return rec.running() == 1; }));
      // Short jobs while job 0 runs: their workers find the queue empty and wait for more.
      for (int i = 1; i <= 4; ++i) {
        pool.AddJob(rec.Job(i, open));
        ASSERT_TRUE(Eventually([&] { return rec.finished() == i; }));
      }
      if (stop) pool.Shutdown();
      long_gate.Set();
      ASSERT_TRUE(Eventually([&] { return rec.finished() == 5; }));
      if (stop) {
        ASSERT_TRUE(pool.ShutdownCompleteChan().WaitFor(kLimit));
      } else {
        // Not stopped, but nothing to do: no worker keeps a thread.
        EXPECT_TRUE(Eventually([] { return BusyGoThreads() == 0; }));
        Finish(pool);
      }
    }
    EXPECT_TRUE(Eventually([] { return BusyGoThreads() == 0; }));
  }
}

TEST(WorkerPoolTest, AWaitingWorkerKeepsItsThreadUntilItsIdleWaitOrTheStop) {
  struct Case {
    const char* name;
    mconc::Duration idle_wait;
    bool stop;  // ended by Shutdown rather than by its idle wait
  };
  for (const Case& c : {Case{"stop", 1h, true}, Case{"idle wait", 1ms, false}}) {
    SCOPED_TRACE(c.name);
    mconc::TaskPool threads(1h);
    WorkerPool pool("p", 2, 10, mlog::Logger(), mconc::RealClock(), &threads, c.idle_wait);
    pool.Run();
    std::atomic<int> ran{0};
    WorkerPoolJob job;
    job.WorkFunction = [&] { ++ran; };
    // Jobs one after the other, each once the worker waits again: the waiting worker takes
    // each, no second thread starts. A worker whose idle wait is a millisecond may have ended
    // before the next job comes, or be ending as it comes (its thread not yet back in the pool,
    // so another starts): of it only its end is looked at.
    for (int i = 1; i <= 3; ++i) {
      pool.AddJob(job);
      ASSERT_TRUE(
          Eventually([&] { return ran.load() == i && (!c.stop || pool.NumWorkersIdle() == 1); }));
    }
    if (c.stop) {
      EXPECT_EQ(threads.Stats().threads, 1u);
      EXPECT_EQ(threads.Stats().idle, 0u);  // held by the waiting worker
      pool.Shutdown();
      ASSERT_TRUE(pool.ShutdownCompleteChan().WaitFor(kLimit));
    }
    // The worker has ended: its thread is back in the pool.
    EXPECT_TRUE(Eventually([&] { return threads.Stats().idle == threads.Stats().threads; }));
    if (!c.stop) {
      // A pool whose workers all ended starts one again for the next job.
      pool.AddJob(job);
      EXPECT_TRUE(Eventually([&] { return ran.load() == 4; }));
      Finish(pool);
    }
  }
}

TEST(WorkerPoolTest, JobsHandedToWaitingWorkersAreRunOrDroppedOnceThroughTimeOutsAndTheStop) {
  // Workers that wait only 50 microseconds time out all the time, most often while a job is on
  // its way to them; the stop comes while jobs are still being added.
  constexpr int kAdders = 4;
  constexpr int kJobsEach = 400;
  constexpr int kWorkers = 3;
  mconc::TaskPool threads(1h);
  WorkerPool pool("p", kWorkers, 8, mlog::Logger(), mconc::RealClock(), &threads, 50us);
  pool.Run();
  std::vector<std::atomic<int>> ran(kAdders * kJobsEach), dropped(kAdders * kJobsEach);
  std::atomic<int> running{0}, max_running{0}, added{0};
  std::vector<std::thread> adders;
  for (int a = 0; a < kAdders; ++a) {
    adders.emplace_back([&, a] {
      for (int j = 0; j < kJobsEach; ++j) {
        const int n = a * kJobsEach + j;
        WorkerPoolJob job;
        job.WorkFunction = [&, n] {
          const int now = ++running;
          for (int seen = max_running.load(); now > seen;) {
            if (max_running.compare_exchange_weak(seen, now)) break;
          }
          ++ran[n];
          --running;
        };
        job.Dropped = [&, n] { ++dropped[n]; };
        pool.AddJob(std::move(job));
        ++added;
        if (j % 10 == 9) std::this_thread::sleep_for(100us);  // lets the workers time out
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return added.load() >= kAdders * kJobsEach / 2; }));
  pool.Shutdown();
  for (auto& t : adders) t.join();
  ASSERT_TRUE(pool.ShutdownCompleteChan().WaitFor(kLimit));
  int total_ran = 0;
  for (size_t n = 0; n < ran.size(); ++n) {
    ASSERT_EQ(ran[n] + dropped[n], 1)
        << "job " << n << " ran " << ran[n] << ", dropped " << dropped[n];
    total_ran += ran[n];
  }
  EXPECT_GE(total_ran, kAdders * kJobsEach / 2 - 8);  // at most a queue's worth was dropped
  EXPECT_LE(max_running.load(), kWorkers);
  EXPECT_TRUE(Eventually([&] { return threads.Stats().idle == threads.Stats().threads; }));
}

TEST(WorkerPoolTest, ManyAddersEveryJobRunsOnceWithinTheWorkerBound) {
  constexpr int kAdders = 8;
  constexpr int kJobsEach = 250;
  constexpr int kWorkers = 4;
  WorkerPool pool("p", kWorkers, 16, mlog::Logger());
  pool.Run();
  std::mutex mu;
  std::vector<int> runs(kAdders * kJobsEach);
  int running = 0, max_running = 0;
  std::vector<std::thread> adders;
  for (int a = 0; a < kAdders; ++a) {
    adders.emplace_back([&, a] {
      for (int j = 0; j < kJobsEach; ++j) {
        WorkerPoolJob job;
        job.WorkFunction = [&, n = a * kJobsEach + j] {
          {
            std::lock_guard lock(mu);
            max_running = std::max(max_running, ++running);
          }
          if (n % 7 == 0) std::this_thread::yield();  // uneven job lengths
          std::lock_guard lock(mu);
          --running;
          ++runs[n];
        };
        pool.AddJob(std::move(job));
        // Now and then let the pool run dry, so that waiting workers end and new ones start.
        if (j % 50 == 49) Eventually([&] { return pool.NumJobsQueued() == 0; });
      }
    });
  }
  for (auto& t : adders) t.join();
  auto all_ran = [&] {
    std::lock_guard lock(mu);
    return std::count(runs.begin(), runs.end(), 1) == static_cast<long>(runs.size());
  };
  EXPECT_TRUE(Eventually(all_ran));
  Finish(pool);
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<long>(runs.size()));
  EXPECT_LE(max_running, kWorkers);
}

TEST(WorkerPoolTest, MetricNames) {
  auto instrm = NewInstrm();
  WorkerPoolMetrics a = NewWorkerPoolMetrics(*instrm, "protobuf", "get_requests_");
  WorkerPoolMetrics b = NewWorkerPoolMetrics(*instrm, "protobuf", "get_requests_");
  EXPECT_EQ(a.JobsCompleted, b.JobsCompleted);  // shared by every instance
  EXPECT_EQ(a.QueueWaitTimeMsMax, b.QueueWaitTimeMsMax);
  std::string text;
  auto families = instrm->MetricsRegistry().Gather();
  ASSERT_TRUE(families.has_value());
  for (const auto& fam : *families) text += fam.name + "\n";
  for (const char* name :
       {"test_protobuf_get_requests_wp_jobs_completed", "test_protobuf_get_requests_wp_jobs_queued",
        "test_protobuf_get_requests_wp_jobs_started",
        "test_protobuf_get_requests_wp_job_run_time_ms_average",
        "test_protobuf_get_requests_wp_job_run_time_ms_max",
        "test_protobuf_get_requests_wp_depth_average", "test_protobuf_get_requests_wp_depth_max",
        "test_protobuf_get_requests_wp_wait_time_ms_average",
        "test_protobuf_get_requests_wp_wait_time_ms_max"}) {
    EXPECT_NE(text.find(std::string(name) + "\n"), std::string::npos) << name;
  }
}

TEST(WorkerPoolTest, MaxParallelismIsWithinTheMachine) {
  const int n = MaxParallelism();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace vellicor::concurrency
