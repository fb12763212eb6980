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

// Removes the pid file when it still holds this process's id: a process that has ended names no
// live process, and a file some other process has written since is left to it.
void RemovePidFile(const std::string& path);

// Ties this process's life to its supervisor's: when the parent process is the one whose id the
// supervisor's pid file holds, the parent's death from now on sends this process SIGTERM (the
// interrupt, which stops it as gracefully as the supervisor's own stop does); a parent already
// gone by then has the signal sent at once. Run by someone else (a shell, a test), nothing
// changes. True when the tie is made.
bool EndWithSupervisor(const std::string& supervisor_pid_path);

// The process's arguments, argument zero included, joined by blanks.
std::string CommandLine();

// Runs `args` (argument zero the program) with no input and standard error discarded, and returns
// its standard output. Past `limit` of `clock`'s time the child's group is killed and the error
// says so; a non-zero exit is the exit error.
merrors::Result<std::string> OutputOf(const std::vector<std::string>& args, mconc::Duration limit,
                                      mconc::Clock& clock = mconc::RealClock());

}  // namespace vellicor::commands
