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

// The connection options of the cache client tools: --user, --agent-jwt, --tls (alias --ssl) and
// --insecure-skip-verify. The `cache` commands take them hidden.
std::vector<cli::OptionDecl> CacheOptions();
// The same four, listed in help, and --debug.
std::vector<cli::OptionDecl> ProtobufOptions();

// `set` followed by `more`: a shared set with a command's own options.
std::vector<cli::OptionDecl> With(std::vector<cli::OptionDecl> set,
                                  const std::vector<cli::OptionDecl>& more);
// A boolean option with one name and a plain default.
cli::OptionDecl Flag(std::string name, std::string help, std::string def = "false");

// The value of --persist; an empty one (an empty variable) means the working directory.
std::string PersistOption(const cli::Command& c);

}  // namespace vellicor::cmd
