/*
 * Builds a supervisor from the process's command line and configuration, wraps it in a repeater
 * and runs it under a director until shutdown. Each pass through Run opens the log, swaps
 * executables, starts one child under stop deadlines and copies its output on a separate thread.
 * The pass joins that thread and closes its pipe and log before it returns, so the next pass
 * starts afresh with the same Supervisor object. The pid file alone outlives a pass and is removed
 * once the service runner has returned.
 */
#include "internal/commands/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/commands/procfiles.h"
#include "internal/commands/wrapped_runner.h"
#include "internal/resourcemonitor/cpu_monitor.h"
#include "internal/utils/buildinfo.h"
#include "internal/utils/log.h"
#include "internal/utils/service.h"
#include "pkg/mlog/rotating_file.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"
#include "product/signal_generator.h"
#include "rollcall/shutdown.h"
#include "rollcall/workercmd/lines.h"
#include "rollcall/workercmd/worker_command.h"
#include "rollcall/workerwrappers/ignore_hup_worker.h"
#include "rollcall/workerwrappers/repeatable_worker.h"
#include "rollcall/workerwrappers/timeout_worker.h"

namespace vellicor::commands {

namespace {

using utils::Log;
using utils::LogItem;

// Records that nobody reads: the run log could not be opened.
class Discard : public mlog::Output {
 public:
  void Write(std::string_view) override {}
};

// Follows links and accepts anything but a directory; a path that cannot be examined counts as no
// file.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Splits at the zero bytes between arguments, so blanks inside an argument and empty arguments
// survive, which the joined text of CommandLine cannot show. An unreadable source gives an empty
// list.
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Does not check that the path exists, and gives it back unchanged when the working directory
// cannot be read.
std::string Absolute(const std::string& path) {
  if (mfilepath::IsAbs(path)) return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return mfilepath::JoinPath(cwd, path);
}

// Text of nothing but white space becomes empty. For "  1.2\n" the first kept index is 2 and the
// last is 4, so 4 - 2 + 1 = 3 characters remain: "1.2".
std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// The first word that is neither an option nor the persist value decides, and a word other than
// "run" there gives an empty list. For {"x", "--persist", "run", "run", "-v"} index 1 skips index
// 2, index 3 is the subcommand, and {"-v"} is returned. The form "--persist=dir" is one argument
// and is passed over like other options.
std::vector<std::string> ArgsAfterRun(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-persist" || a == "--persist") {
      ++i;  // its value is no subcommand word
      continue;
    }
    if (a.empty() || a[0] == '-') continue;
    if (a != "run") return {};
    return std::vector<std::string>(argv.begin() + static_cast<ptrdiff_t>(i) + 1, argv.end());
  }
  return {};
}

void SwapExecutables(const std::string& bin, mlog::Output& out, mconc::Duration version_limit,
                     mconc::Clock& clock) {
  const std::string slug(product::ProductSlug());
  const std::string next = bin + "/" + slug + "-next";
  const std::string current = bin + "/" + slug;
  const std::string previous = bin + "/" + slug + "-previous";
  const LogItem process(kMonitorProcess);
  // A missing file is the usual case on every step and is not worth a record.
  auto failed = [&](const char* msg, const char* op, int err, std::vector<LogItem> fields) {
    if (err == ENOENT) return;
    // Callers must put the path the error is about second, right after its field name; for a
    // rename that is the source.
    const std::string path = fields[1].Text();
    fields.push_back("process");
    fields.push_back(process);
    Log(out, msg, merrors::SysError(op, path, err), fields);
  };
  struct stat st;
  // Without a next version nothing on disk is touched and no version check runs.
  if (::stat(next.c_str(), &st) != 0) {
    failed("stat error", "stat", errno, {"filename", next});
    return;
  }
  if (::chmod(next.c_str(), 0755) != 0) failed("chmod error", "chmod", errno, {"filename", next});
  if (::remove(previous.c_str()) != 0)
    failed("remove error", "remove", errno, {"filename", previous});
  // The old executable must move aside before the next rename, which would otherwise replace it
  // and leave nothing to keep as previous. A failure here is logged and the swap still goes on.
  if (::rename(current.c_str(), previous.c_str()) != 0) {
    failed("rename error", "rename", errno, {"filename_from", current, "filename_to", previous});
  }
  if (::rename(next.c_str(), current.c_str()) != 0) {
    failed("rename error", "rename", errno, {"filename_from", next, "filename_to", current});
  }
  if (::chmod(current.c_str(), 0755) != 0)
    failed("chmod error", "chmod", errno, {"filename", current});

  const std::string old_path = Absolute(previous);
  const std::string new_path = Absolute(current);
  std::string versions[2];
  const std::string* paths[2] = {&old_path, &new_path};
  // The old version is asked first. After a first install there is no previous file, so this
  // returns without running anything, although the swap itself has been done. The checks run one
  // after the other before the child starts, so with the default limit of ten seconds each they
  // can delay it by about twenty.
  for (int i = 0; i < 2; ++i) {
    if (!IsFile(*paths[i])) return;
    auto v = OutputOf({*paths[i], "-version"}, version_limit, clock);
    if (!v) {
      Log(out, "version check error", v.error(), {"filename", *paths[i], "process", process});
      return;
    }
    versions[i] = Trim(std::move(*v));
  }
  Log(out, "upgrading Orvix Vellicor versions", {},
      {"oldVersion", versions[0], "newVersion", versions[1], "process", process});
}

