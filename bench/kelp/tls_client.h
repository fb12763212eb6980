// The benchmark's TLS client on OpenSSL directly: a context that accepts any server certificate
// (the server's is self-signed), and the session of one connection, whose handshake and
// preamble run blocking before the load loop drives it without blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vellicor::kelpbench {

// One connection's TLS session over its own socket. Used from one thread at a time.
class TlsSession {
 public:
  TlsSession(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  // The socket, closed with the session.
  int fd() const { return fd_; }

  // How one step ended: bytes moved (> 0), or kWouldBlock, or kFailed (see error()).
  static constexpr long kWouldBlock = 0;
  static constexpr long kFailed = -1;
  // Decrypts up to `n` bytes; end of stream is kFailed with "server closed the connection".
  long Read(void* buf, size_t n);
  // Encrypts and sends up to `n` bytes (partial writes allowed). After kWouldBlock the next
  // call must pass the same bytes again.
  long Write(const void* buf, size_t n);
  const std::string& error() const { return error_; }

  // Blocking helpers for the set-up and checking steps (the socket still blocking).
  merrors::Error WriteAll(std::string_view bytes);
  merrors::Error ReadExact(void* buf, size_t n);

 private:
  long Failed(int ssl_err);

  int fd_;
  SSL* ssl_;
  std::string error_;
};

class TlsClient {
 public:
  TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient();

  // ConnectLoopback, then the handshake and the preamble over TLS, all blocking.
  merrors::Result<std::unique_ptr<TlsSession>> Dial(int port);

 private:
  SSL_CTX* ctx_;
};

// Gets `key` over `session` (still blocking) under `id` and checks it with CheckedGet.
merrors::Result<std::string> GetChecked(TlsSession& session, uint32_t id, std::string_view key);

}  // namespace vellicor::kelpbench
