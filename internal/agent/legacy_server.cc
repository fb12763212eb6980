/*
 * Runs the child with its two output streams on pipes and has one thread per pipe turn what it
 * writes into log lines. OpenPipes must come before Run, because it puts the write ends into the
 * command object that the worker command shares. Run blocks until the child ends, then Finish
 * drains and joins the readers; a failed OpenPipes and the destructor go through Finish too.
 */
#include "internal/agent/legacy_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/mpath/mfilepath/filepath.h"
#include "rollcall/workercmd/lines.h"

namespace vellicor::agent {

namespace {

std::shared_ptr<rollcall::workercmd::Command> LegacyCommand(std::string program,
                                                            const std::string& persist) {
  auto cmd = std::make_shared<rollcall::workercmd::Command>();
  // The copy of `program` into args has to precede the move below, which leaves the string
  // unspecified.
  cmd->args = {program, "-P", mfilepath::JoinPath(persist, "legacy_cache")};
  cmd->path = std::move(program);
  cmd->dir = persist;
  return cmd;
}

}  // namespace

std::string LegacyCacheServerProgram(const std::string& install_dir) {
  return mfilepath::JoinPath(
      mfilepath::JoinPath(mfilepath::JoinPath(install_dir, "node_modules"), ".bin"),
      "orvix-cache-server");
}

LegacyCacheServer::LegacyCacheServer(std::string program, const std::string& persist,
                                     mlog::Logger logger)
    : cmd_(LegacyCommand(std::move(program), persist)),
      command_(rollcall::workercmd::NewWorkerCommand("legacy cache server", cmd_)),
      logger_(std::move(logger)) {}

LegacyCacheServer::~LegacyCacheServer() { Finish(); }

merrors::Error LegacyCacheServer::OpenPipes() {
  const char* names[2] = {"stdout", "stderr"};
  for (int i = 0; i < 2; ++i) {
    if (::pipe2(pipes_[i], O_CLOEXEC) != 0) {
      merrors::Error err = merrors::SysError("pipe", "", errno);
      // Marks this pair as not open, so that Finish closes only what an earlier round opened.
      pipes_[i][0] = pipes_[i][1] = -1;
      logger_.Error(std::string("legacy cache server failed to pipe ") + names[i], mlog::Err(err));
      Finish();
      return err;
    }
  }
  cmd_->stdout_fd = pipes_[0][1];
  cmd_->stderr_fd = pipes_[1][1];
  for (int i = 0; i < 2; ++i) {
    const bool is_error = i == 1;
    // The descriptor and the level are captured by value, since the loop variables are gone while
    // the thread still runs.
    readers_[i] = std::thread([this, fd = pipes_[i][0], is_error] {
      rollcall::workercmd::CopyLines(
          fd,
          [&](std::string_view line) {
            const std::string msg = "legacy-cache-server: " + std::string(line);
            if (is_error) {
              logger_.Error(msg);
            } else {
              logger_.Info(msg);
            }
          },
          &stop_);
    });
  }
  return {};
}

merrors::Error LegacyCacheServer::Run(rollcall::SignalChan signals) {
  merrors::Error err = command_->Run(std::move(signals));
  // The child has ended: its last lines are logged before the worker reports its end.
  Finish();
  return err;
}

void LegacyCacheServer::Finish() {
  // A reader sees end of file only once no write end is open, so these go first. The read ends
  // stay open until the joins, as the readers still use them. The -1 marks make a second call do
  // nothing.
  for (auto& p : pipes_) {
    if (p[1] >= 0) ::close(p[1]);
    p[1] = -1;
  }
  stop_.Set();
  for (auto& r : readers_) {
    if (r.joinable()) r.join();
  }
  for (auto& p : pipes_) {
    if (p[0] >= 0) ::close(p[0]);
    p[0] = -1;
  }
}

}  // namespace vellicor::agent
