// The next version the agent service announces, and the download of its executable into the
// place where the supervisor swaps it in before the next start of the agent process.
//
// The service announces the SHA-256 of the executable it serves with the version; only a file
// with that digest is kept, since the supervisor runs whatever lies there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/configupdater/updater.h"
#include "pkg/mctx/context.h"
#include "pkg/mlog/logger.h"

namespace vellicor::mhttp {
class Client;
}

namespace vellicor::agent {

using configupdater::NextVersion;

// True for 64 hexadecimal digits.
bool WellFormedDigest(const std::string& sha256);

// The file the supervisor looks for: `<slug>-next`.
std::string NextExecutableName();

struct VersionDownload {
  mlog::Logger logger;
  NextVersion next;
  // The agent service client: its default context gives the uniform, the credential header
  // function, the request logger and the incoming byte counter.
  std::shared_ptr<mhttp::Client> client;
  std::string address;      // the full download address
  std::string persist_dir;  // where the temporary file is made
  std::string binary_dir;   // absolute; the next executable is renamed into it
  // Cancelling it ends the exchange in progress.
  mctx::Context ctx = mctx::Context::Background();
  // Called once the file is in place (the agent records the version under its write lock).
  std::function<void(const std::string& version)> completed;
  // Called when a whole body did not have the announced digest: the service serves something
  // other than what it announced, and fetching it again would give the same.
  std::function<void(const NextVersion& next)> rejected;
};

// Fetches the executable once (no retry), writing it to a temporary file of mode 0600 in the
// persist directory while hashing it, and renames it over `<binary_dir>/<slug>-next` with mode
// 0755 only when the body is whole and its digest is the announced one. Every failure is only
// logged (a digest mismatch also reported through `rejected`); every way out removes the
// temporary file.
void downloadVersionExecutable(const VersionDownload& d);

}  // namespace vellicor::agent
