// The agent's root logger: JSON lines to the agent's log output at a switchable level, with
// every line at or above the starting level also copied into the log rings (for the dashboard's
// recent lines and the log uploader).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "pkg/mlog/logger.h"
#include "pkg/queue/ring.h"

namespace vellicor::i15n {

struct LoggerSetup {
  mlog::Logger logger;
  // 0 info, -1 debug; shared by every logger derived from `logger`.
  std::shared_ptr<mlog::LevelSwitch> level;
};

// Starts at debug when `debug` is set, else at info. A line reaches the rings (each in list
// order) only when its level is at or above both the starting level and the current one, so a
// logger started at info never copies debug lines even while switched to debug. `out` receives
// every line the switch lets through. With no rings nothing is copied.
LoggerSetup NewLoggerSetup(bool debug, std::vector<std::shared_ptr<queue::RingQueue>> rings,
                           std::shared_ptr<mlog::Output> out);

}  // namespace vellicor::i15n
