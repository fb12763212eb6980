#include "pkg/mhttp/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include "pkg/mbase64/base64.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mhttp/beast_conn.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::mhttp {

const merrors::Error ErrConnect = merrors::New("connection failed");
const merrors::Error ErrHeaderTimeout = merrors::New("timeout awaiting response headers");
const merrors::Error ErrRequestCanceled = merrors::New("request canceled");
const merrors::Error ErrConnectionWait =
    merrors::New("request canceled while waiting for connection");
const merrors::Error ErrBodyReadTimeout =
    merrors::New("request canceled (deadline passed while reading body)");

namespace {

namespace http = boost::beast::http;

// An error of `kind` with the text and the chain of `cause`, so that Is finds both.
class KindNode : public merrors::ErrorNode {
 public:
  const merrors::Error& cause() const { return cause_; }
  KindNode(merrors::Error kind, merrors::Error cause)
      : ErrorNode(cause.Text()), kind_(std::move(kind)), cause_(std::move(cause)) {}
  std::vector<merrors::Error> Causes() const override { return {cause_, kind_}; }

 private:
  merrors::Error kind_;
  merrors::Error cause_;
};

// `cause` with `kind` in place of any kind it had: a failure has one kind.
merrors::Error Kinded(const merrors::Error& kind, merrors::Error cause) {
  if (const auto* k = dynamic_cast<const KindNode*>(cause.node())) cause = k->cause();
  return merrors::Error(std::make_shared<KindNode>(kind, std::move(cause)));
}

// A failure of the connection itself, as opposed to the peer ending the stream or a time limit.
bool Broken(const merrors::Error& err) {
  return err && !merrors::Is(err, merrors::ErrEOF) && !merrors::Is(err, merrors::ErrTimeout);
}
using boost::system::error_code;
using internal::ConnStream;
using ResponseParser = http::response_parser<http::buffer_body>;

const merrors::Error ErrReadOnClosedBody = merrors::New("read on a closed reply body");
const merrors::Error ErrTLSHandshakeTimeout = merrors::New("TLS handshake timeout");

constexpr size_t kMaxResponseHeader = 1 << 20;
constexpr size_t kCopyBuffer = 32 << 10;
// What a chunked reply body's reads ask the connection for at once.
constexpr size_t kBodyRead = 64 << 10;
constexpr int kMaxRedirects = 10;
constexpr auto kDefaultKeepAlive = std::chrono::seconds(15);
constexpr auto kDefaultConnectWait = std::chrono::minutes(1);

// Where a request goes: its scheme, the host name (for TLS) and "host:port".
struct Target {
  std::string scheme;
  std::string host;
  std::string host_port;
};

Result<Target> TargetOf(const Request& req) {
  Target t;
  t.scheme = mstrings::ToLower(req.scheme);
  if (t.scheme != "http" && t.scheme != "https") {
    return merrors::Fail(
        merrors::Errorf("unsupported protocol scheme {}", mfmt::Quote(req.scheme)));
  }
  if (req.host.empty()) return merrors::Fail(merrors::New("request URL has no host"));
  auto hp = mnet::SplitHostPort(req.host);
  if (hp) {
    t.host = hp->first;
    t.host_port = mnet::JoinHostPort(
        hp->first, hp->second.empty() ? DefaultPort(t.scheme) : std::string_view(hp->second));
  } else {
    t.host = req.host;
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') {
      t.host = t.host.substr(1, t.host.size() - 2);
    }
    t.host_port = mnet::JoinHostPort(t.host, DefaultPort(t.scheme));
  }
  return t;
}

// Header names must be tokens and values free of line breaks and NUL, so that no value can add
// a header or a request of its own.
Error CheckHeader(const Header& h) {
  for (const auto& [name, values] : h) {
    if (!ValidMethod(name)) {
      return merrors::Errorf("invalid header field name {}", mfmt::Quote(name));
    }
    for (const std::string& v : values) {
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return merrors::Errorf("invalid header field value for {}", mfmt::Quote(name));
      }
    }
  }
  return Error();
}

// One connection with its read buffer (bytes the parser has not used yet).
struct PConn {
  PConn(std::shared_ptr<mnet::Conn> c, std::string k)
      : conn(std::move(c)), key(std::move(k)), stream(*conn) {}
  ~PConn() { conn->Close(); }
  std::shared_ptr<mnet::Conn> conn;
  std::string key;
  ConnStream stream;
  boost::beast::flat_buffer buffer;
};

