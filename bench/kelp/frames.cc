/*
 * Encodes get and put requests as length-prefixed frames, moves them over blocking sockets, and
 * reads replies in two ways: a scanner that walks only tags, ids and codes, and a checker that
 * decodes the same bytes with protobuf and requires both readings to agree. A checked get runs
 * from GetFrame through WriteAll and ReadFrameBlocking into CheckedGet::Feed until done() is true.
 * A put is encoded once into a single buffer, whose id and key bytes Retarget then overwrites. The
 * preamble must be exchanged before the first frame; Dial does that, while ConnectLoopback leaves
 * it to the caller.
 */
#include "bench/kelp/frames.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/wire.h"

namespace vellicor::kelpbench {
namespace {

// These are the low three bits of a protobuf tag: 0x0a is field 1 (0x0a >> 3) with type 2. Types 3
// and 4, the groups, have no constant and end in SkipField's default case.
constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireLength = 2;
constexpr int kWireFixed32 = 5;

// Each byte gives seven bits, lowest group first, and its high bit says that more follow: 0xac
// 0x02 gives 0x2c | 2 << 7 = 300. The loop stops after ten bytes or at `end`; on false `*v` is
// unset but `p` has moved, so a caller cannot retry from there.
bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  uint64_t out = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t b = *p++;
    out |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      *v = out;
      return true;
    }
  }
  return false;
}

// Steps over one field whose tag was read; `len_out` gets the bytes of a length-delimited one.
bool SkipField(const uint8_t*& p, const uint8_t* end, int wire_type,
               std::span<const uint8_t>* len_out = nullptr) {
  uint64_t v = 0;
  switch (wire_type) {
    case kWireVarint:
      return ReadVarint(p, end, &v);
    case kWireFixed64:
      if (end - p < 8) return false;
      p += 8;
      return true;
    case kWireFixed32:
      if (end - p < 4) return false;
      p += 4;
      return true;
    case kWireLength:
      // The length is compared with the bytes left before `p` moves, so an oversized one cannot
      // carry the pointer past `end`.
      if (!ReadVarint(p, end, &v) || v > static_cast<uint64_t>(end - p)) return false;
      if (len_out) *len_out = {p, static_cast<size_t>(v)};
      p += v;
      return true;
    default:
      return false;
  }
}

struct KnownURLs {
  std::string get = pb::TypeURL(CacheServer::GetResponse());
  std::string put = pb::TypeURL(CacheServer::PutResponse());
  std::string chunk = pb::TypeURL(Rpc::Chunk());
  std::string error = pb::TypeURL(Rpc::Error());
};

// Built on the first call and shared from then on, so KindOf compares strings without building
// type URLs for each reply. C++ initialises a local static once even when several threads arrive
// together.
const KnownURLs& URLs() {
  static const KnownURLs urls;
  return urls;
}

ReplyKind KindOf(std::span<const uint8_t> url) {
  const std::string_view u(reinterpret_cast<const char*>(url.data()), url.size());
  const KnownURLs& k = URLs();
  if (u == k.chunk) return ReplyKind::kChunk;
  if (u == k.get) return ReplyKind::kGetResponse;
  if (u == k.put) return ReplyKind::kPutResponse;
  if (u == k.error) return ReplyKind::kError;
  return ReplyKind::kOther;
}

// Field 1 of a reply message is its code. The runtime writes fields in number order, so the
// walk stops at the first field: a code of 0 is not written at all.
uint32_t CodeOf(std::span<const uint8_t> message) {
  const uint8_t* p = message.data();
  const uint8_t* end = p + message.size();
  uint64_t tag = 0;
  uint64_t code = 0;
  if (!ReadVarint(p, end, &tag) || tag != (1 << 3 | kWireVarint)) return 0;
  if (!ReadVarint(p, end, &code)) return 0;
  // Protobuf writes a negative enum as a sign-extended ten-byte varint. The cast keeps the low 32
  // bits, which matches the cast Feed applies to resp.code().
  return static_cast<uint32_t>(code);
}

