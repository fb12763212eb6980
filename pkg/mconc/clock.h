// Clock: the one source of time for every timer, sleep and ticker, so that tests can run
// minutes of behaviour in microseconds with FakeClock.
//
// Now() is wall-clock time (it stamps records). Timers of RealClock measure with a steady clock.
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/mconc/event.h"

namespace vellicor::mconc {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A pending timer; Stop() cancels it (true when it had not fired yet). Dropping the handle does
// not cancel it.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::function<bool()> stop) : stop_(std::move(stop)) {}
  bool Stop() { return stop_ ? stop_() : false; }

 private:
  std::function<bool()> stop_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Runs `fn` once `d` has passed (at once for d <= 0), on a timer thread or, for FakeClock,
  // inside Advance. `fn` must be short and must not block.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;

  // An event set once `d` has passed.
  Event After(Duration d);
  // Blocks for `d` of this clock's time.
  void Sleep(Duration d) { After(d).Wait(); }
  // Blocks until `ev` is set or `d` has passed; true when set.
  bool WaitFor(const Event& ev, Duration d);
  Duration Since(TimePoint t) { return Now() - t; }
};

// The process's real clock.
Clock& RealClock();

// A clock that moves only when told. Timers fire inside Advance/Set, in deadline order.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by `d`, firing every timer that falls due, in order.
  void Advance(Duration d);
  // Number of timers that have not fired or been stopped.
  size_t PendingTimers();
  // Number of timers fired so far. Unlike a fall in PendingTimers, it cannot be hidden by code
  // that arms its next timer as soon as one fires.
  uint64_t FiredTimers();
  // Blocks (real time, bounded by `limit`) until at least `n` timers are pending; true on
  // success. Tests call it before Advance so that the code under test has armed its timer.
  bool AwaitTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  uint64_t next_id_ = 0;
  uint64_t fired_ = 0;
  // (deadline, id) -> callback; the id keeps insertion order among equal deadlines.
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> timers_;
};

}  // namespace vellicor::mconc