// True when an idle connection can carry another request: the peer has sent nothing since the
// last reply (bytes or an end of stream now mean it is closing or broken).
bool StillIdle(PConn& pc) {
  if (pc.buffer.size() > 0) return false;
  mnet::TcpConn* tcp = pc.conn->Socket();
  if (tcp == nullptr) return true;
  bool readable = true;
  Error err = tcp->WithFd([&readable](int fd) {
    pollfd p{fd, POLLIN, 0};
    readable = ::poll(&p, 1, 0) != 0;
    return Error();
  });
  return !err && !readable;
}

}  // namespace

struct Transport::State {
  explicit State(TransportOptions o) : options(std::move(o)) {
    mnet::TlsConfig tc;
    tc.root_cas = options.root_cas;
    tc.insecure_skip_verify = options.insecure_skip_verify;
    auto ctx = mnet::TlsContext::NewClient(tc);
    if (ctx) {
      tls = *ctx;
    } else {
      tls_error = ctx.error();
    }
  }

  const ProxySelector& Proxies() {
    std::call_once(proxy_once, [this] {
      proxies.emplace(options.proxy_environment ? *options.proxy_environment
                                                : ProxyEnvironment::FromProcess());
    });
    return *proxies;
  }

  std::unique_ptr<PConn> Take(const std::string& key) {
    for (;;) {
      std::unique_ptr<PConn> pc;
      {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        pc = std::move(it->second.back());
        it->second.pop_back();
      }
      if (StillIdle(*pc)) return pc;
      // pc closes as it goes out of scope, outside the lock.
    }
  }

  void Put(std::unique_ptr<PConn> pc) {
    std::unique_ptr<PConn> surplus;
    {
      std::lock_guard lock(mu);
      auto& list = idle[pc->key];
      if (list.size() < options.max_idle_per_host) {
        list.push_back(std::move(pc));
      } else {
        surplus = std::move(pc);
      }
    }
  }

  const TransportOptions options;
  std::shared_ptr<const mnet::TlsContext> tls;
  Error tls_error;
  std::once_flag proxy_once;
  std::optional<ProxySelector> proxies;
  // Guards idle; never held across I/O (connections are closed after it is released).
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<PConn>>> idle;
};

namespace {

using StopCallback = std::stop_callback<std::function<void()>>;

std::unique_ptr<StopCallback> CloseOnStop(const mctx::Context& ctx,
                                          std::shared_ptr<mnet::Conn> conn) {
  return std::make_unique<StopCallback>(ctx.StopToken(),
                                        std::function<void()>([conn] { conn->Close(); }));
}

// The error behind a failed parser call: the connection's own, or the parser's.
Error ReadError(ConnStream& stream, const error_code& ec, bool header) {
  if (const Error& e = stream.error(); e && !merrors::Is(e, merrors::ErrEOF)) return e;
  if (ec == http::error::end_of_stream || ec == boost::asio::error::eof) {
    return header ? merrors::ErrEOF : merrors::ErrUnexpectedEOF;
  }
  if (ec == http::error::partial_message) return merrors::ErrUnexpectedEOF;
  return merrors::Errorf("malformed HTTP response: {}", ec.message());
}

class EmptyBody : public ReadCloser {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return merrors::Fail(merrors::ErrEOF); }
  Error Close() override { return Error(); }
};

