// Fakes for this package's tests: a body over a string, a writer that records a reply, and a
// file sendable from its descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "pkg/mhttp/message.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mio/io.h"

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

// A file as a store's reader of a stored file offers it: readable, and sendable from its
// descriptor. `claimed` may say it is longer than it is (a file cut short under the reader).
class TestFile : public mio::Reader, public mio::SendableFile {
 public:
  TestFile(const std::string& path, int64_t claimed)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), left_(claimed) {}
  ~TestFile() override { ::close(fd_); }
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return merrors::Fail(merrors::SysError("read", "", errno));
    if (n == 0) return merrors::Fail(merrors::ErrEOF);
    left_ -= n;
    return static_cast<size_t>(n);
  }
  int SendFd() override { return fd_; }
  int64_t SendRemaining() override { return left_; }
  void Sent(int64_t n) override {
    left_ -= n;
    sent += n;
  }
  int64_t sent = 0;

 private:
  int fd_;
  int64_t left_;
};

}  // namespace vellicor::mhttp::testutil
