// The program entry's own steps: the hand-over to an installed copy of the executable, the
// fatal-error exit, and the configuration check of the commands that run the agent.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::mhttp {
class Client;
}

namespace vellicor::cmd {

// What the entry reads off the command line before any command runs: the subcommand word (the
// first non-empty word not beginning with "-" that is not the value of "-persist"/"--persist")
// and the persist directory (the last such option's value, else `persist_env`, "." when empty).
struct EntryWords {
  std::string subcommand;
  std::string persist;
};
EntryWords ScanEntryWords(const std::vector<std::string>& args, const std::string& persist_env);

// The installed copy that should run this command line instead of `self` (the running
// executable's path): `<persist>/<BinaryDir>/<slug>`, when it exists and is another file than
// `self`. None for `run`, when `self` cannot be examined or the configuration cannot be read.
// Nothing on disk is created or changed.
std::optional<std::string> FindHandOver(const std::vector<std::string>& args,
                                        const std::string& self);

// Runs `path` with argument zero the product slug and the arguments after argument zero, on the
// same standard streams, and returns its exit code, or -1 when it gave none (it could not be
// started or was killed by a signal).
int RunHandOver(const std::string& path, const std::vector<std::string>& args);

// Returns when `err` is nil (or an empty error list); otherwise writes its text on standard
// error and exits the process with code 1.
void errexit(const merrors::Error& err);

// Writes "Password: " on standard error and reads one line from the terminal behind standard
// input with echo off (then a line end on standard error); with `twice` asks again with
// "   Again: " and insists on the same text. A read failure or a mismatch goes to errexit;
// without a terminal on standard input nothing is prompted and the message says so, followed by
// `otherwise` (how the command takes a password instead) when given.
std::string promptPassword(bool twice, std::string_view otherwise = {});

// The process-wide default HTTP client: proxies from the environment, certificates checked
// against the system's roots, no time limits of its own.
std::shared_ptr<mhttp::Client> DefaultHttpClient();

// The credential of the cache tools' authentication request for a login and an agent-token
// endpoint (empty when neither is given), prompting for a password through promptPassword when
// the login needs one. With `skip_verify` the HTTPS requests of the resolution go through a
// client that takes its proxy from the environment and checks no certificates.
merrors::Result<std::string> resolveAuthValue(const std::string& login, const std::string& endpoint,
                                              bool skip_verify);

// True when the persist directory holds a configuration file. Reads (and so lays out) the
// persist directory; a read error goes to errexit. Without a file it writes the hint to `err`.
bool runConfigCheckOkay(const std::string& persist, std::ostream& err = std::cerr);

}  // namespace vellicor::cmd
