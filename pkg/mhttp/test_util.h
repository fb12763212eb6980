// Fakes for this package's tests: a body over a string and a writer that records a reply.
#pragma once

#include <string>

#include "pkg/mhttp/message.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mio/bytes_reader.h"

namespace vellicor::mhttp::testutil {

// Marks of agent traffic as a product would give them.
inline AgentMarks TestMarks() {
  return {"X-Pellimar-Vellicor", "1.2.3-test", "Pellimar Vellicor 1.2.3-test"};
}

// Owns its bytes and records that it was closed.
class StringBody : public ReadCloser {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)), reader_(data_) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return reader_.Read(buf); }
  Error Close() override {
    closed = true;
    return Error();
  }
  bool closed = false;

 private:
  const std::string data_;
  mio::BytesReader reader_;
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
