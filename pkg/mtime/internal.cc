/*
 * Quotes text for duration error messages and parses JSON, turning the library's exceptions into
 * error results so that callers need no try block.
 */
#include <nlohmann/json.hpp>

#include "pkg/mtime/json_internal.h"
#include "pkg/mtime/quote_internal.h"

namespace vellicor::mtime::internal {

std::string ParseQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up shift to an index of 8 to 15: 0x85 becomes \x85.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += char(c);
  }
  return out + "\"";
}

merrors::Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The library prefixes its messages with an internal tag; keep only the readable part.
    std::string_view msg = e.what();
    // A message without "] " is kept whole.
    if (auto pos = msg.find("] "); pos != std::string_view::npos) msg.remove_prefix(pos + 2);
    return merrors::Fail(merrors::New(std::string(msg)));
  }
}

}  // namespace vellicor::mtime::internal
