#include "pkg/mconc/spawn.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "pkg/mconc/parker.h"

namespace vellicor::mconc {
namespace {

// Sanitizer builds need larger frames; 512 KiB is ample for ordinary tasks otherwise.
#if defined(VELLICOR_ASAN) || defined(VELLICOR_TSAN)
constexpr size_t kStackSize = 4 << 20;
#else
constexpr size_t kStackSize = 512 << 10;
#endif
constexpr auto kIdleRetire = std::chrono::seconds(30);

}  // namespace

// One pool thread. Lives on the heap from its start to its end; only its own thread frees it.
struct Worker {
  TaskPool::State* pool;
  std::function<void()> task;
  Parker parker;
  // Idle list links and membership, guarded by the pool's mutex.
  Worker* prev = nullptr;
  Worker* next = nullptr;
  bool listed = false;

  // The submitter side: the task is written before the wake-up that the thread waits for.
  void Hand(std::function<void()> fn) {
    task = std::move(fn);
    parker.Unpark();
  }

  // Waits until a task is handed over; false when `deadline` passed first (and a submitter that
  // popped this thread meanwhile still hands it a task).
  bool AwaitTask(const std::chrono::steady_clock::time_point* deadline) {
    return parker.Park(deadline);
  }
};

struct TaskPool::State {
  State(Duration retire, size_t max) : idle_retire(retire), max_threads(max) {}

  const Duration idle_retire;
  const size_t max_threads;  // 0: no limit

  // Held for a few pointer moves and counts only, never across a wake-up or a thread start.
  mutable std::mutex mu;
  std::condition_variable ended;  // a thread ended while `closing`
  Worker* idle_top = nullptr;     // most recently idled first
  size_t threads = 0;
  size_t idle = 0;
  bool closing = false;

  void PushIdleLocked(Worker* w) {
    w->prev = nullptr;
    w->next = idle_top;
    if (idle_top != nullptr) idle_top->prev = w;
    idle_top = w;
    w->listed = true;
    ++idle;
  }

  void UnlinkLocked(Worker* w) {
    if (w->prev != nullptr) w->prev->next = w->next;
    if (w->next != nullptr) w->next->prev = w->prev;
    if (idle_top == w) idle_top = w->next;
    w->prev = w->next = nullptr;
    w->listed = false;
    --idle;
  }

  // Hands `fn` over (moved from) and returns true; false, with `fn` left as it was, when no
  // thread could take it.
  bool Submit(std::function<void()>& fn) {
    if (!fn) return true;  // an empty task is the stop signal of a thread
    Worker* w = nullptr;
    {
      std::lock_guard lock(mu);
      if (idle_top != nullptr) {
        w = idle_top;
        UnlinkLocked(w);
      } else {
        if (max_threads != 0 && threads >= max_threads) return false;
        ++threads;
      }
    }
    if (w != nullptr) {
      w->Hand(std::move(fn));
      return true;
    }
    w = new Worker{.pool = this, .task = std::move(fn)};
    if (Spawn(w)) return true;
    fn = std::move(w->task);
    delete w;
    std::lock_guard lock(mu);
    --threads;
    if (closing) ended.notify_all();
    return false;
  }

  static bool Spawn(Worker* w) { return StartSmallThread(&State::Main, w); }

  static void* Main(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    w->pool->Work(w);
    delete w;
    return nullptr;
  }

  void Work(Worker* w) {
    for (;;) {
      if (!w->task) break;  // the destructor's stop
      w->task();
      w->task = nullptr;  // release captures before counting as idle
      w->parker.Reset();
      {
        std::lock_guard lock(mu);
        if (closing) break;
        PushIdleLocked(w);
      }
      const auto deadline = std::chrono::steady_clock::now() + idle_retire;
      if (w->AwaitTask(&deadline)) continue;
      {
        std::lock_guard lock(mu);
        if (w->listed) {
          UnlinkLocked(w);
          break;
        }
      }
      // A submitter took this thread just as it timed out; its task is on the way.
      w->AwaitTask(nullptr);
    }
    // Last touch of the pool: once `mu` is released the destructor may free it.
    std::lock_guard lock(mu);
    --threads;
    if (closing) ended.notify_all();
  }
};

bool StartSmallThread(void* (*main)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, main, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

TaskPool::TaskPool(Duration idle_retire, size_t max_threads)
    : state_(std::make_unique<State>(idle_retire, max_threads)) {}

TaskPool::~TaskPool() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.closing = true;
  while (s.idle_top != nullptr) {
    Worker* w = s.idle_top;
    s.UnlinkLocked(w);
    w->Hand(nullptr);  // a short futex wake; the thread then waits for `mu`
  }
  s.ended.wait(lock, [&] { return s.threads == 0; });
}

void TaskPool::Submit(std::function<void()> fn) {
  // The system refuses threads for a moment (a thread or memory limit); the work was asked for
  // by the process itself, so it waits for a thread rather than being lost or ending the process.
  auto pause = std::chrono::milliseconds(1);
  bool said = false;
  while (!state_->Submit(fn)) {
    if (!said) {
      std::fprintf(stderr, "mconc: cannot start a thread; waiting for one\n");
      said = true;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(100));
  }
}

bool TaskPool::TrySubmit(std::function<void()> fn) { return state_->Submit(fn); }

PoolStats TaskPool::Stats() const {
  std::lock_guard lock(state_->mu);
  return PoolStats{state_->threads, state_->idle};
}

namespace {
TaskPool& ProcessPool() {
  static auto* pool = new TaskPool(kIdleRetire);  // never destroyed: tasks may outlive main
  return *pool;
}
}  // namespace

void Spawn(std::function<void()> fn) { ProcessPool().Submit(std::move(fn)); }
bool TrySpawn(std::function<void()> fn) { return ProcessPool().TrySubmit(std::move(fn)); }
PoolStats TaskPoolStats() { return ProcessPool().Stats(); }

}  // namespace vellicor::mconc
