// Enrolling the agent of a persist directory with the agent service by a registration token,
// outside a running agent (the `register tandrel <token>` command and the installer's tandrel
// step): the agent is assembled with the token, which enrols it, pulls its configuration and
// certificate and saves them, and is then dropped without running.
#pragma once

#include <string>

#include "pkg/merrors/error.h"

namespace vellicor::clinstaller {

// `attempts` configuration pulls at most, `seconds_between_attempts` apart, until a certificate
// has come. Log lines go to the agent log of the persist directory, to standard output instead
// with `log_stdout`, or to both with `log_stdout_also`. With `feedback`, a successful enrolment
// ends with one "registered tandrel" line on standard output naming both ids. Returns the first
// failure unchanged.
merrors::Error RegisterTandrel(const std::string& persist_dir, const std::string& token,
                               int attempts, int seconds_between_attempts, bool log_stdout,
                               bool log_stdout_also, bool feedback, bool debug);

}  // namespace vellicor::clinstaller
