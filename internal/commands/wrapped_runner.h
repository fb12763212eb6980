// WrappedRunner: the agent process (`tool wrun`). It opens the agent log, builds the agent with
// the command-line overrides, writes its pid file and the persist directory's README, and runs
// the agent as the only worker of a director that listens on the master shutdown queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/agent/timings.h"
#include "internal/config/config.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "rollcall/signal.h"

namespace vellicor::commands {

class WrappedRunner {
 public:
  // The whole life of the agent process; returns after the agent stopped. `shutdown` is the
  // queue the director reads (the master shutdown queue).
  merrors::Error Run(rollcall::SignalChan shutdown);

  std::optional<bool> flagDebug;
  std::optional<int64_t> flagHTTPPort;
  std::optional<int64_t> flagProtobufPort;
  std::optional<bool> flagAutoUpdates;
  std::string flagPersist;
  bool flagLogStdout = false;
  bool flagLogStdoutAlso = false;
  rollcall::SignalChan masterShutdownChan;
  config::Config cfg;
  agent::Timings timings;
};

// Reads the persist directory's configuration (laying the directory out); its error comes back
// unchanged.
merrors::Result<WrappedRunner> NewWrappedRunner(
    const std::string& persist, std::optional<int64_t> http_port,
    std::optional<int64_t> protobuf_port, std::optional<bool> debug,
    std::optional<bool> auto_updates, bool log_stdout, bool log_stdout_also,
    rollcall::SignalChan master_shutdown, agent::Timings timings = {});

// Writes every line to each of `outs`, in order.
std::shared_ptr<mlog::Output> TeeOutput(std::vector<std::shared_ptr<mlog::Output>> outs);

}  // namespace vellicor::commands
