#include "internal/pbservice/frame_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "internal/pbservice/read_gate.h"
#include "pkg/mconc/thread_spares.h"
#include "pkg/mtime/duration.h"

namespace vellicor::pbservice {

std::span<uint8_t> FrameBuffer::Get(size_t size) {
  if (size > capacity_)
    Reset(size <= kConnKnobs.idle_read_bytes ? kConnKnobs.idle_read_bytes : max_frame_);
  return {data_.get(), size};
}

void FrameBuffer::Reset(size_t capacity) {
  // An empty buffer touches nothing when it goes: its reader may outlive the service's count.
  if (held_ != nullptr && capacity != capacity_) {
    held_->fetch_add(static_cast<int64_t>(capacity) - static_cast<int64_t>(capacity_),
                     std::memory_order_relaxed);
  }
  data_.reset();  // the old buffer goes before the new one is taken
  if (capacity > 0) {
    data_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    ++allocations_;
  }
  capacity_ = capacity;
}

namespace {

// A failed read of `n` bytes of which `got` had arrived, as readFull reports it.
merrors::Error ReadError(const merrors::Error& err, size_t n, size_t got, mconc::Duration timeout) {
  if (merrors::Is(err, merrors::ErrTimeout)) {
    return merrors::WithCause(fmt::format("Timed out while reading {} bytes, timeout period: {}", n,
                                          mtime::Duration(timeout).String()),
                              err);
  }
  if (err == merrors::ErrEOF && got > 0) return merrors::ErrUnexpectedEOF;
  return err;
}

void SetReadDeadlineIn(mnet::Conn& conn, mconc::Duration timeout) {
  // mnet deadlines are wall-clock times of the real clock.
  conn.SetReadDeadline(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
      timeout);
}

}  // namespace

namespace {
// One input buffer kept by each thread between reads: a connection gives its buffer back
// whenever it has read all that arrived, and the next read, on this or another connection,
// would otherwise take a fresh one from the allocator.
struct InputBufferSpare {
  using Type = std::unique_ptr<uint8_t[]>;
  static constexpr size_t kMaxBytes = kConnKnobs.idle_read_bytes;
  static size_t Bytes(const Type& b) { return b != nullptr ? kMaxBytes : 0; }
};
using SpareInput = mconc::ThreadSpare<InputBufferSpare>;
}  // namespace

void FrameReader::ReleaseSmall() {
  if (capacity_ == 0) return;
  if (held_ != nullptr) held_->fetch_sub(static_cast<int64_t>(capacity_));
  if (capacity_ == kConnKnobs.idle_read_bytes) {
    SpareInput::Give(std::move(data_));
  } else {
    data_.reset();
  }
  capacity_ = 0;
  begin_ = end_ = 0;
}

bool FrameReader::MayRead(int* reads) {
  if (*reads > 0 && !BytesWaiting(conn_)) return false;
  ++*reads;
  return true;
}

merrors::Result<bool> FrameReader::Fill(size_t n, mconc::Duration timeout, int* reads) {
  if (n > kConnKnobs.idle_read_bytes) {
    if (large_frame_ == nullptr) {
      // What has arrived of the frame moves over; the rest is read straight into place.
      large_frame_ = large_.Get(n).data();
      large_have_ = std::min(n, end_ - begin_);
      if (large_have_ > 0) std::memcpy(large_frame_, data_.get() + begin_, large_have_);
      begin_ += large_have_;
    }
    while (large_have_ < n) {
      if (!MayRead(reads)) return false;
      auto r = conn_.Read(std::span<uint8_t>(large_frame_ + large_have_, n - large_have_));
      if (!r) return merrors::Fail(ReadError(r.error(), n, large_have_, timeout));
      large_have_ += *r;
    }
    return true;
  }
  if (end_ - begin_ >= n) return true;
  if (data_ == nullptr) {
    data_ = SpareInput::Take();
    if (data_ == nullptr)
      data_ = std::make_unique_for_overwrite<uint8_t[]>(kConnKnobs.idle_read_bytes);
    capacity_ = kConnKnobs.idle_read_bytes;
    if (held_ != nullptr) held_->fetch_add(static_cast<int64_t>(capacity_));
  }
  if (capacity_ - begin_ < n) {
    const size_t have = end_ - begin_;
    if (have > 0) std::memmove(data_.get(), data_.get() + begin_, have);
    begin_ = 0;
    end_ = have;
  }
  while (end_ - begin_ < n) {
    if (!MayRead(reads)) return false;
    auto r = conn_.Read(std::span<uint8_t>(data_.get() + end_, capacity_ - end_));
    if (!r) return merrors::Fail(ReadError(r.error(), n, end_ - begin_, timeout));
    end_ += *r;
  }
  return true;
}

std::span<const uint8_t> FrameReader::Take(size_t n) {
  if (large_frame_ != nullptr) {
    const std::span<const uint8_t> out(large_frame_, n);
    large_frame_ = nullptr;
    large_have_ = 0;
    return out;
  }
  const std::span<const uint8_t> out(data_.get() + begin_, n);
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
  return out;
}

merrors::Error readFull(mnet::Conn& conn, std::span<uint8_t> buf, mconc::Duration timeout,
                        size_t* read) {
  *read = 0;
  while (*read < buf.size()) {
    SetReadDeadlineIn(conn, timeout);
    auto n = conn.Read(buf.subspan(*read));
    if (!n) return ReadError(n.error(), buf.size(), *read, timeout);
    *read += *n;
  }
  return {};
}

}  // namespace vellicor::pbservice
