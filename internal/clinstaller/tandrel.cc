/*
 * Loads the configuration, opens the log and builds the agent in that order, and a failure in one
 * step ends the call before the next begins. Enrolment takes place inside agent::New, which gets
 * the token and a handler that passes on to reg::Handle. The output chosen from the two log flags
 * reaches the agent through its overrides.
 */
#include "internal/clinstaller/tandrel.h"

#include "internal/agent/agent.h"
#include "internal/commands/wrapped_runner.h"
#include "internal/config/config.h"
#include "internal/register/register.h"
#include "internal/utils/log.h"
#include "pkg/mlog/rotating_file.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"

namespace vellicor::clinstaller {

merrors::Error RegisterTandrel(const std::string& persist_dir, const std::string& token,
                               int attempts, int seconds_between_attempts, bool log_stdout,
                               bool log_stdout_also, bool feedback, bool debug) {
  // The configuration, for the log directory.
  auto cfg = config::GetConfigAs(persist_dir, product::DefaultFileName(), /*dry_run=*/false);
  if (!cfg) return cfg.error();

  // The agent log, closed on every way out.
  std::shared_ptr<mlog::RotatingFile> file;
  // `log_stdout_also` wins over `log_stdout`: with both set the file is still opened, and only
  // `log_stdout` alone leaves `file` null.
  if (log_stdout_also || !log_stdout) {
    mlog::RotatingFileOptions opt;
    opt.path = mfilepath::JoinPath(mfilepath::JoinPath(cfg->PersistPath(), cfg->LogDir),
                                   std::string(product::ProductSlug()) + ".log");
    auto f = mlog::RotatingFile::Open(opt);
    if (!f) return f.error();
    file = *f;
  }
  // Declared after `file` and before `enrolled`, so on return the agent handle is released first,
  // then the log is closed while the pointer referred to is still alive.
  struct CloseFile {
    std::shared_ptr<mlog::RotatingFile>& f;
    ~CloseFile() {
      if (f) f->Close();
    }
  } close_file{file};
  std::shared_ptr<mlog::Output> out;
  if (log_stdout_also) {
    out = commands::TeeOutput({file, mlog::StdoutOutput()});
  } else if (log_stdout) {
    out = mlog::StdoutOutput();
  } else {
    out = file;
  }

  // The agent, enrolled by its assembly.
  agent::Overrides o;
  o.Debug = debug;
  o.LoggerOut = out;
  auto enrolled = agent::New(
      std::nullopt, persist_dir, "tandrel:" + token,
      [](const config::Config& c, const std::string& t, const std::shared_ptr<i15n::I15N>& i, int n,
         int secs) { return reg::Handle(c, t, i, n, secs); },
      attempts, seconds_between_attempts, o);
  if (!enrolled) return enrolled.error();

  // The caller's confirmation.
  if (feedback) {
    // Goes straight to standard output and not through `out`, so the caller sees it even when the
    // log goes to the file alone.
    utils::Log(*mlog::StdoutOutput(), "registered tandrel", {},
               {"agent_id", (*enrolled)->ID(), "agent_name", (*enrolled)->Name()});
  }
  return {};
}

}  // namespace vellicor::clinstaller
