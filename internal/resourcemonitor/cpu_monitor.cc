/*
 * Turns readings of consumed CPU time into load percentages and serves their rounded average. Init
 * comes first, since Run uses the logger, the commands and the metrics without testing them. Run
 * keeps the last good reading and its time as a baseline, and a later good reading gives one
 * sample from the difference. Samples reach Usage only through the shared metrics object.
 */
#include "internal/resourcemonitor/cpu_monitor.h"

#include <sched.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "pkg/mconc/select.h"
#include "pkg/mconc/ticker.h"

namespace vellicor::resourcemonitor {
// The affinity mask comes first, so a process pinned to 2 of 8 processors gets 2. If that call
// fails or counts none, the standard library's figure serves, with its 0 for "unknown" turned into
// 1. Run divides by the result, so it must never be 0.
int LogicalCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

CPUMonitor::CPUMonitor(std::optional<mlog::Logger> logger, std::shared_ptr<queue::Float64> metrics,
                       std::shared_ptr<sys::Commands> commands, mconc::Duration monitor_interval,
                       mconc::Clock& clock)
    : logger_(std::move(logger)),
      cpu_count_(LogicalCPUCount()),
      metrics_(std::move(metrics)),
      commands_(std::move(commands)),
      monitor_interval_(monitor_interval),
      clock_(clock) {}

std::shared_ptr<CPUMonitor> NewCPUMonitor(std::optional<mlog::Logger> logger,
                                          std::shared_ptr<queue::Float64> metrics,
                                          std::shared_ptr<sys::Commands> commands,
                                          mconc::Duration monitor_interval, mconc::Clock& clock) {
  return std::make_shared<CPUMonitor>(std::move(logger), std::move(metrics), std::move(commands),
                                      monitor_interval, clock);
}

merrors::Error CPUMonitor::Init() {
  if (!logger_) return merrors::New("CPU Monitor: Logger is nil");
  logger_ = logger_->With(mlog::String("component", "cpu_monitor"));
  if (!metrics_) return merrors::New("CPU Monitor: Load Queue is nil");
  if (!commands_) return merrors::New("CPU Monitor: Undefined commands runner");
  if (monitor_interval_ <= mconc::Duration::zero()) monitor_interval_ = kDefaultInterval;
  return {};
}

merrors::Error CPUMonitor::Run(rollcall::SignalChan signals) {
  mconc::TimePoint start = clock_.Now();
  mconc::Ticker ticker(clock_, monitor_interval_);
  sys::RunTime prev;
  if (auto t = commands_->GetRunTime()) {
    prev = *t;
  } else {
    // The loop starts all the same: prev stays at zero, so the first good sample counts all CPU
    // time used so far.
    logger_->Error("Could not set first usage times", mlog::Err(t.error()));
  }
  for (;;) {
    std::optional<rollcall::SignalPtr> sig;
    std::optional<mconc::TimePoint> tick;
    if (mconc::Select(mconc::Recv(signals, sig), mconc::Recv(ticker.C(), tick)) == 0) {
      ticker.Stop();
      return {};
    }
    auto t = commands_->GetRunTime();
    const mconc::TimePoint now = clock_.Now();
    if (!t) {
      logger_->Error("Could not lookup usage times", mlog::Err(t.error()));
      // A failed reading counts as full load. prev and start stay as they are, so the next good
      // sample spans the failed interval too.
      metrics_->Add(100);
      continue;
    }
    const double used =
        static_cast<double>(t->user_ns + t->kernel_ns - prev.user_ns - prev.kernel_ns);
    const double elapsed = static_cast<double>((now - start).count());
    if (elapsed <= 0) continue;  // a clock that did not move gives no share to measure
    // For example, 4 s of CPU time in 10 s on 4 processors gives 4 / 10 / 4 * 100 = 10.
    metrics_->Add(used / elapsed / cpu_count_ * 100);
    prev = *t;
    start = now;
  }
}

int64_t CPUMonitor::Usage() {
  // Rounding comes before the range checks, so 100.4 passes as 100 while 100.5 becomes 101, warns
  // and is cut to 100.
  const auto cpu = static_cast<int64_t>(std::round(metrics_->Average()));
  const mlog::Logger& log = logger_ ? *logger_ : mlog::Discard();
  if (cpu > 100) {
    log.Warn("Unexpected high cpu usage", mlog::Int("cpu", cpu));
    return 100;
  }
  if (cpu < 0) {
    log.Warn("Unexpected low cpu usage", mlog::Int("cpu", cpu));
    return 0;
  }
  return cpu;
}

}  // namespace vellicor::resourcemonitor
