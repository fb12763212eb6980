// BytesReader: a stream over bytes that the caller keeps alive for the reader's whole life.
// Each Read hands out at most `max_read` bytes (a slow sender in tests); Close does nothing.
// Used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/mio/io.h"

namespace vellicor::mio {

class BytesReader : public ReadCloser {
 public:
  explicit BytesReader(std::string_view data, size_t max_read = SIZE_MAX)
      : data_(data), max_read_(max_read) {}
  BytesReader(const BytesReader&) = delete;
  BytesReader& operator=(const BytesReader&) = delete;

  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return merrors::Fail(merrors::ErrEOF);
    const size_t n = std::min({buf.size(), data_.size() - pos_, max_read_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  merrors::Error Close() override { return {}; }

 private:
  const std::string_view data_;
  const size_t max_read_;
  size_t pos_ = 0;
};

}  // namespace vellicor::mio
