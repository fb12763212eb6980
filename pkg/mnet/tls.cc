#include "pkg/mnet/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stop_token>

#include "pkg/mconc/clock.h"
#include "pkg/mnet/net_error.h"
#include "pkg/mnet/net_knobs.h"
#include "pkg/mnet/poller.h"

namespace vellicor::mnet {

struct TlsContext::Private {};
struct TlsConn::Private {};

namespace {

// Bytes of one full record.
constexpr size_t kRecordPlain = 16384;
// How long Close waits to send close_notify to a peer that does not read.
constexpr Duration kCloseNotifyTimeout = std::chrono::seconds(5);

std::string OpenSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// OpenSSL's output side of a connection: each record it seals is appended to the connection's
// pending output (a std::vector<uint8_t> under its ssl_mu_), which a writer takes whole and sends
// as it is, without copying it out of a buffer of OpenSSL's first.
BIO_METHOD* OutputMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls output");
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, size_t n, size_t* written) {
      auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(b));
      const auto* bytes = reinterpret_cast<const uint8_t*>(data);
      out->insert(out->end(), bytes, bytes + n);
      *written = n;
      return 1;
    });
    BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
      auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(b));
      switch (cmd) {
        case BIO_CTRL_FLUSH:
          return 1;  // the writer sends what is pending
        case BIO_CTRL_PENDING:
        case BIO_CTRL_WPENDING:
          return static_cast<long>(out->size());
        default:
          return 0;
      }
    });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

constexpr const char* kTls12ServerCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

Error ContextError(std::string_view what) {
  return merrors::Errorf("tls: {}: {}", what, OpenSslErrors());
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Error AddCertificate(SSL_CTX* ctx, const Certificate& cert) {
  if (SSL_CTX_use_certificate(ctx, cert.leaf()) != 1) return ContextError("certificate");
  for (size_t i = 1; i < cert.chain().size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, cert.chain()[i].get()) != 1) return ContextError("chain");
  }
  if (SSL_CTX_use_PrivateKey(ctx, cert.key()) != 1) return ContextError("private key");
  return {};
}

Result<SSL_CTX*> NewCtx(const TlsConfig& config, bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return merrors::Fail(ContextError("context"));
  auto fail = [ctx](Error e) {
    SSL_CTX_free(ctx);
    return merrors::Fail(std::move(e));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Renegotiation would make a read write and a write read behind the callers' backs.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (server) {
    // TLS 1.2 is offered with ephemeral ECDH keys (forward secrecy) and AEAD ciphers only, in
    // our order rather than the client's; TLS 1.3's own suites are all of that kind already.
    if (SSL_CTX_set_cipher_list(ctx, kTls12ServerCiphers) != 1) {
      return fail(ContextError("cipher list"));
    }
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  if (server && config.certificates.empty()) {
    return fail(merrors::New("tls: a server needs a certificate"));
  }
  if (!config.certificates.empty()) {
    if (Error e = AddCertificate(ctx, config.certificates.front())) return fail(e);
  }
  if (!server) {
    if (config.insecure_skip_verify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      if (config.root_cas) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (const auto& c : config.root_cas->certs()) X509_STORE_add_cert(store, c.get());
        // A pinned leaf certificate among the roots is trusted as it is.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return fail(ContextError("system roots"));
      }
    }
  }
  return ctx;
}

}  // namespace

TlsContext::TlsContext(Private, SSL_CTX* ctx, bool server, TlsConfig config)
    : ctx_(ctx), server_(server), config_(std::move(config)) {}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsContext>> TlsContext::NewServer(const TlsConfig& config) {
  auto ctx = NewCtx(config, true);
  if (!ctx) return merrors::Fail(ctx.error());
  return std::make_shared<const TlsContext>(Private{}, *ctx, true, config);
}

Result<std::shared_ptr<const TlsContext>> TlsContext::NewClient(const TlsConfig& config) {
  auto ctx = NewCtx(config, false);
  if (!ctx) return merrors::Fail(ctx.error());
  return std::make_shared<const TlsContext>(Private{}, *ctx, false, config);
}

// --- TlsConn ---

TlsConn::TlsConn(Private, std::shared_ptr<Conn> raw, std::shared_ptr<const TlsContext> ctx,
                 SSL* ssl)
    : raw_(std::move(raw)), ctx_(std::move(ctx)), ssl_(ssl), read_scratch_(kRecordPlain + 512) {
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(OutputMethod());
  BIO_set_data(out_, &pending_out_);
  // An empty input buffer means "wait for the network", not end of stream.
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_, in_, out_);
  // A server's handshake begins with the client's first flight.
  input_wanted_ = ctx_->server();
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