std::string ChildExecutable(const std::string& current, const std::string& argv0) {
  if (IsFile(current)) return current;
  if (IsFile(argv0)) return argv0;
  // A name containing a slash is a path and is not searched for. An empty entry between two colons
  // stands for the current directory, so "/a::/b" with "x" tries "/a/x", "./x" and "/b/x".
  if (argv0.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
      if (IsFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return argv0;
}

merrors::Error Supervisor::Init() {
  if (persist.empty()) persist.assign(1, '.');
  return {};
}

// Returns when this one child has ended or a step before its start has failed; starting another is
// left to the repeater.
merrors::Error Supervisor::Run(rollcall::SignalChan signals) {
  const std::string slug(product::ProductSlug());
  const LogItem process(kMonitorProcess);
  // Where the records and the child's output go.
  std::shared_ptr<mlog::RotatingFile> file;
  if (flagLogStdoutAlso || !flagLogStdout) {
    mlog::RotatingFileOptions opt;
    opt.path = mfilepath::JoinPath(mfilepath::JoinPath(persist, cfg.LogDir), slug + ".run.log");
    // A log that cannot be opened does not stop the pass: `file` stays null, and the choice below
    // falls back to standard output or to discarding the records.
    if (auto f = mlog::RotatingFile::Open(opt)) file = *f;
  }
  std::shared_ptr<mlog::Output> out;
  if (flagLogStdoutAlso) {
    out = file ? TeeOutput({file, mlog::StdoutOutput()}) : mlog::StdoutOutput();
  } else if (flagLogStdout) {
    out = mlog::StdoutOutput();
  } else if (file) {
    out = file;
  } else {
    out = std::make_shared<Discard>();
  }
  // Declared before `finally`, so it is destroyed later: the copier has been joined by the time
  // the file it writes to is closed.
  struct CloseFile {
    std::shared_ptr<mlog::RotatingFile>& f;
    ~CloseFile() {
      if (f) f->Close();
    }
  } close_file{file};

  // What runs, before anything else happens.
  Log(*out, "run start", {},
      {"pid",
       static_cast<int64_t>(::getpid()),
       "cmd",
       cmdline,
       "agentversion",
       product::Version(),
       "compilerversion",
       __VERSION__,
       "compiler",
       utils::Compiler(),
       "os",
       "linux",
       "arch",
       utils::Arch(),
       "maxprocs",
       static_cast<int64_t>(resourcemonitor::LogicalCPUCount()),
       "numcpu",
       static_cast<int64_t>(std::thread::hardware_concurrency()),
       "process",
       process,
       "maxopenfiles",
       0});

  // A downloaded next version swapped in, then the executable the child runs.
  const std::string bin = mfilepath::JoinPath(persist, cfg.BinaryDir);
  // The swap has to come before the executable is chosen, so that the choice is made among the
  // files it leaves behind.
  SwapExecutables(bin, *out, version_limit, *clock);
  const std::string exe = ChildExecutable(bin + "/" + slug, argv0);

  // The child; its standard output comes through a pipe into the log output.
  auto cmd = std::make_shared<rollcall::workercmd::Command>();
  cmd->path = exe;
  // With `args` {"-v"} the child's command line becomes `exe` followed by "tool wrun -v".
  cmd->args = {exe, "tool", "wrun"};
  cmd->args.insert(cmd->args.end(), args.begin(), args.end());
  // Standard error is the supervisor's own and bypasses the pipe, so the child's error output does
  // not enter the run log through the copier.
  cmd->stderr_fd = STDERR_FILENO;
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps stray copies of both ends out of the child. If no pipe can be made, both
  // descriptors stay -1, no copier is started and the child is run all the same.
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) cmd->stdout_fd = pipe_fds[1];
  const std::vector<std::string> child_args = cmd->args;
  auto command = rollcall::workercmd::NewWorkerCommand("run executable", cmd);
  // A missed deadline kills the child's whole group; the command worker then reaps it before
  // the pass goes on, so no agent is left holding its ports and files.
  auto bounded = rollcall::workerwrappers::NewTimeoutWorker(
      timings.graceful_deadline, timings.immediate_deadline, command,
      [command](const merrors::Error&) { (void)command->Cleanup(); }, *clock);

  mconc::Event copy_stop;
  std::thread copier;
  // The write end goes first, because the reader sees no end of input while this process holds it
  // open. The stop event covers a descendant of the child that still holds a copy. The read end is
  // closed only after the join, so the thread cannot read from a closed or reused descriptor.
  // Resetting to -1 makes a second call harmless.
  auto close_pipe = [&] {
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    pipe_fds[1] = -1;
    copy_stop.Set();
    if (copier.joinable()) copier.join();
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    pipe_fds[0] = -1;
  };
  if (pipe_fds[0] >= 0) {
    // The descriptor is captured by value because close_pipe overwrites the array from the other
    // thread.
    copier = std::thread([fd = pipe_fds[0], out, &copy_stop] {
      rollcall::workercmd::CopyLines(
          fd,
          [&](std::string_view line) {
            // The line end is put back and the whole line goes out in a single Write.
            std::string l(line);
            l += '\n';
            out->Write(l);
          },
          &copy_stop);
    });
  }
  // Covers the early returns below: destroying a thread that is still joinable would end the
  // process.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{close_pipe};

  const std::vector<LogItem> about = {"filename", exe, "args", child_args, "process", process};
  // The details go to the log; the caller gets this general error for init, run and cleanup
  // failures alike.
  const merrors::Error pass_failed = merrors::New("run execute returned error");

  if (merrors::Error err = bounded->Init()) {
    Log(*out, "Pellimar Vellicor init error", err, about);
    return pass_failed;
  }
  // The pid file, written only once the child is ready to start.
  if (merrors::Error err = WritePidFile(PidPath())) {
    Log(*out, "unable to create a pid file", err);
    return err;
  }
  // The pid file must hold this process's id by now, since EndWithSupervisor makes its tie only
  // when that id equals the parent's.
  merrors::Error run_err = bounded->Run(signals);
  // The child's last lines come before the records about its end.
  close_pipe();
  if (run_err) {
    Log(*out, "Pellimar Vellicor run error", run_err, about);
    // Cleanup is due after a failed run too; its own error is only logged, as the pass has already
    // failed.
    if (merrors::Error err = bounded->Cleanup()) {
      Log(*out, "Pellimar Vellicor run-cleanup error", err);
    }
    return pass_failed;
  }
  if (merrors::Error err = bounded->Cleanup()) {
    Log(*out, "Pellimar Vellicor cleanup error", err, about);
    return pass_failed;
  }
  Log(*out, "Pellimar Vellicor exited cleanly", {}, about);
  return {};
}

merrors::Result<std::shared_ptr<Supervisor>> NewRun(const std::string& persist, bool log_stdout,
                                                    bool log_stdout_also, agent::Timings timings) {
  return NewRunArgs(persist, log_stdout, log_stdout_also, ArgsAfterRun(ProcessArgs()), timings);
}

merrors::Result<std::shared_ptr<Supervisor>> NewRunArgs(const std::string& persist, bool log_stdout,
                                                        bool log_stdout_also,
                                                        std::vector<std::string> args,
                                                        agent::Timings timings) {
  auto cfg = config::GetConfigAs(persist, product::DefaultFileName(), /*dry_run=*/false);
  if (!cfg) return merrors::Fail(cfg.error());
  auto s = std::make_shared<Supervisor>();
  s->persist = persist;
  s->flagLogStdout = log_stdout;
  s->flagLogStdoutAlso = log_stdout_also;
  s->args = std::move(args);
  s->cfg = std::move(*cfg);
  const std::vector<std::string> argv = ProcessArgs();
  // ChildExecutable falls back on this when the binary directory holds no executable; it is empty
  // if the command line could not be read.
  s->argv0 = argv.empty() ? std::string() : argv[0];
  s->cmdline = CommandLine();
  s->timings = timings;
  return s;
}

std::shared_ptr<rollcall::Worker> NewSupervisorWorker(std::shared_ptr<rollcall::Worker> pass,
                                                      mconc::Duration tick, mconc::Clock& clock) {
  // The hang-up filter is outermost, so it covers the repeater as well as the pass. The same
  // `pass` object serves every start.
  return rollcall::workerwrappers::NewIgnoreHUPWorker(
      rollcall::workerwrappers::NewRepeatableWorker(tick, std::move(pass), clock));
}

// With `persist` "/p", RuntimeDir "run" and slug "s" this gives "/p/run/s.pid".
std::string Supervisor::PidPath() const {
  return mfilepath::JoinPath(mfilepath::JoinPath(persist, cfg.RuntimeDir),
                             std::string(product::ProductSlug()) + ".pid");
}

int RunSupervisor(std::shared_ptr<Supervisor> supervisor) {
  rollcall::SignalChan shutdown = rollcall::NewDefaultShutdownSignal();
  // The tick and the pid path are taken now because the pointer is moved into the worker below and
  // is null afterwards.
  const mconc::Duration tick = supervisor->timings.supervisor_tick;
  const std::string pid_path = supervisor->PidPath();
  std::shared_ptr<rollcall::Director> director =
      rollcall::NewDirector(product::SignalGenerator(), shutdown);
  director->AddWorker("run", NewSupervisorWorker(std::move(supervisor), tick));
  utils::ServiceAdapter service(director, shutdown);
  // The director and the service adapter share one shutdown channel. The call returns only when
  // the service is over, and an error from it becomes exit code 2.
  const int code = utils::RunService(service) ? 2 : 0;
  // The file stays while the supervisor runs, between the child's starts too.
  RemovePidFile(pid_path);
  return code;
}

}  // namespace vellicor::commands
