/*
 * Starts a child in a process group of its own, waits for it and signals it. Start prepares file
 * actions and attributes and calls posix_spawn; Wait blocks without the lock, then reaps the child
 * and sets reaped_ under it; Interrupt and Kill test that mark under the same lock before they
 * send. An unreaped child keeps its id even after it has ended, so the reaping and the mark must
 * change together.
 */
#include "rollcall/workercmd/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vellicor::rollcall::workercmd {

const merrors::Error ErrProcessDone = merrors::New("process already finished");

namespace {

// Null-terminated char* views of a list of texts, valid while `texts` lives.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// The lower-case description of a signal, as exit texts have always shown it ("interrupt").
std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (!d) return "signal " + std::to_string(sig);
  std::string s(d);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Turns the wait status into a result: si_status is the exit code after a normal exit and the
// signal number after a kill. Exit code 3 gives "exit status 3" with signal 0; SIGKILL gives
// "signal: killed" with exit code -1 and signal 9.
merrors::Error ExitError(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      if (info.si_status == 0) return {};
      return merrors::Error(std::make_shared<ExitErrorNode>(
          "exit status " + std::to_string(info.si_status), info.si_status, 0));
    case CLD_KILLED:
    case CLD_DUMPED: {
      std::string text = "signal: " + SignalText(info.si_status);
      if (info.si_code == CLD_DUMPED) text += " (core dumped)";
      return merrors::Error(std::make_shared<ExitErrorNode>(text, -1, info.si_status));
    }
    default:
      return merrors::Error(std::make_shared<ExitErrorNode>(
          "exit status unknown (code " + std::to_string(info.si_code) + ")", -1, 0));
  }
}

// Owns the posix_spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

// Returns 0 or an error number, as the posix_spawn functions do, without using errno. The file
// actions run in the child in the order added, so closing everything from 3 upwards must come
// after the dup2 calls have used their sources.
int Prepare(SpawnSetup& s, const Command& cmd) {
  const int fds[3] = {cmd.stdin_fd, cmd.stdout_fd, cmd.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    int rc = fds[target] < 0
                 ? posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0)
                 : posix_spawn_file_actions_adddup2(&s.actions, fds[target], target);
    if (rc != 0) return rc;
  }
  if (!cmd.dir.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, cmd.dir.c_str())) return rc;
  }
  // Descriptors the parent opened without close-on-exec must not leak into the child.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return rc;

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &all)) return rc;
  // Group 0 means a new group whose id is the child's own, which lets killpg take pid_.
  if (int rc = posix_spawnattr_setpgroup(&s.attr, 0)) return rc;
  // posix_spawn ignores an attribute set above unless its flag is given here.
  return posix_spawnattr_setflags(
      &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

merrors::Result<std::shared_ptr<Process>> Process::Start(const Command& cmd) {
  std::vector<std::string> args = cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
  // The pointers refer to the strings in args, which must therefore stay unchanged until
  // posix_spawn returns.
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp;
  if (cmd.env) envp = CStrings(*cmd.env);
  SpawnSetup setup;
  int rc = Prepare(setup, cmd);
  pid_t pid = -1;
  if (rc == 0) {
    rc = posix_spawn(&pid, cmd.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                     cmd.env ? envp.data() : environ);
  }
  if (rc != 0) return merrors::Fail(merrors::SysError("fork/exec", cmd.path, rc));
  return std::make_shared<Process>(pid);
}

merrors::Error Process::Wait() {
  siginfo_t info = {};
  // Wait without reaping, so the id stays ours until the lock below is held.
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    std::lock_guard lock(mu_);
    reaped_ = true;  // someone else reaped it: never signal that id again
    return merrors::SysError("wait", "", err);
  }
  std::lock_guard lock(mu_);
  info = {};
  // The child has already ended, so this reaps it at once; WNOHANG keeps the call from blocking
  // with the lock held.
  if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG) != 0) {
    const int err = errno;
    reaped_ = true;
    return merrors::SysError("wait", "", err);
  }
  reaped_ = true;
  return ExitError(info);
}

// The caller holds mu_. A child that has ended but is not yet reaped still takes a signal without
// error.
merrors::Error Process::SignalLocked(int sig, bool group) {
  if (reaped_) return ErrProcessDone;
  if ((group ? killpg(pid_, sig) : kill(pid_, sig)) != 0) {
    return merrors::SysError(group ? "killpg" : "kill", "", errno);
  }
  return {};
}

merrors::Error Process::Interrupt() {
  std::lock_guard lock(mu_);
  return SignalLocked(SIGINT, true);
}

merrors::Error Process::Kill() {
  std::lock_guard lock(mu_);
  // Both sends happen under one lock, so Wait cannot reap the child between them; only the first
  // one's error is returned.
  merrors::Error err = SignalLocked(SIGKILL, false);
  // The rest of the group; it may hold only the child, which the kill above already covers.
  (void)SignalLocked(SIGKILL, true);
  return err;
}

}  // namespace vellicor::rollcall::workercmd