bool ParseAny(std::span<const uint8_t> any, ReplyHead* out) {
  const uint8_t* p = any.data();
  const uint8_t* end = p + any.size();
  std::span<const uint8_t> url, value;
  while (p < end) {
    uint64_t tag = 0;
    if (!ReadVarint(p, end, &tag)) return false;
    const int field = static_cast<int>(tag >> 3);
    const int wire = static_cast<int>(tag & 7);
    std::span<const uint8_t> bytes;
    if (!SkipField(p, end, wire, &bytes)) return false;
    // Both spans point into the caller's buffer, and a repeated field replaces the earlier one.
    if (wire == kWireLength && field == 1) url = bytes;
    if (wire == kWireLength && field == 2) value = bytes;
  }
  // Waits until the loop has ended because the kind decides whether the value is read at all, and
  // the two fields may arrive in either order.
  out->kind = KindOf(url);
  out->code = out->kind == ReplyKind::kChunk ? 0 : CodeOf(value);
  return true;
}

}  // namespace

// Absent fields keep the defaults set here, which suits an encoder that leaves out id 0 and a
// false flag; an empty body therefore succeeds. After a false, `*out` may be partly filled.
bool ParseReplyHead(std::span<const uint8_t> body, ReplyHead* out) {
  *out = ReplyHead{};
  const uint8_t* p = body.data();
  const uint8_t* end = p + body.size();
  while (p < end) {
    uint64_t tag = 0;
    if (!ReadVarint(p, end, &tag)) return false;
    const int field = static_cast<int>(tag >> 3);
    const int wire = static_cast<int>(tag & 7);
    if (wire == kWireVarint && (field == 1 || field == 3)) {
      uint64_t v = 0;
      if (!ReadVarint(p, end, &v)) return false;
      if (field == 1) out->id = static_cast<uint32_t>(v);
      if (field == 3) out->continues = v != 0;
      continue;
    }
    std::span<const uint8_t> bytes;
    if (!SkipField(p, end, wire, &bytes)) return false;
    if (wire == kWireLength && field == 2 && !ParseAny(bytes, out)) return false;
  }
  return true;
}

// The length word counts the body alone, without itself; ReadFrameBlocking relies on that when it
// sizes its buffer.
std::string Frame(std::string_view body) {
  const auto header = pb::EncodeFrameHeader(static_cast<uint32_t>(body.size()));
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(body);
  return out;
}

