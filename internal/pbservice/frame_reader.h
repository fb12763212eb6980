// FrameReader and FrameBuffer: the input side of a served connection, which takes in what has
// arrived and hands out whole frames; and readFull, the plain read of a given number of bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/pbservice/knobs.h"
#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"

namespace vellicor::pbservice {

// The body buffer of a connection's reader. A frame larger than kConnKnobs.idle_read_bytes grows it
// to the largest frame size at once; the large buffer is kept while frames come back to back and
// given back once the reader is about to wait on a quiet socket, so that an idle connection holds
// at most kConnKnobs.idle_read_bytes.
class FrameBuffer {
 public:
  // `max_frame`: the largest frame; `held`, when given, follows the bytes held (shared by the
  // readers of a service).
  explicit FrameBuffer(size_t max_frame, std::atomic<int64_t>* held = nullptr)
      : max_frame_(max_frame), held_(held) {}
  ~FrameBuffer() { Reset(0); }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Room for a frame of `size` bytes (at most `max_frame`).
  std::span<uint8_t> Get(size_t size);
  // Called before the reader waits for the next frame: a large buffer goes back unless
  // `bytes_waiting()` says more bytes have arrived (then the next frame reuses it). The probe is
  // asked only while the buffer is large.
  template <class Probe>
  void Settle(const Probe& bytes_waiting) {
    if (capacity_ > kConnKnobs.idle_read_bytes && !bytes_waiting()) Reset(0);
  }
  size_t capacity() const { return capacity_; }
  uint64_t allocations() const { return allocations_; }

 private:
  void Reset(size_t capacity);

  const size_t max_frame_;
  std::atomic<int64_t>* const held_;
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  uint64_t allocations_ = 0;
};

// The input side of a connection's reader. A read takes in as many frames as have arrived (up to
// kConnKnobs.idle_read_bytes bytes), which are then handed out in place one after the other, so
// that a client that sends requests back to back costs one read for all of them. A frame larger
// than that is read into a FrameBuffer of its own. The reader reads only what has arrived: a frame
// that is not whole yet is kept, and the reader waits for the rest in the poller. Before it waits
// with nothing left in the buffers they go back (the large one unless more bytes are waiting), so
// that an idle connection holds none.
//
// Used by one task at a time.
class FrameReader {
 public:
  // `held`, when given, follows the bytes held (shared by the readers of a service).
  FrameReader(mnet::Conn& conn, size_t max_frame, std::atomic<int64_t>* held = nullptr)
      : conn_(conn), held_(held), large_(max_frame, held) {}
  ~FrameReader() { ReleaseSmall(); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Works toward the next `n` bytes of the stream (a length word, or a body of at most
  // `max_frame`): true once they are all here, false when more must arrive first. `*reads`
  // counts the reads since the poller said the socket is readable: the first read is made at
  // once, a later one only while bytes are waiting, so that no read waits for the peer. A failed
  // read fails as readFull does for `n` bytes, `timeout` being the read deadline's distance.
  merrors::Result<bool> Fill(size_t n, mconc::Duration timeout, int* reads);
  // The `n` bytes that Fill found whole, valid until the next Fill.
  std::span<const uint8_t> Take(size_t n);
  // The bytes of the next piece that have arrived.
  size_t Have() const { return large_frame_ != nullptr ? large_have_ : end_ - begin_; }
  // Called before the reader waits in the poller.
  template <class Probe>
  void Settle(const Probe& bytes_waiting) {
    if (Have() > 0 || large_frame_ != nullptr) return;
    ReleaseSmall();
    large_.Settle(bytes_waiting);
  }
  size_t capacity() const { return capacity_ + large_.capacity(); }
  // Gives both buffers back, whatever they hold.
  void Release() {
    ReleaseSmall();
    large_.Settle([] { return false; });
    large_frame_ = nullptr;
    large_have_ = 0;
  }

 private:
  void ReleaseSmall();
  // Whether another read may be made now; counts it.
  bool MayRead(int* reads);

  mnet::Conn& conn_;
  std::atomic<int64_t>* const held_;
  std::unique_ptr<uint8_t[]> data_;  // kConnKnobs.idle_read_bytes bytes while bytes are expected
  size_t capacity_ = 0;
  size_t begin_ = 0;  // the next byte to hand out
  size_t end_ = 0;    // one past the last byte read
  FrameBuffer large_;
  uint8_t* large_frame_ = nullptr;  // a large frame under way, in large_
  size_t large_have_ = 0;
};

// Reads exactly `buf.size()` bytes, each call bounded by a read deadline `timeout` from now on
// the transport; `*read` gets the number of bytes that arrived. A stream that ends before the
// first byte gives merrors::ErrEOF, after some merrors::ErrUnexpectedEOF; a time-out gives
// "Timed out while reading %d bytes, timeout period: %s" (Is merrors::ErrTimeout).
merrors::Error readFull(mnet::Conn& conn, std::span<uint8_t> buf, mconc::Duration timeout,
                        size_t* read);

}  // namespace vellicor::pbservice
