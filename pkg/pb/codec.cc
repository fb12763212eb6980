#include "pkg/pb/codec.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "pkg/mfmt/quote.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/wire.h"

namespace vellicor::pb {
namespace {

namespace gpb = google::protobuf;
using gpb::io::CodedOutputStream;

// The empty set of unknown fields that every message without any shares is made on its first
// use. Made here, while the process starts single-threaded, so that no two connections' first
// pieces race to make it: the library's own guard for it is invisible to the race detector.
[[maybe_unused]] const gpb::UnknownFieldSet& kNoUnknownFields =
    gpb::UnknownFieldSet::default_instance();

bool ValidUTF8(std::string_view s) {
  // Names and keys are ASCII nearly always: a run of eight bytes without a high bit is valid
  // text, and only what follows the first other byte's run goes to the library's full check
  // (that run starts on a character's first byte, after ASCII alone).
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  for (uint64_t w = 0; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHighBits) break;
  }
  if (i + 8 > s.size() &&
      std::all_of(s.begin() + i, s.end(), [](char c) { return (c & 0x80) == 0; })) {
    return true;
  }
  return gpb::internal::IsStructurallyValidUTF8(s.data() + i, static_cast<int>(s.size() - i));
}

// The fields of `type` that CheckUTF8 looks at (text and message fields), by number, worked out
// once per type and thread: listing a message's set fields through reflection for every reply
// costs more than the check itself.
const std::vector<const gpb::FieldDescriptor*>& TextAndMessageFields(const gpb::Descriptor* type) {
  thread_local std::unordered_map<const gpb::Descriptor*, std::vector<const gpb::FieldDescriptor*>>
      plans;
  auto [it, fresh] = plans.try_emplace(type);
  if (fresh) {
    for (int i = 0; i < type->field_count(); ++i) {
      const gpb::FieldDescriptor* f = type->field(i);
      if (f->type() == gpb::FieldDescriptor::TYPE_STRING ||
          f->type() == gpb::FieldDescriptor::TYPE_MESSAGE) {
        it->second.push_back(f);
      }
    }
    std::ranges::sort(it->second, {}, &gpb::FieldDescriptor::number);
  }
  return it->second;
}

// The protobuf runtime only logs invalid UTF-8 when serializing; proto3 requires a failure, so
// text fields are checked before anything is encoded.
merrors::Error CheckUTF8(const gpb::Message& message) {
  const gpb::Reflection* refl = message.GetReflection();
  const gpb::Descriptor* type = message.GetDescriptor();
  // A field that is not set reads as its default, which is valid text; a message field that is
  // not set is not looked into. Extensions are only seen by listing the set fields.
  const bool extensible = type->extension_range_count() > 0;
  std::vector<const gpb::FieldDescriptor*> listed;
  if (extensible) refl->ListFields(message, &listed);
  const auto& fields = extensible ? listed : TextAndMessageFields(type);
  for (const gpb::FieldDescriptor* field : fields) {
    if (!field->is_repeated() && field->type() == gpb::FieldDescriptor::TYPE_MESSAGE &&
        !refl->HasField(message, field)) {
      continue;
    }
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

const merrors::Error kErrInvalidWireFormat = merrors::New("proto: malformed wire-format data");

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

namespace {

// The type URL of `message`, in a buffer of the thread's that the next call overwrites: the
// encoders need it only while they write the envelope.
std::string_view TypeURLHere(const gpb::Message& message) {
  thread_local std::string url;
  url.assign(kTypeURLPrefix);
  url += message.GetDescriptor()->full_name();
  return url;
}

// Segment{id, Any{url, value}, continues} around a value of `value_size` bytes, written by hand
// so that the value (a piece of up to 64 KiB) is placed once, straight where it goes. The layout
// is exactly what the runtime would write for that segment.
class Envelope {
 public:
  Envelope(uint32_t id, std::string_view url, size_t value_size, bool continues)
      : id_(id), url_(url), value_size_(value_size), continues_(continues) {
    any_size_ = 1 + CodedOutputStream::VarintSize64(url.size()) + url.size();
    if (value_size > 0) any_size_ += 1 + CodedOutputStream::VarintSize64(value_size) + value_size;
    body_size_ = 1 + CodedOutputStream::VarintSize64(any_size_) + any_size_;
    if (id != 0) body_size_ += 1 + CodedOutputStream::VarintSize32(id);
    if (continues) body_size_ += 2;
  }

  // The bytes of the whole segment.
  size_t body_size() const { return body_size_; }

  // Everything before the value's own bytes: the id, the Any's head, the URL and the value's tag
  // and length.
  uint8_t* WriteHead(uint8_t* p) const {
    if (id_ != 0) {
      *p++ = kTag(1, kVarint);
      p = CodedOutputStream::WriteVarint32ToArray(id_, p);
    }
    *p++ = kTag(2, kLengthDelimited);
    p = CodedOutputStream::WriteVarint64ToArray(any_size_, p);
    *p++ = kTag(1, kLengthDelimited);
    p = CodedOutputStream::WriteVarint64ToArray(url_.size(), p);
    p = CodedOutputStream::WriteRawToArray(url_.data(), static_cast<int>(url_.size()), p);
    if (value_size_ > 0) {
      *p++ = kTag(2, kLengthDelimited);
      p = CodedOutputStream::WriteVarint64ToArray(value_size_, p);
    }
    return p;
  }

  // Everything after the value.
  uint8_t* WriteTail(uint8_t* p) const {
    if (continues_) {
      *p++ = kTag(3, kVarint);
      *p++ = 1;
    }
    return p;
  }

 private:
  uint32_t id_;
  std::string_view url_;
  size_t value_size_;
  bool continues_;
  size_t any_size_;
  size_t body_size_;
};

// The offset in `bytes` (a message's encoding, every field known, fields in number order) of the
// first field numbered above `number`; the size when there is none.
size_t OffsetOfFieldsAfter(const uint8_t* bytes, size_t size, int number) {
  gpb::io::CodedInputStream in(bytes, static_cast<int>(size));
  for (;;) {
    const int at = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    if (tag == 0 ||
        static_cast<int>(gpb::internal::WireFormatLite::GetTagFieldNumber(tag)) > number ||
        !gpb::internal::WireFormatLite::SkipField(&in, tag)) {
      return tag == 0 ? size : static_cast<size_t>(at);
    }
  }
}

// What the frame of a piece needs to know of a message type, worked out once per type, piece
// field and thread: reaching the descriptor and checking the message through reflection on
// every reply costs more than the rest of its encoding. Only for types of scalar, string and
// bytes fields (no messages, groups or extensions), whose encoding is checked as it is walked.
class PiecePlan {
  // Reads the varint at `p`, moving `p` past it; false when it runs past `end` or is too long.
  static bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t* out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
      const uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) {
        *out = v;
        return true;
      }
    }
    return false;
  }

 public:
  // The plan of `payload`'s type for `piece_field`, or null when the type is not of that kind or
  // `piece_field` is not a singular bytes field of it (the checks through reflection then say
  // what is wrong).
  static const PiecePlan* Of(const gpb::Message& payload, int piece_field) {
    thread_local std::vector<std::unique_ptr<PiecePlan>> plans;
    const std::type_info* type = &typeid(payload);
    for (const auto& p : plans) {
      if (p->type_ == type && p->piece_field_ == piece_field) return p->usable_ ? p.get() : nullptr;
    }
    plans.push_back(std::make_unique<PiecePlan>(payload, type, piece_field));
    return plans.back()->usable_ ? plans.back().get() : nullptr;
  }

  PiecePlan(const gpb::Message& payload, const std::type_info* type, int piece_field)
      : type_(type), piece_field_(piece_field) {
    const gpb::Descriptor* d = payload.GetDescriptor();
    descriptor_ = d;
    url_.assign(kTypeURLPrefix);
    url_ += d->full_name();
    const gpb::FieldDescriptor* piece = d->FindFieldByNumber(piece_field);
    if (piece == nullptr || piece->type() != gpb::FieldDescriptor::TYPE_BYTES ||
        piece->is_repeated() || d->extension_range_count() > 0) {
      return;
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const gpb::FieldDescriptor* f = d->field(i);
      if (f->number() > kMaxNumber || f->type() == gpb::FieldDescriptor::TYPE_MESSAGE ||
          f->type() == gpb::FieldDescriptor::TYPE_GROUP) {
        return;
      }
    }
    fields_.assign(kMaxNumber + 1, Field{});
    for (int i = 0; i < d->field_count(); ++i) {
      const gpb::FieldDescriptor* f = d->field(i);
      Field& k = fields_[static_cast<size_t>(f->number())];
      k.known = true;
      k.text = f->type() == gpb::FieldDescriptor::TYPE_STRING;
      k.wire_type = static_cast<uint8_t>(gpb::internal::WireFormatLite::WireTypeForFieldType(
          static_cast<gpb::internal::WireFormatLite::FieldType>(f->type())));
      k.repeated = f->is_repeated();
      k.packed = f->is_packable();
    }
    usable_ = true;
  }

  std::string_view url() const { return url_; }

  // Walks the encoding of the rest of a message (the piece's field left out): the offset of its
  // first field numbered above the piece's. Fails as the reflection checks would: on text that
  // is not valid UTF-8, on a set piece field, on unknown fields; the runtime writes known fields
  // once each, in order of number, so anything else is an unknown field.
  merrors::Result<size_t> Walk(const uint8_t* bytes, size_t size) const {
    const uint8_t* p = bytes;
    const uint8_t* const end = bytes + size;
    size_t split = size;
    uint64_t last = 0;
    while (p < end) {
      const uint8_t* const at = p;
      uint64_t tag = 0;
      if (!ReadVarint(p, end, &tag)) break;
      const uint64_t number = tag >> 3;
      const auto wire = static_cast<uint8_t>(tag & 7);
      const Field* f = number <= kMaxNumber ? &fields_[number] : nullptr;
      // A repeated field's elements come in one run of its number.
      if (number == static_cast<uint64_t>(piece_field_) || number < last || f == nullptr ||
          !f->known || (number == last && !f->repeated) ||
          (wire != f->wire_type &&
           !(f->packed && wire == gpb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED))) {
        return merrors::Fail(merrors::Errorf("proto: {} cannot carry a piece in field {}",
                                             descriptor_->full_name(), piece_field_));
      }
      if (number > static_cast<uint64_t>(piece_field_) && split == size) {
        split = static_cast<size_t>(at - bytes);
      }
      last = number;
      uint64_t length = 0;
      switch (wire) {
        case gpb::internal::WireFormatLite::WIRETYPE_VARINT:
          if (!ReadVarint(p, end, &length)) return merrors::Fail(kErrInvalidWireFormat);
          continue;
        case gpb::internal::WireFormatLite::WIRETYPE_FIXED64:
          length = 8;
          break;
        case gpb::internal::WireFormatLite::WIRETYPE_FIXED32:
          length = 4;
          break;
        case gpb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
          if (!ReadVarint(p, end, &length)) return merrors::Fail(kErrInvalidWireFormat);
          break;
        default:
          return merrors::Fail(kErrInvalidWireFormat);
      }
      if (length > static_cast<uint64_t>(end - p)) break;
      const std::string_view field(reinterpret_cast<const char*>(p), length);
      if (f->text && !ValidUTF8(field)) {
        return merrors::Fail(
            merrors::Errorf("proto: field {} contains invalid UTF-8",
                            descriptor_->FindFieldByNumber(static_cast<int>(number))->full_name()));
      }
      p += length;
    }
    if (p != end) return merrors::Fail(kErrInvalidWireFormat);
    return split;
  }

 private:
  static constexpr int kMaxNumber = 64;
  struct Field {
    bool known = false;
    bool text = false;
    bool repeated = false;
    bool packed = false;
    uint8_t wire_type = 0;
  };
  const std::type_info* type_;
  int piece_field_;
  const gpb::Descriptor* descriptor_ = nullptr;
  std::string url_;
  std::vector<Field> fields_;  // by number
  bool usable_ = false;
};

// The frame of a get's reply, the one every get sends, written straight from the message's
// fields: the same bytes as the runtime's encoding that the general path walks, for a fraction
// of its work. False, writing nothing, for a message it does not cover (a piece already set,
// unknown fields, text that is not valid UTF-8): the general path then encodes or refuses it.
bool EncodeGetReplyAround(uint32_t id, const CacheServer::GetResponse& r, size_t piece_size,
                          bool continues, PieceFrame* out) {
  using CacheServer::GetResponse;
  if (!r.value().empty() || !r.GetReflection()->GetUnknownFields(r).empty() ||
      !ValidUTF8(r.nspace()) || !ValidUTF8(r.key())) {
    return false;
  }
  static constexpr std::string_view kURL = "type.googleapis.com/CacheServer.GetResponse";
  // An enum is written as a sign-extended varint: a negative value takes ten bytes.
  const uint64_t code = static_cast<uint64_t>(static_cast<int64_t>(r.code()));
  auto text_size = [](const std::string& t) {
    return t.empty() ? 0 : 1 + CodedOutputStream::VarintSize64(t.size()) + t.size();
  };
  auto varint_size = [](uint64_t v) { return v == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(v); };
  const size_t before =
      varint_size(code) + text_size(r.nspace()) + text_size(r.key()) + varint_size(r.size());
  const size_t after = varint_size(r.checksum()) + varint_size(r.blobhash());
  const size_t piece_head = piece_size == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(piece_size);
  const size_t value_size = before + piece_head + piece_size + after;
  if (value_size > INT_MAX) return false;
  const Envelope envelope(id, kURL, value_size, continues);

  out->piece = {};
  out->bytes.resize(kFrameHeaderSize + envelope.body_size() - piece_size);
  auto* const start = reinterpret_cast<uint8_t*>(out->bytes.data());
  const auto length_word = EncodeFrameHeader(static_cast<uint32_t>(envelope.body_size()));
  uint8_t* p = envelope.WriteHead(std::copy(length_word.begin(), length_word.end(), start));
  auto varint = [&p](int field, uint64_t v) {
    if (v == 0) return;
    *p++ = kTag(field, kVarint);
    p = CodedOutputStream::WriteVarint64ToArray(v, p);
  };
  auto text = [&p](int field, const std::string& t) {
    if (t.empty()) return;
    *p++ = kTag(field, kLengthDelimited);
    p = CodedOutputStream::WriteVarint64ToArray(t.size(), p);
    p = std::copy(t.begin(), t.end(), p);
  };
  varint(GetResponse::kCodeFieldNumber, code);
  text(GetResponse::kNspaceFieldNumber, r.nspace());
  text(GetResponse::kKeyFieldNumber, r.key());
  varint(GetResponse::kSizeFieldNumber, r.size());
  if (piece_size != 0) {
    *p++ = kTag(GetResponse::kValueFieldNumber, kLengthDelimited);
    p = CodedOutputStream::WriteVarint64ToArray(piece_size, p);
  }
  out->head_size = static_cast<size_t>(p - start);
  varint(GetResponse::kChecksumFieldNumber, r.checksum());
  varint(GetResponse::kBlobHashFieldNumber, r.blobhash());
  envelope.WriteTail(p);
  return true;
}

}  // namespace

