// WorkerCommand: a worker that is a child process.
//
// Run starts the child (once per WorkerCommand) and returns when it ends, with nil for exit
// code 0 and the exit error otherwise (so a child that ends by itself counts as a stopped
// worker). Every signal sends the child's process group the console break (SIGINT to the
// group); after a hang-up Run keeps waiting, after any other signal it waits for the child
// without a limit. Put a TimeoutWorker around it to bound that wait.
//
// Cleanup kills the child and its group unless Run has seen it end. It is exclusive with Run's
// marking of the end, so a child that has been waited for is never killed, and it may be
// called while Run is still waiting (for example from a TimeoutWorker's deadline action): Run
// then returns the child's "signal: killed".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "rollcall/worker.h"
#include "rollcall/workercmd/process.h"

namespace vellicor::rollcall::workercmd {

class WorkerCommand : public Worker {
 public:
  // `cmd` may be null; every operation then fails with a message naming `name`.
  WorkerCommand(std::string name, std::shared_ptr<Command> cmd)
      : name_(std::move(name)), cmd_(std::move(cmd)) {}

  merrors::Error Cleanup() override;
  merrors::Error Init() override;
  merrors::Error Run(SignalChan signals) override;

  // Sends the console break to the running child's group; "Process not found for command: %s"
  // (with the first argument) while no child has been started.
  merrors::Error SendBreak();

 private:
  std::mutex mutex_;
  bool finished_ = false;  // guarded by mutex_, as is cmd_->process
  const std::string name_;
  const std::shared_ptr<Command> cmd_;
};

std::shared_ptr<WorkerCommand> NewWorkerCommand(std::string name, std::shared_ptr<Command> cmd);

}  // namespace vellicor::rollcall::workercmd
