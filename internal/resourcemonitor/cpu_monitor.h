// The CPU-load monitor: a worker that samples the process's share of all processors every
// interval into a ring of numbers, whose rounded mean is the agent's current CPU load (reported
// by the health route and the cache protocol's information reply).
//
// `Usage` is safe from any thread while `Run` samples; Init, Run and Cleanup follow the worker
// life cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/sys/commands.h"
#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "pkg/queue/ring.h"
#include "rollcall/worker.h"

namespace vellicor::resourcemonitor {

class ResourceMetrics {
 public:
  virtual ~ResourceMetrics() = default;
  // The current CPU load in whole percent, 0..100.
  virtual int64_t Usage() = 0;
};

// The number of logical processors this process may run on.
int LogicalCPUCount();

class CPUMonitor : public rollcall::Worker, public ResourceMetrics {
 public:
  static constexpr mconc::Duration kDefaultInterval = std::chrono::seconds(10);

  // An absent logger, metrics or commands makes Init fail; an interval of 0 or less means
  // kDefaultInterval. `clock` must outlive the monitor.
  CPUMonitor(std::optional<mlog::Logger> logger, std::shared_ptr<queue::Float64> metrics,
             std::shared_ptr<sys::Commands> commands, mconc::Duration monitor_interval,
             mconc::Clock& clock = mconc::RealClock());

  merrors::Error Init() override;
  // Samples every interval until a signal arrives (or the queue closes); never fails.
  merrors::Error Run(rollcall::SignalChan signals) override;
  merrors::Error Cleanup() override { return {}; }
  int64_t Usage() override;

 private:
  std::optional<mlog::Logger> logger_;
  double cpu_count_;
  std::shared_ptr<queue::Float64> metrics_;
  std::shared_ptr<sys::Commands> commands_;
  mconc::Duration monitor_interval_;
  mconc::Clock& clock_;
};

std::shared_ptr<CPUMonitor> NewCPUMonitor(std::optional<mlog::Logger> logger,
                                          std::shared_ptr<queue::Float64> metrics,
                                          std::shared_ptr<sys::Commands> commands,
                                          mconc::Duration monitor_interval,
                                          mconc::Clock& clock = mconc::RealClock());

}  // namespace vellicor::resourcemonitor
