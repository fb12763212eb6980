#include "internal/maintenance/maintenance.h"

#include <time.h>

#include "pkg/mconc/select.h"
#include "product/signal_generator.h"

namespace vellicor::maintenance {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

mconc::TimePoint FromUnix(time_t sec, int nsec) {
  return mconc::TimePoint(seconds(sec) + nanoseconds(nsec));
}

}  // namespace

NextFn Next(const mtime::TimeOnly& start, mconc::Clock& clock) {
  const mtime::Civil at = start.ToCivil();  // the clock time in the start's own zone
  // A start placed in local time carries the local offset of its own date.
  const bool local = start.Offset() == mtime::LocalOffset(start.Unix());
  const int offset = start.Offset();
  return [at, local, offset, &clock]() -> mconc::Duration {
    const mconc::TimePoint now = clock.Now();
    const time_t now_sec = std::chrono::floor<seconds>(now).time_since_epoch().count();
    tm today{};
    localtime_r(&now_sec, &today);
    if (!local) {
      mtime::Civil c = at;
      c.year = today.tm_year + 1900;
      c.month = today.tm_mon + 1;
      c.day = today.tm_mday;
      mconc::TimePoint t = mtime::Time::FromCivil(c, offset).ToTimePoint();
      while (t <= now) t += std::chrono::hours(24);
      return t - now;
    }
    // mktime normalises the fields it is given (a day past the month's end, a clock time that
    // the change to summer time skips), so each try starts again from the wanted clock time.
    // Two days always reach a later start; the bound only guards against a failing mktime.
    for (int day = today.tm_mday; day <= today.tm_mday + 2; ++day) {
      tm t{};
      t.tm_year = today.tm_year;
      t.tm_mon = today.tm_mon;
      t.tm_mday = day;
      t.tm_hour = at.hour;
      t.tm_min = at.minute;
      t.tm_sec = at.second;
      t.tm_isdst = -1;
      const mconc::TimePoint when = FromUnix(mktime(&t), at.nanosecond);
      if (when > now) return when - now;
    }
    return std::chrono::hours(24);
  };
}

Maintenance::Maintenance(mlog::Logger logger, rollcall::SignalChan master_shutdown, NextFn next,
                         ReasonsFn reasons_needed, mconc::Clock& clock)
    : logger_(std::move(logger)),
      master_shutdown_(std::move(master_shutdown)),
      next_(std::move(next)),
      reasons_needed_(std::move(reasons_needed)),
      clock_(clock) {}

merrors::Error Maintenance::Run(rollcall::SignalChan signals) {
  std::optional<rollcall::SignalPtr> sig;
  for (;;) {
    if (mconc::Select(mconc::Recv(signals, sig), mconc::After(clock_, next_())) == 0) return {};
    const std::vector<std::string> reasons = reasons_needed_();
    if (reasons.empty()) continue;
    logger_.Info("shutting down due to maintenance window", mlog::Strings("reasons", reasons));
    // The director takes the signal; a stop of this worker meanwhile must not leave it waiting.
    rollcall::SignalPtr graceful = product::SignalGenerator().SignalGraceful();
    if (mconc::Select(mconc::Send(master_shutdown_, graceful), mconc::Recv(signals, sig)) == 1) {
      return {};
    }
    // The shutdown just set off reaches this worker too.
    signals.Recv();
    return {};
  }
}

}  // namespace vellicor::maintenance
