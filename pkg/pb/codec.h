// Segments and their payloads: the body of every frame is one `Rpc.Segment` whose payload is an
// `Any` holding one message of the schemas `Rpc` or `CacheServer`, plus the piece layout of
// values larger than one segment.
//
// The generated message headers stay out of this header; callers that build or read messages
// include "pkg/pb/Rpc/rpc.pb.h" or "pkg/pb/CacheServer/cacheserver.pb.h" themselves.
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/pb/crc32.h"  // Crc32, the checksum every piece carries

namespace google::protobuf {
class Message;
class EnumDescriptor;
}  // namespace google::protobuf
namespace Rpc {
class Segment;
class Chunk;
}  // namespace Rpc

namespace vellicor::pb {

// The standard type-URL prefix of `Any`; a payload's URL is this followed by the full name.
inline constexpr std::string_view kTypeURLPrefix = "type.googleapis.com/";
// The blob hash a streamed put announces in its first piece; the real one rides on the last.
inline constexpr uint64_t kStreamedPutBlobHash = 1;

// kTypeURLPrefix + the message's full name ("type.googleapis.com/Rpc.Chunk").
std::string TypeURL(const google::protobuf::Message& message);

// The wire bytes of Segment{id, payload packed as Any, continues}; the frame body. Fails, sending
// nothing, when a text field of `payload` is not valid UTF-8.
merrors::Result<std::string> EncodeSegment(uint32_t id, const google::protobuf::Message& payload,
                                           bool continues);

// A whole frame (length word and segment) whose payload carries a piece of a value, encoded
// around the piece without copying it: the frame is bytes[0, head_size) + piece +
// bytes[head_size, end), byte for byte what the length word of EncodeSegment's body and that body
// would be with the piece in the payload's field. `piece` points at the caller's bytes, which
// must outlive the frame's use.
struct PieceFrame {
  std::string bytes;
  size_t head_size = 0;
  std::string_view piece;

  std::string_view head() const { return std::string_view(bytes).substr(0, head_size); }
  std::string_view tail() const { return std::string_view(bytes).substr(head_size); }
};

// The frame of Segment{id, payload with `piece` in its bytes field `piece_field`, continues}.
// `payload` must leave that field empty and hold no unknown fields. Fails as EncodeSegment does,
// and when `piece_field` is not an empty bytes field of `payload`.
merrors::Result<PieceFrame> EncodePieceFrame(uint32_t id, const google::protobuf::Message& payload,
                                             int piece_field, std::string_view piece,
                                             bool continues);
// EncodePieceFrame into `*out`, whose buffer is reused; `*out` is unspecified after a failure.
merrors::Error EncodePieceFrameInto(uint32_t id, const google::protobuf::Message& payload,
                                    int piece_field, std::string_view piece, bool continues,
                                    PieceFrame* out);
// The frame of a piece of `piece_size` bytes that the caller writes itself between the frame's
// head and tail (from a file, say): `out->piece` is left empty.
merrors::Error EncodePieceFrameAround(uint32_t id, const google::protobuf::Message& payload,
                                      int piece_field, size_t piece_size, bool continues,
                                      PieceFrame* out);

// Decodes a frame body. Fails on bytes that are not a valid Segment encoding.
merrors::Error DecodeSegment(std::span<const uint8_t> body, Rpc::Segment* out);

// A Segment whose payload's type URL and value are views into the bytes it was read from.
struct SegmentView {
  uint32_t id = 0;
  bool continues = false;
  bool has_payload = false;
  std::string_view type_url;
  std::string_view value;
};

// Reads a frame body in the form writers produce (each field of the segment and of its payload
// at most once, nothing else) without copying; false for any other body, which only
// DecodeSegment reads as it must. What it reads, the runtime reads alike.
bool ViewCanonicalSegment(std::span<const uint8_t> body, SegmentView* out);

// Unpacks the segment's payload into `out` by the client's name check: the URL part after its
// last "/" (all of it without "/") must be a valid full name equal to `out`'s full name.
// Errors: "message is nil", "message type url %q is invalid",
// "mismatched message type: got %q want %q", or the decoding error; a payload that is an
// `Rpc.Error` in place of `out` gives the server's refusal, "server replied with error code %d",
// then " (<code's name>)" for a known code and ": %q" of its details when it has any.
merrors::Error UnpackPayload(const Rpc::Segment& segment, google::protobuf::Message* out);

// An `Rpc.Chunk` whose value is a view into the bytes it was unpacked from.
struct ChunkView {
  uint64_t offset = 0;
  std::string_view value;
  uint32_t checksum = 0;
  uint64_t blob_hash = 0;
};

// UnpackPayload into an `Rpc.Chunk` (same checks, same errors), without copying the value:
// `out->value` points into `segment`'s payload, or into `*scratch` for an encoding that holds
// more than the chunk's own fields. Valid while both live unchanged.
merrors::Error UnpackChunkView(const Rpc::Segment& segment, Rpc::Chunk* scratch, ChunkView* out);

// The full name a type URL names for the client's check.
std::string_view TypeNameOfURL(std::string_view url);
// Dot-separated identifiers ([A-Za-z_][A-Za-z0-9_]*), at least one.
bool IsValidFullName(std::string_view name);

// An enum value's name, or its decimal number for a value the schema does not know (proto3
// enums keep unknown values). Use with e.g. `Rpc::Error_ErrorCode_descriptor()`.
std::string EnumString(const google::protobuf::EnumDescriptor* type, int value);

// Whether more pieces follow the piece [offset, offset+len) of a value of `size` bytes.
inline bool PieceContinues(uint64_t offset, uint64_t len, uint64_t size) {
  return offset + len < size;
}

// Fills the continuation piece at `offset` of a value of `size` bytes: its bytes, their CRC-32
// and, on the piece that reaches `size`, the value's blob hash. Takes the bytes by value so a
// caller can move a reusable buffer in and swap it back out after encoding.
void FillChunk(Rpc::Chunk* chunk, uint64_t offset, std::string piece, uint64_t size,
               uint64_t blob_hash);
// FillChunk without the bytes themselves: for a piece sent beside the message (EncodePieceFrame).
void FillChunkBeside(Rpc::Chunk* chunk, uint64_t offset, std::string_view piece, uint64_t size,
                     uint64_t blob_hash);
// FillChunkBeside of a piece of `piece_size` bytes whose CRC-32 is known already.
void FillChunkHead(Rpc::Chunk* chunk, uint64_t offset, size_t piece_size, uint32_t checksum,
                   uint64_t size, uint64_t blob_hash);

}  // namespace vellicor::pb
