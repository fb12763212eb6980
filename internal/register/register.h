// Enrolment: registers an agent with the agent service by a registration token, then pulls the
// agent's configuration, with the certificate the service issues for it, until a certificate has
// arrived or the attempts are used up.
//
// `Handle` works on a copy of the configuration it is given and returns the enrolled copy; the
// given record is never changed. Every applied pull is saved to the copy's file at once, so what
// arrived survives a later failure. It runs on its caller's task: the pulls and the waits between
// them (on `clock`) run one after the other.
#pragma once

#include <memory>
#include <string>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"

namespace vellicor::config {
class Config;
}
namespace vellicor::i15n {
class I15N;
}

namespace vellicor::reg {

// `token` is "tandrel:<invitation>" (the invitation may hold colons, or be missing); `attempts`
// configuration pulls at most, `seconds_between_attempts` apart. `clock` null: the real clock;
// it also times the client's retries.
merrors::Result<config::Config> Handle(const config::Config& cfg, const std::string& token,
                                       const std::shared_ptr<i15n::I15N>& instrm, int attempts,
                                       int seconds_between_attempts, mconc::Clock* clock = nullptr);

}  // namespace vellicor::reg
