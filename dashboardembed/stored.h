// The dashboard's files as the build stores them: gzip members, in the order of unpacking.
#pragma once

#include <span>
#include <string_view>

namespace vellicor::dashboardembed {

struct StoredFile {
  std::string_view name;  // slash-separated path from the site's root ("static/js/main.js")
  std::string_view gzip;  // the compressed bytes
};

// Defined by the source that dashboard_pack generates.
std::span<const StoredFile> StoredFiles();

}  // namespace vellicor::dashboardembed
