// How a process that runs no director ends on SIGINT, SIGTERM and SIGHUP: at once, the way a
// signal ends a process (a shell shows 130, 143 and 129), after removing the files it was writing
// and putting back the terminal settings it had changed.
//
// Only commands that hand their signals to a director keep them blocked (`BlockSignals` in
// shutdown.h); every other command calls `EndOnStopSignals` before it does anything that may wait.
// The clean-up runs inside the signal handler, so it uses only async-signal-safe calls on state
// published with atomics; registering and releasing are safe from any thread.
#pragma once

#include <termios.h>

#include <string>

namespace vellicor::rollcall {

struct StopFileSlot;

// Installs the ending handler for SIGINT, SIGTERM and SIGHUP and unblocks every signal in the
// calling thread, so that it and the threads it starts later behave like an ordinary program's.
void EndOnStopSignals();

// Ends the process as `sig` does by default (its own status, no clean-up of registrations).
[[noreturn]] void EndWithSignal(int sig);

// While armed, `path` is removed when a stop signal ends the process: a file that is not
// complete yet. Arm a new file's name before creating it; release it once the file is complete
// or renamed away. At most 1024 paths are armed at once; beyond that a path is not protected.
class RemoveOnStop {
 public:
  explicit RemoveOnStop(const std::string& path);
  ~RemoveOnStop() { Release(); }
  RemoveOnStop(const RemoveOnStop&) = delete;
  RemoveOnStop& operator=(const RemoveOnStop&) = delete;
  // Disarms: the file stays whatever happens next.
  void Release();

 private:
  StopFileSlot* slot_ = nullptr;
};

// While armed, the settings `saved` are put back on the terminal `fd` when a stop signal ends the
// process: a prompt that switched echo off leaves the terminal as it found it. One at a time.
class RestoreTerminalOnStop {
 public:
  RestoreTerminalOnStop(int fd, const termios& saved);
  ~RestoreTerminalOnStop();
  RestoreTerminalOnStop(const RestoreTerminalOnStop&) = delete;
  RestoreTerminalOnStop& operator=(const RestoreTerminalOnStop&) = delete;

 private:
  bool armed_ = false;
};

}  // namespace vellicor::rollcall
