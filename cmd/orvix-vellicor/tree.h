// The command tree of the executable: every command record, registered once at start-up.
#pragma once

#include <memory>

#include "cmd/orvix-vellicor/cli.h"

namespace vellicor::cmd {

// The root with its groups and every command registered so far.
std::unique_ptr<cli::Command> NewRootCommand();

// One registration per family of commands; each adds its commands to the root's tree.
void RegisterLifecycleCommands(cli::Command& root);

// The group named `name` below `parent` (group commands only hold subcommands).
cli::Command& Group(cli::Command& parent, const std::string& name);

}  // namespace vellicor::cmd
