// The help texts of the agent's metrics: component -> name -> one sentence, served as the
// "# HELP" line of each metric. A pair without a row is served with an empty help text.
#pragma once

#include <map>
#include <string>

namespace vellicor::metrics {

using HelpTable = std::map<std::string, std::map<std::string, std::string>>;

// The agent's table; built once, read only, safe from any thread.
const HelpTable& HelpMap();

}  // namespace vellicor::metrics
