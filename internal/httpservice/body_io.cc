/*
 * Moves bytes between request bodies, files and replies. Sources signal their end with the ErrEOF
 * error rather than a zero count, which is how CopyStream tells a complete copy from a failed one.
 * CopyToReply hands its source over to the response writer and ties the finish callback to the
 * closing of that source, so cleanup follows the life of the stream and not the return of the
 * handler.
 */
#include "internal/httpservice/body_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "internal/httpservice/abort.h"
#include "pkg/mio/read_all.h"

namespace vellicor::httpservice {
namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

// Owns its descriptor: dropping the reader closes it, and fd_ is -1 from the first Close on.
class FdReader : public mio::ReadCloser {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReader() override { (void)Close(); }

  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return merrors::Fail(merrors::Errorf("read {}: file already closed", path_));
    // Repeats only when a signal interrupted the read. `buf` must not be empty, because a
    // zero-byte read returns 0 and would be reported as the end of the file.
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return merrors::Fail(merrors::ErrEOF);
      if (errno != EINTR) return merrors::Fail(merrors::SysError("read", path_, errno));
    }
  }
  merrors::Error Close() override {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // Cleared before the close, so that even after a failed close the destructor cannot close the
    // same number again, which might by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return merrors::SysError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  const std::string path_;
};

}  // namespace

merrors::Result<std::string> ReadBodyUpTo(mhttp::Request& r, size_t limit) {
  if (!r.body) return std::string();
  return mio::ReadAll(*r.body, limit);
}

merrors::Result<std::string> ReadBody(mhttp::Request& r) {
  return ReadBodyUpTo(r, std::numeric_limits<size_t>::max());
}

merrors::Result<int64_t> CopyStream(mio::Writer& to, mio::Reader& from) {
  std::array<uint8_t, kCopyBuffer> buf;
  int64_t total = 0;
  for (;;) {
    auto n = from.Read(buf);
    if (!n) {
      if (merrors::Is(n.error(), merrors::ErrEOF)) return total;
      return merrors::Fail(n.error());
    }
    // Only the first *n bytes of the buffer are valid. If reads fill the buffer, 70000 bytes go
    // out as 32768, 32768 and 4464.
    if (auto w = to.Write(std::span<const uint8_t>(buf.data(), *n)); !w) {
      return merrors::Fail(w.error());
    }
    total += static_cast<int64_t>(*n);
  }
}

namespace {

// A body whose Close runs its finish once in place of closing it (the finish closes it); one
// dropped unclosed runs it too. Read and closed by one thread at a time.
class FinishedBody : public mio::ReadCloser {
 public:
  FinishedBody(mhttp::BodyPtr body, std::function<void()> finish)
      : body_(std::move(body)), finish_(std::move(finish)) {}
  ~FinishedBody() override { (void)Close(); }
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override { return body_->Read(buf); }
  merrors::Error Close() override {
    // Emptying finish_ before the call makes a second Close, or the destructor after a Close, do
    // nothing.
    if (auto finish = std::exchange(finish_, nullptr)) finish();
    return {};
  }

 private:
  const mhttp::BodyPtr body_;
  std::function<void()> finish_;
};

}  // namespace

void CopyToReply(mhttp::ResponseWriter& w, std::string_view head, mhttp::BodyPtr from,
                 std::function<void()> finish) {
  // From here on, closing or dropping `from` is what runs finish, so the failed write of `head`
  // below needs only a Close.
  if (from && finish) from = std::make_shared<FinishedBody>(std::move(from), std::move(finish));
  if (!from) {
    if (finish) finish();
  } else if (!head.empty() && !w.Write(mhttp::AsBytes(head))) {
    (void)from->Close();
  } else if (w.StreamFrom(std::move(from)).read_error) {
    // Reached only when the source failed; an error on the client's side does not abort here.
    AbortReply();
  }
}

void WriteJSONReply(mhttp::ResponseWriter& w, int status, std::string json) {
  // Added before the size is taken: a `json` of "{}" is sent with a Content-Length of 3.
  json.push_back('\n');
  mhttp::Header& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Content-Length", std::to_string(json.size()));
  w.WriteHeader(status);
  w.WriteString(json);
}

merrors::Result<std::unique_ptr<mio::ReadCloser>> OpenFileReader(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return merrors::Fail(merrors::SysError("open", path, errno));
  return std::unique_ptr<mio::ReadCloser>(std::make_unique<FdReader>(fd, path));
}

}  // namespace vellicor::httpservice
