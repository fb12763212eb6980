// The settings record as the settings file writes it. Internal to internal/config.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vellicor::config::internal {

// The record as one JSON object: keys in file order (DashboardPassword left out when empty,
// PolicyRequired when false), one key per line indented by four blanks, "<", ">" and "&" as
// \u escapes; one line feed at the end. The settings file is this and one more line feed.
std::string SettingsJSON(const Config& c);

// A decimal integer with an optional sign that fits 64 bits; the refusal quotes `text`. The one
// reading of an integer setting's text, for config set and for a text the file or the dashboard
// gives where a number must be.
merrors::Result<int64_t> ParseInteger(std::string_view text);

}  // namespace vellicor::config::internal
