/*
 * Moves length-prefixed frames over a connection in two ways. WriteFrame and ReadFrame keep
 * nothing between calls, while a FrameReader reads ahead into its own buffer, so bytes of later
 * frames may already sit there, out of ReadFrame's reach. Next gets the header, then the body,
 * through Fill, and reads the rest of an oversized body straight from the connection.
 */
#include "pkg/pb/frame_io.h"

#include <algorithm>
#include <array>
#include <cstring>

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
    // Runs from the second pass on: a 3 MiB body is read up to 1 MiB, then 2 MiB, then 3 MiB.
    if (got == body->size()) body->resize(std::min<size_t>(*size, got * 2));
    if (auto err = mnet::ReadFull(conn, Bytes(body, got, body->size()))) {
      // The header has been read, so even a clean end of stream here cuts a frame short.
      return err == merrors::ErrEOF ? merrors::ErrUnexpectedEOF : err;
    }
    got = body->size();
  }
  body->resize(*size);
  return {};
}

FrameReader::FrameReader(mnet::Conn& conn, uint32_t max_size)
    : conn_(conn), max_size_(max_size), buf_(new uint8_t[kBufferSize]) {}

merrors::Error FrameReader::Fill(size_t n) {
  if (end_ - begin_ >= n) return {};
  if (begin_ + n > kBufferSize) {
    // Only the unread tail moves: at most one partial frame.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Here begin_ + n <= kBufferSize, so while fewer than n bytes are unread, end_ is below
  // kBufferSize and Read gets a non-empty span.
  while (end_ - begin_ < n) {
    auto got = conn_.Read({buf_.get() + end_, kBufferSize - end_});
    if (!got) {
      if (got.error() == merrors::ErrEOF && end_ > begin_) return merrors::ErrUnexpectedEOF;
      return got.error();
    }
    end_ += *got;
  }
  return {};
}

merrors::Result<std::span<const uint8_t>> FrameReader::Next() {
  if (auto err = Fill(kFrameHeaderSize)) return merrors::Fail(err);
  auto size = DecodeFrameHeader(
      std::span<const uint8_t, kFrameHeaderSize>(buf_.get() + begin_, kFrameHeaderSize), max_size_);
  if (!size) return merrors::Fail(size.error());
  begin_ += kFrameHeaderSize;
  if (*size <= kBufferSize) {
    // Fill may move the unread bytes to the front, so the body's span is taken only afterwards.
    // With the header consumed and nothing else buffered, Fill reports a plain EOF, which is
    // inside a frame here.
    if (auto err = Fill(*size)) {
      return merrors::Fail(err == merrors::ErrEOF ? merrors::ErrUnexpectedEOF : err);
    }
    std::span<const uint8_t> body(buf_.get() + begin_, *size);
    begin_ += *size;
    return body;
  }
  // Larger than the buffer: what is buffered of it moves over, the rest is read in place.
  size_t got = end_ - begin_;
  large_.resize(std::max(got, std::min<size_t>(*size, kGrowStep)));
  std::memcpy(large_.data(), buf_.get() + begin_, got);
  // The frame is larger than the buffer, so every buffered byte belonged to it and none of a later
  // frame is lost.
  begin_ = end_ = 0;
  while (got < *size) {
    if (got == large_.size()) large_.resize(std::min<size_t>(*size, got * 2));
    if (auto err = mnet::ReadFull(conn_, Bytes(&large_, got, large_.size()))) {
      return merrors::Fail(err == merrors::ErrEOF ? merrors::ErrUnexpectedEOF : err);
    }
    got = large_.size();
  }
  large_.resize(*size);
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(large_.data()), *size);
}

}  // namespace vellicor::pb
