/*
 * Splits a path at its last "/" by plain text search, without looking at the file system.
 */
#include "internal/config/paths.h"

#include "pkg/mpath/mfilepath/filepath.h"

namespace vellicor::config::internal {

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the part handed to Clean, so "/a" passes "/" instead of an empty path.
  return mfilepath::Clean(slash == std::string_view::npos ? std::string_view()
                                                          : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace vellicor::config::internal
