/*
 * Runs callbacks at their deadlines, for real time and for a fake clock. Positive real delays go
 * to one detached thread that sleeps until the earliest deadline, while fake timers fire on
 * whichever thread calls Advance. Both sides keep timers in a map ordered by deadline and id, take
 * a timer out before running it, and run it with the mutex released, so a callback may itself arm
 * or stop timers. After and WaitFor are built on AfterFunc and so work with either clock.
 */
#include "pkg/mconc/clock.h"

#include <condition_variable>
#include <queue>
#include <thread>
#include <vector>

namespace vellicor::mconc {
namespace {

// One thread serves every real timer: a map ordered by steady deadline.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // never destroyed: timers may fire at exit
    return *t;
  }

  Timer Add(Duration d, std::function<void()> fn) {
    auto deadline = std::chrono::steady_clock::now() + d;
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    auto it = timers_.emplace(std::make_pair(deadline, id), std::move(fn)).first;
    // The loop sleeps until the earliest deadline, so only a new earliest one must wake it; a
    // later one (a request's time-out behind others like it) costs no wake-up.
    if (it == timers_.begin()) cv_.notify_one();
    return Timer([this, deadline, id] {
      std::lock_guard lock(mu_);
      // False once Loop has taken the timer out, even while its callback is still running; Stop
      // does not wait for that callback to end.
      return timers_.erase(std::make_pair(deadline, id)) > 0;
    });
  }

 private:
  TimerThread() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      // A copy: Stop() may erase the node, key and all, while we wait.
      const auto deadline = it->first.first;
      if (deadline > std::chrono::steady_clock::now()) {
        // After any wake the loop starts over, because the wake may be spurious, this timer may
        // have been stopped, or an earlier one may have been added.
        cv_.wait_until(lock, deadline);
        continue;
      }
      auto fn = std::move(it->second);
      timers_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 0;
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
      timers_;
};

class Real : public Clock {
 public:
  TimePoint Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    if (d <= Duration::zero()) {
      fn();
      return Timer();
    }
    return TimerThread::Get().Add(d, std::move(fn));
  }
};

}  // namespace

Event Clock::After(Duration d) {
  Event ev;
  AfterFunc(d, [ev] { ev.Set(); });
  return ev;
}

bool Clock::WaitFor(const Event& ev, Duration d) {
  if (ev.IsSet()) return true;
  Event timeout;
  Timer t = AfterFunc(d, [timeout] { timeout.Set(); });
  // Wake on either: a waiter registered on both events.
  internal::Waiter w;
  // Both registrations come before the flags are tested, so a Set in between is either seen by the
  // test or leaves `notified` true, and no wake-up is lost.
  ev.selectable()->AddWaiter(&w);
  timeout.selectable()->AddWaiter(&w);
  while (!ev.IsSet() && !timeout.IsSet()) {
    std::unique_lock lock(w.mu);
    w.cv.wait(lock, [&] { return w.notified; });
    w.notified = false;
  }
  // The events hold bare pointers to `w`, which lives in this stack frame, so both must drop it
  // before the return.
  timeout.selectable()->RemoveWaiter(&w);
  ev.selectable()->RemoveWaiter(&w);
  t.Stop();
  return ev.IsSet();
}

Clock& RealClock() {
  static Real* real = new Real();
  return *real;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (d <= Duration::zero()) {
    // `fn` may call Now or AfterFunc, which lock the same non-recursive mutex.
    lock.unlock();
    fn();
    return Timer();
  }
  auto key = std::make_pair(now_ + d, next_id_++);
  timers_.emplace(key, std::move(fn));
  cv_.notify_all();
  // The handle keeps a bare pointer to this clock, so Stop must not be called after the clock is
  // gone.
  return Timer([this, key] {
    std::lock_guard lock(mu_);
    return timers_.erase(key) > 0;
  });
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const TimePoint target = now_ + d;
  for (;;) {
    // Looked up afresh each round, so a timer armed by a callback fires too if it is due by
    // `target`: Advance(3s) over a timer that re-arms every 1s can fire it three times.
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > target) break;
    if (it->first.first > now_) now_ = it->first.first;
    auto fn = std::move(it->second);
    timers_.erase(it);
    ++fired_;
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = target;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

uint64_t FakeClock::FiredTimers() {
  std::lock_guard lock(mu_);
  return fired_;
}

bool FakeClock::AwaitTimers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
}

}  // namespace vellicor::mconc
