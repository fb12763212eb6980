/*
 * Runs one program as a child process through posix_spawn, with its output sent to a file or a
 * pipe. Start records the process id and the pipe's read end, on which ReadLine, Wait and the
 * destructor then work. Wait clears the id once it has the status, after which Start accepts
 * another program.
 */
#include "tests/testchild/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace vellicor::testchild {

namespace {

// The pointers borrow from `texts`, which must outlive the spawn; the null ends the array.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool Child::Start(const Spawn& spawn) {
  if (pid_ > 0 || spawn.args.empty()) return false;
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on descriptor 1 does not
  // carry the flag and stays open.
  if (spawn.out_file.empty() && spawn.pipe_out && ::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!spawn.out_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, spawn.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (fds[1] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  }
  std::vector<char*> argv = CStrings(spawn.args);
  std::vector<char*> envp;
  if (spawn.env) envp = CStrings(*spawn.env);
  const int rc =
      posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), spawn.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // While this copy of the write end was open, ReadLine would never see the end of the pipe.
  if (fds[1] >= 0) ::close(fds[1]);
  out_ = fds[0];
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

std::string Child::ReadLine() {
  std::string line;
  // Reading single bytes leaves everything after the newline in the pipe for the next call.
  char c;
  while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int Child::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // This is the raw wait status, to be decoded with WIFEXITED and WEXITSTATUS.
      return status;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Child::Running() {
  int status = 0;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::vector<std::string> EnvironWithout(std::string_view prefix, std::vector<std::string> first) {
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) first.emplace_back(*e);
  }
  return first;
}

}  // namespace vellicor::testchild