// The body of a reply, streamed from its connection. The connection goes back to the pool once
// the last byte has been read, or is closed when the body is closed early or fails.
//
// A body framed by its length or by the end of the connection is read straight into the
// caller's buffer, as large as the caller makes it: only the bytes that came in with the header
// pass through the connection's buffer. A chunked body goes through the parser, whose reads
// then fill a buffer of kBodyRead bytes rather than the header's small one.
class ClientBody : public ReadCloser {
 public:
  ClientBody(std::shared_ptr<Transport::State> st, std::unique_ptr<PConn> pc,
             std::unique_ptr<ResponseParser> parser, std::unique_ptr<StopCallback> stop,
             bool keep_alive, mctx::Context ctx)
      : ctx_(std::move(ctx)),
        st_(std::move(st)),
        pc_(std::move(pc)),
        parser_(std::move(parser)),
        stop_(std::move(stop)),
        keep_alive_(keep_alive) {
    if (parser_->chunked()) {
      pc_->buffer.reserve(kBodyRead);
    } else {
      direct_ = true;
      if (auto left = parser_->content_length_remaining()) {
        remaining_ = static_cast<int64_t>(*left);
      }
    }
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return merrors::Fail(ErrReadOnClosedBody);
    if (err_) return merrors::Fail(err_);
    if (done_) return merrors::Fail(merrors::ErrEOF);
    if (buf.empty()) return 0;
    if (direct_) return ReadDirect(buf);
    for (;;) {
      parser_->get().body().data = buf.data();
      parser_->get().body().size = buf.size();
      error_code ec;
      http::read_some(pc_->stream, pc_->buffer, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t n = buf.size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      if (!ec && parser_->is_done()) Finish(true);
      if (n > 0) {
        if (ec) Fail(ReadError(pc_->stream, ec, false));  // reported by the next call
        return n;
      }
      if (ec) {
        Fail(ReadError(pc_->stream, ec, false));
        return merrors::Fail(err_);
      }
      if (done_) return merrors::Fail(merrors::ErrEOF);
    }
  }

  Error Close() override {
    closed_ = true;
    if (!done_) Finish(false);
    return Error();
  }

 private:
  // The body without the parser: the bytes that came with the header first, then reads from
  // the connection, never past the declared length.
  Result<size_t> ReadDirect(std::span<uint8_t> buf) {
    if (remaining_ >= 0 && static_cast<uint64_t>(remaining_) < buf.size()) {
      buf = buf.first(static_cast<size_t>(remaining_));
    }
    size_t n = 0;
    if (pc_->buffer.size() > 0) {
      n = boost::asio::buffer_copy(boost::asio::buffer(buf.data(), buf.size()), pc_->buffer.data());
      pc_->buffer.consume(n);
    } else {
      auto r = pc_->conn->Read(buf);
      if (!r) {
        if (remaining_ < 0 && merrors::Is(r.error(), merrors::ErrEOF)) {
          // A body that the end of the connection delimits is complete now.
          Finish(false);
          return merrors::Fail(merrors::ErrEOF);
        }
        Fail(merrors::Is(r.error(), merrors::ErrEOF) ? merrors::ErrUnexpectedEOF : r.error());
        return merrors::Fail(err_);
      }
      n = *r;
    }
    if (remaining_ >= 0) {
      remaining_ -= static_cast<int64_t>(n);
      if (remaining_ == 0) Finish(true);
    }
    return n;
  }

  void Fail(Error err) {
    // A body cut off because its request's context ended says so.
    if (Error ctx_err = ctx_.Err()) {
      err = Kinded(merrors::Is(ctx_err, merrors::ErrDeadlineExceeded) ? ErrBodyReadTimeout
                                                                      : ErrRequestCanceled,
                   std::move(err));
    }
    err_ = std::move(err);
    Finish(false);
  }
  void Finish(bool complete) {
    done_ = true;
    stop_.reset();  // before the connection can serve another request
    if (complete && keep_alive_ && pc_) {
      st_->Put(std::move(pc_));
    } else {
      pc_.reset();
    }
  }

  mctx::Context ctx_;
  std::shared_ptr<Transport::State> st_;
  std::unique_ptr<PConn> pc_;
  std::unique_ptr<ResponseParser> parser_;
  std::unique_ptr<StopCallback> stop_;
  bool keep_alive_;
  bool direct_ = false;     // read without the parser
  int64_t remaining_ = -1;  // of a direct body: bytes still to come; -1 until the end of stream
  bool done_ = false;
  bool closed_ = false;
  Error err_;
};

// Unpacks a gzip stream (several members in a row are one stream).
class GzipBody : public ReadCloser {
 public:
  explicit GzipBody(BodyPtr inner) : inner_(std::move(inner)), in_(kCopyBuffer) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    zs_.next_in = Z_NULL;
    zs_.avail_in = 0;
    inflateInit2(&zs_, 16 + MAX_WBITS);
  }
  ~GzipBody() override { inflateEnd(&zs_); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (err_) return merrors::Fail(err_);
    if (buf.empty()) return 0;
    for (;;) {
      if (zs_.avail_in == 0 && !inner_eof_) {
        auto n = inner_->Read(in_);
        if (!n) {
          if (!merrors::Is(n.error(), merrors::ErrEOF)) return Failed(n.error());
          inner_eof_ = true;
        } else {
          zs_.next_in = in_.data();
          zs_.avail_in = static_cast<uInt>(*n);
        }
      }
      if (member_done_) {
        if (zs_.avail_in == 0) {
          if (inner_eof_) return Failed(merrors::ErrEOF);
          continue;
        }
        inflateReset(&zs_);
        member_done_ = false;
      }
      if (zs_.avail_in == 0 && inner_eof_) {
        // An empty body is an empty stream; a member cut short is not.
        return Failed(started_ ? merrors::ErrUnexpectedEOF : merrors::ErrEOF);
      }
      zs_.next_out = buf.data();
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
      int ret = inflate(&zs_, Z_NO_FLUSH);
      started_ = true;
      size_t produced = buf.size() - zs_.avail_out;
      if (ret == Z_STREAM_END) {
        member_done_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return Failed(merrors::Errorf("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data"));
      }
      if (produced > 0) return produced;
    }
  }

