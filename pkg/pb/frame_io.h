// Frames on a connection: a 4-byte little-endian length and one encoded Segment.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"

namespace vellicor::pb {

// Writes the length word and `body` with one Writev, so concurrent writers on the same
// connection never split a frame.
merrors::Error WriteFrame(mnet::Conn& conn, std::string_view body);

// Reads one frame body into `body` (reused between calls). A length above `max_size` fails with
// "size %d is > max size %d" before any body byte is read. Memory grows with the bytes that
// actually arrive, so a large length word alone allocates little. A stream that ends inside a
// frame fails with merrors::ErrUnexpectedEOF; one that ends between frames with merrors::ErrEOF.
merrors::Error ReadFrame(mnet::Conn& conn, uint32_t max_size, std::string* body);

// Reads frames from one connection through a buffer of its own: one read brings in every frame
// that has arrived, so a small frame costs no read of its own and its length word none either.
// Lengths above `max_size` fail as ReadFrame's do, before anything is allocated for the body;
// a frame larger than the buffer is assembled in memory that grows with the bytes that arrive.
// Errors are ReadFrame's. Used by one task at a time.
class FrameReader {
 public:
  static constexpr size_t kBufferSize = 128 << 10;

  FrameReader(mnet::Conn& conn, uint32_t max_size);

  // The next frame's body; it stays valid until the next call.
  merrors::Result<std::span<const uint8_t>> Next();

 private:
  // Reads until at least `n` bytes (n <= kBufferSize) are buffered past begin_.
  merrors::Error Fill(size_t n);

  mnet::Conn& conn_;
  const uint32_t max_size_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t begin_ = 0;   // first unread byte of buf_
  size_t end_ = 0;     // end of the bytes read into buf_
  std::string large_;  // the last frame too large for the buffer
};

}  // namespace vellicor::pb
