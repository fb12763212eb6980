// The client side of the cache protocol as the benchmark drives it: request frames encoded once
// before the timed loops, and a reply scanner that reads only what telling replies apart needs
// (segment id, continues, payload kind and reply code), never the value bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::kelpbench {

inline constexpr std::string_view kNamespace = "kelp-bench";

// Opens a blocking TCP connection to 127.0.0.1:port with TCP_NODELAY. The descriptor, or the
// failure.
merrors::Result<int> ConnectLoopback(int port);
// ConnectLoopback, then the preamble exchanged.
merrors::Result<int> Dial(int port);
// Sends the standard preamble on a connected `fd` and checks the answer.
merrors::Error ExchangePreamble(int fd);

// What a reply frame is, as far as the benchmark cares.
enum class ReplyKind { kOther, kGetResponse, kPutResponse, kChunk, kError };

struct ReplyHead {
  uint32_t id = 0;
  bool continues = false;
  ReplyKind kind = ReplyKind::kOther;
  // The reply's code (field 1 of the payload message); 0 for a Chunk.
  uint32_t code = 0;
};

// Reads the head of a Segment body without decoding the payload's value. False on bytes that
// are not a Segment encoding.
bool ParseReplyHead(std::span<const uint8_t> body, ReplyHead* out);

// A whole frame: the length word and the body.
std::string Frame(std::string_view body);

// The frame of GetRequest{kNamespace, key} under segment id `id`.
std::string GetFrame(uint32_t id, std::string_view key);

// Ids of streamed puts come from [kFirstPutId, kLastPutId]: their varint is always 4 bytes long,
// so a pre-encoded put can take a new id in place.
inline constexpr uint32_t kFirstPutId = 1u << 21;
inline constexpr uint32_t kLastPutId = (1u << 28) - 1;

// A put of one value, encoded once as all its frames back to back (PutRequest with the first
// piece, then the Chunk pieces; one frame when the value fits into one piece). Each use takes a
// fresh segment id and a fresh key of the same length, both written in place.
class EncodedPut {
 public:
  // `key_template` fixes the key length; `value` is the content every put stores.
  EncodedPut(std::string_view key_template, std::string_view value, uint64_t blob_hash);

  // Writes `id` into every frame and `key` (same length as the template) into the PutRequest.
  void Retarget(uint32_t id, std::string_view key);

  // Empty unless the encoding's layout is not the one Retarget patches.
  const std::string& error() const { return error_; }
  std::string_view bytes() const { return bytes_; }
  size_t frames() const { return frame_offsets_.size(); }

 private:
  std::string bytes_;
  std::vector<size_t> frame_offsets_;
  size_t key_offset_ = 0;
  size_t key_size_ = 0;
  std::string error_;
};

// Reassembles one get from whole frames with the full decoder and checks every piece's
// checksum and offset and the blob hash carried at the end; also checks that ParseReplyHead
// reads each frame as the full decoder does. Used outside the timed loops.
class CheckedGet {
 public:
  // Feeds one reply body; false once the reply stream is malformed (see error()).
  bool Feed(std::span<const uint8_t> body);
  bool done() const { return done_; }
  const std::string& value() const { return value_; }
  uint64_t size() const { return size_; }
  uint64_t blob_hash() const { return blob_hash_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string what);

  bool started_ = false;
  bool done_ = false;
  uint64_t size_ = 0;
  uint64_t blob_hash_ = 0;
  std::string value_;
  std::string error_;
};

// Blocking helpers for the set-up and checking steps (never in a timed loop).
merrors::Error WriteAll(int fd, std::string_view bytes);
// Reads one frame body into `body`.
merrors::Error ReadFrameBlocking(int fd, std::string* body);
// Gets `key` over `fd` under `id` and checks it with CheckedGet.
merrors::Result<std::string> GetChecked(int fd, uint32_t id, std::string_view key);

}  // namespace vellicor::kelpbench
