#include "pkg/mtime/jitter.h"

#include <cmath>
#include <mutex>
#include <random>

namespace vellicor::mtime {

namespace {

// A uniform whole number in [0, n).
int64_t SharedRandom(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
}

}  // namespace

Duration Jitter(Duration d) {
  double v = std::fabs(double(d.Nanoseconds()));
  if (v == 0) v = 1;
  const int64_t n = int64_t(v / 5 + 1);
  const double r = double(SharedRandom(n));
  double b = (r + v) - v / 10;
  if (b < 1) b = 1;
  if (d.Nanoseconds() < 0) b = -b;
  // |b| is at most 110 % of |d|; beyond the 64-bit range it stays at the range's end.
  if (b >= 9223372036854775807.0) return Duration(INT64_MAX);
  if (b <= -9223372036854775808.0) return Duration(INT64_MIN);
  return Duration(int64_t(b));
}

}  // namespace vellicor::mtime
