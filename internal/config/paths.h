// The directory and base-name parts of a path, with "/" as the separator, as the settings file
// and its temporary files need them. Internal to internal/config.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::config::internal {

// Everything before the last separator, cleaned: "a" gives ".", "/a" gives "/".
std::string Dir(std::string_view path);
// The last element, trailing separators removed: "" gives ".", "/" gives "/".
std::string Base(std::string_view path);

}  // namespace vellicor::config::internal
