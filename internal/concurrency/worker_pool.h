// WorkerPool: runs the jobs of one cache protocol connection's get requests, at most
// `num_workers` at a time, in the order they were queued.
//
// A queued job costs a queue entry, never a thread: a worker task (an mconc::Spawn task) starts
// when a job arrives and no worker is free, up to `num_workers`. A worker that finds the queue
// empty waits for the next job, which is handed straight to the most recently idled worker
// (one wake-up, on that worker's own futex); a worker idle for `idle_wait` ends, so a busy pool
// keeps its workers and an idle one soon holds no thread. Worker ids stay within
// 1..num_workers.
//
// Every pool of the process feeds one shared record of figures (jobs queued, started and
// completed; queue depth, wait and run times), which `Update` publishes into a
// `WorkerPoolMetrics` and starts over.
//
// Thread-safety: AddJob, NumJobsQueued, Run and Shutdown may be called from any thread. The pool's
// state outlives the object while a worker still runs a job, so destroying a pool never waits
// for a job; call Shutdown first so that no queued job starts afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn_wait.h"

namespace vellicor::i15n {
class Counter;
class Gauge;
class I15N;
}  // namespace vellicor::i15n

namespace vellicor::concurrency {

struct WorkerPoolJob {
  // The logger of the request the job serves; the job's own lines go to it.
  mlog::Logger Logger;
  // The work; its result travels through whatever the function captures.
  std::function<void()> WorkFunction;
  // Called instead of WorkFunction for a job that will never run: the pool was stopped, or no
  // worker could be started for it and none is left to take it. Optional.
  std::function<void()> Dropped;
  // Optional: what the two functions refer to, kept as long as the job. Functions that capture
  // one pointer into it are stored without an allocation of their own.
  std::shared_ptr<void> Keep;
  // Set by AddJob.
  mconc::TimePoint created{};
  mconc::TimePoint started{};
  int64_t id = 0;
};

// What a thread that runs a batch of jobs itself (WorkerPool::RunHere) does when the job under
// way takes long: typically it hands whatever that thread was to do next (read its connection's
// next requests) to another thread. Stalled runs on the pool's stall watch thread, at most once
// per RunHere, never after that RunHere has returned; it must not block or run jobs of the pool.
class BatchStallHook {
 public:
  virtual void Stalled() noexcept = 0;

 protected:
  ~BatchStallHook() = default;
};

class WorkerPool {
 public:
  static constexpr int kDefaultWorkers = 64;
  static constexpr mconc::Duration kDefaultIdleWait = std::chrono::seconds(1);

  // `num_workers` below 1 gives kDefaultWorkers; `queue_size` 0 gives 1. Timestamps come from
  // `clock`, which must outlive the pool's workers. Workers run on `threads` (null: mconc::Spawn's
  // pool), which must outlive them too. `idle_wait` is real time, like the idle retirement of
  // mconc's pools: it bounds how long a thread is held, never what a job sees.
  WorkerPool(std::string name, int64_t num_workers, size_t queue_size, mlog::Logger logger,
             mconc::Clock& clock = mconc::RealClock(), mconc::TaskPool* threads = nullptr,
             mconc::Duration idle_wait = kDefaultIdleWait);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job and returns its id (1 for a pool's first job). Waits while the queue is full;
  // never fails. After Shutdown the job is dropped unrun.
  int64_t AddJob(WorkerPoolJob job);
  // Runs `jobs` on the calling thread, one after the other, as one of the pool's workers: they
  // are queued (as by AddJob, in order), and this thread takes them from the queue until it is
  // empty. When no job has been taken from the queue for a short while (the one under way is
  // slow), workers take the rest, so that the jobs still run up to `num_workers` at a time. When
  // the pool has no place for this thread, workers take them all. `*handed` counts the jobs the
  // pool has taken (all of them on return). With `hook`, when no job has been taken from the
  // queue for kBatchStalls.hook (a job of this batch or of another thread's under way is slow),
  // the hook's Stalled runs once.
  void RunHere(std::vector<WorkerPoolJob>& jobs, size_t* handed, BatchStallHook* hook = nullptr);
  // How long a batch that a thread runs itself (RunHere) may go without taking a job from the
  // queue before the pool steps in, one line of reason each and the bench row that shows it.
  struct BatchStallKnobs {
    // With a hook, before the hook runs: the connections' slow batch, whose reason and bench row
    // the record of connection waits gives (mnet::kConnWait.slow_batch).
    mconc::Duration hook;
    // Without one, before workers take the jobs queued behind the slow one: far longer than a
    // get of a value held in memory, so that quick batches stay on their thread, and the most
    // one slow job holds up those queued behind it. bench/kelp "get 4 KiB, 64 conns x 16".
    mconc::Duration workers;
  };
  static constexpr BatchStallKnobs kBatchStalls{
      .hook = mnet::kConnWait.slow_batch,
      .workers = std::chrono::milliseconds(200),
  };
  // The workers of all pools of the process that may run at once (threads held by pools, a
  // batch's own thread aside); a pool past it leaves its jobs queued until a worker of any pool
  // ends. Default: 8 per processor, at least kDefaultWorkers. Tests may change it.
  static std::atomic<int64_t>& ProcessLimit();
  // Workers of the process running now, for tests and figures.
  static int64_t ProcessWorkersRunning();
  // Jobs waiting in the queue.
  size_t NumJobsQueued() const;
  // Workers waiting for a job (holding a thread while they do), for tests and figures.
  size_t NumWorkersIdle() const;
  // Lets the workers start; returns at once. Jobs queued before wait for it.
  void Run();
  // Stops the pool: running jobs finish, queued ones never start, idle workers end at once.
  void Shutdown();

  // Set by Shutdown.
  mconc::Event ShutdownChan() const;
  // Set once Shutdown was called and the last running job has returned.
  mconc::Event ShutdownCompleteChan() const;

  const std::string& name() const;
  int64_t num_workers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The nine published figures of the process's worker pools.
struct WorkerPoolMetrics {
  std::shared_ptr<i15n::Counter> JobsCompleted;
  std::shared_ptr<i15n::Counter> JobsQueued;
  std::shared_ptr<i15n::Counter> JobsStarted;
  std::shared_ptr<i15n::Gauge> JobsRunTimeMsAverage;
  std::shared_ptr<i15n::Gauge> JobsRunTimeMsMax;
  std::shared_ptr<i15n::Gauge> QueueDepthAverage;
  std::shared_ptr<i15n::Gauge> QueueDepthMax;
  std::shared_ptr<i15n::Gauge> QueueWaitTimeMsAverage;
  std::shared_ptr<i15n::Gauge> QueueWaitTimeMsMax;
};

// Registers (or finds) the nine metrics "<prefix>wp_jobs_completed", ... of `component`.
WorkerPoolMetrics NewWorkerPoolMetrics(i15n::I15N& instrm, const std::string& component,
                                       const std::string& prefix);

// Moves the figures gathered by every pool since the previous Update into `metrics`: the counts
// are added to the counters, the gauges get the averages and maxima (0 without samples).
void Update(WorkerPoolMetrics& metrics);

// The smaller of the processors this process may run on and the machine's CPUs.
int MaxParallelism();

}  // namespace vellicor::concurrency