merrors::Result<std::string> EncodeSegment(uint32_t id, const gpb::Message& payload,
                                           bool continues) {
  if (auto err = CheckUTF8(payload)) return merrors::Fail(err);
  const std::string_view url = TypeURLHere(payload);
  const size_t value_size = payload.ByteSizeLong();
  if (value_size > INT_MAX) return merrors::Fail(merrors::New("proto: message too large"));
  const Envelope envelope(id, url, value_size, continues);
  std::string out;
  // Every byte is written below; the 64 KiB of a piece are not zero-filled first. The count
  // handed to the writer may exceed the one asked for (the library passes the grown capacity):
  // the length is the body's own.
  out.resize_and_overwrite(envelope.body_size(), [&](char* data, size_t) {
    uint8_t* p = envelope.WriteHead(reinterpret_cast<uint8_t*>(data));
    if (value_size > 0) p = payload.SerializeWithCachedSizesToArray(p);
    envelope.WriteTail(p);
    return envelope.body_size();
  });
  return out;
}

merrors::Error EncodePieceFrameInto(uint32_t id, const gpb::Message& payload, int piece_field,
                                    std::string_view piece, bool continues, PieceFrame* out) {
  if (auto err = EncodePieceFrameAround(id, payload, piece_field, piece.size(), continues, out)) {
    return err;
  }
  out->piece = piece;
  return {};
}

