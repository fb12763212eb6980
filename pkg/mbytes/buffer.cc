/*
 * Keeps all bytes in one vector with a read offset: reads advance the offset, writes append at the
 * end, and the unread bytes are those from the offset on.
 */
#include "pkg/mbytes/buffer.h"

#include <algorithm>
#include <cstring>

namespace vellicor::mbytes {

merrors::Result<size_t> Buffer::Read(std::span<uint8_t> buf) {
  // The reset precedes the test for an empty request, so even an empty read of a drained buffer
  // drops its consumed bytes.
  if (Len() == 0) {
    Reset();
    if (buf.empty()) return size_t{0};
    return merrors::Fail(merrors::ErrEOF);
  }
  const size_t n = std::min(buf.size(), Len());
  if (n > 0) std::memcpy(buf.data(), data_.data() + read_, n);
  read_ += n;
  return n;
}

merrors::Result<size_t> Buffer::Write(std::span<const uint8_t> buf) {
  // Reclaim the consumed front before growing, so a buffer used as a queue stays small.
  if (read_ > 0 && read_ == data_.size()) Reset();
  data_.insert(data_.end(), buf.begin(), buf.end());
  return buf.size();
}

void Buffer::WriteString(std::string_view s) {
  Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::span<const uint8_t> Buffer::Bytes() const {
  return std::span<const uint8_t>(data_).subspan(read_);
}

std::string Buffer::String() const {
  return std::string(reinterpret_cast<const char*>(data_.data()) + read_, Len());
}

void Buffer::Reset() {
  data_.clear();
  read_ = 0;
}

void Buffer::Truncate(size_t n) {
  if (n == 0) {
    Reset();
    return;
  }
  // The consumed front stays in place and counts towards the new size: with read_ at 5 and n of 3,
  // data_ keeps 8 bytes.
  data_.resize(read_ + std::min(n, Len()));
}

}  // namespace vellicor::mbytes
