// spawn_bench: round trips through mconc::Spawn (submit a task, wait until it has run) from 1, 8
// and 64 submitter threads at once, against the classic hand-off of the same work to a fixed set of
// std::threads waiting on one condition variable over a shared queue.
//
//   ./spawn_bench [--trips N]   (round trips per submitter; default 20000)
//
// Prints each one's round trips per second and the ratio Spawn / plain.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/mconc/spawn.h"

namespace {

using Submit = std::function<void(std::function<void()>)>;

// A fixed set of threads over one queue and one condition variable.
class PlainPool {
 public:
  explicit PlainPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~PlainPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Submit(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Round trips per second: each submitter hands over a task and sleeps until it has run.
double RoundTrips(const Submit& submit, int submitters, int trips) {
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < submitters; ++s) {
    threads.emplace_back([&] {
      std::atomic<uint32_t> done{0};
      for (int i = 1; i <= trips; ++i) {
        submit([&done, i] {
          done.store(static_cast<uint32_t>(i), std::memory_order_release);
          done.notify_one();
        });
        for (uint32_t d = done.load(std::memory_order_acquire); d != static_cast<uint32_t>(i);
             d = done.load(std::memory_order_acquire)) {
          done.wait(d, std::memory_order_acquire);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(submitters) * trips / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  int trips = 20000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trips") == 0 && i + 1 < argc) {
      trips = std::atoi(argv[++i]);
    } else {
      fmt::print(stderr, "usage: {} [--trips N]\n", argv[0]);
      return 2;
    }
  }
  const Submit go = [](std::function<void()> fn) { vellicor::mconc::Spawn(std::move(fn)); };
  fmt::print("{:<12} {:>14} {:>14} {:>8}\n", "submitters", "Spawn trips/s", "plain trips/s",
             "ratio");
  for (int submitters : {1, 8, 64}) {
    RoundTrips(go, submitters, trips / 10);  // warm: the pool's threads exist
    const double ours = RoundTrips(go, submitters, trips);
    double plain = 0;
    {
      // As many threads as there can be tasks in flight, like the elastic pool has.
      PlainPool pool(submitters);
      const Submit submit = [&](std::function<void()> fn) { pool.Submit(std::move(fn)); };
      RoundTrips(submit, submitters, trips / 10);
      plain = RoundTrips(submit, submitters, trips);
    }
    fmt::print("{:<12} {:>14.0f} {:>14.0f} {:>8.2f}\n", submitters, ours, plain, ours / plain);
  }
  return 0;
}
