/*
 * Quotes text by decoding it one rune at a time and either copying or escaping each. Bytes that do
 * not decode are written singly as hex, so the loop carries on after them.
 */
#include "pkg/mfmt/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "pkg/mfmt/utf8.h"

namespace vellicor::mfmt {

namespace {

struct Range {
  char32_t lo, hi;
};

// The binary search in IsPrint needs these ranges sorted by `lo` and not overlapping; both ends
// are inclusive.
constexpr Range kPrintable[] = {
#include "pkg/mfmt/print_table.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first, keeping leading zeros: 0xAD with 4 digits gives "00ad".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Must come before the IsPrint test, since both characters are printable.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += char(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  // The search finds the first range starting beyond `r`, so only the one before it can contain
  // `r`.
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    // The size matters: a genuine U+FFFD also decodes to kRuneError, but takes three bytes and is
    // kept.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[i]), 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace vellicor::mfmt
