// Go: run a short task on the process's elastic thread pool.
//
// An idle pool thread takes the task, or a new thread (with a small stack) starts for it, so
// tasks that wait on each other never deadlock for want of threads. Threads idle for a while
// retire. Tasks must not throw.
#pragma once

#include <cstddef>
#include <functional>

namespace vellicor::mconc {

void Go(std::function<void()> fn);

// Pool figures, for tests and metrics.
struct PoolStats {
  size_t threads = 0;  // alive pool threads
  size_t idle = 0;     // of which idle
};
PoolStats GoPoolStats();

}  // namespace vellicor::mconc
