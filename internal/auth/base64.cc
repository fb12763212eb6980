/*
 * Converts between bytes and base64 text, strictly: one decoder serves both alphabets and refuses
 * input that is not the canonical form. Bits are gathered six at a time in an accumulator and
 * leave it as whole bytes, while a separate count of symbols per group of four decides where
 * padding may stand and whether the end is complete. The encoder uses the URL alphabet and writes
 * no padding.
 */
#include "internal/auth/base64.h"

#include <array>
#include <cstdint>

namespace vellicor::auth::internal {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> Table(std::string_view alphabet) {
  // One entry for each byte value, so any input byte is a valid index; -1 marks those outside the
  // alphabet.
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
  return t;
}

merrors::Error Illegal(size_t at) {
  return merrors::Errorf("illegal base64 data at input byte {}", at);
}

// Decodes `text`; `skip_newlines` drops CR and LF first, `padding_required` insists on a
// multiple of four with '=' padding.
merrors::Result<std::string> Decode(std::string_view text, const std::array<int8_t, 256>& table,
                                    bool skip_newlines, bool padding_required) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t quantum = 0;  // symbols in the current group of four
  size_t pad = 0;
  size_t pad_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (skip_newlines && (c == '\r' || c == '\n')) continue;
    if (c == '=') {
      // Padding can stand only third or fourth in a group: one symbol holds 6 bits, too few for a
      // byte.
      if (quantum < 2) return merrors::Fail(Illegal(i));
      if (pad == 0) pad_start = i;
      ++pad;
      ++quantum;
      if (quantum == 4) {
        quantum = 0;
        // Nothing but line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (!(skip_newlines && (text[j] == '\r' || text[j] == '\n'))) {
            return merrors::Fail(Illegal(j));
          }
        }
        break;
      }
      continue;
    }
    // A symbol after padding is reported at the first '=': "QQ=A" fails at byte 2.
    if (pad > 0 || table[c] < 0) return merrors::Fail(Illegal(pad > 0 ? pad_start : i));
    // Older bits may run off the top: at most 12 are still pending.
    acc = (acc << 6) | static_cast<uint32_t>(table[c]);
    bits += 6;
    quantum = (quantum + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (quantum != 0) {
    if (padding_required || quantum == 1 || pad > 0) return merrors::Fail(Illegal(text.size()));
  }
  // Leftover bits of the last symbol must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return merrors::Fail(Illegal(text.size() - 1));
  return out;
}

}  // namespace

merrors::Result<std::string> DecodeStdBase64(std::string_view text) {
  static const auto table = Table(kStd);
  return Decode(text, table, true, true);
}

// Padding is optional: "QQ" and "QQ==" both give "A".
merrors::Result<std::string> DecodeURLBase64(std::string_view text) {
  static const auto table = Table(kURL);
  return Decode(text, table, false, false);
}

std::string EncodeURLBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    out += kURL[(n >> 18) & 63];
    out += kURL[(n >> 12) & 63];
    out += kURL[(n >> 6) & 63];
    out += kURL[n & 63];
  }
  // One byte left over gives two symbols, two give three: "A" becomes "QQ".
  if (i < bytes.size()) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kURL[(n >> 18) & 63];
    out += kURL[(n >> 12) & 63];
    if (i + 1 < bytes.size()) out += kURL[(n >> 6) & 63];
  }
  return out;
}

}  // namespace vellicor::auth::internal
