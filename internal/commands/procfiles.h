// Small process helpers shared by the supervisor and the agent process: the pid file, the
// process's own command line, and a short child run whose output is wanted.
#pragma once

#include <string>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"

namespace vellicor::commands {

// Writes the own process id in decimal without a line end, mode 0644, replacing the file.
merrors::Error WritePidFile(const std::string& path);

// The process's arguments, argument zero included, joined by blanks.
std::string CommandLine();

// Runs `args` (argument zero the program) with no input and standard error discarded, and returns
// its standard output. Past `limit` the child's group is killed and the error says so; a non-zero
// exit is the exit error.
merrors::Result<std::string> OutputOf(const std::vector<std::string>& args, mconc::Duration limit);

}  // namespace vellicor::commands