  Error Close() override { return inner_->Close(); }

 private:
  Result<size_t> Failed(Error err) {
    err_ = err;
    return merrors::Fail(std::move(err));
  }

  BodyPtr inner_;
  std::vector<uint8_t> in_;
  z_stream zs_{};
  bool inner_eof_ = false;
  bool member_done_ = false;
  bool started_ = false;
  Error err_;
};

Error SetKeepAlive(mnet::TcpConn& tcp, mconc::Duration period) {
  if (period.count() < 0) return Error();
  if (period.count() == 0) period = kDefaultKeepAlive;
  int secs = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  if (Error err = tcp.SetKeepAlive(true)) return err;
  return tcp.WithFd([secs](int fd) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    return Error();
  });
}

std::string ProxyAuthorization(const ProxyURL& proxy) {
  if (proxy.user_info.empty()) return "";
  return "Proxy-Authorization: Basic " + mbase64::EncodeStd(proxy.user_info) + "\r\n";
}

// Opens a tunnel to `target` through the proxy on `conn`.
Error Connect(mnet::Conn& conn, const Target& target, const ProxyURL& proxy, mconc::Duration wait) {
  std::string head = "CONNECT " + target.host_port + " HTTP/1.1\r\nHost: " + target.host_port +
                     "\r\n" + ProxyAuthorization(proxy) + "\r\n";
  conn.SetDeadline(mconc::RealClock().Now() + wait);
  if (auto n = conn.WriteString(head); !n) return n.error();
  ConnStream stream(conn);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  error_code ec;
  http::read_header(stream, buffer, parser, ec);
  conn.SetDeadline(mnet::kNoDeadline);
  if (ec) return ReadError(stream, ec, true);
  if (parser.get().result_int() != 200) {
    return merrors::Errorf("the proxy refused the tunnel: {} {}", parser.get().result_int(),
                           std::string(parser.get().reason()));
  }
  return Error();
}

Result<std::unique_ptr<PConn>> Dial(Transport::State& st, const Target& target,
                                    const std::optional<ProxyURL>& proxy, const std::string& key,
                                    const mctx::Context& req_ctx) {
  const TransportOptions& o = st.options;
  const std::string& address = proxy ? proxy->host_port : target.host_port;
  mctx::Context ctx = req_ctx;
  mctx::CancelFunc cancel;
  if (o.dial_timeout.count() > 0)
    std::tie(ctx, cancel) = mctx::WithTimeout(req_ctx, o.dial_timeout);
  auto tcp = mnet::Dial(ctx, address);
  if (cancel) cancel();
  if (!tcp) {
    if (proxy)
      return merrors::Fail(
          Kinded(ErrConnect, merrors::Wrap(tcp.error(), "could not reach the proxy")));
    return merrors::Fail(Kinded(ErrConnect, tcp.error()));
  }
  SetKeepAlive(**tcp, o.keep_alive);
  std::shared_ptr<mnet::Conn> conn = *tcp;
  if (target.scheme == "https") {
    if (!st.tls) return merrors::Fail(st.tls_error);
    auto stop = CloseOnStop(req_ctx, conn);
    if (proxy) {
      mconc::Duration wait = o.dial_timeout.count() > 0 ? o.dial_timeout : kDefaultConnectWait;
      if (Error err = Connect(*conn, target, *proxy, wait)) {
        conn->Close();
        return merrors::Fail(Kinded(ErrConnect, err));
      }
    }
    auto tls = mnet::TlsConn::Client(conn, st.tls, target.host);
    if (!tls) {
      conn->Close();
      return merrors::Fail(tls.error());
    }
    if (o.tls_handshake_timeout.count() > 0) {
      conn->SetDeadline(mconc::RealClock().Now() + o.tls_handshake_timeout);
    }
    Error err = (*tls)->Handshake();
    conn->SetDeadline(mnet::kNoDeadline);
    if (err) {
      (*tls)->Close();
      if (merrors::Is(err, merrors::ErrTimeout)) return merrors::Fail(ErrTLSHandshakeTimeout);
      return merrors::Fail(err);
    }
    conn = *tls;
  }
  return std::make_unique<PConn>(std::move(conn), key);
}