merrors::Error EncodePieceFrameAround(uint32_t id, const gpb::Message& payload, int piece_field,
                                      size_t piece_size, bool continues, PieceFrame* out) {
  if (piece_field == CacheServer::GetResponse::kValueFieldNumber &&
      typeid(payload) == typeid(CacheServer::GetResponse) &&
      EncodeGetReplyAround(id, static_cast<const CacheServer::GetResponse&>(payload), piece_size,
                           continues, out)) {
    return {};
  }
  const PiecePlan* plan = PiecePlan::Of(payload, piece_field);
  if (plan == nullptr) {
    const gpb::FieldDescriptor* field = payload.GetDescriptor()->FindFieldByNumber(piece_field);
    const gpb::Reflection* refl = payload.GetReflection();
    if (field == nullptr || field->type() != gpb::FieldDescriptor::TYPE_BYTES ||
        field->is_repeated() || refl->HasField(payload, field) ||
        !refl->GetUnknownFields(payload).empty()) {
      // The piece's place is found from the field numbers of the rest, so the rest must hold
      // only known fields and leave the piece's own field to the piece.
      return merrors::Errorf("proto: {} cannot carry a piece in field {}",
                             payload.GetDescriptor()->full_name(), piece_field);
    }
    if (auto err = CheckUTF8(payload)) return err;
  }
  const size_t rest_size = payload.ByteSizeLong();
  const uint32_t piece_tag = gpb::internal::WireFormatLite::MakeTag(
      piece_field, gpb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  // Like any empty bytes field, an empty piece is not written at all.
  const size_t piece_head = piece_size == 0 ? 0
                                            : CodedOutputStream::VarintSize32(piece_tag) +
                                                  CodedOutputStream::VarintSize64(piece_size);
  const size_t value_size = rest_size + piece_head + piece_size;
  if (value_size > INT_MAX) return merrors::New("proto: message too large");
  const std::string_view url = plan != nullptr ? plan->url() : TypeURLHere(payload);
  const Envelope envelope(id, url, value_size, continues);

  PieceFrame& frame = *out;
  frame.piece = {};
  const size_t out_size = kFrameHeaderSize + envelope.body_size() - piece_size;
  // A plain resize: the buffer may be one that served a longer frame before.
  frame.bytes.resize(out_size);
  {
    auto* const start = reinterpret_cast<uint8_t*>(frame.bytes.data());
    const auto length_word = EncodeFrameHeader(static_cast<uint32_t>(envelope.body_size()));
    uint8_t* p = std::copy(length_word.begin(), length_word.end(), start);
    p = envelope.WriteHead(p);
    // The rest goes in whole, then its fields after the piece's number move up to make room for
    // the piece's tag and length.
    uint8_t* const rest = p;
    if (rest_size > 0) payload.SerializeWithCachedSizesToArray(rest);
    size_t split = 0;
    if (plan == nullptr) {
      split = OffsetOfFieldsAfter(rest, rest_size, piece_field);
    } else if (auto walked = plan->Walk(rest, rest_size)) {
      split = *walked;
    } else {
      return walked.error();
    }
    std::memmove(rest + split + piece_head, rest + split, rest_size - split);
    if (piece_size != 0) {
      uint8_t* q = CodedOutputStream::WriteVarint32ToArray(piece_tag, rest + split);
      CodedOutputStream::WriteVarint64ToArray(piece_size, q);
    }
    frame.head_size = static_cast<size_t>(rest - start) + split + piece_head;
    envelope.WriteTail(rest + rest_size + piece_head);
  }
  return {};
}

merrors::Result<PieceFrame> EncodePieceFrame(uint32_t id, const gpb::Message& payload,
                                             int piece_field, std::string_view piece,
                                             bool continues) {
  PieceFrame frame;
  if (auto err = EncodePieceFrameInto(id, payload, piece_field, piece, continues, &frame)) {
    return merrors::Fail(err);
  }
  return frame;
}

merrors::Error DecodeSegment(std::span<const uint8_t> body, Rpc::Segment* out) {
  if (body.size() > INT_MAX || !out->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return kErrInvalidWireFormat;
  }
  return {};
}

namespace {

// Reads one length-delimited field's bytes as a view; false when they run past the input.
bool ReadView(gpb::io::CodedInputStream& in, std::string_view* out) {
  int length = 0;
  const void* data = nullptr;
  int available = 0;
  if (!in.ReadVarintSizeAsInt(&length)) return false;
  in.GetDirectBufferPointerInline(&data, &available);
  if (length > available) return false;
  *out = std::string_view(static_cast<const char*>(data), static_cast<size_t>(length));
  return in.Skip(length);
}

bool AtEnd(gpb::io::CodedInputStream& in, size_t size) {
  return in.ConsumedEntireMessage() && in.CurrentPosition() == static_cast<int>(size);
}

bool ViewCanonicalAny(std::string_view bytes, SegmentView* out) {
  gpb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  bool url = false;
  bool value = false;
  for (;;) {
    switch (in.ReadTag()) {
      case 0:
        return AtEnd(in, bytes.size());
      case kTag(1, kLengthDelimited):
        // The runtime refuses a URL that is not UTF-8; so does the view.
        if (std::exchange(url, true) || !ReadView(in, &out->type_url) ||
            !ValidUTF8(out->type_url)) {
          return false;
        }
        break;
      case kTag(2, kLengthDelimited):
        if (std::exchange(value, true) || !ReadView(in, &out->value)) return false;
        break;
      default:
        return false;
    }
  }
}

}  // namespace

bool ViewCanonicalSegment(std::span<const uint8_t> body, SegmentView* out) {
  if (body.size() > INT_MAX) return false;
  gpb::io::CodedInputStream in(body.data(), static_cast<int>(body.size()));
  SegmentView view;
  bool id = false;
  bool continues = false;
  for (;;) {
    uint64_t number = 0;
    std::string_view payload;
    switch (in.ReadTag()) {
      case 0:
        if (!AtEnd(in, body.size())) return false;
        *out = view;
        return true;
      case kTag(1, kVarint):
        if (std::exchange(id, true) || !in.ReadVarint32(&view.id)) return false;
        break;
      case kTag(2, kLengthDelimited):
        if (std::exchange(view.has_payload, true) || !ReadView(in, &payload) ||
            !ViewCanonicalAny(payload, &view)) {
          return false;
        }
        break;
      case kTag(3, kVarint):
        if (std::exchange(continues, true) || !in.ReadVarint64(&number)) return false;
        view.continues = number != 0;
        break;
      default:
        return false;
    }
  }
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

namespace {

// The client's name check of a payload against the message type it is to be unpacked into.
merrors::Error CheckPayloadType(const Rpc::Segment& segment, const std::string& want) {
  if (!segment.has_payload()) return merrors::New("message is nil");
  const std::string& url = segment.payload().type_url();
  const std::string_view name = TypeNameOfURL(url);
  if (!IsValidFullName(name)) {
    return merrors::Errorf("message type url {} is invalid", mfmt::Quote(url));
  }
  if (name != want) {
    // A server that refuses a request answers with an Rpc.Error in place of the reply; its code
    // and text are the reason to show, not the type mix-up.
    Rpc::Error refusal;
    if (name == Rpc::Error::descriptor()->full_name() &&
        refusal.ParseFromString(segment.payload().value())) {
      const int code = static_cast<int>(refusal.code());
      std::string text = fmt::format("server replied with error code {}", code);
      if (const auto* known = Rpc::Error_ErrorCode_descriptor()->FindValueByNumber(code)) {
        text += " (" + known->name() + ")";
      }
      if (!refusal.details().empty()) text += ": " + mfmt::Quote(refusal.details());
      return merrors::New(text);
    }
    return merrors::Errorf("mismatched message type: got {} want {}", mfmt::Quote(name),
                           mfmt::Quote(want));
  }
  return {};
}

// The Chunk encoding as writers produce it: only the four fields, each with its own wire type.
// Anything else (unknown fields, groups, a field with another wire type, a malformed varint) is
// left to the runtime's parser, which alone decides what such bytes mean.
bool ParseCanonicalChunk(std::string_view bytes, ChunkView* out) {
  if (bytes.size() > INT_MAX) return false;
  gpb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  ChunkView view;
  for (;;) {
    const uint32_t tag = in.ReadTag();
    uint64_t number = 0;
    uint32_t checksum = 0;
    int length = 0;
    const void* data = nullptr;
    int available = 0;
    switch (tag) {
      case 0:
        if (!in.ConsumedEntireMessage() || in.CurrentPosition() != static_cast<int>(bytes.size()))
          return false;
        *out = view;
        return true;
      case kTag(Rpc::Chunk::kOffsetFieldNumber, kVarint):
        if (!in.ReadVarint64(&number)) return false;
        view.offset = number;
        break;
      case kTag(Rpc::Chunk::kValueFieldNumber, kLengthDelimited):
        if (!in.ReadVarintSizeAsInt(&length)) return false;
        in.GetDirectBufferPointerInline(&data, &available);
        if (length > available) return false;
        view.value = std::string_view(static_cast<const char*>(data), static_cast<size_t>(length));
        if (!in.Skip(length)) return false;
        break;
      case kTag(Rpc::Chunk::kChecksumFieldNumber, kVarint):
        if (!in.ReadVarint32(&checksum)) return false;
        view.checksum = checksum;
        break;
      case kTag(Rpc::Chunk::kBlobHashFieldNumber, kVarint):
        if (!in.ReadVarint64(&number)) return false;
        view.blob_hash = number;
        break;
      default:
        return false;
    }
  }
}

}  // namespace

merrors::Error UnpackPayload(const Rpc::Segment& segment, gpb::Message* out) {
  if (auto err = CheckPayloadType(segment, out->GetDescriptor()->full_name())) return err;
  if (!out->ParseFromString(segment.payload().value())) return kErrInvalidWireFormat;
  return {};
}

merrors::Error UnpackChunkView(const Rpc::Segment& segment, Rpc::Chunk* scratch, ChunkView* out) {
  if (auto err = CheckPayloadType(segment, Rpc::Chunk::descriptor()->full_name())) return err;
  if (ParseCanonicalChunk(segment.payload().value(), out)) return {};
  if (!scratch->ParseFromString(segment.payload().value())) return kErrInvalidWireFormat;
  *out = ChunkView{scratch->offset(), scratch->value(), scratch->checksum(), scratch->blobhash()};
  return {};
}

std::string EnumString(const gpb::EnumDescriptor* type, int value) {
  if (const gpb::EnumValueDescriptor* v = type->FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

void FillChunkBeside(Rpc::Chunk* chunk, uint64_t offset, std::string_view piece, uint64_t size,
                     uint64_t blob_hash) {
  FillChunkHead(chunk, offset, piece.size(), Crc32(piece), size, blob_hash);
}

void FillChunkHead(Rpc::Chunk* chunk, uint64_t offset, size_t piece_size, uint32_t checksum,
                   uint64_t size, uint64_t blob_hash) {
  chunk->set_offset(offset);
  chunk->set_checksum(checksum);
  chunk->set_blobhash(PieceContinues(offset, piece_size, size) ? 0 : blob_hash);
}

void FillChunk(Rpc::Chunk* chunk, uint64_t offset, std::string piece, uint64_t size,
               uint64_t blob_hash) {
  FillChunkBeside(chunk, offset, piece, size, blob_hash);
  *chunk->mutable_value() = std::move(piece);
}

}  // namespace vellicor::pb

#if defined(VELLICOR_TSAN)
// ThreadSanitizer builds only. The protobuf library is not instrumented: its function-local
// statics (UnknownFieldSet's shared empty set, which every message without unknown fields hands
// out) are published through the compiler's guard byte, whose fast path the sanitizer cannot
// see, so the first threads to look at such a set after another thread made it are reported as
// racing with its allocation. C++ guarantees that initialisation; nothing of ours is involved.
// This object is linked into every program that encodes or decodes our frames.
extern "C" const char* __tsan_default_suppressions() {
  return "race:google::protobuf::UnknownFieldSet::default_instance\n";
}
#endif
