// Small process helpers shared by the supervisor and the agent process: the pid file, the
// process's own command line, a child's output copied line by line, and a short child run whose
// output is wanted.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/merrors/error.h"

namespace vellicor::commands {

// Writes the own process id in decimal without a line end, mode 0644, replacing the file.
merrors::Error WritePidFile(const std::string& path);

// The process's arguments, argument zero included, joined by blanks.
std::string CommandLine();

// The longest piece of a line handed on at once: a longer line comes out in pieces of this size,
// so a writer that never ends its line cannot stop the pipe from draining.
inline constexpr size_t kMaxLinePiece = 64 * 1024;

// Reads `fd` until end of file and calls `emit` for each line (without its line end) or piece of
// a long line; a last line without line end is emitted too. Once `stop` is set, it also returns
// when nothing has arrived for a tenth of a second (a grandchild may keep the pipe open). Does not
// close `fd`.
void CopyLines(int fd, const std::function<void(std::string_view)>& emit, const mconc::Event* stop);

// Runs `args` (argument zero the program) with no input and standard error discarded, and returns
// its standard output. Past `limit` the child's group is killed and the error says so; a non-zero
// exit is the exit error.
merrors::Result<std::string> OutputOf(const std::vector<std::string>& args, mconc::Duration limit);

}  // namespace vellicor::commands
