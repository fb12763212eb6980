#include "bench/kelp/tls_client.h"

#include <errno.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "bench/kelp/frames.h"
#include "pkg/pb/wire.h"

namespace vellicor::kelpbench {
namespace {
// Bytes the client asks the socket for at a time.
constexpr long kSocketReadSize = 256 * 1024;
}  // namespace

TlsSession::~TlsSession() {
  SSL_free(ssl_);
  ::close(fd_);
}

long TlsSession::Failed(int ssl_err) {
  if (ssl_err == SSL_ERROR_ZERO_RETURN) {
    error_ = "server closed the connection";
  } else if (ssl_err == SSL_ERROR_SYSCALL) {
    error_ = errno != 0 ? std::strerror(errno) : "server closed the connection";
  } else {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    error_ = fmt::format("tls error {}: {}", ssl_err, text);
  }
  return kFailed;
}

long TlsSession::Read(void* buf, size_t n) {
  size_t got = 0;
  ERR_clear_error();
  if (SSL_read_ex(ssl_, buf, n, &got) == 1) return static_cast<long>(got);
  const int err = SSL_get_error(ssl_, 0);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return kWouldBlock;
  return Failed(err);
}

long TlsSession::Write(const void* buf, size_t n) {
  size_t put = 0;
  ERR_clear_error();
  if (SSL_write_ex(ssl_, buf, n, &put) == 1) return static_cast<long>(put);
  const int err = SSL_get_error(ssl_, 0);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return kWouldBlock;
  return Failed(err);
}

merrors::Error TlsSession::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = Write(bytes.data(), bytes.size());
    if (n <= 0) return merrors::New(n == kFailed ? error_ : "blocking write would block");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

merrors::Error TlsSession::ReadExact(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const long got = Read(p, n);
    if (got <= 0) return merrors::New(got == kFailed ? error_ : "blocking read would block");
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

TlsClient::TlsClient() : ctx_(SSL_CTX_new(TLS_client_method())) {
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  // A write may end part-way through its bytes when the socket is full, as a plain one does.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsClient::~TlsClient() { SSL_CTX_free(ctx_); }

merrors::Result<std::unique_ptr<TlsSession>> TlsClient::Dial(int port) {
  const merrors::Result<int> fd = ConnectLoopback(port);
  if (!fd) return merrors::Fail(fd.error());
  SSL* ssl = SSL_new(ctx_);
  // Records are read from the socket in large reads (kSocketReadSize), so that the client's
  // reads per reply do not bound the rate, through a buffer in front of the session rather than
  // the session's own read-ahead: a session that reads ahead moves the bytes it holds to the
  // front of its buffer before each record, a copy of up to the whole buffer per 16 KiB record
  // (a fifth of the client's time with 256 KiB). The session reads each record's head and body
  // out of the buffer instead, one copy of each byte.
  BIO* buffered = BIO_new(BIO_f_buffer());
  BIO_set_read_buffer_size(buffered, kSocketReadSize);
  BIO_push(buffered, BIO_new_socket(*fd, BIO_NOCLOSE));
  SSL_set_bio(ssl, buffered, BIO_new_socket(*fd, BIO_NOCLOSE));
  auto session = std::make_unique<TlsSession>(*fd, ssl);
  ERR_clear_error();
  if (const int rc = SSL_connect(ssl); rc != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return merrors::Fail(
        merrors::Errorf("tls handshake: error {}: {}", SSL_get_error(ssl, rc), text));
  }
  const pb::Preamble preamble = pb::EncodePreamble();
  merrors::Error err =
      session->WriteAll({reinterpret_cast<const char*>(preamble.data()), preamble.size()});
  pb::Preamble reply{};
  if (!err) err = session->ReadExact(reply.data(), reply.size());
  if (!err) err = pb::CheckPreambleReply(reply);
  if (err) return merrors::Fail(err);
  return session;
}

merrors::Result<std::string> GetChecked(TlsSession& session, uint32_t id, std::string_view key) {
  if (auto err = session.WriteAll(GetFrame(id, key))) return merrors::Fail(err);
  CheckedGet get;
  std::string body;
  while (!get.done()) {
    std::array<uint8_t, pb::kFrameHeaderSize> header{};
    if (auto err = session.ReadExact(header.data(), header.size())) return merrors::Fail(err);
    auto len = pb::DecodeFrameHeader(header, pb::kMaxReplyFrameSize);
    if (!len) return merrors::Fail(len.error());
    body.resize(*len);
    if (auto err = session.ReadExact(body.data(), body.size())) return merrors::Fail(err);
    if (!get.Feed({reinterpret_cast<const uint8_t*>(body.data()), body.size()})) {
      return merrors::Fail(merrors::New(get.error()));
    }
  }
  return get.value();
}

}  // namespace vellicor::kelpbench
