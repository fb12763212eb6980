// Go: run a short task on the process's elastic thread pool.
//
// An idle pool thread takes the task, or a new thread (with a small stack) starts for it, so
// tasks that wait on each other never deadlock for want of threads. Threads idle for a while
// retire. Tasks must not throw.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "pkg/mconc/clock.h"

namespace vellicor::mconc {

void Go(std::function<void()> fn);

// Pool figures, for tests and metrics.
struct PoolStats {
  size_t threads = 0;  // alive pool threads
  size_t idle = 0;     // of which idle
};
PoolStats GoPoolStats();

// The elastic pool behind Go; a separate one serves tests and benchmarks that need their own
// retirement time or figures.
//
// Submit hands the task to the most recently idled thread (its cache is the warmest, and the
// threads idle longest are the ones that retire) or, when none is idle, starts a thread for it:
// every task gets a thread of its own at once. A thread idle for `idle_retire` ends.
//
// Thread-safety: Submit and Stats may be called from any thread, tasks included. The
// destructor must not run on a thread of the pool: it lets running tasks finish and waits until
// every thread of the pool has ended.
class GoPool {
 public:
  explicit GoPool(Duration idle_retire);
  ~GoPool();
  GoPool(const GoPool&) = delete;
  GoPool& operator=(const GoPool&) = delete;

  void Submit(std::function<void()> fn);
  PoolStats Stats() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vellicor::mconc
