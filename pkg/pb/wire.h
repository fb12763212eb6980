// The byte-level layer of the cache protocol: the 20-byte preamble each way and the 4-byte
// length word in front of every frame. Pure functions over bytes; no protobuf here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::pb {

inline constexpr size_t kPreambleSize = 20;
inline constexpr std::string_view kProtocolName = "ORVIX_CACHE";
inline constexpr uint32_t kProtocolVersion = 1;

// The three answers a server gives to a preamble.
inline constexpr std::string_view kPreambleOK = "OK";
inline constexpr std::string_view kPreambleErrVersion = "ERR VERSION";
inline constexpr std::string_view kPreambleErrTLSRequired = "ERR TLS_REQUIRED";

// The largest frame body a server accepts.
inline constexpr uint32_t kMaxFrameSize = 131072;
// The most value bytes one segment carries; larger values travel in pieces of this size.
inline constexpr size_t kMaxSegmentValueSize = 65536;
// The largest reply body the client reads. The client does not hold peers to kMaxFrameSize (an
// older server's listing page can be larger); this bound only stops an absurd length word from
// becoming an allocation.
inline constexpr uint32_t kMaxReplyFrameSize = 64u << 20;
inline constexpr size_t kFrameHeaderSize = 4;

using Preamble = std::array<uint8_t, kPreambleSize>;

// The client's preamble: the name padded with 0x00 to 16 bytes, then the version (LE).
Preamble EncodePreamble(std::string_view name = kProtocolName, uint32_t version = kProtocolVersion);

// What a server reads from a client's preamble: the name is bytes 0-15 up to the first 0x00 (all
// 16 when there is none).
struct PreambleFields {
  std::string name;
  uint32_t version = 0;
};
PreambleFields ParsePreamble(std::span<const uint8_t, kPreambleSize> bytes);

// The server's decision on a client's preamble: the answer text and, for a refusal, the reason
// it logs ("name mismatch", "version mismatch", "tls required"; empty for "OK").
struct PreambleVerdict {
  std::string_view answer;
  std::string_view reason;
  bool ok() const { return reason.empty(); }
};
PreambleVerdict JudgePreamble(const PreambleFields& fields, bool tls_required, bool is_tls);

// A server's answer: the text padded with 0x00 to 20 bytes (texts longer than 20 are cut).
Preamble EncodePreambleReply(std::string_view text);

// Checks a server's answer as the client does: bytes 0-15 stripped of 0x00 at both ends must read
// "OK". Otherwise "remote end did not agree with preamble: %q".
merrors::Error CheckPreambleReply(std::span<const uint8_t, kPreambleSize> bytes);

// The length word of a frame (little-endian).
std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(uint32_t body_size);
// Reads a length word and refuses one above `max_size` ("size %d is > max size %d").
merrors::Result<uint32_t> DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes,
                                            uint32_t max_size);

}  // namespace vellicor::pb
