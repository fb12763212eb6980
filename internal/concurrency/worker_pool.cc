#include "internal/concurrency/worker_pool.h"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "internal/metrics/average_metric.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/mutex.h"
#include "pkg/mconc/parker.h"
#include "pkg/mconc/spawn.h"

namespace vellicor::concurrency {

namespace {

// The figures of every pool of the process, published and reset by Update.
struct WorkerPoolFigures {
  std::atomic<uint64_t> JobsCompleted{0};
  std::atomic<uint64_t> JobsQueued{0};
  std::atomic<uint64_t> JobsStarted{0};
  metrics::AverageMetric JobsRunTimeMs;
  metrics::AverageMetric QueueDepth;
  metrics::AverageMetric QueueWaitTimeMs;
};

// Never destroyed: pool workers of other connections may still count into it at exit.
WorkerPoolFigures& globalWorkerPoolMetrics() {
  static auto* figures = new WorkerPoolFigures;
  return *figures;
}

// The figures of the jobs one thread queues and runs, added to the shared record together: a
// thread that runs a batch of jobs touches the record's locks and counts once for the batch,
// not once a job (every connection's jobs share them).
struct Tally {
  uint64_t queued = 0;
  uint64_t started = 0;
  uint64_t completed = 0;
  metrics::AverageMetric::Samples run_ms;
  metrics::AverageMetric::Samples depth;
  metrics::AverageMetric::Samples wait_ms;

