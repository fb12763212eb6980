// The maintenance window: once a day, at a fixed clock time, the agent process is restarted
// when a restart is wanted, that is when the agent's restart reasons are not empty then.
//
// The window has a start and no end: reasons that appear after the start wait for the next
// day's start. The restart is a graceful signal on the agent process's master shutdown queue;
// the supervisor then starts the process again with the saved settings and any downloaded
// next version.
//
// Thread-safety: `Next`'s function may be called from any thread. Run runs on one task; the
// reasons function is called on it (the agent's reader takes the agent's read lock).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/time.h"
#include "rollcall/worker.h"

namespace vellicor::maintenance {

// The time left until the window's next start.
using NextFn = std::function<mconc::Duration()>;
using ReasonsFn = std::function<std::vector<std::string>()>;

// The time left, on `clock`, until the next moment after now at the clock time of `start`. A
// start in the local zone (how the settings file and the agent service give it) keeps its clock
// time across changes of daylight-saving time; a start equal to now counts as passed. A start
// in another, fixed zone moves on by whole days of 24 hours.
NextFn Next(const mtime::TimeOnly& start, mconc::Clock& clock);

class Maintenance : public rollcall::Worker {
 public:
  // `clock` and `master_shutdown`'s receiver must outlive Run.
  Maintenance(mlog::Logger logger, rollcall::SignalChan master_shutdown, NextFn next,
              ReasonsFn reasons_needed, mconc::Clock& clock);

  merrors::Error Init() override { return {}; }
  merrors::Error Cleanup() override { return {}; }
  // Waits for each start; with reasons, logs them, sends the graceful signal on the master
  // shutdown queue and waits for its own stop. A signal on `signals` ends it; never fails.
  merrors::Error Run(rollcall::SignalChan signals) override;

 private:
  mlog::Logger logger_;
  rollcall::SignalChan master_shutdown_;
  NextFn next_;
  ReasonsFn reasons_needed_;
  mconc::Clock& clock_;
};

}  // namespace vellicor::maintenance
