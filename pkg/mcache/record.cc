/*
 * Converts cache records and text lists to and from a compact binary stream of length-prefixed
 * messages. The encoders build each message in its own string with the `Put` functions and
 * `RecordWriter`, then append it to the result behind its size. The decoders go the other way:
 * `ReadStream` collects the type definitions into a `TypeMap` and returns the bytes of the value,
 * which the caller then reads with an `Input` cursor guided by those definitions. Both sides share
 * the same number form and the same field deltas, so a change to one needs the matching change to
 * the other. The only state that outlives a call is the table in `TypeIds`.
 */
#include "pkg/mcache/record.h"

#include <optional>

namespace vellicor::mcache {
namespace {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

// Ids of the built-in types. They are written into stored definitions and values, so changing one
// makes existing data unreadable.
constexpr int64_t kBoolId = 1;
constexpr int64_t kIntId = 2;
constexpr int64_t kUintId = 3;
constexpr int64_t kFloatId = 4;
constexpr int64_t kBytesId = 5;
constexpr int64_t kStringId = 6;
constexpr int64_t kComplexId = 7;

// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = 62135596800;
// Bounds the recursion of `SkipValue`. Stored definitions may refer to themselves, so the input
// alone could otherwise drive the stack to any depth.
constexpr int kMaxNesting = 64;

// Serves both as the key in `TypeIds` and as the type name written to the stream.
constexpr std::string_view kEntryType = "dbEntry";
constexpr std::string_view kTimeType = "Time";
// Only a key in `TypeIds`; the list type is written without a name.
constexpr std::string_view kStringListType = "[]string";

// --- encoding ---

void PutUint(std::string& out, uint64_t v) {
  // Values below 128 take one byte. Larger ones take a byte holding 256 minus the number of value
  // bytes, then those bytes with the highest first: 300 is 0x012C, so it becomes 254, 0x01, 0x2C.
  if (v < 128) {
    out.push_back(static_cast<char>(v));
    return;
  }
  int n = 0;
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  out.push_back(static_cast<char>(256 - n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void PutInt(std::string& out, int64_t v) {
  // The lowest bit holds the sign and the rest the magnitude, with negative numbers complemented
  // first: 5 becomes 10 and -3 becomes 5. Small negative numbers thus stay short, and the lowest
  // 64-bit value needs no special case.
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

void PutString(std::string& out, std::string_view s) {
  PutUint(out, s.size());
  out.append(s);
}

void PutMessage(std::string& out, const std::string& payload) {
  PutUint(out, payload.size());
  out.append(payload);
}

// A record under construction: fields written in increasing number with their deltas.
class RecordWriter {
 public:
  // Keeps a reference to the caller's string. Nested writers append to that same string, so an
  // inner record must be ended before the outer one starts its next field.
  explicit RecordWriter(std::string& out) : out_(out) {}
  std::string& Field(int number) {
    // Starting from -1, the first field 0 gets delta 1, which leaves 0 free as the end mark.
    // Numbers must strictly increase: a repeated one would write that end mark in the middle of
    // the record.
    PutUint(out_, static_cast<uint64_t>(number - last_));
    last_ = number;
    return out_;
  }
  void End() { out_.push_back(0); }

 private:
  std::string& out_;
  int last_ = -1;
};

void PutCommonType(std::string& out, std::string_view name, int64_t id) {
  RecordWriter common(out);
  // An empty name is left out like any zero field, so the id that follows then carries delta 2
  // instead of 1.
  if (!name.empty()) PutString(common.Field(0), name);
  PutInt(common.Field(1), id);
  common.End();
}

std::string TimeBytes(const mtime::Time& t) {
  std::string b;
  const int offset = t.Offset();
  // An offset in whole minutes gives the 15-byte form 1; otherwise form 2 adds a sixteenth byte
  // with the leftover seconds. An offset of 5400 is stored as 90 minutes, and 3630 as 60 minutes
  // and 30 seconds.
  const bool whole_minutes = offset % 60 == 0;
  b.push_back(whole_minutes ? 1 : 2);
  // Seconds are counted from year 1, so the start of 1970 is stored as 62135596800.
  const uint64_t sec = static_cast<uint64_t>(t.Unix() + kUnixToInternal);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>(sec >> (8 * i)));
  const uint32_t nsec = static_cast<uint32_t>(t.Nanosecond());
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>(nsec >> (8 * i)));
  const uint16_t minutes = static_cast<uint16_t>(static_cast<int16_t>(offset / 60));
  b.push_back(static_cast<char>(minutes >> 8));
  b.push_back(static_cast<char>(minutes));
  if (!whole_minutes) b.push_back(static_cast<char>(static_cast<int8_t>(offset % 60)));
  return b;
}

// --- decoding ---

class Input {
 public:
  // Holds a view, not a copy. The data must outlive this cursor and any view that `Bytes` returns.
  explicit Input(std::string_view data) : data_(data) {}
  bool Empty() const { return pos_ >= data_.size(); }
  size_t Left() const { return data_.size() - pos_; }

  Result<uint64_t> Uint() {
    if (Empty()) return Fail(Short());
    const uint8_t b = static_cast<uint8_t>(data_[pos_++]);
    if (b < 128) return b;
    // The first byte is at least 128 here, so the length lies between 1 and 128; more than 8 bytes
    // would not fit the result. Reading 254, 0x01, 0x2C gives length 2 and the value 300.
    const int n = 256 - b;
    if (n > 8) return Fail(merrors::New("stored record: invalid unsigned integer length"));
    if (Left() < static_cast<size_t>(n)) return Fail(Short());
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
  }
  Result<int64_t> Int() {
    auto u = Uint();
    if (!u) return Fail(u.error());
    // Undoes `PutInt`: 5 has its lowest bit set, so 2 is complemented to -3, while 10 gives 5.
    return (*u & 1) ? static_cast<int64_t>(~(*u >> 1)) : static_cast<int64_t>(*u >> 1);
  }
  Result<std::string_view> Bytes() {
    auto n = Uint();
    if (!n) return Fail(n.error());
    // Compared with what is left instead of being added to `pos_`, so a huge length cannot
    // overflow the check.
    if (*n > Left()) return Fail(Short());
    std::string_view s = data_.substr(pos_, *n);
    pos_ += *n;
    return s;
  }

 private:
  static Error Short() { return merrors::New("stored record: unexpected end of data"); }
  std::string_view data_;
  size_t pos_ = 0;
};

template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

Error Damaged(std::string_view what) { return merrors::New("stored record: " + std::string(what)); }

// Walks the fields of one record: fn(number) reads the field's value. Ends at delta 0.
template <class Fn>
Error ReadRecord(Input& in, Fn fn) {
  // Mirrors `RecordWriter`: numbering starts at -1, so deltas 1, 5, 0 mean field 0, field 5 and
  // the end. `fn` must consume exactly the value of its field, or the next delta is read from the
  // wrong place.
  int64_t number = -1;
  for (;;) {
    auto delta = in.Uint();
    if (!delta) return delta.error();
    if (*delta == 0) return {};
    // Caps each step, so a damaged delta is refused before it reaches the signed field number.
    if (*delta > 1u << 20) return Damaged("field number out of range");
    number += static_cast<int64_t>(*delta);
    if (Error err = fn(number)) return err;
  }
}

// One definition read from the stream. `kind` decides which of the other members carry meaning; an
// id that the stream omits stays 0.
struct TypeDef {
  enum Kind { kArray, kSlice, kStruct, kMap, kExternal } kind = kStruct;
  std::string name;
  int64_t id = 0;
  std::vector<std::pair<std::string, int64_t>> fields;  // records
  int64_t elem = 0;                                     // arrays, lists and maps
  int64_t key = 0;                                      // maps
};

Error ReadCommonType(Input& in, TypeDef& def) {
  return ReadRecord(in, [&](int64_t f) -> Error {
    if (f == 0) {
      auto name = in.Bytes();
      if (!name) return name.error();
      def.name = std::string(*name);
      return {};
    }
    if (f == 1) {
      auto id = in.Int();
      if (!id) return id.error();
      def.id = *id;
      return {};
    }
    return Damaged("unknown field of a type's common part");
  });
}

Error ReadIntInto(Input& in, int64_t& target) {
  auto v = in.Int();
  if (!v) return v.error();
  target = *v;
  return {};
}

Error ReadFieldList(Input& in, TypeDef& def) {
  auto count = in.Uint();
  if (!count) return count.error();
  // Each field takes at least its end byte, so a count above the bytes left cannot be right and is
  // refused before the loop.
  if (*count > in.Left()) return Damaged("field count out of range");
  for (uint64_t i = 0; i < *count; ++i) {
    std::pair<std::string, int64_t> field;
    Error err = ReadRecord(in, [&](int64_t f) -> Error {
      if (f == 0) {
        auto name = in.Bytes();
        if (!name) return name.error();
        field.first = std::string(*name);
        return {};
      }
      if (f == 1) return ReadIntInto(in, field.second);
      return Damaged("unknown field of a record field");
    });
    if (err) return err;
    def.fields.push_back(std::move(field));
  }
  return {};
}

// A definition is a record with exactly one field, whose number selects the kind; `seen` rejects a
// second one, which would mix two kinds in the same `TypeDef`.
Result<TypeDef> ReadTypeDef(Input& in) {
  TypeDef def;
  bool seen = false;
  Error err = ReadRecord(in, [&](int64_t f) -> Error {
    if (seen) return Damaged("type definition with more than one kind");
    seen = true;
    switch (f) {
      case 0:
        def.kind = TypeDef::kArray;
        return ReadRecord(in, [&](int64_t g) -> Error {
          if (g == 0) return ReadCommonType(in, def);
          if (g == 1) return ReadIntInto(in, def.elem);
          if (g == 2) {
            int64_t len = 0;
            // The declared length is read only to move past it; `SkipValue` goes by the count
            // stored with the value.
            return ReadIntInto(in, len);
          }
          return Damaged("unknown field of an array type");
        });
      case 1:
        def.kind = TypeDef::kSlice;
        return ReadRecord(in, [&](int64_t g) -> Error {
          if (g == 0) return ReadCommonType(in, def);
          if (g == 1) return ReadIntInto(in, def.elem);
          return Damaged("unknown field of a list type");
        });
      case 2:
        def.kind = TypeDef::kStruct;
        return ReadRecord(in, [&](int64_t g) -> Error {
          if (g == 0) return ReadCommonType(in, def);
          if (g == 1) return ReadFieldList(in, def);
          return Damaged("unknown field of a record type");
        });
      case 3:
        def.kind = TypeDef::kMap;
        return ReadRecord(in, [&](int64_t g) -> Error {
          if (g == 0) return ReadCommonType(in, def);
          if (g == 1) return ReadIntInto(in, def.key);
          if (g == 2) return ReadIntInto(in, def.elem);
          return Damaged("unknown field of a map type");
        });
      // These three kinds share one layout, and their values are all plain byte strings with a
      // length, so one kind covers them.
      case 4:
      case 5:
      case 6:
        def.kind = TypeDef::kExternal;
        return ReadRecord(in, [&](int64_t g) -> Error {
          if (g == 0) return ReadCommonType(in, def);
          return Damaged("unknown field of an externally encoded type");
        });
      default:
        return Damaged("unknown kind of type definition");
    }
  });
  if (err) return Fail(err);
  if (!seen) return Fail(Damaged("empty type definition"));
  return def;
}

using TypeMap = std::map<int64_t, TypeDef>;

Error SkipValue(Input& in, const TypeMap& types, int64_t id, int depth);

// Every element takes at least one byte, so the check for empty input ends the loop early even
// when a damaged count is enormous.
Error SkipElements(Input& in, const TypeMap& types, uint64_t count, int64_t elem, int depth) {
  for (uint64_t i = 0; i < count; ++i) {
    if (in.Empty()) return Damaged("unexpected end of data");
    if (Error err = SkipValue(in, types, elem, depth)) return err;
  }
  return {};
}

// Moves past a value without keeping it, which lets `DecodeDbEntry` ignore fields it does not
// know. Lists, arrays, maps and records call back into this function one level deeper.
Error SkipValue(Input& in, const TypeMap& types, int64_t id, int depth) {
  if (depth > kMaxNesting) return Damaged("values nested too deeply");
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      return ErrorOf(in.Uint());
    case kComplexId:
      // A complex number is two numbers in a row, and both must be consumed.
      if (auto re = in.Uint(); !re) return re.error();
      return ErrorOf(in.Uint());
    case kBytesId:
    case kStringId:
      return ErrorOf(in.Bytes());
    default:
      break;
  }
  auto it = types.find(id);
  if (it == types.end()) return Damaged("value of an undefined type");
  const TypeDef& def = it->second;
  switch (def.kind) {
    case TypeDef::kExternal:
      return ErrorOf(in.Bytes());
    case TypeDef::kStruct:
      return ReadRecord(in, [&](int64_t f) -> Error {
        if (f < 0 || static_cast<size_t>(f) >= def.fields.size()) {
          return Damaged("field number out of range");
        }
        return SkipValue(in, types, def.fields[f].second, depth + 1);
      });
    case TypeDef::kSlice:
    case TypeDef::kArray: {
      auto count = in.Uint();
      if (!count) return count.error();
      return SkipElements(in, types, *count, def.elem, depth + 1);
    }
    case TypeDef::kMap: {
      auto count = in.Uint();
      if (!count) return count.error();
      for (uint64_t i = 0; i < *count; ++i) {
        // Keys and values alternate, so each pair is skipped as two runs of one element.
        if (Error err = SkipElements(in, types, 1, def.key, depth + 1)) return err;
        if (Error err = SkipElements(in, types, 1, def.elem, depth + 1)) return err;
      }
      return {};
    }
  }
  return Damaged("value of an unknown kind");
}

// Reads the definitions of a stream up to its value message; returns the value's payload
// (positioned after the type id) and the id.
struct ValueMessage {
  std::string_view payload;
  int64_t id = 0;
};

// A negative id marks a definition, stored under the positive id, and any other id marks the
// value. The value must be the last message, and a stream that ends without one is an error. The
// returned payload points into `data`.
Result<ValueMessage> ReadStream(std::string_view data, TypeMap& types) {
  Input stream(data);
  while (!stream.Empty()) {
    auto payload = stream.Bytes();
    if (!payload) return Fail(payload.error());
    Input msg(*payload);
    auto id = msg.Int();
    if (!id) return Fail(id.error());
    if (*id < 0) {
      auto def = ReadTypeDef(msg);
      if (!def) return Fail(def.error());
      if (!msg.Empty()) return Fail(Damaged("extra data after a type definition"));
      if (def->id != -*id) return Fail(Damaged("type definition with a mismatched id"));
      if (*id == INT64_MIN || -*id < 64) return Fail(Damaged("type definition of a predefined id"));
      types[-*id] = std::move(*def);
      continue;
    }
    if (!stream.Empty()) return Fail(Damaged("extra data after the value"));
    // The number of bytes the id took. Id 64 is encoded as 128, which needs the two bytes 255 and
    // 128, so the value starts at position 2.
    const size_t header = payload->size() - msg.Left();
    return ValueMessage{payload->substr(header), *id};
  }
  return Fail(Damaged("no value in stored data"));
}

Result<mtime::Time> ParseTime(std::string_view b) {
  // Comes first so that the bytes read below exist, even for empty input. The next check ties each
  // form to its exact length.
  if (b.size() < 15) return Fail(Damaged("instant too short"));
  const int version = static_cast<uint8_t>(b[0]);
  if ((version != 1 || b.size() != 15) && (version != 2 || b.size() != 16)) {
    return Fail(Damaged("unsupported instant form"));
  }
  uint64_t sec = 0;
  for (int i = 1; i <= 8; ++i) sec = (sec << 8) | static_cast<uint8_t>(b[i]);
  uint32_t nsec = 0;
  for (int i = 9; i <= 12; ++i) nsec = (nsec << 8) | static_cast<uint8_t>(b[i]);
  const int16_t minutes =
      static_cast<int16_t>((static_cast<uint8_t>(b[13]) << 8) | static_cast<uint8_t>(b[14]));
  if (nsec > 999999999) return Fail(Damaged("instant nanoseconds out of range"));
  const int64_t internal_sec = static_cast<int64_t>(sec);
  // Keeps the count far from the 64-bit limits, so the subtraction below cannot overflow.
  if (internal_sec < 0 || internal_sec > INT64_MAX / 2) {
    return Fail(Damaged("instant out of range"));
  }
  // A stored -1 is a marker for offset 0, not one minute west.
  int offset = minutes == -1 ? 0 : minutes * 60;
  if (version == 2) offset += static_cast<int8_t>(b[15]);
  return mtime::Time::FromUnix(internal_sec - kUnixToInternal, nsec).In(offset);
}

Result<uint64_t> ReadTypedUint(Input& in, int64_t type) {
  if (type != kUintId) return Fail(Damaged("field of an unexpected type"));
  return in.Uint();
}

}  // namespace

int64_t TypeIds::Get(std::string_view type) {
  // Lookup and insertion happen under one lock, so two threads that first encode the same type get
  // the same id. An id never changes once given.
  mconc::MutexLock lock(mu_);
  auto it = ids_.find(type);
  if (it != ids_.end()) return it->second;
  const int64_t id = next_++;
  ids_.emplace(std::string(type), id);
  return id;
}

TypeIds& ProcessTypeIds() {
  static TypeIds ids;
  return ids;
}

int64_t UnixNano(const mtime::Time& t) { return t.ToTimePoint().time_since_epoch().count(); }

bool StorableTime(const mtime::Time& t) {
  // The zero instant lies far outside the range below but is accepted, since `EncodeDbEntry`
  // leaves it out.
  if (t.IsZero()) return true;
  // One second less than the quotient, 9223372035, so that adding up to 999999999 nanoseconds
  // still fits in 64 bits. `EncodeDbEntry` does not make this check itself.
  constexpr int64_t kMaxSec = INT64_MAX / 1000000000 - 1;
  return t.Unix() >= -kMaxSec && t.Unix() <= kMaxSec;
}

// Writes three messages: the record's definition, the instant's definition and the value. With a
// fresh `TypeIds` the record gets id 64 and the instant 65, because that is the order in which
// they are asked for.
std::string EncodeDbEntry(const DbEntry& e, TypeIds& ids) {
  const int64_t entry_id = ids.Get(kEntryType);
  const int64_t time_id = ids.Get(kTimeType);
  std::string out;

  std::string def;
  PutInt(def, -entry_id);
  {
    RecordWriter wire(def);
    RecordWriter record(wire.Field(2));
    PutCommonType(record.Field(0), kEntryType, entry_id);
    std::string& list = record.Field(1);
    // The position in this table is the field number used for the value below, so the two must
    // change together. Type 0 stands for the instant's id, which is known only at run time.
    static constexpr std::pair<std::string_view, int> kFields[] = {
        {"Creation", 0},   {"Expiration", 0}, {"Access", 0},        {"Retention", kUintId},
        {"Rank", kUintId}, {"Size", kIntId},  {"BlobHash", kUintId}};
    PutUint(list, std::size(kFields));
    for (const auto& [name, type] : kFields) {
      RecordWriter field(list);
      PutString(field.Field(0), name);
      PutInt(field.Field(1), type == 0 ? time_id : type);
      field.End();
    }
    record.End();
    wire.End();
  }
  PutMessage(out, def);

  std::string time_def;
  PutInt(time_def, -time_id);
  {
    RecordWriter wire(time_def);
    RecordWriter external(wire.Field(4));
    PutCommonType(external.Field(0), kTimeType, time_id);
    external.End();
    wire.End();
  }
  PutMessage(out, time_def);

  std::string value;
  PutInt(value, entry_id);
  {
    RecordWriter record(value);
    const mtime::Time* times[] = {&e.Creation, &e.Expiration, &e.Access};
    for (int i = 0; i < 3; ++i) {
      // Skipping a zero field just widens the next delta. An entry with only Creation and Size
      // writes delta 1 for field 0, delta 5 for field 5, then the end mark.
      if (!times[i]->IsZero()) PutString(record.Field(i), TimeBytes(*times[i]));
    }
    if (e.Retention != 0) PutUint(record.Field(3), e.Retention);
    if (e.Rank != 0) PutUint(record.Field(4), e.Rank);
    if (e.Size != 0) PutInt(record.Field(5), e.Size);
    if (e.BlobHash != 0) PutUint(record.Field(6), e.BlobHash);
    record.End();
  }
  PutMessage(out, value);
  return out;
}

// The stream's own definition translates each field number into a name and a type, and the name
// selects the member to fill. A known name with the wrong type is an error, while an unknown name
// is skipped by its type.
Result<DbEntry> DecodeDbEntry(std::string_view data) {
  TypeMap types;
  auto value = ReadStream(data, types);
  if (!value) return Fail(value.error());
  auto it = types.find(value->id);
  if (it == types.end() || it->second.kind != TypeDef::kStruct) {
    return Fail(Damaged("value is not a defined record"));
  }
  const TypeDef& def = it->second;
  DbEntry e;
  Input in(value->payload);
  Error err = ReadRecord(in, [&](int64_t f) -> Error {
    if (f < 0 || static_cast<size_t>(f) >= def.fields.size()) {
      return Damaged("field number out of range");
    }
    const auto& [name, type] = def.fields[f];
    mtime::Time* time = name == "Creation"     ? &e.Creation
                        : name == "Expiration" ? &e.Expiration
                        : name == "Access"     ? &e.Access
                                               : nullptr;
    if (time != nullptr) {
      auto t = types.find(type);
      if (t == types.end() || t->second.kind != TypeDef::kExternal) {
        return Damaged("instant field of an unexpected type");
      }
      auto bytes = in.Bytes();
      if (!bytes) return bytes.error();
      auto parsed = ParseTime(*bytes);
      if (!parsed) return parsed.error();
      *time = *parsed;
      return {};
    }
    if (name == "Retention" || name == "Rank") {
      auto v = ReadTypedUint(in, type);
      if (!v) return v.error();
      // The stream does not record the width of a number, so a value above 255 is refused here
      // instead of being cut down by the cast.
      if (*v > 255) return Damaged("8-bit field out of range");
      (name == "Rank" ? e.Rank : e.Retention) = static_cast<uint8_t>(*v);
      return {};
    }
    if (name == "Size") {
      if (type != kIntId) return Damaged("field of an unexpected type");
      auto v = in.Int();
      if (!v) return v.error();
      e.Size = *v;
      return {};
    }
    if (name == "BlobHash") {
      auto v = ReadTypedUint(in, type);
      if (!v) return v.error();
      e.BlobHash = *v;
      return {};
    }
    return SkipValue(in, types, type, 1);
  });
  if (err) return Fail(err);
  // The end mark of the record must be the last byte; anything after it means the value and its
  // definition do not agree.
  if (!in.Empty()) return Fail(Damaged("extra data after the value"));
  return e;
}

std::string EncodeStringList(const std::vector<std::string>& list, TypeIds& ids) {
  const int64_t id = ids.Get(kStringListType);
  std::string out;
  std::string def;
  PutInt(def, -id);
  {
    RecordWriter wire(def);
    RecordWriter slice(wire.Field(1));
    PutCommonType(slice.Field(0), "", id);
    PutInt(slice.Field(1), kStringId);
    slice.End();
    wire.End();
  }
  PutMessage(out, def);
  std::string value;
  PutInt(value, id);
  // A value that is not a record starts with a 0 byte, which `DecodeStringList` requires. With id
  // 64 the list "a", "bc" has the payload 255, 128, 0, 2, 1, 'a', 2, 'b', 'c', nine bytes in all.
  PutUint(value, 0);
  PutUint(value, list.size());
  for (const auto& s : list) PutString(value, s);
  PutMessage(out, value);
  return out;
}

Result<std::vector<std::string>> DecodeStringList(std::string_view data) {
  TypeMap types;
  auto value = ReadStream(data, types);
  if (!value) return Fail(value.error());
  auto it = types.find(value->id);
  if (it == types.end() || it->second.kind != TypeDef::kSlice || it->second.elem != kStringId) {
    return Fail(Damaged("value is not a list of texts"));
  }
  Input in(value->payload);
  auto delta = in.Uint();
  if (!delta) return Fail(delta.error());
  if (*delta != 0) return Fail(Damaged("list value without its field delta 0"));
  auto count = in.Uint();
  if (!count) return Fail(count.error());
  // Each text needs at least its length byte, so this bound holds for valid input and keeps a
  // damaged count from causing a huge reservation.
  if (*count > in.Left()) return Fail(Damaged("element count out of range"));
  std::vector<std::string> list;
  list.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    auto s = in.Bytes();
    if (!s) return Fail(s.error());
    // Copies the text, so the result does not depend on `data` staying alive.
    list.emplace_back(*s);
  }
  if (!in.Empty()) return Fail(Damaged("extra data after the value"));
  return list;
}

}  // namespace vellicor::mcache
