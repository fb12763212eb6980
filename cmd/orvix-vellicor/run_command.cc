// run: the supervisor that keeps the agent process running.
#include <cstdio>

#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/lifecycle_help.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/start_hook.h"
#include "cmd/orvix-vellicor/tree.h"
#include "internal/commands/run.h"

namespace vellicor::cmd {

namespace {

// The agent options (--debug, --http-port, ...) are not read here: they reach the agent process
// with the arguments that follow "run", and it parses them itself.
int RunAgent(cli::Command& c) {
  const std::string persist = PersistOption(c);
  if (!runConfigCheckOkay(persist)) return 1;
  auto supervisor = commands::NewRun(persist, c.Bool("--log-stdout"), c.Bool("--log-stdout-also"),
                                     ProgramTimings());
  if (!supervisor) {
    std::fprintf(stderr, "%s\n", supervisor.error().Text().c_str());
    return 1;
  }
  return commands::RunSupervisor(*supervisor);
}

}  // namespace

void RegisterRunCommand(cli::Command& root) {
  root.Add(NewDirectorCommand("run", "Run the agent.", RunHelp(), RunAgent, RunOptions()));
}

}  // namespace vellicor::cmd
