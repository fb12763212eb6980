/*
 * Turns preambles, their answers and frame length words into bytes and back, without doing any
 * I/O. A server parses the client's preamble, judges the fields and encodes the verdict's answer,
 * which the client then checks. Numbers pass through one pair of little-endian helpers, so the
 * bytes do not depend on the host's byte order.
 */
#include "pkg/pb/wire.h"

#include <algorithm>
#include <cstring>

#include "pkg/mfmt/quote.h"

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
  // Widened before the shift, so the top byte moves by 24 in an unsigned type rather than a signed
  // int.
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

}  // namespace

Preamble EncodePreamble(std::string_view name, uint32_t version) {
  Preamble out{};
  // A longer name is cut at 16 bytes, which keeps it out of the version's place; a shorter one
  // leaves the zeros from the initialiser as padding.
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
  // An all-zero answer has no first byte to cut from, and substr at npos would throw.
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  // For empty text the search gives npos, and adding 1 wraps it to 0, so the text stays empty.
  text = text.substr(0, text.find_last_not_of('\0') + 1);
  if (text == kPreambleOK) return {};
  return merrors::Errorf("remote end did not agree with preamble: {}", mfmt::Quote(text));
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

}  // namespace vellicor::pb
