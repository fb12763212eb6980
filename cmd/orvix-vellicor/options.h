// The option sets that several commands share, with their environment variables.
#pragma once

#include <string>
#include <vector>

#include "cmd/orvix-vellicor/cli.h"

namespace vellicor::cmd {

// --persist.
std::vector<cli::OptionDecl> PersistOptions();
// The persist options, --debug (optional), --log-stdout and --log-stdout-also.
std::vector<cli::OptionDecl> AgentOptions();
// The agent options, --auto-updates (optional), --http-port and --protobuf-port (optional).
std::vector<cli::OptionDecl> RunOptions();

// The value of --persist; an empty one (an empty variable) means the working directory.
std::string PersistOption(const cli::Command& c);

}  // namespace vellicor::cmd
