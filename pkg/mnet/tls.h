// TLS on OpenSSL over any Conn (a socket, or a PrefixConn after a sniffer).
//
// A TlsContext is built once from a TlsConfig and shared by every connection made with it.
// TlsConn runs the handshake on first use (or on Handshake()), then encrypts over the wrapped
// connection. Every SSL_* call of one connection runs under that connection's mutex while the
// network reads and writes run outside it, so one reader task and several writer tasks can
// share a connection; writers are serialised so each Write's records go out whole and in order.
// Deadlines and Close act on the wrapped connection and so reach calls blocked in I/O.
//
// A client verifies the server's chain against the configured roots (the system's when none are
// given) and its host name (the config's server_name, else the dialled host) unless
// insecure_skip_verify is set. SNI carries the same name when it is not an IP address.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mconc/mutex.h"
#include "pkg/mctx/context.h"
#include "pkg/mnet/conn.h"
#include "pkg/mnet/tcp.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace vellicor::mnet {

// A certificate chain (leaf first) with the leaf's private key. Immutable, cheap to copy.
class Certificate {
 public:
  // Reads every CERTIFICATE block of `cert_pem` (other blocks are skipped) and the first private
  // key of `key_pem` ("RSA PRIVATE KEY" PKCS #1, "EC PRIVATE KEY" SEC1 or "PRIVATE KEY"
  // PKCS #8), and checks that the key belongs to the leaf.
  static Result<Certificate> FromPem(std::string_view cert_pem, std::string_view key_pem);
  static Result<Certificate> LoadFiles(const std::string& cert_file, const std::string& key_file);

  X509* leaf() const;
  const std::vector<std::shared_ptr<X509>>& chain() const { return chain_; }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  std::vector<std::shared_ptr<X509>> chain_;
  std::shared_ptr<EVP_PKEY> key_;
};

// Trusted root certificates. Immutable once built; cheap to copy.
class CertPool {
 public:
  // Adds every CERTIFICATE block; fails when there is none or one is malformed.
  Error AppendPem(std::string_view pem);
  const std::vector<std::shared_ptr<X509>>& certs() const { return certs_; }

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

struct TlsConfig {
  // The server's certificates (the first is served), or the client's own for client auth.
  std::vector<Certificate> certificates;
  // Roots a client trusts; unset means the system's.
  std::shared_ptr<const CertPool> root_cas;
  // The name a client sends (SNI) and checks the certificate against; empty means the host of
  // the dialled address.
  std::string server_name;
  // Accept any server certificate. For tests and explicitly configured peers only.
  bool insecure_skip_verify = false;
};

// An SSL_CTX built from a TlsConfig for one side. Thread-safe; shared by its connections.
class TlsContext {
 public:
  static Result<std::shared_ptr<const TlsContext>> NewServer(const TlsConfig& config);
  static Result<std::shared_ptr<const TlsContext>> NewClient(const TlsConfig& config);
  ~TlsContext();

  SSL_CTX* ctx() const { return ctx_; }
  bool server() const { return server_; }
  const TlsConfig& config() const { return config_; }

  struct Private;
  TlsContext(Private, SSL_CTX* ctx, bool server, TlsConfig config);

 private:
  SSL_CTX* ctx_;
  bool server_;
  TlsConfig config_;
};

class TlsConn : public Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  // Server side of `raw`.
  static Result<std::shared_ptr<TlsConn>> Server(std::shared_ptr<Conn> raw,
                                                 std::shared_ptr<const TlsContext> ctx);
  // Client side; `server_name` overrides the config's (empty keeps it).
  static Result<std::shared_ptr<TlsConn>> Client(std::shared_ptr<Conn> raw,
                                                 std::shared_ptr<const TlsContext> ctx,
                                                 std::string_view server_name = {});
  ~TlsConn() override;

  // Runs the handshake once; later calls return its outcome. Read and Write call it first.
  Error Handshake();

  // How a step that never waits for the peer ended.
  enum class Step { kDone, kFailed, kWantsMore };
  // The handshake for a caller that waits for the peer's bytes in the poller: each call runs
  // OpenSSL on what has come and reads the wrapped connection at most once, and only when the
  // previous call ended wanting more; a server's first call reads too (from replayed bytes, or
  // after OnReadable). kWantsMore: call again once OnReadable has fired; kFailed: Handshake()
  // returns why. A caller that keeps to this never blocks. Not to be run beside Handshake(),
  // Read or Write.
  Step HandshakeStep();
  // After a successful handshake, Read for the same kind of caller: the decrypted bytes, 0 while
  // the next record is incomplete (call again once OnReadable has fired), or Read's errors. It
  // reads the wrapped connection as HandshakeStep does, so its first call may follow kDone at
  // once: it decrypts what came with the handshake's last flight.
  Result<size_t> ReadStep(std::span<uint8_t> buf);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(ConstBytes buf) override;
  Result<size_t> Writev(std::span<const ConstBytes> bufs) override;
  // After a successful handshake: seals all of `bufs` and sends what the socket takes now; the
  // rest of the records is held and goes out from the poller as the socket drains (nothing more
  // is taken, 0 returned, while any is held). Before the handshake has ended it fails.
  Result<size_t> TryWritev(std::span<const ConstBytes> bufs) override;
  // Once the held records have gone out and the socket has room (or the write failed).
  void OnWritable(std::function<void()> ready) override;
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  // Sends close_notify when no write is in progress, then closes the wrapped connection.
  Error Close() override;
  // Sends close_notify and half-closes the wrapped connection.
  Error CloseWrite() override;
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  TcpConn* Socket() override { return raw_->Socket(); }
  void OnReadable(std::function<void()> ready) override;

