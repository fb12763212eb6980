/*
 * Folding goes through one helper that changes only the bytes A to Z, so multi-byte UTF-8 text
 * passes through intact; trimming returns views into the caller's storage.
 */
#include "pkg/mstrings/strings.h"

namespace vellicor::mstrings {

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t first = s.find_first_not_of(cutset);
  // Empty or all-cutset input gives an empty view at the end of `s`, and npos stays out of the
  // arithmetic below.
  if (first == s.npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

}  // namespace vellicor::mstrings
