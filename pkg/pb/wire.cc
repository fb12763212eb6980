#include "pkg/pb/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vellicor::pb {
namespace {

constexpr size_t kNameSize = 16;

void PutLE32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLE32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// Decodes one UTF-8 sequence at `s`; returns its length, or 0 when it is not valid UTF-8.
size_t DecodeRune(std::string_view s, char32_t* rune) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t len;
  char32_t r;
  char32_t min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, r = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, r = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    r = r << 6 | (b & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *rune = r;
  return len;
}

// Runes that are not printable although valid: C1 controls and the invisible format marks.
bool IsUnprintable(char32_t r) {
  return (r >= 0x80 && r <= 0x9f) || r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff ||
         (r >= 0x200b && r <= 0x200f);
}

}  // namespace

Preamble EncodePreamble(std::string_view name, uint32_t version) {
  Preamble out{};
  std::memcpy(out.data(), name.data(), std::min(name.size(), kNameSize));
  PutLE32(out.data() + kNameSize, version);
  return out;
}

PreambleFields ParsePreamble(std::span<const uint8_t, kPreambleSize> bytes) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  const char* end = std::find(begin, begin + kNameSize, '\0');
  return PreambleFields{std::string(begin, end), GetLE32(bytes.data() + kNameSize)};
}

PreambleVerdict JudgePreamble(const PreambleFields& fields, bool tls_required, bool is_tls) {
  if (fields.name != kProtocolName) return {kPreambleErrVersion, "name mismatch"};
  if (fields.version != kProtocolVersion) return {kPreambleErrVersion, "version mismatch"};
  if (tls_required && !is_tls) return {kPreambleErrTLSRequired, "tls required"};
  return {kPreambleOK, ""};
}

Preamble EncodePreambleReply(std::string_view text) {
  Preamble out{};
  std::memcpy(out.data(), text.data(), std::min(text.size(), kPreambleSize));
  return out;
}

merrors::Error CheckPreambleReply(std::span<const uint8_t, kPreambleSize> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), kNameSize);
  const size_t first = text.find_first_not_of('\0');
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  text = text.substr(0, text.find_last_not_of('\0') + 1);
  if (text == kPreambleOK) return {};
  return merrors::Errorf("remote end did not agree with preamble: {}", QuoteText(text));
}

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(uint32_t body_size) {
  std::array<uint8_t, kFrameHeaderSize> out;
  PutLE32(out.data(), body_size);
  return out;
}

merrors::Result<uint32_t> DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes,
                                            uint32_t max_size) {
  const uint32_t size = GetLE32(bytes.data());
  if (size > max_size)
    return merrors::Fail(merrors::Errorf("size {} is > max size {}", size, max_size));
  return size;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t r = 0;
    const size_t len = DecodeRune(text, &r);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(len);
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(r));
    } else if (IsUnprintable(r)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else if (r < 0x80) {
      out += static_cast<char>(r);
    } else {
      out.append(text.data() - len, len);
    }
  }
  out += '"';
  return out;
}

}  // namespace vellicor::pb
