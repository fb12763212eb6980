#include "internal/commands/wrapped_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/agent/agent.h"
#include "internal/commands/procfiles.h"
#include "internal/utils/log.h"
#include "pkg/mconc/arenas.h"
#include "pkg/mlog/rotating_file.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"
#include "product/signal_generator.h"
#include "rollcall/director.h"
#include "rollcall/workerwrappers/ignore_hup_worker.h"
#include "rollcall/workerwrappers/timeout_worker.h"

namespace vellicor::commands {

namespace {

class Tee : public mlog::Output {
 public:
  explicit Tee(std::vector<std::shared_ptr<mlog::Output>> outs) : outs_(std::move(outs)) {}
  void Write(std::string_view line) override {
    for (auto& o : outs_) o->Write(line);
  }
  void Sync() override {
    for (auto& o : outs_) o->Sync();
  }

 private:
  std::vector<std::shared_ptr<mlog::Output>> outs_;
};

}  // namespace

std::shared_ptr<mlog::Output> TeeOutput(std::vector<std::shared_ptr<mlog::Output>> outs) {
  return std::make_shared<Tee>(std::move(outs));
}

merrors::Result<WrappedRunner> NewWrappedRunner(
    const std::string& persist, std::optional<int64_t> http_port,
    std::optional<int64_t> protobuf_port, std::optional<bool> debug,
    std::optional<bool> auto_updates, bool log_stdout, bool log_stdout_also,
    rollcall::SignalChan master_shutdown, agent::Timings timings) {
  auto cfg = config::GetConfigAs(persist, product::DefaultFileName(), /*dry_run=*/false);
  if (!cfg) return merrors::Fail(cfg.error());
  WrappedRunner r;
  r.flagDebug = debug;
  r.flagHTTPPort = http_port;
  r.flagProtobufPort = protobuf_port;
  r.flagAutoUpdates = auto_updates;
  r.flagPersist = persist;
  r.flagLogStdout = log_stdout;
  r.flagLogStdoutAlso = log_stdout_also;
  r.masterShutdownChan = std::move(master_shutdown);
  r.cfg = std::move(*cfg);
  r.timings = timings;
  return r;
}

merrors::Error WrappedRunner::Run(rollcall::SignalChan shutdown) {
  // The agent serves its connections on many threads; a few heap arenas serve them as well as
  // one each would, and keep the address space the process reserves small.
  mconc::LimitAllocatorArenas();
  // The log output.
  std::shared_ptr<mlog::Output> out;
  std::shared_ptr<mlog::RotatingFile> file;
  int64_t mem_log_lines = 0;
  const std::string log_dir = mfilepath::JoinPath(cfg.PersistPath(), cfg.LogDir);
  // Rotates at 1000 MB, keeping 10 compressed backups for 100 days (the options' defaults).
  auto open_file = [&]() -> merrors::Error {
    mlog::RotatingFileOptions opt;
    opt.path = log_dir + "/" + std::string(product::ProductSlug()) + ".log";
    auto f = mlog::RotatingFile::Open(opt);
    if (!f) return f.error();
    file = *f;
    return {};
  };
  if (flagLogStdoutAlso || !flagLogStdout) {
    if (merrors::Error err = open_file()) {
      utils::Log(*mlog::StderrOutput(), "unable to open the agent log", err);
      return err;
    }
  }
  if (flagLogStdoutAlso) {
    out = TeeOutput({file, mlog::StdoutOutput()});
  } else if (flagLogStdout) {
    out = mlog::StdoutOutput();
    mem_log_lines = 10000;
  } else {
    out = file;
  }
  // The file is closed on every way out.
  struct CloseFile {
    std::shared_ptr<mlog::RotatingFile>& f;
    ~CloseFile() {
      if (f) f->Close();
    }
  } close_file{file};

  // The start record.
  utils::Log(*out, "tool wrun start", {},
             {"pid", static_cast<int64_t>(::getpid()), "cmd", CommandLine()});
  // An agent left behind by a killed supervisor would keep the ports, and the next supervisor's
  // agent would take fallback ones; it ends with its supervisor instead.
  EndWithSupervisor(mfilepath::JoinPath(mfilepath::JoinPath(cfg.PersistPath(), cfg.RuntimeDir),
                                        std::string(product::ProductSlug()) + ".pid"));

  // The agent, built with the command-line overrides.
  agent::Overrides o;
  o.Debug = flagDebug;
  o.HTTPPort = flagHTTPPort;
  o.ProtobufPort = flagProtobufPort;
  o.AutoUpdates = flagAutoUpdates;
  o.LoggerOut = out;
  o.MemLogLines = mem_log_lines;
  auto a = agent::New(masterShutdownChan, flagPersist, "", nullptr, 0, 0, o, timings);
  if (!a) {
    std::fprintf(stderr, "agent.New: %s\n", a.error().Text().c_str());
    return a.error();
  }

  const std::string runtime_dir = mfilepath::JoinPath(cfg.PersistPath(), cfg.RuntimeDir);
  const std::string pid_path =
      runtime_dir + "/" + std::string(product::ProductSlug()) + "-wrun.pid";
  if (merrors::Error err = WritePidFile(pid_path)) {
    utils::Log(*out, "unable to create a wrun pid file", err);
    return err;
  }
  struct RemovePid {
    const std::string& path;
    ~RemovePid() { RemovePidFile(path); }
  } remove_pid{pid_path};

  // The persist directory's README.
  if (merrors::Error err = cfg.GenerateReadmeFile()) {
    utils::Log(*out, "unable to generate README file", err);
    return err;
  }

  // The agent as the only worker, hang-ups kept from it, its stop bounded.
  auto director = rollcall::NewDirector(product::SignalGenerator(), shutdown);
  director->AddWorker("agent", rollcall::workerwrappers::NewIgnoreHUPWorker(
                                   rollcall::workerwrappers::NewTimeoutWorker(
                                       timings.graceful_deadline, timings.immediate_deadline, *a,
                                       rollcall::workerwrappers::ExitOnDeadline((*a)->Logger()))));
  std::vector<merrors::Error> errs = director->Execute();
  if (errs.empty()) return {};
  std::string list = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) list += ' ';
    list += errs[i].Text();
  }
  list += ']';
  merrors::Error err = merrors::Errorf("wrun execute returned errors: {}", list);
  utils::Log(*out, "tool wrun exited", err, {"errs", list});
  return err;
}

}  // namespace vellicor::commands
