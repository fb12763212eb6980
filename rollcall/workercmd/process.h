// Command and Process: a child process description and the child once started.
//
// A Process runs in a process group of its own (its id is the group's id), so the whole group
// can be interrupted or killed: its children too, unless they moved to another group. It starts
// with an empty signal mask and default signal actions, whatever the parent blocks or ignores,
// and with no descriptors of the parent's beyond its three standard streams.
//
// The child is reaped only under the Process's lock, and signals are sent only under that lock
// while it has not been reaped, so a late signal can never reach another process that was given
// the same id. Thread-safety: Wait from one thread; Interrupt, Kill and Pid from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::rollcall::workercmd {

class Process;

struct Command {
  // Executable path, run as given (no search of PATH).
  std::string path;
  // Argument vector including argument zero; when empty, {path} is used.
  std::vector<std::string> args;
  // Working directory of the child; empty means the parent's.
  std::string dir;
  // Environment as "KEY=value" entries; nullopt means the parent's.
  std::optional<std::vector<std::string>> env;
  // Descriptors that become the child's standard streams; -1 means /dev/null. They are not
  // closed or taken over.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Set by WorkerCommand::Run once the child has started.
  std::shared_ptr<Process> process;

  // argv[0]: args[0], or path when there are no args.
  const std::string& FirstArg() const { return args.empty() ? path : args[0]; }
};

// "process already finished": the child has been reaped, nothing can be sent to it.
extern const merrors::Error ErrProcessDone;

// How a child ended, when not with exit code 0: "exit status 3", "signal: interrupt",
// "signal: killed" (with " (core dumped)" when it dumped core).
class ExitErrorNode : public merrors::ErrorNode {
 public:
  ExitErrorNode(std::string text, int exit_code, int signal)
      : ErrorNode(std::move(text)), exit_code_(exit_code), signal_(signal) {}
  // The exit code, or -1 when a signal ended the child.
  int exit_code() const { return exit_code_; }
  // The signal that ended the child, or 0.
  int signal() const { return signal_; }

 private:
  int exit_code_;
  int signal_;
};

class Process {
 public:
  // Starts `cmd` with posix_spawn; the error names the path ("fork/exec <path>: <reason>").
  static merrors::Result<std::shared_ptr<Process>> Start(const Command& cmd);

  explicit Process(pid_t pid) : pid_(pid) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Blocks until the child has ended, then reaps it. Nil for exit code 0, else an error with an
  // ExitErrorNode. Call once.
  merrors::Error Wait();
  // SIGINT to the child's process group: this system's console break.
  merrors::Error Interrupt();
  // SIGKILL to the child and to its process group. ErrProcessDone once reaped.
  merrors::Error Kill();

 private:
  merrors::Error SignalLocked(int sig, bool group);

  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
};

}  // namespace vellicor::rollcall::workercmd
