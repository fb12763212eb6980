/*
 * Cleans and joins paths as plain text. Clean does the main work in one left-to-right pass: it
 * appends elements to an output string and cuts the last one off again at "..". Join and JoinPath
 * pass their combined text through it.
 */
#include "pkg/mpath/mfilepath/filepath.h"

namespace vellicor::mfilepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Index in `out` below which ".." may not back up.
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in the test above is in range, because a "." at the very end took the
      // branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the previous separator: "abc/def" shrinks to "abc", while "/abc" stops at
        // index 1 and leaves "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Moving the floor up keeps this ".." from being removed by a later one, so "../.." stays
        // whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string JoinPath(std::string_view base, std::string_view path) {
  std::string cleaned = Clean(path);
  if (IsAbs(cleaned)) return cleaned;
  return Join({base, cleaned});
}

}  // namespace vellicor::mfilepath