Result<std::shared_ptr<TlsConn>> TlsConn::Server(std::shared_ptr<Conn> raw,
                                                 std::shared_ptr<const TlsContext> ctx) {
  if (!ctx || !ctx->server()) return merrors::Fail(merrors::New("tls: not a server context"));
  SSL* ssl = SSL_new(ctx->ctx());
  if (!ssl) return merrors::Fail(ContextError("new connection"));
  SSL_set_accept_state(ssl);
  return std::make_shared<TlsConn>(Private{}, std::move(raw), std::move(ctx), ssl);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Client(std::shared_ptr<Conn> raw,
                                                 std::shared_ptr<const TlsContext> ctx,
                                                 std::string_view server_name) {
  if (!ctx || ctx->server()) return merrors::Fail(merrors::New("tls: not a client context"));
  const TlsConfig& config = ctx->config();
  std::string name(server_name.empty() ? std::string_view(config.server_name) : server_name);
  if (name.empty() && !config.insecure_skip_verify) {
    return merrors::Fail(
        merrors::New("tls: a client needs a server_name unless insecure_skip_verify is set"));
  }
  SSL* ssl = SSL_new(ctx->ctx());
  if (!ssl) return merrors::Fail(ContextError("new connection"));
  SSL_set_connect_state(ssl);
  bool ip = IsIpLiteral(name);
  if (!name.empty() && !ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!name.empty() && !config.insecure_skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                : (X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS),
                   X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()));
    if (ok != 1) {
      SSL_free(ssl);
      return merrors::Fail(ContextError("server name"));
    }
  }
  return std::make_shared<TlsConn>(Private{}, std::move(raw), std::move(ctx), ssl);
}

namespace {

// The error of a failed SSL_* call; `verify` is the peer verification result.
Error SslFailure(int ssl_err, long verify, std::string queued) {
  if (verify != X509_V_OK) {
    return merrors::Errorf("tls: certificate not verified: {}",
                           X509_verify_cert_error_string(verify));
  }
  if (queued.empty()) queued = fmt::format("error {}", ssl_err);
  return merrors::Errorf("tls: {}", queued);
}

}  // namespace

Error TlsConn::Handshake() {
  mconc::MutexLock lock(handshake_mu_);
  while (!handshake_done_) HandshakeTurnLocked();
  return handshake_err_;
}

TlsConn::Step TlsConn::HandshakeStep() {
  mconc::MutexLock lock(handshake_mu_);
  if (!handshake_done_) HandshakeTurnLocked();
  if (!handshake_done_) return Step::kWantsMore;
  return handshake_err_ ? Step::kFailed : Step::kDone;
}

void TlsConn::HandshakeTurnLocked() {
  auto end = [this](Error err) REQUIRES(handshake_mu_) {
    handshake_err_ = std::move(err);
    handshake_done_ = true;
    // A failed handshake has nothing more to read: a Read returns its error at once.
    input_wanted_ = false;
    if (!handshake_err_) established_ = true;
  };
  mconc::MutexLock read_lock(read_mu_);
  if (input_wanted_) {
    if (Error e = FillInput(read_scratch_)) return end(e);
  }
  int rc, err;
  long verify = X509_V_OK;
  std::string queued;
  {
    mconc::MutexLock lock(ssl_mu_);
    ERR_clear_error();
    rc = SSL_do_handshake(ssl_);
    err = SSL_get_error(ssl_, rc);
    if (rc != 1 && err != SSL_ERROR_WANT_READ) {
      verify = SSL_get_verify_result(ssl_);
      queued = OpenSslErrors();
    }
  }
  // Also on failure: the alert that tells the peer why.
  Error flushed = FlushOutput();
  if (rc == 1) return end(flushed);
  if (err != SSL_ERROR_WANT_READ) return end(SslFailure(err, verify, std::move(queued)));
  if (flushed) return end(flushed);
  // A memory input asks for more only once it is empty.
  input_wanted_ = true;
}

Error TlsConn::FillInput(std::span<uint8_t> scratch) {
  auto n = raw_->Read(scratch);
  if (!n) return n.error();
  mconc::MutexLock lock(ssl_mu_);
  BIO_write(in_, scratch.data(), static_cast<int>(*n));
  input_wanted_ = false;
  return {};
}

