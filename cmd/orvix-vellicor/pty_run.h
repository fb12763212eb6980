// Runs the built executable on a pseudo-terminal of its own for tests: the terminal is its
// controlling terminal and standard input, so a "\x03" typed on it interrupts the process group
// as Ctrl+C does, and closing it hangs the process up as a closed terminal window does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vellicor::cmd::testing {

struct PtyOptions {
  std::string cwd;  // the working directory; empty keeps the test's
  // Where standard output and standard error go instead of the terminal; empty keeps it.
  std::string stdout_path;
  std::string stderr_path;
  std::vector<std::string> env;  // extra "K=V" entries
};

class PtyRun {
 public:
  // Starts `argv` (argv[0] the program's path). The caller's own ORVIX_VELLICOR_ variables stay
  // out, so only `options.env` gives them. `started()` is false when the start failed.
  PtyRun(const std::vector<std::string>& argv, const PtyOptions& options = {}) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("ORVIX_VELLICOR_", 0) != 0) envs.emplace_back(*e);
    }
    envs.insert(envs.end(), options.env.begin(), options.env.end());
    std::vector<std::string> args = argv;
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
      auto redirect = [](const std::string& path, int fd) {
        if (path.empty()) return;
        const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (f < 0 || ::dup2(f, fd) < 0) ::_exit(127);
        ::close(f);
      };
      redirect(options.stdout_path, STDOUT_FILENO);
      redirect(options.stderr_path, STDERR_FILENO);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
  }
  ~PtyRun() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseTerminal();
  }
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Everything the terminal has shown so far (echoes included).
  const std::string& shown() const { return shown_; }

  // Reads the terminal until `text` shows after position `from`, for at most `ms`
  // milliseconds; the position just past it, or npos when it did not show.
  size_t WaitFor(std::string_view text, int ms, size_t from = 0) {
    for (int waited = 0;; waited += 10) {
      const size_t at = shown_.find(text, from);
      if (at != std::string::npos) return at + text.size();
      if (waited >= ms) return std::string::npos;
      ReadSome(10);
    }
  }
  // Waits for `pred()` for at most `ms` milliseconds, reading the terminal meanwhile.
  template <class Pred>
  bool WaitUntil(Pred pred, int ms) {
    for (int waited = 0; waited <= ms; waited += 10) {
      if (pred()) return true;
      ReadSome(10);
    }
    return pred();
  }
  void Type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
  // Closes the terminal: the process, its controlling process, is hung up.
  void CloseTerminal() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // The terminal's settings as the process left them (echo back on after a prompt, say).
  bool TerminalSettings(termios* out) const {
    return master_ >= 0 && ::tcgetattr(master_, out) == 0;
  }

  // Waits at most `ms` milliseconds for the end. The status as a shell shows it: the exit code,
  // or 128 plus the signal that ended the process; -1 when it had not ended (it is then killed).
  int Wait(int ms) {
    int status = 0;
    for (int waited = 0; !ended_; waited += 10) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        break;
      }
      if (waited >= ms) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
        return -1;
      }
      if (!ReadSome(10)) ::usleep(10000);
    }
    while (ReadSome(0)) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

 private:
  // Appends what the terminal shows within `ms` milliseconds; false when nothing came.
  bool ReadSome(int ms) {
    if (master_ < 0) {
      if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
      return false;
    }
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      // EIO once the process has closed its side: nothing more will show.
      if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
      return false;
    }
    shown_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::string shown_;
};

}  // namespace vellicor::cmd::testing
