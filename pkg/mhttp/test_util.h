// Fakes for this package's tests: a body over a string and a writer that records a reply.
#pragma once

#include <string>

#include "pkg/mhttp/message.h"

namespace vellicor::mhttp::testutil {

class StringBody : public ReadCloser {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return merrors::Fail(merrors::ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Error Close() override {
    closed = true;
    return Error();
  }
  bool closed = false;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class RecordingWriter : public ResponseWriter {
 public:
  mhttp::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<size_t> Write(Bytes b) override {
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
    return b.size();
  }
  Error Flush() override { return Error(); }

  mhttp::Header header;
  int status = 0;
  std::string body;
};

}  // namespace vellicor::mhttp::testutil