Error TlsConn::SendPendingLocked() {
  if (held_at_ < held_.size()) {
    // Held records go first: the stream's records keep their order.
    auto n = raw_->Write(ConstBytes(held_.data() + held_at_, held_.size() - held_at_));
    held_.clear();
    held_at_ = 0;
    if (!n) return n.error();
  }
  {
    mconc::MutexLock lock(ssl_mu_);
    if (pending_out_.empty()) return {};
    // The two buffers trade places: OpenSSL appends to an empty one while this one is sent.
    write_scratch_.clear();
    write_scratch_.swap(pending_out_);
  }
  auto n = raw_->Write(ConstBytes(write_scratch_.data(), write_scratch_.size()));
  return n ? Error() : n.error();
}

Error TlsConn::FlushOutput() {
  {
    mconc::MutexLock lock(ssl_mu_);
    if (pending_out_.empty()) return {};
  }
  mconc::MutexLock write_lock(write_mu_);
  return SendPendingLocked();
}

Result<size_t> TlsConn::Read(std::span<uint8_t> buf) {
  if (closed_) return merrors::Fail(merrors::ErrClosed);
  if (Error e = Handshake()) return merrors::Fail(e);
  if (buf.empty()) return 0;
  mconc::MutexLock read_lock(read_mu_);
  for (;;) {
    auto n = ReadTurnLocked(buf);
    if (!n || *n > 0) return n;
    if (Error e = FillInput(read_scratch_)) return merrors::Fail(e);
  }
}

Result<size_t> TlsConn::ReadStep(std::span<uint8_t> buf) {
  if (closed_) return merrors::Fail(merrors::ErrClosed);
  if (!established_) return merrors::Fail(merrors::New("tls: read before a successful handshake"));
  if (buf.empty()) return 0;
  mconc::MutexLock read_lock(read_mu_);
  if (input_wanted_) {
    if (Error e = FillInput(read_scratch_)) return merrors::Fail(e);
  }
  return ReadTurnLocked(buf);
}

Result<size_t> TlsConn::ReadTurnLocked(std::span<uint8_t> buf) {
  size_t n = 0;
  int rc, err;
  bool has_output;
  std::string queued;
  {
    mconc::MutexLock lock(ssl_mu_);
    ERR_clear_error();
    rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    err = SSL_get_error(ssl_, rc);
    if (rc != 1 && err != SSL_ERROR_WANT_READ) queued = OpenSslErrors();
    has_output = !pending_out_.empty();
  }
  // Reading can produce records of its own (a key update's answer, an alert).
  if (has_output) {
    if (Error e = FlushOutput(); e && rc != 1) return merrors::Fail(e);
  }
  if (rc == 1) return n;
  if (err == SSL_ERROR_ZERO_RETURN) return merrors::Fail(merrors::ErrEOF);
  if (err != SSL_ERROR_WANT_READ) return merrors::Fail(SslFailure(err, X509_V_OK, queued));
  input_wanted_ = true;
  return 0;
}

void TlsConn::OnReadable(std::function<void()> ready) {
  // OpenSSL has taken every byte it was given: only the peer's next bytes let a Read go on.
  if (!closed_ && input_wanted_) {
    raw_->OnReadable(std::move(ready));
    return;
  }
  // Otherwise, before the handshake (a client writes first), and while decrypted or received
  // bytes wait in OpenSSL's buffers, a Read has work to do without the socket.
  bool buffered = closed_ || !established_;
  if (!buffered) {
    mconc::MutexLock lock(ssl_mu_);
    buffered = SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0;
  }
  if (buffered) {
    Poller::Shared().Dispatch(std::move(ready));
    return;
  }
  raw_->OnReadable(std::move(ready));
}

Result<size_t> TlsConn::Write(ConstBytes buf) {
  const ConstBytes one[] = {buf};
  return Writev(one);
}

Result<size_t> TlsConn::Writev(std::span<const ConstBytes> bufs) {
  if (closed_) return merrors::Fail(merrors::ErrClosed);
  if (Error e = Handshake()) return merrors::Fail(e);
  mconc::MutexLock write_lock(write_mu_);
  if (Error e = WriteRecords(bufs)) return merrors::Fail(e);
  size_t total = 0;
  for (ConstBytes b : bufs) total += b.size();
  return total;
}

