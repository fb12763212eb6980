// What the uploaders do when the agent service refuses an upload. A rejected credential (the
// service client's "server gave unexpected response status 401:" error) means the agent's
// credential has changed on the service, so a configuration pull is started to fetch it anew;
// any other failure is only logged.
//
// Thread-safety: Report and Wait may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "pkg/mconc/waitgroup.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"

namespace vellicor::configupdater {

// The text of the service client's error for a rejected credential begins so.
inline constexpr std::string_view k401Prefix = "server gave unexpected response status 401:";

// The configuration pulls an uploader starts on refused uploads. Each pull runs `update_config`
// on a task of its own; the owner calls Wait before it goes.
class UploadFailures {
 public:
  // An empty `update_config` starts no pulls.
  explicit UploadFailures(std::function<bool()> update_config);

  // Logs `err` at error level ("uploader.serviceClient.Attempt error", with "; 401, so calling
  // updateConfig" for a rejected credential) and, for a rejected credential, starts a pull.
  void Report(const mlog::Logger& logger, const merrors::Error& err);
  // Returns once no pull started by Report is still running.
  void Wait();

 private:
  const std::function<bool()> update_config_;
  mconc::WaitGroup pulls_;
};

}  // namespace vellicor::configupdater
