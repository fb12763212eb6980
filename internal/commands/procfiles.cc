#include "internal/commands/procfiles.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/mtime/duration.h"
#include "rollcall/workercmd/process.h"

namespace vellicor::commands {

merrors::Error WritePidFile(const std::string& path) {
  const std::string pid = std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return merrors::SysError("open", path, errno);
  // An existing file keeps its mode on open; the pid file is always readable by all.
  (void)::fchmod(fd, 0644);
  const ssize_t n = ::write(fd, pid.data(), pid.size());
  const int write_errno = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(pid.size())) return merrors::SysError("write", path, write_errno);
  return {};
}

void RemovePidFile(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (in >> pid && pid == static_cast<long>(::getpid())) ::unlink(path.c_str());
}

bool EndWithSupervisor(const std::string& supervisor_pid_path) {
  const pid_t parent = ::getppid();
  std::ifstream in(supervisor_pid_path);
  long supervisor = 0;
  if (!(in >> supervisor) || supervisor != static_cast<long>(parent) || parent <= 1) return false;
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
  // The supervisor may have died before the tie was made: then nothing else would send it.
  if (::getppid() != parent) ::kill(::getpid(), SIGTERM);
  return true;
}

std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& ch : text) {
    if (ch == '\0') ch = ' ';
  }
  return text;
}

namespace {

// Written to once the limit of OutputOf has passed, so that its wait for output ends then; kept
// by the timer too, which may fire after OutputOf has returned.
struct Expiry {
  int fds[2] = {-1, -1};
  ~Expiry() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

merrors::Result<std::string> OutputOf(const std::vector<std::string>& args, mconc::Duration limit,
                                      mconc::Clock& clock) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return merrors::Fail(merrors::SysError("pipe", "", errno));
  auto expiry = std::make_shared<Expiry>();
  if (::pipe2(expiry->fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return merrors::Fail(merrors::SysError("pipe", "", err));
  }
  rollcall::workercmd::Command cmd;
  cmd.path = args.at(0);
  cmd.args = args;
  cmd.stdout_fd = fds[1];
  auto process = rollcall::workercmd::Process::Start(cmd);
  ::close(fds[1]);
  if (!process) {
    ::close(fds[0]);
    return merrors::Fail(process.error());
  }
  // Past the limit the child's group is killed, which ends its run; the output may be held open
  // by a process outside the group, so the wait for it ends on the expiry's own pipe.
  mconc::Timer timer = clock.AfterFunc(limit, [expiry, p = *process] {
    (void)!::write(expiry->fds[1], "x", 1);
    (void)p->Kill();
  });
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {expiry->fds[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, -1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (p[1].revents != 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The output may end before the child does; the timer bounds the wait for its end as well.
  merrors::Error ended = (*process)->Wait();
  if (!timer.Stop()) {
    return merrors::Fail(
        merrors::Errorf("{} did not finish within {}", args[0], mtime::Duration(limit).String()));
  }
  if (ended) return merrors::Fail(ended);
  return out;
}

}  // namespace vellicor::commands