Error TlsConn::WriteRecords(std::span<const ConstBytes> bufs, bool send) {
  // The records are cut from the bytes of all of bufs back to back, kRecordPlain each but the
  // last, so that one Writev of small pieces (a length word and its body) costs as few records as
  // one Write of the joined bytes. Only a record that spans pieces is gathered into a buffer
  // first; whole records inside one piece are sealed straight from it.
  thread_local std::vector<uint8_t> gathered;
  gathered.clear();
  size_t unsent = 0;
  auto seal = [&](ConstBytes plain) REQUIRES(write_mu_) -> Error {
    std::string queued;
    int rc, err = 0;
    {
      mconc::MutexLock lock(ssl_mu_);
      ERR_clear_error();
      size_t written = 0;
      // A memory output never refuses: OpenSSL seals it all, as records of kRecordPlain.
      rc = SSL_write_ex(ssl_, plain.data(), plain.size(), &written);
      if (rc != 1) {
        err = SSL_get_error(ssl_, rc);
        queued = OpenSslErrors();
      }
    }
    if (rc != 1) return SslFailure(err, X509_V_OK, queued);
    unsent += plain.size();
    if (send && unsent >= kNetKnobs.tls_flush_at) {
      unsent = 0;
      return SendPendingLocked();
    }
    return {};
  };
  for (ConstBytes b : bufs) {
    while (!b.empty()) {
      if (gathered.empty() && b.size() >= kRecordPlain) {
        // At most what kNetKnobs.tls_flush_at bounds, so that the output sent at a time stays near
        // it.
        const size_t whole =
            std::min(b.size(), kNetKnobs.tls_flush_at) / kRecordPlain * kRecordPlain;
        if (Error e = seal(b.first(whole))) return e;
        b = b.subspan(whole);
        continue;
      }
      const size_t take = std::min(b.size(), kRecordPlain - gathered.size());
      gathered.insert(gathered.end(), b.begin(), b.begin() + take);
      b = b.subspan(take);
      if (gathered.size() == kRecordPlain) {
        if (Error e = seal(gathered)) return e;
        gathered.clear();
      }
    }
  }
  if (!gathered.empty()) {
    if (Error e = seal(gathered)) return e;
    gathered.clear();
  }
  return send ? SendPendingLocked() : Error();
}

Result<size_t> TlsConn::TryWritev(std::span<const ConstBytes> bufs) {
  if (closed_) return merrors::Fail(merrors::ErrClosed);
  if (!established_) return merrors::Fail(merrors::New("tls: write before a successful handshake"));
  mconc::MutexLock write_lock(write_mu_);
  auto drained = TrySendHeldLocked();
  if (!drained) return merrors::Fail(drained.error());
  // Output is bounded by what one call brings: nothing more is sealed while records are held.
  if (!*drained) return 0;
  if (Error e = WriteRecords(bufs, /*send=*/false)) return merrors::Fail(e);
  {
    mconc::MutexLock lock(ssl_mu_);
    held_.swap(pending_out_);
    pending_out_.clear();
  }
  held_at_ = 0;
  drained = TrySendHeldLocked();
  if (!drained) return merrors::Fail(drained.error());
  if (!*drained) ArmFlushLocked();
  size_t total = 0;
  for (ConstBytes b : bufs) total += b.size();
  return total;
}

Result<bool> TlsConn::TrySendHeldLocked() {
  if (held_at_ >= held_.size()) return true;
  auto n =
      raw_->TryWritev(std::array{ConstBytes(held_.data() + held_at_, held_.size() - held_at_)});
  if (!n) {
    // The stream is broken: what was held can never follow.
    held_.clear();
    held_at_ = 0;
    return merrors::Fail(n.error());
  }
  held_at_ += *n;
  if (held_at_ < held_.size()) return false;
  held_.clear();
  held_at_ = 0;
  return true;
}

void TlsConn::ArmFlushLocked() {
  if (flush_armed_) return;
  flush_armed_ = true;
  raw_->OnWritable([self = shared_from_this()] { self->FlushHeld(); });
}

void TlsConn::FlushHeld() {
  std::function<void()> ready;
  {
    mconc::MutexLock write_lock(write_mu_);
    flush_armed_ = false;
    auto drained = TrySendHeldLocked();
    // On failure the waiter goes on too: its next TryWritev reports why.
    if (drained && !*drained) {
      ArmFlushLocked();
      return;
    }
    ready = std::move(writable_ready_);
    writable_ready_ = nullptr;
  }
  if (ready) ready();
}

