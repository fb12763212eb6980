// RateLimiter: lets at most `allow` events through per `interval` (a token bucket that starts
// full and refills, in one step, only when an event finds it empty).
//
// After the allowance is spent, the next event passes once interval/allow has gone by since
// the last refill; after a quiet spell up to `allow` pass at once. Allow() is safe from any
// number of threads: the common case is one atomic subtraction, refills are serialised by a
// mutex. Time comes only from the `now` function (for tests, a FakeClock's Now).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"

namespace vellicor::mtime {

class RateLimiter {
 public:
  using NowFn = std::function<TimePoint()>;

  RateLimiter(int64_t allow, Duration interval, NowFn now);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True when one more event may pass now.
  bool Allow();

 private:
  const double allow_;
  const double interval_;  // nanoseconds
  const NowFn now_;
  std::atomic<int64_t> available_;
  std::mutex lock_;     // serialises refills; guards last_now_
  TimePoint last_now_;  // the time of the last refill
};

std::unique_ptr<RateLimiter> NewRateLimiter(int64_t allow, Duration interval,
                                            RateLimiter::NowFn now);

}  // namespace vellicor::mtime