// The outcome of one try on one connection.
struct Outcome {
  Result<Response> response = merrors::Fail(Error());
  bool replayable = false;  // nothing of the reply arrived and no body byte was consumed
};

Outcome Exchange(const std::shared_ptr<Transport::State>& st, std::unique_ptr<PConn> pc,
                 Request& req, const Target& target, const std::optional<ProxyURL>& proxy) {
  const TransportOptions& o = st->options;
  Outcome out;
  auto fail = [&out](Error err, bool replayable) {
    out.response = merrors::Fail(std::move(err));
    out.replayable = replayable;
    return std::move(out);
  };
  auto stop = CloseOnStop(req.ctx, pc->conn);

  const bool absolute = proxy && target.scheme == "http";
  const bool has_body = req.body != nullptr && req.content_length != 0;
  const bool chunked = has_body && req.content_length < 0;
  const bool head_request = req.method == "HEAD";
  const bool gzip = !o.disable_compression && !req.header.Has("Accept-Encoding") &&
                    !req.header.Has("Range") && !head_request;

  std::string head = req.method + " " + (absolute ? RequestURL(req) : req.Target()) +
                     " HTTP/1.1\r\nHost: " + req.host + "\r\n";
  for (const auto& [name, values] : req.header) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    for (const std::string& v : values) head += name + ": " + v + "\r\n";
  }
  if (absolute) head += ProxyAuthorization(*proxy);
  if (has_body && !chunked) {
    head += "Content-Length: " + std::to_string(req.content_length) + "\r\n";
  } else if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
             req.header.Get("Content-Length") == "0") {
    // A caller may also state the empty body of another method outright.
    head += "Content-Length: 0\r\n";
  }
  if (gzip) head += "Accept-Encoding: gzip\r\n";
  head += "\r\n";
  if (auto n = pc->conn->WriteString(head); !n) return fail(Kinded(ErrConnect, n.error()), true);

  auto parser = std::make_unique<ResponseParser>();
  auto fresh_parser = [&parser, head_request] {
    parser = std::make_unique<ResponseParser>();
    parser->header_limit(kMaxResponseHeader);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
  };
  fresh_parser();
  auto read_header = [&](mconc::Duration limit, bool& timed_out) -> Error {
    timed_out = false;
    pc->conn->SetReadDeadline(limit.count() > 0 ? mconc::RealClock().Now() + limit
                                                : mnet::kNoDeadline);
    pc->stream.ClearError();
    error_code ec;
    http::read_header(pc->stream, pc->buffer, *parser, ec);
    pc->conn->SetReadDeadline(mnet::kNoDeadline);
    if (!ec) return Error();
    if (merrors::Is(pc->stream.error(), merrors::ErrTimeout)) timed_out = true;
    if (Broken(pc->stream.error())) return Kinded(ErrConnect, ReadError(pc->stream, ec, true));
    return ReadError(pc->stream, ec, true);
  };

  bool body_consumed = false;
  bool keep_alive = true;
  auto send_body = [&]() -> Error {
    std::vector<uint8_t> buf(kCopyBuffer);
    int64_t total = 0;
    for (;;) {
      auto n = req.body->Read(buf);
      if (!n) {
        if (merrors::Is(n.error(), merrors::ErrEOF)) break;
        return n.error();
      }
      body_consumed = true;
      total += static_cast<int64_t>(*n);
      if (!chunked && total > req.content_length) break;
      std::string frame = chunked ? fmt::format("{:x}\r\n", *n) : std::string();
      std::array<mnet::ConstBytes, 3> parts = {mstrings::AsBytes(frame),
                                               mnet::ConstBytes(buf.data(), *n),
                                               mstrings::AsBytes(chunked ? "\r\n" : "")};
      if (auto w = pc->conn->Writev(parts); !w) return Kinded(ErrConnect, w.error());
    }
    req.body->Close();
    if (!chunked && total != req.content_length) {
      return merrors::Errorf("request body of {} bytes where {} were declared", total,
                             req.content_length);
    }
    if (chunked) {
      if (auto w = pc->conn->WriteString("0\r\n\r\n"); !w) return Kinded(ErrConnect, w.error());
    }
    return Error();
  };

  bool timed_out = false;
  bool header_ready = false;  // a final reply arrived while waiting for "100 Continue"
  if (has_body && req.header.HasToken("Expect", "100-continue") &&
      o.expect_continue_timeout.count() > 0) {
    Error err = read_header(o.expect_continue_timeout, timed_out);
    if (err && !(timed_out && !parser->got_some())) return fail(err, !parser->got_some());
    if (!err && parser->get().result_int() == 100) {
      fresh_parser();
      if (Error e = send_body()) return fail(e, false);
    } else if (err) {
      if (Error e = send_body()) return fail(e, false);
    } else {
      // A final reply came instead: the body was never sent, so the connection cannot be reused.
      keep_alive = false;
      header_ready = true;
    }
  } else if (has_body) {
    if (Error e = send_body()) return fail(e, !body_consumed);
  }

  for (;; header_ready = false) {
    if (!header_ready) {
      if (Error err = read_header(o.response_header_timeout, timed_out)) {
        if (timed_out) err = ErrHeaderTimeout;
        return fail(err, !parser->got_some() && !body_consumed);
      }
    }
    int code = parser->get().result_int();
    if (code >= 100 && code < 200 && code != 101) {
      fresh_parser();
      continue;
    }
    break;
  }

  auto& msg = parser->get();
  Response resp;
  resp.status_code = msg.result_int();
  std::string reason(msg.reason());
  resp.status = reason.empty() ? std::to_string(resp.status_code)
                               : fmt::format("{} {}", resp.status_code, reason);
  resp.proto_major = static_cast<int>(msg.version() / 10);
  resp.proto_minor = static_cast<int>(msg.version() % 10);
  for (const auto& field : msg) {
    resp.header.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                    std::string_view(field.value().data(), field.value().size()));
  }
  if (auto cl = parser->content_length()) resp.content_length = static_cast<int64_t>(*cl);
  if (head_request && resp.header.Has("Content-Length")) {
    // A HEAD reply's length describes the resource; there is no body to read.
    std::string_view cl = resp.header.Get("Content-Length");
    std::from_chars(cl.data(), cl.data() + cl.size(), resp.content_length);
  }
  keep_alive = keep_alive && parser->keep_alive() && !req.close &&
               !req.header.HasToken("Connection", "close");

  if (parser->is_done()) {
    stop.reset();
    if (keep_alive) {
      st->Put(std::move(pc));
    } else {
      pc.reset();
    }
    resp.body = std::make_shared<EmptyBody>();
  } else {
    resp.body = std::make_shared<ClientBody>(st, std::move(pc), std::move(parser), std::move(stop),
                                             keep_alive, req.ctx);
  }
  if (gzip && boost::beast::iequals(resp.header.Get("Content-Encoding"), "gzip")) {
    resp.body = std::make_shared<GzipBody>(std::move(resp.body));
    resp.header.Del("Content-Encoding");
    resp.header.Del("Content-Length");
    resp.content_length = -1;
  }
  out.response = std::move(resp);
  return out;
}

}  // namespace