void TlsConn::OnWritable(std::function<void()> ready) {
  if (closed_) {
    Poller::Shared().Dispatch(std::move(ready));
    return;
  }
  // One wait on the socket serves both the held records and this waiter.
  mconc::MutexLock write_lock(write_mu_);
  writable_ready_ = std::move(ready);
  ArmFlushLocked();
}

Error TlsConn::SendCloseNotify() {
  {
    mconc::MutexLock lock(ssl_mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  raw_->SetWriteDeadline(mconc::RealClock().Now() + kCloseNotifyTimeout);
  return SendPendingLocked();
}

Error TlsConn::Close() {
  if (closed_.exchange(true)) return merrors::ErrClosed;
  // A write in progress means Close is breaking it: do not wait behind it to say goodbye; nor
  // behind records held for a peer that does not take them.
  if (established_ && write_mu_.try_lock()) {
    mconc::MutexLock write_lock(write_mu_, std::adopt_lock);
    if (held_at_ >= held_.size()) (void)SendCloseNotify();
  }
  return raw_->Close();
}

Error TlsConn::CloseWrite() {
  if (closed_) return merrors::ErrClosed;
  if (Error e = Handshake()) return e;
  {
    mconc::MutexLock write_lock(write_mu_);
    if (Error e = SendCloseNotify()) return e;
  }
  return raw_->CloseWrite();
}

std::string TlsConn::Version() {
  mconc::MutexLock lock(ssl_mu_);
  return SSL_get_version(ssl_);
}

std::string TlsConn::Cipher() {
  mconc::MutexLock lock(ssl_mu_);
  return SSL_get_cipher_name(ssl_);
}

std::string TlsConn::RequestedServerName() {
  mconc::MutexLock lock(ssl_mu_);
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

// --- dialling and listening ---

Result<std::shared_ptr<TlsConn>> DialTls(const mctx::Context& ctx, std::string_view address,
                                         std::shared_ptr<const TlsContext> tls) {
  auto hp = SplitHostPort(address);
  if (!hp) return merrors::Fail(hp.error());
  auto raw = Dial(ctx, address);
  if (!raw) return merrors::Fail(raw.error());
  std::shared_ptr<Conn> conn = *raw;
  std::string name = tls->config().server_name.empty() ? hp->first : tls->config().server_name;
  auto tc = TlsConn::Client(conn, std::move(tls), name);
  if (!tc) {
    conn->Close();
    return tc;
  }
  std::optional<TimePoint> deadline = ctx.Deadline();
  if (deadline && &ctx.DeadlineClock() == &mconc::RealClock()) conn->SetDeadline(*deadline);
  Error err;
  {
    // Cancelling the context ends a handshake blocked on the network.
    std::stop_callback on_stop(ctx.StopToken(),
                               [&conn] { conn->SetDeadline(TimePoint(Duration(1))); });
    err = (*tc)->Handshake();
  }
  // A handshake cut short by the context reports the context's reason.
  if (Error ctx_err = ctx.Err()) {
    Error why = internal::ContextStopped(ctx_err);
    err = merrors::WithCause(fmt::format("tls: handshake: {}", why), why);
  }
  if (err) {
    conn->Close();
    return merrors::Fail(err);
  }
  conn->SetDeadline(kNoDeadline);
  return tc;
}

namespace {

class TlsListener : public Listener {
 public:
  TlsListener(std::shared_ptr<Listener> inner, std::shared_ptr<const TlsContext> tls)
      : inner_(std::move(inner)), tls_(std::move(tls)) {}

  Result<std::shared_ptr<Conn>> Accept() override {
    auto raw = inner_->Accept();
    if (!raw) return raw;
    auto conn = TlsConn::Server(*raw, tls_);
    if (!conn) {
      (*raw)->Close();
      return merrors::Fail(conn.error());
    }
    return std::shared_ptr<Conn>(std::move(*conn));
  }
  Error Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::shared_ptr<const TlsContext> tls_;
};

}  // namespace

std::shared_ptr<Listener> NewTlsListener(std::shared_ptr<Listener> inner,
                                         std::shared_ptr<const TlsContext> tls) {
  return std::make_shared<TlsListener>(std::move(inner), std::move(tls));
}

}  // namespace vellicor::mnet
