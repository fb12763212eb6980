// The process's CPU times, read from the operating system.
//
// Only differences between two readings mean anything. Command is safe to use from one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "pkg/merrors/error.h"

namespace vellicor::sys {

struct RunTime {
  int64_t user_ns = 0;    // CPU time spent in user mode, nanoseconds
  int64_t kernel_ns = 0;  // CPU time spent in the kernel, nanoseconds
};

// What CPU-time readers need; tests substitute a scripted implementation.
class Commands {
 public:
  virtual ~Commands() = default;
  virtual merrors::Result<RunTime> GetRunTime() = 0;
};

// The standard Commands: the times of the running process (getrusage).
class Command : public Commands {
 public:
  Command() = default;
  Command(pid_t handle, bool found_handle) : handle_(handle), found_handle_(found_handle) {}

  // Takes the current process as its handle when it has none yet, then reads its times.
  merrors::Result<RunTime> GetRunTime() override;

 private:
  pid_t handle_ = 0;
  bool found_handle_ = false;
};

// A Command for the current process.
std::shared_ptr<Command> NewCommand();

}  // namespace vellicor::sys
