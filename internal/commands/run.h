// The supervisor (`run`): a long-lived process that never runs agent code itself. Before every
// start of the agent process it swaps a downloaded `<slug>-next` in as `<slug>`, writes its pid
// file, starts `<slug> tool wrun` with the arguments that followed "run", copies the child's
// standard output into its run log, and starts the child again whenever it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/timings.h"
#include "internal/config/config.h"
#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "rollcall/director.h"
#include "rollcall/worker.h"

namespace vellicor::commands {

// The value of the "process" field of every supervisor record.
inline constexpr std::string_view kMonitorProcess = "Orvix Vellicor service monitor";

// The arguments after the subcommand word "run" as the program entry finds it: the first
// non-empty argument after argument zero that does not begin with "-" and is not the value of a
// "-persist"/"--persist" option. None when there is no such "run" or it is the last argument.
std::vector<std::string> ArgsAfterRun(const std::vector<std::string>& argv);

// Swaps `<bin>/<slug>-next` in as `<bin>/<slug>` (the old one becoming `<slug>-previous`) when
// next exists, logging every failure but "does not exist" on `out`, and logs "upgrading Orvix
// Vellicor versions" when both executables answer "-version" within `version_limit` each, on
// `clock`.
void SwapExecutables(const std::string& bin, mlog::Output& out,
                     mconc::Duration version_limit = std::chrono::seconds(10),
                     mconc::Clock& clock = mconc::RealClock());

// The agent process's executable: `current` when it is a file; else `argv0` when that is a
// file; else `argv0` found on the search path; else `argv0` as it is.
std::string ChildExecutable(const std::string& current, const std::string& argv0);

// One pass per start of the agent process; a Worker whose Run is one pass and whose result the
// repeater around it discards.
class Supervisor : public rollcall::Worker {
 public:
  merrors::Error Cleanup() override { return {}; }
  // An empty persist directory becomes ".".
  merrors::Error Init() override;
  merrors::Error Run(rollcall::SignalChan signals) override;
  // The supervisor's pid file: the persist directory's RuntimeDir, once Init has run.
  std::string PidPath() const;

  std::string persist;
  bool flagLogStdout = false;
  bool flagLogStdoutAlso = false;
  std::vector<std::string> args;
  config::Config cfg;
  // Argument zero of the supervisor, and its whole command line for "run start".
  std::string argv0;
  std::string cmdline;
  agent::Timings timings;
  mconc::Duration version_limit = std::chrono::seconds(10);
  // Times the child's stop deadlines and the version checks; must outlive the supervisor.
  mconc::Clock* clock = &mconc::RealClock();
};

// Reads the persist directory's configuration (its error unchanged) and takes the child's
// arguments from the process's own command line.
merrors::Result<std::shared_ptr<Supervisor>> NewRun(const std::string& persist, bool log_stdout,
                                                    bool log_stdout_also,
                                                    agent::Timings timings = {});
merrors::Result<std::shared_ptr<Supervisor>> NewRunArgs(const std::string& persist, bool log_stdout,
                                                        bool log_stdout_also,
                                                        std::vector<std::string> args,
                                                        agent::Timings timings = {});

// The worker "run": hang-ups kept away from a repeater that runs `pass` at once and then on
// every `tick`.
std::shared_ptr<rollcall::Worker> NewSupervisorWorker(std::shared_ptr<rollcall::Worker> pass,
                                                      mconc::Duration tick,
                                                      mconc::Clock& clock = mconc::RealClock());

// Runs the supervisor under the service runner until it is stopped: 0, or 2 when the runner
// reports an error.
int RunSupervisor(std::shared_ptr<Supervisor> supervisor);

}  // namespace vellicor::commands
