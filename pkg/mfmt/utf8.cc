/*
 * Converts between UTF-8 bytes and code points, strictly in both directions: malformed input
 * decodes to kRuneError, and values that cannot be encoded are replaced by it.
 */
#include "pkg/mfmt/utf8.h"

#include <cstdint>

namespace vellicor::mfmt {

namespace {

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // Size 1 makes a caller skip just the offending byte and try again at the next.
  const DecodedRune bad{kRuneError, 1};
  // The allowed range of the second byte depends on the first, which is how overlong forms,
  // surrogates and values beyond U+10FFFF are refused.
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80, which fit in one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 would begin the surrogates at U+D800.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // Must precede the reads of p[1] and beyond.
  if (s.size() < len) return bad;
  if (p[1] < lo || p[1] > hi) return bad;
  for (size_t i = 2; i < len; ++i) {
    if (!IsContinuation(p[i])) return bad;
  }
  char32_t r;
  switch (len) {
    case 2:
      // C3 A9: (0x03 << 6) | 0x29 = 0xE9.
      r = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      r = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    default:
      r = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
          (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      break;
  }
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  // Done first, so the replacement goes through the ordinary three-byte branch.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

}  // namespace vellicor::mfmt
