#include "pkg/mtime/rate_limiter.h"

#include <algorithm>

namespace vellicor::mtime {

RateLimiter::RateLimiter(int64_t allow, Duration interval, NowFn now)
    : allow_(double(allow)),
      interval_(double(interval.Nanoseconds())),
      now_(std::move(now)),
      available_(allow),
      last_now_(now_()) {}

bool RateLimiter::Allow() {
  if (available_.fetch_sub(1) - 1 >= 0) return true;
  available_.fetch_add(1);
  std::lock_guard lock(lock_);
  // Another caller may have refilled while we waited for the lock.
  if (available_.fetch_sub(1) - 1 >= 0) return true;
  const TimePoint now = now_();
  const double accrued_f = double((now - last_now_).count()) / interval_ * allow_;
  // A count outside the 64-bit range (or no count at all, for a zero interval) passes nothing.
  int64_t accrued = -1;
  if (accrued_f >= -9223372036854775808.0 && accrued_f < 9223372036854775808.0) {
    accrued = int64_t(accrued_f);
  }
  if (accrued <= 0) {
    // last_now_ stays, so time keeps accruing from the last refill.
    available_.fetch_add(1);
    return false;
  }
  available_.store(int64_t(std::min(allow_, double(accrued))) - 1);
  last_now_ = now;
  return true;
}

std::unique_ptr<RateLimiter> NewRateLimiter(int64_t allow, Duration interval,
                                            RateLimiter::NowFn now) {
  return std::make_unique<RateLimiter>(allow, interval, std::move(now));
}

}  // namespace vellicor::mtime
