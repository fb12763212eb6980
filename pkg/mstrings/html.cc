/*
 * Copies the text byte by byte, swapping special characters for references in a single pass, so
 * the ampersand of a reference just written is never escaped again.
 */
#include "pkg/mstrings/html.h"

namespace vellicor::mstrings {

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vellicor::mstrings
