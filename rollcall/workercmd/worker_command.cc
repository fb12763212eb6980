/*
 * Runs a child process as a worker. Run starts the child and then serves two channels: one brings
 * the child's result from a waiter thread, the other brings signals, which it turns into
 * interrupts to the group. The mutex guards the stored process and the finished mark but is not
 * held while Run waits, so SendBreak and Cleanup can reach the child from other threads meanwhile.
 */
#include "rollcall/workercmd/worker_command.h"

#include <optional>
#include <thread>

#include "pkg/mconc/select.h"

namespace vellicor::rollcall::workercmd {

merrors::Error WorkerCommand::Init() {
  if (!cmd_) return merrors::Errorf("Cannot init '{}': command is nil", name_);
  return {};
}

merrors::Error WorkerCommand::SendBreak() {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    if (cmd_) process = cmd_->process;
  }
  if (!process) {
    return merrors::Errorf("Process not found for command: {}", cmd_ ? cmd_->FirstArg() : "");
  }
  return process->Interrupt();
}

merrors::Error WorkerCommand::Run(SignalChan signals) {
  if (!cmd_) return merrors::Errorf("Cannot run '{}' command is nil", name_);
  merrors::Result<std::shared_ptr<Process>> started;
  {
    // Held over the check, the start and the store, so two calls of Run cannot both start a child.
    std::lock_guard lock(mutex_);
    if (cmd_->process) return merrors::New("command already started");
    started = Process::Start(*cmd_);
    if (!started) return started.error();
    cmd_->process = *started;
  }
  std::shared_ptr<Process> process = *started;

  // Holds one, so the waiter never blocks on it and always ends with the child.
  mconc::Chan<merrors::Error> waited(1);
  std::thread waiter([process, waited] { waited.Send(process->Wait()); });
  auto finish = [&](merrors::Error result) {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    waiter.join();
    return result;
  };

  bool signals_open = true;
  for (;;) {
    std::optional<merrors::Error> result;
    std::optional<SignalPtr> signal;
    // A closed channel would be ready on every turn and make this loop spin, so once signals is
    // closed only the child's end is awaited.
    int fired = signals_open
                    ? mconc::Select(mconc::Recv(waited, result), mconc::Recv(signals, signal))
                    : mconc::Select(mconc::Recv(waited, result));
    if (fired == 0) return finish(*result);
    if (!signal) {
      signals_open = false;
      continue;
    }
    if (!*signal) continue;
    if (merrors::Error err = process->Interrupt()) {
      // The child keeps running; the waiter ends with it (Cleanup kills it), holding only
      // shared state.
      waiter.detach();
      return err;
    }
    if ((*signal)->HupSignal()) continue;
    // Later signals are not read from here on; a child that ignores the interrupt holds Run until
    // something else ends it, such as Cleanup from another thread.
    return finish(*waited.Recv());
  }
}

merrors::Error WorkerCommand::Cleanup() {
  if (!cmd_) return merrors::Errorf("Cannot cleanup '{}': command is nil", name_);
  std::lock_guard lock(mutex_);
  if (finished_) return {};
  if (!cmd_->process) return merrors::Errorf("Cannot cleanup '{}': process not found", name_);
  merrors::Error err = cmd_->process->Kill();
  // Reaped between the waiter's end and Run's marking it: nothing is left to kill.
  if (err == ErrProcessDone) return {};
  return err;
}

std::shared_ptr<WorkerCommand> NewWorkerCommand(std::string name, std::shared_ptr<Command> cmd) {
  return std::make_shared<WorkerCommand>(std::move(name), std::move(cmd));
}

}  // namespace vellicor::rollcall::workercmd