Transport::Transport(TransportOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

Transport::~Transport() { CloseIdleConnections(); }

void Transport::CloseIdleConnections() {
  std::map<std::string, std::vector<std::unique_ptr<PConn>>> idle;
  {
    std::lock_guard lock(state_->mu);
    idle.swap(state_->idle);
  }
}

size_t Transport::IdleConnections() const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const auto& [key, list] : state_->idle) n += list.size();
  return n;
}

Result<Response> Transport::RoundTrip(Request& req) {
  if (!ValidMethod(req.method)) {
    return merrors::Fail(merrors::Errorf("invalid method {}", mfmt::Quote(req.method)));
  }
  auto target = TargetOf(req);
  if (!target) return merrors::Fail(target.error());
  if (Error err = CheckHeader(req.header)) return merrors::Fail(err);
  std::optional<ProxyURL> proxy = state_->Proxies().ProxyFor(target->scheme, target->host_port);
  if (proxy && proxy->scheme != "http") {
    return merrors::Fail(
        merrors::Errorf("proxy scheme {} is not supported", mfmt::Quote(proxy->scheme)));
  }
  // Plain requests through a proxy share its connections; everything else has its own.
  std::string key = proxy ? "proxy " + proxy->host_port + " " : std::string("direct ");
  key += target->scheme;
  if (!(proxy && target->scheme == "http")) key += " " + target->host_port;

  for (int tries = 0;; ++tries) {
    std::unique_ptr<PConn> pc = state_->Take(key);
    const bool reused = pc != nullptr;
    if (!pc) {
      auto dialled = Dial(*state_, *target, proxy, key, req.ctx);
      if (!dialled) {
        if (req.ctx.Err()) return merrors::Fail(Kinded(ErrConnectionWait, dialled.error()));
        return merrors::Fail(dialled.error());
      }
      pc = std::move(*dialled);
    }
    Outcome out = Exchange(state_, std::move(pc), req, *target, proxy);
    if (!out.response && req.ctx.Err()) {
      return merrors::Fail(Kinded(ErrRequestCanceled, out.response.error()));
    }
    // A kept connection may have been closed by the peer while the request was on its way; a
    // request that left nothing behind is sent again, once, on a new connection.
    if (out.response || !reused || !out.replayable || tries > 0) return std::move(out.response);
  }
}

