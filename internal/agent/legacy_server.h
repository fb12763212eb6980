// The legacy cache server: a child process of the agent that serves the older cache protocol out
// of a directory of its own. The agent only starts it, logs what it writes and stops it.
//
// The child is `program` with the arguments "-P" and `<persist>/legacy_cache`, run in the persist
// directory with the agent's environment and no standard input. Each of its output streams is
// read by a task of its own, line by line, and every line (or 64 KiB piece of a longer one) goes
// to the logger as "legacy-cache-server: <line>", at info for standard output and at error for
// standard error. A shutdown signal reaches the child's group as the console break; the worker
// ends when the child does, with the child's exit error.
//
// Thread-safety: OpenPipes, then the worker calls, from the director; the destructor once the
// director is done with it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "pkg/mconc/event.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "rollcall/worker.h"
#include "rollcall/workercmd/worker_command.h"

namespace vellicor::agent {

// The program of the legacy cache server under the install directory.
std::string LegacyCacheServerProgram(const std::string& install_dir);

class LegacyCacheServer : public rollcall::Worker {
 public:
  LegacyCacheServer(std::string program, const std::string& persist, mlog::Logger logger);
  ~LegacyCacheServer() override;
  LegacyCacheServer(const LegacyCacheServer&) = delete;
  LegacyCacheServer& operator=(const LegacyCacheServer&) = delete;

  // Creates the pipe of standard output, then that of standard error, and starts their readers.
  // A failure is logged ("legacy cache server failed to pipe stdout" or "... stderr") and
  // returned, and leaves nothing open.
  merrors::Error OpenPipes();

  merrors::Error Init() override { return command_->Init(); }
  merrors::Error Run(rollcall::SignalChan signals) override;
  merrors::Error Cleanup() override { return command_->Cleanup(); }

 private:
  // Closes the write ends, lets the readers drain what is left and waits for them. Safe to
  // call again.
  void Finish();

  const std::shared_ptr<rollcall::workercmd::Command> cmd_;
  const std::shared_ptr<rollcall::workercmd::WorkerCommand> command_;
  const mlog::Logger logger_;
  int pipes_[2][2] = {{-1, -1}, {-1, -1}};  // [stdout, stderr][read, write]
  std::thread readers_[2];
  mconc::Event stop_;
};

}  // namespace vellicor::agent
