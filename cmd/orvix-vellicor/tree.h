// The command tree of the executable: every command record, registered once at start-up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/orvix-vellicor/cli.h"

namespace vellicor::cmd {

// The root with its groups and every command registered so far.
std::unique_ptr<cli::Command> NewRootCommand();

// One registration per family of commands; each adds its commands to the root's tree.
void RegisterLifecycleCommands(cli::Command& root);
// config get|set|help, the hidden tool config-get|config-set|config-help|diag-enable, and
// support-report.
void RegisterConfigCommands(cli::Command& root);
// The cache client tools: cache get|put|head|delete, the hidden tool get|put|head|delete and the
// multi-key tool get-multi|put-multi|head-multi|delete-multi.
void RegisterCacheItemCommands(cli::Command& root);
// cache delete-namespace|info|list-namespaces|keys-since|push|pull and the hidden
// tool delete-namespace|info.
void RegisterCacheListingCommands(cli::Command& root);
// tool blob-hash, tool fenwix and tool fenwix clearsource.
void RegisterLocalTools(cli::Command& root);
// run: the supervisor.
void RegisterRunCommand(cli::Command& root);
// dashboard list|password|remove|url and the hidden tool adminpw and tool dashboard.
void RegisterDashboardCommands(cli::Command& root);
// Test builds: tool local-account add|list|password|remove.
void RegisterLocalAccountCommands(cli::Command& root);
// Test builds: policy init.
void RegisterPolicyCommands(cli::Command& root);
// tool cert.
void RegisterCertCommand(cli::Command& root);
// tool plexon; its help names the analytics address in effect when the tree is built.
void RegisterPlexonCommand(cli::Command& root);
// install and uninstall.
void RegisterInstallCommands(cli::Command& root);
// cache perf get|head|put: quick load tests of one request kind.
void RegisterCachePerfCommands(cli::Command& root);
// The hidden tool perf: the fixed suite of timed put/get tests.
void RegisterToolPerf(cli::Command& root);
// tool load-test-client.
void RegisterLoadTestCommands(cli::Command& root);

// A command record with its quick help, long help (Markdown template), handler and options. Its
// handler ends the process on the first SIGINT, SIGTERM or SIGHUP (rollcall::EndOnStopSignals).
std::unique_ptr<cli::Command> NewCommand(std::string name, std::string quick, std::string help,
                                         cli::Handler fn,
                                         const std::vector<cli::OptionDecl>& options);
// The same for a command whose handler runs a director: its signals stay blocked, for the
// director's signal thread to take.
std::unique_ptr<cli::Command> NewDirectorCommand(std::string name, std::string quick,
                                                 std::string help, cli::Handler fn,
                                                 const std::vector<cli::OptionDecl>& options);

// The group named `name` below `parent` (group commands only hold subcommands).
cli::Command& Group(cli::Command& parent, const std::string& name);

}  // namespace vellicor::cmd