  const std::shared_ptr<Conn>& raw() const { return raw_; }
  // After the handshake: the negotiated protocol version ("TLSv1.3"), the cipher suite
  // ("ECDHE-RSA-AES128-GCM-SHA256") and the server name the client asked for (server side;
  // empty when none).
  std::string Version();
  std::string Cipher();
  std::string RequestedServerName();

  struct Private;
  TlsConn(Private, std::shared_ptr<Conn> raw, std::shared_ptr<const TlsContext> ctx, SSL* ssl);

 private:
  // Before the handshake has ended: feeds OpenSSL the wrapped connection's next bytes when it
  // asked for them, then runs it until it ends (handshake_done_) or asks again.
  void HandshakeTurnLocked() REQUIRES(handshake_mu_) EXCLUDES(read_mu_);
  // One SSL_read; 0 when OpenSSL asks for more input.
  Result<size_t> ReadTurnLocked(std::span<uint8_t> buf) REQUIRES(read_mu_);
  // Takes what OpenSSL produced and sends it, behind the held records.
  Error SendPendingLocked() REQUIRES(write_mu_);
  // Sends what the socket takes of the held records now; true when none is left held.
  Result<bool> TrySendHeldLocked() REQUIRES(write_mu_);
  // Waits in the poller for the socket to take the held records (or, with none held, for
  // room), unless a wait is armed already; then FlushHeld.
  void ArmFlushLocked() REQUIRES(write_mu_);
  // From the poller: sends held records; once none is left, the OnWritable waiter goes on.
  void FlushHeld() EXCLUDES(write_mu_);
  // Sends pending output when there is any (takes write_mu_).
  Error FlushOutput() EXCLUDES(write_mu_);
  Error FillInput(std::span<uint8_t> scratch) REQUIRES(read_mu_);
  // Seals `bufs` into pending_out_; with `send`, sends (blocking) every kNetKnobs.tls_flush_at
  // bytes and at the end.
  Error WriteRecords(std::span<const ConstBytes> bufs, bool send = true) REQUIRES(write_mu_);
  Error SendCloseNotify() REQUIRES(write_mu_);

  std::shared_ptr<Conn> raw_;
  std::shared_ptr<const TlsContext> ctx_;
  // Held for the handshake.
  mconc::Mutex handshake_mu_ ACQUIRED_BEFORE(read_mu_);
  bool handshake_done_ GUARDED_BY(handshake_mu_) = false;
  Error handshake_err_ GUARDED_BY(handshake_mu_);
  // One reader at a time; held across the wait for input.
  mconc::Mutex read_mu_ ACQUIRED_BEFORE(write_mu_);
  // One writer at a time; held while encrypted bytes go out in order.
  mconc::Mutex write_mu_ ACQUIRED_BEFORE(ssl_mu_);
  mconc::Mutex ssl_mu_;  // never held across I/O
  SSL* ssl_ GUARDED_BY(ssl_mu_);
  BIO* in_ GUARDED_BY(ssl_mu_);                           // network -> OpenSSL
  BIO* out_ GUARDED_BY(ssl_mu_);                          // OpenSSL -> pending_out_
  std::vector<uint8_t> pending_out_ GUARDED_BY(ssl_mu_);  // sealed records not yet taken
  std::vector<uint8_t> read_scratch_ GUARDED_BY(read_mu_);
  // The records being sent, taken from pending_out_ by swapping the two.
  std::vector<uint8_t> write_scratch_ GUARDED_BY(write_mu_);
  // Records that TryWritev sealed and the socket has not taken yet, from held_at_ on; while any
  // is held, a wait for the socket's room is armed (flush_armed_).
  std::vector<uint8_t> held_ GUARDED_BY(write_mu_);
  size_t held_at_ GUARDED_BY(write_mu_) = 0;
  bool flush_armed_ GUARDED_BY(write_mu_) = false;
  std::function<void()> writable_ready_ GUARDED_BY(write_mu_);  // OnWritable's waiter
  std::atomic<bool> established_{false};
  // OpenSSL has taken every byte it was given and waits for the peer's next ones; the next read
  // of the wrapped connection is due (a server starts so). Written under read_mu_.
  std::atomic<bool> input_wanted_{false};
  std::atomic<bool> closed_{false};
};

// Dials "host:port" and runs the client handshake within `ctx`.
Result<std::shared_ptr<TlsConn>> DialTls(const mctx::Context& ctx, std::string_view address,
                                         std::shared_ptr<const TlsContext> tls);

// A listener whose connections are TLS server connections (the handshake runs on first use, in
// the task that serves the connection, not in Accept).
std::shared_ptr<Listener> NewTlsListener(std::shared_ptr<Listener> inner,
                                         std::shared_ptr<const TlsContext> tls);

}  // namespace vellicor::mnet
