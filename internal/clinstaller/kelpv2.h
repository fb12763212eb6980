// Switching the kelpv2 cache protocol on in a persist directory's configuration file, outside a
// running agent (the `register kelpv2` command and the installer's kelpv2 step).
#pragma once

#include <string>

#include "pkg/merrors/error.h"

namespace vellicor::clinstaller {

// Sets KELPV2Enabled and saves the file (creating it when missing). An agent without identity
// gets AgentID "<host>_id", AgentName "<host>" and OrgID "unknown_org_id", where <host> is the
// machine's host name ("kelpv2" when it has none). Returns the first failure unchanged.
merrors::Error EnableKELPV2(const std::string& persist_dir);

}  // namespace vellicor::clinstaller