  void Queued(size_t queue_depth) {
    ++queued;
    depth.Add(static_cast<int32_t>(std::min<size_t>(queue_depth, INT32_MAX)));
  }
  // Adds what was gathered to the shared record and starts over.
  void Flush() {
    WorkerPoolFigures& figures = globalWorkerPoolMetrics();
    if (queued > 0) figures.JobsQueued.fetch_add(std::exchange(queued, 0));
    if (started > 0) figures.JobsStarted.fetch_add(std::exchange(started, 0));
    figures.QueueWaitTimeMs.AddSamples(wait_ms);
    figures.QueueDepth.AddSamples(depth);
    figures.JobsRunTimeMs.AddSamples(run_ms);
    // Last: a pool counted complete has counted its jobs.
    if (completed > 0) figures.JobsCompleted.fetch_add(std::exchange(completed, 0));
  }
};

// Whole milliseconds, truncated, saturated to the sample type.
int32_t WholeMs(mconc::Duration d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int32_t>(std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A worker waiting for a job, on that worker's stack for as long as the worker lives. AddJob
// hands a job straight to it (or Shutdown tells it to end) under the pool's mutex and unparks it
// after letting go of the mutex, so the woken worker runs the job without taking the mutex.
struct Idle {
  mconc::Parker parker;
  WorkerPoolJob job;    // the handed job, valid once unparked unless `stop`
  bool stop = false;    // end instead
  bool listed = false;  // in the pool's idle list; guarded by the pool's mutex
};

// The workers of every pool of the process together: at most WorkerPool::ProcessLimit() run at
// once, so that many connections' pools cannot hold a thread each for every worker of theirs. A
// pool that finds none free is listed, and the next worker to end anywhere wakes it; a worker
// that would idle while pools are listed ends at once instead.
struct ProcessWorkers {
  std::atomic<int64_t> live{0};
  std::atomic<int64_t> listed{0};  // starving.size(), read without the lock
  mconc::Mutex mu;                 // taken under a pool's mutex, never the reverse
  std::deque<std::weak_ptr<WorkerPool::State>> starving GUARDED_BY(mu);

  bool Take() {
    const int64_t limit = WorkerPool::ProcessLimit().load(std::memory_order_relaxed);
    int64_t n = live.load(std::memory_order_relaxed);
    do {
      if (n >= limit) return false;
    } while (!live.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  void Give() { live.fetch_sub(1, std::memory_order_relaxed); }
};

ProcessWorkers& Workers() {
  // Never destroyed: pools of other connections may still end workers at exit.
  static auto* workers = new ProcessWorkers;
  return *workers;
}

}  // namespace

std::atomic<int64_t>& WorkerPool::ProcessLimit() {
  static std::atomic<int64_t> limit{std::max<int64_t>(kDefaultWorkers, 8 * MaxParallelism())};
  return limit;
}

int64_t WorkerPool::ProcessWorkersRunning() { return Workers().live.load(); }

struct WorkerPool::State : std::enable_shared_from_this<WorkerPool::State> {
  State(std::string n, int64_t workers, size_t cap, mlog::Logger l, mconc::Clock& c,
        mconc::TaskPool* t, mconc::Duration idle)
      : name(std::move(n)),
        num_workers(workers < 1 ? kDefaultWorkers : workers),
        capacity(cap == 0 ? 1 : cap),
        logger(std::move(l)),
        clock(&c),
        threads(t),
        idle_wait(idle) {
    for (int64_t id = 1; id <= num_workers; ++id) free_ids.push(id);
  }

  const std::string name;
  const int64_t num_workers;
  const size_t capacity;
  const mlog::Logger logger;
  mconc::Clock* const clock;
  mconc::TaskPool* const threads;
  const mconc::Duration idle_wait;
  const mconc::Event shutdown;
  const mconc::Event complete;
  std::atomic<int64_t> next_job_id{0};

  // Never held while a job runs.
  mutable mconc::Mutex mu ACQUIRED_BEFORE(Workers().mu);
  mconc::CondVar not_full;
  std::deque<WorkerPoolJob> jobs GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  int64_t active_workers GUARDED_BY(mu) = 0;  // workers started and not ended, idle ones included
  // Idle workers, most recently idled last. A worker idles only while the queue is empty, and a
  // job finds the queue empty whenever one idles, so it goes straight to that worker.
  std::vector<Idle*> idle GUARDED_BY(mu);
  // Worker ids not in use, lowest first.
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> free_ids GUARDED_BY(mu);
  // Threads that run queued jobs themselves (RunHere), and when one of them last took a job.
  int64_t batch_runners GUARDED_BY(mu) = 0;
  std::chrono::steady_clock::time_point batch_progress GUARDED_BY(mu){};
  bool stall_watched GUARDED_BY(mu) = false;  // in the stall watch's list
  // Listed with the process's workers, waiting for one to end.
  bool starving GUARDED_BY(mu) = false;
  // The hooks of batch runners that gave one and whose hook has not run; and how many hooks
  // the stall watch is running now (a runner leaves only once none is, so that its own has
  // returned).
  std::vector<BatchStallHook*> hooks GUARDED_BY(mu);
  int64_t hooks_running GUARDED_BY(mu) = 0;
  mconc::CondVar hooks_done;

  // Hands queued jobs to idle workers and claims new ones for the rest, up to the bound; the
  // caller unparks the handed workers and starts the claimed ones once the mutex is released.
  std::vector<int64_t> WakeForQueueLocked(std::vector<Idle*>* handed) REQUIRES(mu) {
    if (!running || stopped) return {};
    while (!jobs.empty()) {
      Idle* w = PopIdleLocked();
      if (w == nullptr) break;
      w->job = std::move(jobs.front());
      jobs.pop_front();
      handed->push_back(w);
    }
    return ClaimWorkersLocked(jobs.size());
  }
  void WakeForQueue() EXCLUDES(mu) {
    std::vector<Idle*> handed;
    std::vector<int64_t> workers;
    {
      mconc::MutexLock lock(mu);
      workers = WakeForQueueLocked(&handed);
    }
    for (Idle* w : handed) w->parker.Unpark();
    StartWorkers(workers);
  }
  // What the stall watch does next with a pool it looked at.
  enum class Watch { kForget, kKeep, kKeepHooked };
  // Called by the stall watch: when no thread running the queue has taken a job for
  // kBatchStalls.hook the hooks run, and for kBatchStalls.workers workers take the queue. kForget
  // once none runs it; kKeepHooked while a hook may still run.
  Watch LookForStall(std::chrono::steady_clock::time_point now) EXCLUDES(mu) {
    std::vector<Idle*> handed;
    std::vector<int64_t> workers;
    std::vector<BatchStallHook*> due;
    bool hooked = false;  // a hook is left to run
    {
      mconc::MutexLock lock(mu);
      if (batch_runners == 0 || stopped) {
        stall_watched = false;
        return Watch::kForget;
      }
      const auto quiet = now - batch_progress;
      if (!hooks.empty() && quiet >= WorkerPool::kBatchStalls.hook) {
        due.swap(hooks);
        hooks_running += static_cast<int64_t>(due.size());
      }
      hooked = !hooks.empty();
      if (!jobs.empty() && quiet >= WorkerPool::kBatchStalls.workers) {
        workers = WakeForQueueLocked(&handed);
      }
    }
    for (Idle* w : handed) w->parker.Unpark();
    StartWorkers(workers);
    if (due.empty()) return hooked ? Watch::kKeepHooked : Watch::kKeep;
    for (BatchStallHook* hook : due) hook->Stalled();
    mconc::MutexLock lock(mu);
    hooks_running -= static_cast<int64_t>(due.size());
    if (hooks_running == 0) hooks_done.NotifyAll();
    return Watch::kKeep;
  }

  // Takes the most recently idled worker off the list; null when none idles. The caller hands
  // it a job or its stop, then unparks it once the mutex is released.
  Idle* PopIdleLocked() REQUIRES(mu) {
    if (idle.empty()) return nullptr;
    Idle* w = idle.back();
    idle.pop_back();
    w->listed = false;
    return w;
  }

  // Claims ids for up to `want` new workers while free places remain.
  std::vector<int64_t> ClaimWorkersLocked(size_t want) REQUIRES(mu) {
    std::vector<int64_t> ids;
    if (!running || stopped) return ids;
    while (ids.size() < want && active_workers < num_workers && !free_ids.empty()) {
      if (!Workers().Take()) {
        ListStarvingLocked();
        break;
      }
      ids.push_back(free_ids.top());
      free_ids.pop();
      ++active_workers;
    }
    return ids;
  }

  // Lists the pool to be woken when a worker of the process ends.
  void ListStarvingLocked() REQUIRES(mu) {
    if (starving) return;
    starving = true;
    ProcessWorkers& w = Workers();
    mconc::MutexLock lock(w.mu);
    w.starving.push_back(weak_from_this());
    w.listed.fetch_add(1, std::memory_order_relaxed);
  }
  // After a worker of the process ended (no pool's mutex held): the first listed pool claims it.
  static void WakeStarving() {
    ProcessWorkers& w = Workers();
    for (;;) {
      std::shared_ptr<State> pool;
      {
        mconc::MutexLock lock(w.mu);
        if (w.starving.empty()) return;
        pool = w.starving.front().lock();
        w.starving.pop_front();
        w.listed.fetch_sub(1, std::memory_order_relaxed);
      }
      if (!pool) continue;
      {
        mconc::MutexLock lock(pool->mu);
        pool->starving = false;
      }
      pool->WakeForQueue();
      return;
    }
  }

  // A worker's end, with the mutex held; `counted`: one of the process's workers (a thread that
  // runs a batch itself is not).
  void EndWorkerLocked(int64_t worker_id, bool counted = true) REQUIRES(mu) {
    if (counted) Workers().Give();
    --active_workers;
    free_ids.push(worker_id);
    if (stopped && active_workers == 0) complete.Set();
  }

  // Starts a worker task per claimed id. An id whose task cannot start is given back; when that
  // leaves no worker to take the queue, the queued jobs are dropped (their Dropped runs), since
  // nothing would ever run them.
  void StartWorkers(const std::vector<int64_t>& ids) EXCLUDES(mu) {
    std::deque<WorkerPoolJob> orphans;
    for (int64_t id : ids) {
      auto work = [self = shared_from_this(), id] { self->Work(id); };
      if (threads != nullptr ? threads->TrySubmit(std::move(work))
                             : mconc::TrySpawn(std::move(work)))
        continue;
      mconc::MutexLock lock(mu);
      Workers().Give();
      --active_workers;
      free_ids.push(id);
      if (active_workers == 0) {
        orphans.insert(orphans.end(), std::make_move_iterator(jobs.begin()),
                       std::make_move_iterator(jobs.end()));
        jobs.clear();
        if (stopped) complete.Set();
      }
    }
    if (!orphans.empty()) not_full.NotifyAll();
    DropAll(orphans);
  }

  static void DropAll(std::deque<WorkerPoolJob>& dropped) {
    for (WorkerPoolJob& job : dropped) {
      if (job.Dropped) job.Dropped();
    }
    dropped.clear();
  }

  void Work(int64_t worker_id) {
    WorkLoop(worker_id);
    WakeStarving();
  }

  void WorkLoop(int64_t worker_id) EXCLUDES(mu) {
    Idle self;
    for (;;) {
      WorkerPoolJob job;
      bool popped = false;
      {
        mconc::MutexLock lock(mu);
        // A stop wins over jobs still queued.
        if (stopped) {
          EndWorkerLocked(worker_id);
          return;
        }
        if (!jobs.empty()) {
          job = std::move(jobs.front());
          jobs.pop_front();
          popped = true;
        } else if (Workers().listed.load(std::memory_order_relaxed) > 0) {
          // Other pools wait for a worker of the process: this one ends rather than idles.
          EndWorkerLocked(worker_id);
          return;
        } else {
          self.parker.Reset();
          self.listed = true;
          idle.push_back(&self);
        }
      }
      if (popped) {
        not_full.NotifyOne();
      } else {
        // Jobs of a busy connection follow each other closely: waiting for the next one is far
        // cheaper than ending and starting a task for it. A worker idle for `idle_wait` ends, so
        // an idle pool soon holds no thread.
        const auto deadline = std::chrono::steady_clock::now() + idle_wait;
        if (!self.parker.Park(&deadline)) {
          mconc::UniqueLock lock(mu);
          if (self.listed) {
            idle.erase(std::find(idle.begin(), idle.end(), &self));
            self.listed = false;
            EndWorkerLocked(worker_id);
            return;
          }
          lock.Unlock();
          // Taken off the list just as the wait ran out: its job or stop is on the way.
          self.parker.Park(nullptr);
        }
        if (self.stop) {
          mconc::MutexLock lock(mu);
          EndWorkerLocked(worker_id);
          return;
        }
        job = std::move(self.job);
        self.job = WorkerPoolJob();
      }

      Tally tally;
      RunJob(job, worker_id, tally);
      tally.Flush();
      job = WorkerPoolJob();  // the job's captures go before the worker may idle
    }
  }

  // Runs one job taken from the queue as worker `worker_id`, with its lines; its figures go
  // into `tally`.
  void RunJob(WorkerPoolJob& job, int64_t worker_id, Tally& tally) {
    const mconc::TimePoint start = clock->Now();
    const int32_t wait_ms = WholeMs(start - job.created);
    job.Logger.Debug("job starting", mlog::String("pool_name", name),
                     mlog::Int("worker_id", worker_id), mlog::Int("job_id", job.id),
                     mlog::Int("wait_time_ms", wait_ms));
    tally.wait_ms.Add(wait_ms);
    ++tally.started;

    if (job.WorkFunction) job.WorkFunction();

    const int32_t run_ms = WholeMs(clock->Now() - start);
    job.Logger.Debug("job completed", mlog::String("pool_name", name),
                     mlog::Int("worker_id", worker_id), mlog::Int("job_id", job.id),
                     mlog::Int("run_time_ms", run_ms));
    tally.run_ms.Add(run_ms);
    ++tally.completed;
  }
};

namespace {

// The pools whose queued jobs a thread is running itself one after the other. Every
// kBatchStalls.workers while any is listed, one thread looks at each: when no job has been taken
// from its queue for that long, workers take the rest of the queue, so that one slow job holds up
// the jobs queued behind it only that long. While a listed pool's batch has a hook (RunHere) it
// looks every kBatchStalls.hook instead. Real time, like the workers' idle retirement: it bounds a
// wait for a thread.
class StallWatch {
 public:
  static StallWatch& Shared() {
    // Never destroyed: pools may be watched while the process exits.
    static auto* watch = new StallWatch;
    return *watch;
  }

  // Lists `pool`; `hooked`: its batch has a hook, so the watch looks soon.
  void Add(std::shared_ptr<WorkerPool::State> pool, bool hooked) EXCLUDES(mu_) {
    bool wake = false;
    {
      mconc::MutexLock lock(mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
      wake = pools_.empty() || (hooked && !soon_.load(std::memory_order_relaxed));
      if (hooked) soon_.store(true, std::memory_order_relaxed);
      pools_.push_back(std::move(pool));
    }
    if (wake) cv_.NotifyOne();
  }
  // A listed pool's batch got a hook: the watch looks within kBatchStalls.hook.
  void Hurry() EXCLUDES(mu_) {
    // Mostly true already while hooked batches run: no lock.
    if (soon_.load(std::memory_order_relaxed)) return;
    {
      mconc::MutexLock lock(mu_);
      soon_.store(true, std::memory_order_relaxed);
    }
    cv_.NotifyOne();
  }

 private:
  void Loop() EXCLUDES(mu_) {
    mconc::UniqueLock lock(mu_);
    for (;;) {
      while (pools_.empty()) cv_.Wait(mu_);
      const bool soon = soon_.load(std::memory_order_relaxed);
      // A long wait ends early when a hooked batch comes.
      const auto deadline =
          std::chrono::steady_clock::now() +
          (soon ? WorkerPool::kBatchStalls.hook : WorkerPool::kBatchStalls.workers);
      while (soon || !soon_.load(std::memory_order_relaxed)) {
        if (!cv_.WaitUntil(mu_, deadline)) break;
      }
      std::vector<std::shared_ptr<WorkerPool::State>> look;
      look.swap(pools_);
      soon_.store(false, std::memory_order_relaxed);
      lock.Unlock();
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<WorkerPool::State>> keep;
      bool hooked = false;
      for (auto& pool : look) {
        const WorkerPool::State::Watch next = pool->LookForStall(now);
        if (next == WorkerPool::State::Watch::kForget) continue;
        hooked = hooked || next == WorkerPool::State::Watch::kKeepHooked;
        keep.push_back(std::move(pool));
      }
      look.clear();  // a pool's last reference may go here, outside the watch's mutex
      lock.Lock();
      pools_.insert(pools_.end(), std::make_move_iterator(keep.begin()),
                    std::make_move_iterator(keep.end()));
      if (hooked) soon_.store(true, std::memory_order_relaxed);
    }
  }

  // Guards started_ and pools_, and soon_'s setting; a pool's mutex is never taken under it.
  mconc::Mutex mu_;
  mconc::CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<WorkerPool::State>> pools_ GUARDED_BY(mu_);
  // The next look comes after kBatchStalls.hook, not kBatchStalls.workers; read without the lock by
  // Hurry.
  std::atomic<bool> soon_{false};
};

}  // namespace

WorkerPool::WorkerPool(std::string name, int64_t num_workers, size_t queue_size,
                       mlog::Logger logger, mconc::Clock& clock, mconc::TaskPool* threads,
                       mconc::Duration idle_wait)
    : state_(std::make_shared<State>(std::move(name), num_workers, queue_size, std::move(logger),
                                     clock, threads, idle_wait)) {}

WorkerPool::~WorkerPool() { Shutdown(); }

int64_t WorkerPool::AddJob(WorkerPoolJob job) {
  State& s = *state_;
  job.created = s.clock->Now();
  job.id = s.next_job_id.fetch_add(1) + 1;
  const int64_t id = job.id;
  const mlog::Logger job_logger = job.Logger;
  size_t depth = 0;
  std::vector<int64_t> workers;
  Idle* handed = nullptr;
  {
    mconc::UniqueLock lock(s.mu);
    while (!s.stopped && s.jobs.size() >= s.capacity) s.not_full.Wait(s.mu);
    if (s.stopped) {
      lock.Unlock();
      if (job.Dropped) job.Dropped();
      return id;
    }
    handed = s.running ? s.PopIdleLocked() : nullptr;
    if (handed != nullptr) {
      handed->job = std::move(job);
      depth = 1;
    } else {
      s.jobs.push_back(std::move(job));
      depth = s.jobs.size();
      workers = s.ClaimWorkersLocked(1);
    }
  }
  if (handed != nullptr) handed->parker.Unpark();
  job_logger.Debug("job queued", mlog::String("pool_name", s.name), mlog::Int("job_id", id),
                   mlog::Int("queue_depth", static_cast<int64_t>(depth)));
  Tally tally;
  tally.Queued(depth);
  tally.Flush();
  s.StartWorkers(workers);
  return id;
}

void WorkerPool::RunHere(std::vector<WorkerPoolJob>& jobs, size_t* handed, BatchStallHook* hook) {
  State& s = *state_;
  *handed = 0;
  const mconc::TimePoint now = s.clock->Now();
  struct Queued {
    mlog::Logger logger;
    int64_t id;
    size_t depth;
  };
  std::vector<Queued> queued;
  queued.reserve(jobs.size());
  int64_t worker_id = 0;
  bool watch = false;
  bool hurry = false;  // listed already, perhaps for a look only every kBatchStalls.workers
  {
    mconc::MutexLock lock(s.mu);
    if (s.running && !s.stopped) {
      while (queued.size() < jobs.size() && s.jobs.size() < s.capacity) {
        WorkerPoolJob& job = jobs[queued.size()];
        job.created = now;
        job.id = s.next_job_id.fetch_add(1) + 1;
        // The copy only for its line: most jobs write none.
        queued.push_back(
            {job.Logger.Enabled(mlog::Level::kDebug) ? job.Logger : mlog::Logger(), job.id, 0});
        s.jobs.push_back(std::move(job));
        queued.back().depth = s.jobs.size();
      }
      if (!queued.empty() && s.active_workers < s.num_workers && !s.free_ids.empty()) {
        worker_id = s.free_ids.top();
        s.free_ids.pop();
        ++s.active_workers;
        ++s.batch_runners;
        s.batch_progress = std::chrono::steady_clock::now();
        if (hook != nullptr) s.hooks.push_back(hook);
        watch = (s.jobs.size() > 1 || hook != nullptr) && !s.stall_watched;
        hurry = hook != nullptr && !watch;
        s.stall_watched = s.stall_watched || watch;
      }
    }
  }
  *handed = queued.size();
  Tally tally;
  for (const Queued& q : queued) {
    q.logger.Debug("job queued", mlog::String("pool_name", s.name), mlog::Int("job_id", q.id),
                   mlog::Int("queue_depth", static_cast<int64_t>(q.depth)));
    tally.Queued(q.depth);
  }
  if (worker_id == 0) {
    // No place for this thread: workers take the queue.
    tally.Flush();
    s.WakeForQueue();
  } else {
    if (watch) StallWatch::Shared().Add(state_, hook != nullptr);
    if (hurry) StallWatch::Shared().Hurry();
    for (;;) {
      WorkerPoolJob job;
      {
        mconc::MutexLock lock(s.mu);
        if (s.stopped || s.jobs.empty()) {
          // The hook is the caller's: it must not run once this returns.
          if (hook != nullptr) {
            if (auto it = std::find(s.hooks.begin(), s.hooks.end(), hook); it != s.hooks.end()) {
              s.hooks.erase(it);
            }
            while (s.hooks_running != 0) s.hooks_done.Wait(s.mu);
          }
          // Before this worker ends: a pool counted complete has counted its jobs.
          tally.Flush();
          --s.batch_runners;
          s.EndWorkerLocked(worker_id, /*counted=*/false);
          break;
        }
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
        s.batch_progress = std::chrono::steady_clock::now();
      }
      s.not_full.NotifyOne();
      s.RunJob(job, worker_id, tally);
    }
  }
  // What the queue had no room for waits for room, as AddJob does (after the loop above, which
  // empties the queue).
  for (size_t i = queued.size(); i < jobs.size(); ++i) {
    AddJob(std::move(jobs[i]));
    ++*handed;
  }
}

size_t WorkerPool::NumJobsQueued() const {
  mconc::MutexLock lock(state_->mu);
  return state_->jobs.size();
}

size_t WorkerPool::NumWorkersIdle() const {
  mconc::MutexLock lock(state_->mu);
  return state_->idle.size();
}

void WorkerPool::Run() {
  State& s = *state_;
  std::vector<int64_t> workers;
  {
    mconc::MutexLock lock(s.mu);
    if (s.running) return;
    s.running = true;
    workers = s.ClaimWorkersLocked(s.jobs.size());
  }
  s.logger.Debug(fmt::format("{} starting {} workers", s.name, s.num_workers));
  s.StartWorkers(workers);
}

void WorkerPool::Shutdown() {
  State& s = *state_;
  std::deque<WorkerPoolJob> dropped;
  std::vector<Idle*> stopping;
  {
    mconc::MutexLock lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    dropped.swap(s.jobs);
    s.shutdown.Set();
    if (s.active_workers == 0) s.complete.Set();
    while (Idle* w = s.PopIdleLocked()) {
      w->stop = true;
      stopping.push_back(w);
    }
  }
  // Each of them waits for this wake-up before it can end, so none is gone yet.
  for (Idle* w : stopping) w->parker.Unpark();
  s.not_full.NotifyAll();
  State::DropAll(dropped);
}

mconc::Event WorkerPool::ShutdownChan() const { return state_->shutdown; }
mconc::Event WorkerPool::ShutdownCompleteChan() const { return state_->complete; }
const std::string& WorkerPool::name() const { return state_->name; }
int64_t WorkerPool::num_workers() const { return state_->num_workers; }

WorkerPoolMetrics NewWorkerPoolMetrics(i15n::I15N& instrm, const std::string& component,
                                       const std::string& prefix) {
  WorkerPoolMetrics m;
  m.JobsCompleted = instrm.Counter(component, prefix + "wp_jobs_completed");
  m.JobsQueued = instrm.Counter(component, prefix + "wp_jobs_queued");
  m.JobsStarted = instrm.Counter(component, prefix + "wp_jobs_started");
  m.JobsRunTimeMsAverage = instrm.Gauge(component, prefix + "wp_job_run_time_ms_average");
  m.JobsRunTimeMsMax = instrm.Gauge(component, prefix + "wp_job_run_time_ms_max");
  m.QueueDepthAverage = instrm.Gauge(component, prefix + "wp_depth_average");
  m.QueueDepthMax = instrm.Gauge(component, prefix + "wp_depth_max");
  m.QueueWaitTimeMsAverage = instrm.Gauge(component, prefix + "wp_wait_time_ms_average");
  m.QueueWaitTimeMsMax = instrm.Gauge(component, prefix + "wp_wait_time_ms_max");
  return m;
}

void Update(WorkerPoolMetrics& metrics) {
  WorkerPoolFigures& figures = globalWorkerPoolMetrics();
  metrics.JobsCompleted->Add(static_cast<double>(figures.JobsCompleted.exchange(0)));
  metrics.JobsQueued->Add(static_cast<double>(figures.JobsQueued.exchange(0)));
  metrics.JobsStarted->Add(static_cast<double>(figures.JobsStarted.exchange(0)));
  const auto run = figures.JobsRunTimeMs.Read();
  metrics.JobsRunTimeMsAverage->Set(run.average);
  metrics.JobsRunTimeMsMax->Set(run.max);
  const auto depth = figures.QueueDepth.Read();
  metrics.QueueDepthAverage->Set(depth.average);
  metrics.QueueDepthMax->Set(depth.max);
  const auto wait = figures.QueueWaitTimeMs.Read();
  metrics.QueueWaitTimeMsAverage->Set(wait.average);
  metrics.QueueWaitTimeMsMax->Set(wait.max);
}

int MaxParallelism() {
  int cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  if (cpus < 1) cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  cpu_set_t set;
  CPU_ZERO(&set);
  int usable = cpus;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) usable = CPU_COUNT(&set);
  if (usable < 1) usable = 1;
  return std::min(usable, cpus);
}

}  // namespace vellicor::concurrency
