#include "internal/config/paths.h"

namespace vellicor::config::internal {

// Lexical cleaning with "/" as separator: duplicate separators, "." elements and resolvable ".."
// elements removed; an empty result is ".".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  size_t dotdot = 0;  // out[:dotdot] holds ".." elements that cannot be resolved
  if (rooted) {
    out = "/";
    dotdot = 1;
  }
  size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        size_t cut = out.rfind('/');
        if (cut == std::string::npos || cut < dotdot) cut = dotdot;
        if (rooted && cut == 0) cut = 1;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(std::string(a) + "/" + std::string(b));
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string cleaned = Clean(b);
  if (cleaned.front() == '/') return cleaned;
  return Join(a, cleaned);
}

}  // namespace vellicor::config::internal
