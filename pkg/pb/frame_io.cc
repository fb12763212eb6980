#include "pkg/pb/frame_io.h"

#include <algorithm>
#include <array>

#include "pkg/pb/wire.h"

namespace vellicor::pb {
namespace {

// Bodies up to this size are read into a buffer sized at once; larger ones grow by doubling.
constexpr size_t kGrowStep = 1 << 20;

std::span<uint8_t> Bytes(std::string* s, size_t from, size_t to) {
  return {reinterpret_cast<uint8_t*>(s->data()) + from, to - from};
}

}  // namespace

merrors::Error WriteFrame(mnet::Conn& conn, std::string_view body) {
  const auto header = EncodeFrameHeader(static_cast<uint32_t>(body.size()));
  const mnet::ConstBytes bufs[] = {header,
                                   {reinterpret_cast<const uint8_t*>(body.data()), body.size()}};
  auto written = conn.Writev(bufs);
  return written ? merrors::Error() : written.error();
}

merrors::Error ReadFrame(mnet::Conn& conn, uint32_t max_size, std::string* body) {
  std::array<uint8_t, kFrameHeaderSize> header;
  if (auto err = mnet::ReadFull(conn, header)) return err;
  auto size = DecodeFrameHeader(header, max_size);
  if (!size) return size.error();
  size_t got = 0;
  body->resize(std::min<size_t>(*size, kGrowStep));
  while (got < *size) {
    if (got == body->size()) body->resize(std::min<size_t>(*size, got * 2));
    if (auto err = mnet::ReadFull(conn, Bytes(body, got, body->size()))) {
      return err == merrors::ErrEOF ? merrors::ErrUnexpectedEOF : err;
    }
    got = body->size();
  }
  body->resize(*size);
  return {};
}

}  // namespace vellicor::pb
