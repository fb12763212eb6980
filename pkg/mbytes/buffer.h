// Buffer: an in-memory byte buffer; writes append at the end, reads consume from the front.
// BufferCloseWrapper: the same with a Close that does nothing, so that a buffer can serve as a
// readable, closable body.
//
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mio/io.h"

namespace vellicor::mbytes {

class Buffer : public virtual mio::Reader, public virtual mio::Writer {
 public:
  Buffer() = default;
  explicit Buffer(std::string_view initial) { WriteString(initial); }

  // Copies up to buf.size() unread bytes out; merrors::ErrEOF when nothing is left (0 with no
  // error for an empty `buf`).
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Appends `buf`; never fails.
  merrors::Result<size_t> Write(std::span<const uint8_t> buf) override;
  void WriteString(std::string_view s);

  // The unread bytes; valid until the next modifying call.
  std::span<const uint8_t> Bytes() const;
  std::string String() const;
  size_t Len() const { return data_.size() - read_; }
  // Drops everything.
  void Reset();
  // Keeps only the first `n` unread bytes (n <= Len()).
  void Truncate(size_t n);

 private:
  std::vector<uint8_t> data_;
  size_t read_ = 0;  // bytes already consumed from the front of data_
};

class BufferCloseWrapper : public Buffer, public mio::ReadCloser, public mio::WriteCloser {
 public:
  using Buffer::Buffer;
  // Returns no error and leaves the buffer as it is.
  merrors::Error Close() override { return {}; }
};

}  // namespace vellicor::mbytes