merrors::Error ExchangePreamble(int fd) {
  const pb::Preamble preamble = pb::EncodePreamble();
  merrors::Error err =
      WriteAll(fd, {reinterpret_cast<const char*>(preamble.data()), preamble.size()});
  pb::Preamble reply{};
  size_t got = 0;
  // A failed write leaves `err` set, so the loop is skipped and that error is returned. The reply
  // is checked only once all its bytes are in.
  while (!err && got < reply.size()) {
    const ssize_t n = ::read(fd, reply.data() + got, reply.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n == 0 ? merrors::ErrUnexpectedEOF : merrors::SysError("read", "", errno);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return err ? err : pb::CheckPreambleReply(reply);
}

merrors::Result<int> ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return merrors::Fail(merrors::SysError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close() may overwrite errno before the error is built.
    const int e = errno;
    ::close(fd);
    return merrors::Fail(merrors::SysError("connect", fmt::format("127.0.0.1:{}", port), e));
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// On success the caller owns the descriptor and must close it; a failed preamble closes it here.
merrors::Result<int> Dial(int port) {
  const merrors::Result<int> connected = ConnectLoopback(port);
  if (!connected) return connected;
  const int fd = *connected;
  if (merrors::Error err = ExchangePreamble(fd)) {
    ::close(fd);
    return merrors::Fail(err);
  }
  return fd;
}

std::string GetFrame(uint32_t id, std::string_view key) {
  CacheServer::GetRequest req;
  req.set_nspace(std::string(kNamespace));
  req.set_key(std::string(key));
  return Frame(pb::EncodeSegment(id, req, false).value());
}

// A value of two and a half pieces becomes three frames: the PutRequest with the first piece, then
// Chunks at offsets of one and two pieces, the last half full. A value of exactly one piece, or an
// empty one, stays a single frame.
EncodedPut::EncodedPut(std::string_view key_template, std::string_view value, uint64_t blob_hash)
    : key_size_(key_template.size()) {
  const size_t piece = pb::kMaxSegmentValueSize;
  const bool streamed = value.size() > piece;
  CacheServer::PutRequest req;
  req.set_nspace(std::string(kNamespace));
  req.set_key(std::string(key_template));
  // The size is that of the whole value, while the checksum and value below cover the first piece
  // only.
  req.set_size(value.size());
  const std::string first(value.substr(0, piece));
  req.set_checksum(pb::Crc32(first));
  req.set_value(first);
  // A streamed put carries a fixed marker here; its real hash is passed to FillChunk for the
  // Chunks.
  req.set_blobhash(streamed ? pb::kStreamedPutBlobHash : blob_hash);
  auto append = [&](const google::protobuf::Message& m, bool continues) {
    // Taken before the append, so it marks the frame's length word. Offsets stay valid when the
    // string reallocates, where pointers would not.
    frame_offsets_.push_back(bytes_.size());
    bytes_ += Frame(pb::EncodeSegment(kFirstPutId, m, continues).value());
  };
  append(req, streamed);
  for (size_t off = first.size(); off < value.size(); off += piece) {
    Rpc::Chunk chunk;
    const std::string_view bytes = value.substr(off, piece);
    pb::FillChunk(&chunk, off, std::string(bytes), value.size(), blob_hash);
    append(chunk, pb::PieceContinues(off, bytes.size(), value.size()));
  }
  // The key is the first field after the namespace that holds the template's bytes.
  key_offset_ = bytes_.find(key_template);
  // A first match this deep could lie in the value, and Retarget would then overwrite content
  // instead of the key.
  if (key_offset_ == std::string::npos || key_offset_ > 256) {
    error_ = "key template not found in the PutRequest's head";
  }
  // Retarget needs this shape in every frame: three id bytes with the high bit set, then one
  // without. kFirstPutId, 1 << 21, encodes as 80 80 80 01.
  for (size_t off : frame_offsets_) {
    const auto* f = reinterpret_cast<const uint8_t*>(bytes_.data() + off);
    // Length word, then tag of field 1 (varint) and a 4-byte varint.
    if (f[4] != 0x08 || (f[5] & f[6] & f[7] & 0x80) == 0 || (f[8] & 0x80) != 0) {
      error_ = "segment id is not a 4-byte varint at the frame's start";
    }
  }
}

// Ids must lie in [kFirstPutId, kLastPutId]; 0x200001 is written as 81 80 80 01. No length
// changes, so the length words stay right, and the checksums cover value bytes only, so they hold
// too.
void EncodedPut::Retarget(uint32_t id, std::string_view key) {
  for (size_t off : frame_offsets_) {
    // Skips the 4-byte length word and the one-byte tag.
    char* p = bytes_.data() + off + 5;
    p[0] = static_cast<char>(0x80 | (id & 0x7f));
    p[1] = static_cast<char>(0x80 | ((id >> 7) & 0x7f));
    p[2] = static_cast<char>(0x80 | ((id >> 14) & 0x7f));
    p[3] = static_cast<char>((id >> 21) & 0x7f);
  }
  // min() keeps a longer key out of the fields behind it; a shorter one would leave the tail of
  // the previous key in place.
  std::memcpy(bytes_.data() + key_offset_, key.data(), std::min(key.size(), key_size_));
}

bool CheckedGet::Fail(std::string what) {
  error_ = std::move(what);
  return false;
}

// The first body must hold a GetResponse and each later one a Chunk, in stream order.
bool CheckedGet::Feed(std::span<const uint8_t> body) {
  if (done_) return Fail("frame after the get was complete");
  Rpc::Segment seg;
  if (auto err = pb::DecodeSegment(body, &seg)) return Fail("undecodable reply: " + err.Text());
  ReplyHead head;
  if (!ParseReplyHead(body, &head)) return Fail("reply head scanner refused a valid segment");
  if (head.id != seg.id() || head.continues != seg.continues()) {
    return Fail(fmt::format("scanner read id {} continues {}, decoder {} {}", head.id,
                            head.continues, seg.id(), seg.continues()));
  }
  if (!started_) {
    CacheServer::GetResponse resp;
    if (auto err = pb::UnpackPayload(seg, &resp)) {
      Rpc::Error e;
      // UnpackPayload returns an error, so `!` means success: the server's own error is reported
      // in place of a type mismatch.
      if (!pb::UnpackPayload(seg, &e)) {
        return Fail(fmt::format("server answered Rpc.Error {} \"{}\"",
                                pb::EnumString(Rpc::Error_ErrorCode_descriptor(), e.code()),
                                e.details()));
      }
      return Fail("first reply is no GetResponse: " + err.Text());
    }
    if (head.kind != ReplyKind::kGetResponse || head.code != static_cast<uint32_t>(resp.code())) {
      return Fail("scanner misread the GetResponse's kind or code");
    }
    if (resp.code() != CacheServer::GetResponse::OK) {
      return Fail(fmt::format("GetResponse code {}", static_cast<int>(resp.code())));
    }
    if (pb::Crc32(resp.value()) != resp.checksum()) return Fail("first piece's checksum differs");
    started_ = true;
    size_ = resp.size();
    blob_hash_ = resp.blobhash();
    value_ = resp.value();
  } else {
    Rpc::Chunk chunk;
    if (auto err = pb::UnpackPayload(seg, &chunk))
      return Fail("follow-up is no Chunk: " + err.Text());
    if (head.kind != ReplyKind::kChunk) return Fail("scanner misread a Chunk");
    // Pieces must join exactly, so a gap, a repeat or a swapped order fails here.
    if (chunk.offset() != value_.size()) {
      return Fail(fmt::format("chunk offset {} after {} bytes", chunk.offset(), value_.size()));
    }
    if (pb::Crc32(chunk.value()) != chunk.checksum()) return Fail("chunk checksum differs");
    value_ += chunk.value();
    const bool last = !seg.continues();
    // Only the last Chunk carries the blob hash, the one the GetResponse announced; earlier ones
    // must carry 0.
    if (chunk.blobhash() != (last ? blob_hash_ : 0)) {
      return Fail(fmt::format("chunk at {} carries blob hash {:x}, the GetResponse {:x}",
                              chunk.offset(), chunk.blobhash(), blob_hash_));
    }
  }
  if (!seg.continues()) {
    // Set before the size check, so done() can be true after a failure; callers have to test
    // Feed's result first.
    done_ = true;
    if (value_.size() != size_) {
      return Fail(fmt::format("value of {} bytes, size says {}", value_.size(), size_));
    }
  }
  return true;
}

merrors::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write() may take only part of the bytes, and the view then shrinks to the rest. main ignores
    // SIGPIPE, so a closed peer shows up as an error here rather than ending the process.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return merrors::SysError("write", "", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

merrors::Error ReadFrameBlocking(int fd, std::string* body) {
  auto read_exact = [fd](char* p, size_t n) -> merrors::Error {
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got < 0 && errno == EINTR) continue;
      // End of stream is an error even before the first header byte, since a caller only reads
      // when it expects a frame.
      if (got == 0) return merrors::ErrUnexpectedEOF;
      if (got < 0) return merrors::SysError("read", "", errno);
      p += got;
      n -= static_cast<size_t>(got);
    }
    return {};
  };
  std::array<uint8_t, pb::kFrameHeaderSize> header{};
  if (auto err = read_exact(reinterpret_cast<char*>(header.data()), header.size())) return err;
  auto len = pb::DecodeFrameHeader(header, pb::kMaxReplyFrameSize);
  if (!len) return len.error();
  // GetChecked passes the same string for each frame, so its capacity is reused. With length 0 the
  // read below succeeds at once.
  body->resize(*len);
  return read_exact(body->data(), *len);
}

// `fd` stays the caller's, and no other request may be outstanding on it, because each frame read
// goes to this get. After a failure unread frames may remain on the connection.
merrors::Result<std::string> GetChecked(int fd, uint32_t id, std::string_view key) {
  if (auto err = WriteAll(fd, GetFrame(id, key))) return merrors::Fail(err);
  CheckedGet get;
  std::string body;
  while (!get.done()) {
    if (auto err = ReadFrameBlocking(fd, &body)) return merrors::Fail(err);
    if (!get.Feed({reinterpret_cast<const uint8_t*>(body.data()), body.size()})) {
      return merrors::Fail(merrors::New(get.error()));
    }
  }
  return get.value();
}

}  // namespace vellicor::kelpbench
