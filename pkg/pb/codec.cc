#include "pkg/pb/codec.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <climits>

#include "pkg/mfmt/quote.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/wire.h"

namespace vellicor::pb {
namespace {

namespace gpb = google::protobuf;
using gpb::io::CodedOutputStream;

bool ValidUTF8(const std::string& s) {
  return gpb::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
}

// The protobuf runtime only logs invalid UTF-8 when serializing; proto3 requires a failure, so
// text fields are checked before anything is encoded.
merrors::Error CheckUTF8(const gpb::Message& message) {
  const gpb::Reflection* refl = message.GetReflection();
  std::vector<const gpb::FieldDescriptor*> fields;
  refl->ListFields(message, &fields);
  for (const gpb::FieldDescriptor* field : fields) {
    if (field->type() == gpb::FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (const std::string& s : refl->GetRepeatedFieldRef<std::string>(message, field)) {
          if (!ValidUTF8(s))
            return merrors::Errorf("proto: field {} contains invalid UTF-8", field->full_name());
        }
      } else if (std::string scratch;
                 !ValidUTF8(refl->GetStringReference(message, field, &scratch))) {
        return merrors::Errorf("proto: field {} contains invalid UTF-8", field->full_name());
      }
    } else if (field->type() == gpb::FieldDescriptor::TYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0, n = refl->FieldSize(message, field); i < n; ++i) {
          if (auto err = CheckUTF8(refl->GetRepeatedMessage(message, field, i))) return err;
        }
      } else if (auto err = CheckUTF8(refl->GetMessage(message, field))) {
        return err;
      }
    }
  }
  return {};
}

const merrors::Error kErrInvalidWireFormat =
    merrors::New("proto: cannot parse invalid wire-format data");

constexpr uint8_t kTag(int field, int wire_type) {
  return static_cast<uint8_t>(field << 3 | wire_type);
}
constexpr int kVarint = 0;
constexpr int kLengthDelimited = 2;

}  // namespace

std::string TypeURL(const gpb::Message& message) {
  std::string url(kTypeURLPrefix);
  url += message.GetDescriptor()->full_name();
  return url;
}

merrors::Result<std::string> EncodeSegment(uint32_t id, const gpb::Message& payload,
                                           bool continues) {
  if (auto err = CheckUTF8(payload)) return merrors::Fail(err);
  // The envelope is written by hand around the payload so that the payload's bytes (a piece of up
  // to 64 KiB) are serialized once, straight into the frame body. The layout is exactly what the
  // runtime would write for Segment{id, Any{type_url, value}, continues}.
  const std::string url = TypeURL(payload);
  const size_t value_size = payload.ByteSizeLong();
  if (value_size > INT_MAX) return merrors::Fail(merrors::New("proto: message too large"));
  size_t any_size = 1 + CodedOutputStream::VarintSize64(url.size()) + url.size();
  if (value_size > 0) any_size += 1 + CodedOutputStream::VarintSize64(value_size) + value_size;
  size_t total = 1 + CodedOutputStream::VarintSize64(any_size) + any_size;
  if (id != 0) total += 1 + CodedOutputStream::VarintSize32(id);
  if (continues) total += 2;

  std::string out(total, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (id != 0) {
    *p++ = kTag(1, kVarint);
    p = CodedOutputStream::WriteVarint32ToArray(id, p);
  }
  *p++ = kTag(2, kLengthDelimited);
  p = CodedOutputStream::WriteVarint64ToArray(any_size, p);
  *p++ = kTag(1, kLengthDelimited);
  p = CodedOutputStream::WriteVarint64ToArray(url.size(), p);
  p = CodedOutputStream::WriteRawToArray(url.data(), static_cast<int>(url.size()), p);
  if (value_size > 0) {
    *p++ = kTag(2, kLengthDelimited);
    p = CodedOutputStream::WriteVarint64ToArray(value_size, p);
    p = payload.SerializeWithCachedSizesToArray(p);
  }
  if (continues) {
    *p++ = kTag(3, kVarint);
    *p++ = 1;
  }
  return out;
}

merrors::Error DecodeSegment(std::span<const uint8_t> body, Rpc::Segment* out) {
  if (body.size() > INT_MAX || !out->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return kErrInvalidWireFormat;
  }
  return {};
}

std::string_view TypeNameOfURL(std::string_view url) {
  const size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

bool IsValidFullName(std::string_view name) {
  if (name.empty()) return false;
  bool at_start = true;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (at_start) return false;
      at_start = true;
    } else if (letter || (digit && !at_start)) {
      at_start = false;
    } else {
      return false;
    }
  }
  return !at_start;
}

merrors::Error UnpackPayload(const Rpc::Segment& segment, gpb::Message* out) {
  if (!segment.has_payload()) return merrors::New("message is nil");
  const std::string& url = segment.payload().type_url();
  const std::string_view name = TypeNameOfURL(url);
  if (!IsValidFullName(name)) {
    return merrors::Errorf("message type url {} is invalid", mfmt::Quote(url));
  }
  const std::string& want = out->GetDescriptor()->full_name();
  if (name != want) {
    return merrors::Errorf("mismatched message type: got {} want {}", mfmt::Quote(name),
                           mfmt::Quote(want));
  }
  if (!out->ParseFromString(segment.payload().value())) return kErrInvalidWireFormat;
  return {};
}

std::string EnumString(const gpb::EnumDescriptor* type, int value) {
  if (const gpb::EnumValueDescriptor* v = type->FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

void FillChunk(Rpc::Chunk* chunk, uint64_t offset, std::string piece, uint64_t size,
               uint64_t blob_hash) {
  chunk->set_offset(offset);
  chunk->set_checksum(Crc32(piece));
  chunk->set_blobhash(PieceContinues(offset, piece.size(), size) ? 0 : blob_hash);
  *chunk->mutable_value() = std::move(piece);
}

}  // namespace vellicor::pb