std::string RequestURL(const Request& req) { return req.scheme + "://" + req.host + req.Target(); }

namespace {

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A failed request names its method and URL before the cause:
// `GET http://host/path failed: could not connect to 10.0.0.1:80: connection refused`.
Error URLError(const Request& req, Error cause) {
  return merrors::Wrapf(std::move(cause), "{} {} failed", req.method, RequestURL(req));
}

void Discard(Response& resp) {
  if (!resp.body) return;
  std::array<uint8_t, 2048> scratch;
  size_t total = 0;
  while (total < (2u << 10)) {
    auto n = resp.body->Read(scratch);
    if (!n) break;
    total += *n;
  }
  resp.body->Close();
}

}  // namespace

Result<Response> HttpClient::Do(Request req) const {
  for (int redirects = 0;; ++redirects) {
    auto resp = transport_->RoundTrip(req);
    if (!resp) return merrors::Fail(URLError(req, resp.error()));
    const int code = resp->status_code;
    const std::string location(resp->header.Get("Location"));
    if (!IsRedirect(code) || location.empty()) return resp;

    std::string method = req.method;
    bool keep_body = true;
    if (((code == 301 || code == 302) && method == "POST") ||
        (code == 303 && method != "GET" && method != "HEAD")) {
      method = "GET";
      keep_body = false;
    }
    // A body that was already sent cannot be sent again; the redirect itself is the answer.
    if (keep_body && req.body != nullptr && req.content_length != 0) return resp;
    if (redirects >= kMaxRedirects) {
      Discard(*resp);
      return merrors::Fail(
          URLError(req, merrors::Errorf("gave up after {} redirects", kMaxRedirects)));
    }
    const std::string current = RequestURL(req);  // the views below point into it
    auto base = boost::urls::parse_uri(current);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) {
      Discard(*resp);
      return merrors::Fail(URLError(
          req, merrors::Errorf("the reply's Location {} is not a URL", mfmt::Quote(location))));
    }
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r) {
      Discard(*resp);
      return merrors::Fail(URLError(
          req, merrors::Errorf("the reply's Location {} is not a URL", mfmt::Quote(location))));
    }
    Discard(*resp);
    next.remove_fragment();

    Request follow;
    follow.method = method;
    follow.scheme = std::string(next.scheme());
    follow.host = std::string(next.encoded_host_and_port());
    follow.path = std::string(next.encoded_path());
    follow.raw_query = std::string(next.encoded_query());
    follow.header = req.header;
    follow.ctx = req.ctx;
    follow.close = req.close;
    if (keep_body) {
      follow.body = req.body;
      follow.content_length = req.content_length;
    } else {
      follow.header.Del("Content-Type");
      follow.header.Del("Content-Length");
    }
    // Credentials go only where they were meant to go.
    if (mstrings::ToLower(follow.host) != mstrings::ToLower(req.host)) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        follow.header.Del(name);
      }
    }
    if (RedirectCheckFn check = RedirectCheckFromContext(req.ctx)) {
      if (Error refused = check(follow)) return merrors::Fail(URLError(follow, std::move(refused)));
    }
    req = std::move(follow);
  }
}

}  // namespace vellicor::mhttp
