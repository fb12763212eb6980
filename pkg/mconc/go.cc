/*
 * Runs each submitted task on a detached thread, waking an idle one when there are enough for the
 * queue and starting a new one otherwise. Threads and submitters share one queue and its counters
 * under a single mutex, which is released while a task runs.
 */
#include "pkg/mconc/go.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace vellicor::mconc {
namespace {

// Sanitizer builds need larger frames; 512 KiB is ample for ordinary tasks otherwise.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 4 << 20;
#else
constexpr size_t kStackSize = 512 << 10;
#endif
constexpr auto kIdleRetire = std::chrono::seconds(30);

class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool();  // never destroyed: detached threads may outlive main
    return *pool;
  }

  void Submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    // A woken thread still counts as idle until it has the mutex again, so tasks already queued
    // are set against `idle_`. With one idle thread, the first Submit sees 1 > 0 and wakes it; a
    // second before it runs sees 1 > 1 fail and starts a thread.
    if (idle_ > queue_.size() - 1) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    Spawn();
  }

  PoolStats Stats() {
    std::lock_guard lock(mu_);
    return PoolStats{threads_, idle_};
  }

 private:
  void Spawn() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &Pool::Main, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      std::fprintf(stderr, "mconc: cannot start a thread (error %d)\n", rc);
      std::abort();
    }
  }

  static void* Main(void* arg) {
    static_cast<Pool*>(arg)->Work();
    return nullptr;
  }

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        // On a time-out the queue is tested once more under the lock, so a thread does not retire
        // past a task that has just been queued.
        bool woke = cv_.wait_for(lock, kIdleRetire, [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // release captures before counting as idle
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace

void Go(std::function<void()> fn) { Pool::Get().Submit(std::move(fn)); }
PoolStats GoPoolStats() { return Pool::Get().Stats(); }

}  // namespace vellicor::mconc
