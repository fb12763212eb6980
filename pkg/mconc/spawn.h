// Spawn: run a short task on the process's elastic thread pool.
//
// An idle pool thread takes the task, or a new thread (with a small stack) starts for it, so
// tasks that wait on each other never deadlock for want of threads. Threads idle for a while
// retire. Tasks must not throw.
//
// When no thread can be started for the task, Spawn waits and tries again until one starts (the
// process's own work is delayed, never lost); TrySpawn reports it at once instead (the task is
// then dropped unrun), for work a peer asked for, which the caller refuses.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "pkg/mconc/clock.h"

namespace vellicor::mconc {

void Spawn(std::function<void()> fn);
// False when the task could not be handed to a thread (none idle and none could be started).
[[nodiscard]] bool TrySpawn(std::function<void()> fn);

// Pool figures, for tests and metrics.
struct PoolStats {
  size_t threads = 0;  // alive pool threads
  size_t idle = 0;     // of which idle
};
PoolStats TaskPoolStats();

// Starts a detached thread that runs `main(arg)` on the small stack of the pool's threads;
// false when the system refuses one. For threads that do a task's kind of work outside the pool.
[[nodiscard]] bool StartSmallThread(void* (*main)(void*), void* arg);

// The elastic pool behind Spawn; a separate one serves tests and benchmarks that need their own
// retirement time or figures.
//
// Submit hands the task to the most recently idled thread (its cache is the warmest, and the
// threads idle longest are the ones that retire) or, when none is idle, starts a thread for it:
// every task gets a thread of its own at once. A thread idle for `idle_retire` ends. With
// `max_threads` above 0 the pool never holds more threads than that: a task that finds them all
// busy is refused as when the system refuses a thread (Submit waits until a thread is free,
// TrySubmit returns false).
//
// Thread-safety: Submit and Stats may be called from any thread, tasks included. The
// destructor must not run on a thread of the pool: it lets running tasks finish and waits until
// every thread of the pool has ended.
class TaskPool {
 public:
  explicit TaskPool(Duration idle_retire, size_t max_threads = 0);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> fn);
  // As Submit; false, with the task dropped, when no thread could be started for it.
  [[nodiscard]] bool TrySubmit(std::function<void()> fn);
  PoolStats Stats() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vellicor::mconc
