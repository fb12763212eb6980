// The settings record as the settings file writes it. Internal to internal/config.
#pragma once

#include <string>

#include "internal/config/config.h"

namespace vellicor::config::internal {

// The record as one JSON object: keys in file order (DashboardPassword left out when empty,
// PolicyRequired when false), one key per line indented by four blanks, "<", ">" and "&" as
// \u escapes; one line feed at the end. The settings file is this and one more line feed.
std::string SettingsJSON(const Config& c);

}  // namespace vellicor::config::internal
