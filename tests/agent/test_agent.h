// The test agent executable that the agent's end-to-end suites run, as their target names it.
#pragma once

#include <string>

namespace vellicor::agenttest {

inline const std::string kAgent = VELLICOR_TEST_AGENT;

}  // namespace vellicor::agenttest
