#include "cmd/orvix-vellicor/entry.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/config/config.h"
#include "pkg/mauth/resolve.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mhttp/client.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"
#include "rollcall/stop_signals.h"

extern char** environ;

namespace vellicor::cmd {

EntryWords ScanEntryWords(const std::vector<std::string>& args, const std::string& persist_env) {
  EntryWords w;
  w.persist = persist_env;
  bool have_subcommand = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-persist" || a == "--persist") {
      if (i + 1 < args.size()) w.persist = args[++i];
      continue;
    }
    if (!have_subcommand && !a.empty() && a[0] != '-') {
      w.subcommand = a;
      have_subcommand = true;
    }
  }
  if (w.persist.empty()) w.persist = ".";
  return w;
}

std::optional<std::string> FindHandOver(const std::vector<std::string>& args,
                                        const std::string& self) {
  struct stat self_st;
  if (self.empty() || ::stat(self.c_str(), &self_st) != 0) return std::nullopt;
  const char* env = std::getenv("ORVIX_VELLICOR_PERSIST");
  const EntryWords words = ScanEntryWords(args, env ? env : "");
  if (words.subcommand == "run") return std::nullopt;
  auto cfg = config::GetConfigAs(words.persist, product::DefaultFileName(), /*dry_run=*/true);
  if (!cfg) return std::nullopt;
  const std::string bin = mfilepath::JoinPath(words.persist, cfg->BinaryDir);
  const std::string candidate = bin + "/" + std::string(product::ProductSlug());
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  if (st.st_dev == self_st.st_dev && st.st_ino == self_st.st_ino) return std::nullopt;
  return candidate;
}

int RunHandOver(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> child_args = {std::string(product::ProductSlug())};
  for (size_t i = 1; i < args.size(); ++i) child_args.push_back(args[i]);
  std::vector<char*> argv;
  for (auto& a : child_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets the signal dispositions a fresh process has, not this one's blocked set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The stop signals and the child's end are taken here, blocked as main left them: a stop sent to
  // this process alone (not to the terminal's whole group) reaches the child too.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&waited, sig);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &waited, &before);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  int status = 0;
  bool waited_for = false;
  while (rc == 0) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      waited_for = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    // SIGCHLD wakes the wait at once; the tick only bounds a missed one.
    const timespec tick = {0, 200'000'000};
    const int sig = ::sigtimedwait(&waited, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) ::kill(pid, sig);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!waited_for) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child that a stop signal ended: this process ends the same way, so the caller sees the stop.
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) rollcall::EndWithSignal(sig);
  return -1;
}

void errexit(const merrors::Error& err) {
  if (!err) return;
  std::string text = err.Text();
  if (text == "admin required") {
    text =
        "This process does not appear to be running as admin/root and will need such "
        "privileges.\nPlease re-run with elevated privileges or use the --skip-admin-check option "
        "to run anyway.";
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  // Called from any task (a push's progress callback runs while the connection's reader is
  // still busy): the process's static objects are not destroyed under running threads.
  std::fflush(nullptr);
  std::_Exit(1);
}

namespace {

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Standard input is no terminal, so no password can be read from it.
const merrors::Error kNoTerminal =
    merrors::New("no terminal is there to read a password from: standard input is not a terminal");

// Writes `prompt` and reads one line from the terminal on standard input with echo off; the
// terminal's settings are put back whatever happens. Echo goes off before the prompt shows, so
// nothing typed after it is echoed. Without a terminal: the terminal call's error.
merrors::Result<std::string> ReadHiddenLine(std::string_view prompt) {
  termios saved;
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    const int e = errno;
    // A prompt nobody can answer is not shown.
    if (e == ENOTTY) return merrors::Fail(kNoTerminal);
    WriteStderr(prompt);
    return merrors::Fail(merrors::New(merrors::ErrnoText(e)));
  }
  // A stop signal while the prompt waits must not leave the terminal without echo.
  rollcall::RestoreTerminalOnStop restore(STDIN_FILENO, saved);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    const int e = errno;
    WriteStderr(prompt);
    return merrors::Fail(merrors::New(merrors::ErrnoText(e)));
  }
  WriteStderr(prompt);
  std::string line;
  merrors::Error err;
  for (;;) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = merrors::New(merrors::ErrnoText(errno));
      break;
    }
    if (n == 0) {
      if (line.empty()) err = merrors::ErrEOF;
      break;
    }
    if (c == '\n') break;
    if (c == '\b' || c == 0x7f) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (err) return merrors::Fail(err);
  return line;
}

std::string PromptOnce(std::string_view prompt, std::string_view otherwise) {
  auto line = ReadHiddenLine(prompt);
  if (!line && merrors::Is(line.error(), kNoTerminal) && !otherwise.empty()) {
    errexit(merrors::New(fmt::format("{}; {}", line.error().Text(), otherwise)));
  }
  if (!line) errexit(line.error());
  WriteStderr("\n");
  return std::move(*line);
}

}  // namespace

std::shared_ptr<mhttp::Client> DefaultHttpClient() {
  static const std::shared_ptr<mhttp::Client> client = mhttp::NewClient(std::nullopt, nullptr);
  return client;
}

std::string promptPassword(bool twice, std::string_view otherwise) {
  std::string first = PromptOnce("Password: ", otherwise);
  // Enter alone is how a user gives up at a prompt, never a password to keep.
  if (first.empty()) errexit(merrors::New("password must not be empty"));
  if (twice && PromptOnce("   Again: ", otherwise) != first) {
    errexit(merrors::New("passwords did not match"));
  }
  return first;
}

merrors::Result<std::string> resolveAuthValue(const std::string& login, const std::string& endpoint,
                                              bool skip_verify) {
  std::shared_ptr<mhttp::Client> client = DefaultHttpClient();
  if (skip_verify) {
    mhttp::ClientConfig config;
    config.InsecureSkipVerify = true;
    client = mhttp::NewClient(std::nullopt, &config);
  }
  return mauth::Resolve(
      login, endpoint, []() -> merrors::Result<std::string> { return promptPassword(false); },
      client);
}

bool runConfigCheckOkay(const std::string& persist, std::ostream& err) {
  auto cfg = config::GetConfigAs(persist, product::DefaultFileName(), /*dry_run=*/false);
  if (!cfg) errexit(cfg.error());
  if (!cfg->IsNew()) return true;
  if (persist.empty() || persist == ".") {
    err << "No orvix-vellicor.cfg found in the current working directory.\nPerhaps you need to "
           "include a --persist <dir> option, or register a protocol first?\n\n";
  } else {
    err << fmt::format(
        "No orvix-vellicor.cfg found in the persist directory of {}.\nPerhaps you need to "
        "register a protocol first?\n\n",
        mfmt::Quote(persist));
  }
  err.flush();
  return false;
}

}  // namespace vellicor::cmd
