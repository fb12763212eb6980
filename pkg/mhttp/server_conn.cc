#include "pkg/mhttp/server_conn.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "pkg/mhttp/reply_writer.h"
#include "pkg/mhttp/server_knobs.h"
#include "pkg/mnet/conn_wait.h"
#include "pkg/mnet/poller.h"

namespace vellicor::mhttp::internal {

namespace {

const merrors::Error ErrBodyReadAfterClose = merrors::New("read on a closed request body");
const merrors::Error ErrMalformedBody = merrors::New("malformed request body");

// One read of the socket, on the stack (kServerKnobs.read_bytes).
using ReadScratch = std::array<uint8_t, kServerKnobs.read_bytes>;

// The hot set whose followers run where `tcp`'s bytes arrive (the CPU that took its last
// packets; on loopback the peer's own), so that the thread serving it shares that CPU's caches
// with the peer's traffic, as a thread woken by its own socket would; `fallback` when the
// system does not say.
size_t IncomingSet(mnet::TcpConn& tcp, size_t sets, size_t fallback) {
  int cpu = -1;
  (void)tcp.WithFd([&](int fd) -> merrors::Error {
    socklen_t len = sizeof cpu;
    if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0) cpu = -1;
    return {};
  });
  return cpu >= 0 ? static_cast<size_t>(cpu) % sets : fallback;
}

}  // namespace

Result<size_t> ServerBody::Read(std::span<uint8_t> buf) {
  Connection* c = c_.load();
  if (c == nullptr || closed_) return merrors::Fail(ErrBodyReadAfterClose);
  return c->ReadBody(buf);
}

Error Connection::WriteContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto n = conn_->Write(ToBytes(kContinue));
  return n ? Error() : n.error();
}

Result<size_t> Connection::ReadBody(std::span<uint8_t> buf) {
  if (exchange_.held_pos < exchange_.held.size()) {
    const size_t n = std::min(buf.size(), exchange_.held.size() - exchange_.held_pos);
    std::memcpy(buf.data(), exchange_.held.data() + exchange_.held_pos, n);
    exchange_.held_pos += n;
    return n;
  }
  RequestParser& p = *exchange_.parser;
  if (exchange_.body_err) return merrors::Fail(exchange_.body_err);
  if (p.is_done()) return merrors::Fail(merrors::ErrEOF);
  if (exchange_.expect_continue && !exchange_.sent_continue) {
    // Once the final reply is on its way without "100 Continue" the client sends no body.
    if (exchange_.writer != nullptr && exchange_.writer->committed())
      return merrors::Fail(merrors::ErrEOF);
    exchange_.sent_continue = true;
    if (Error err = WriteContinue()) {
      exchange_.body_err = err;
      return merrors::Fail(err);
    }
  }
  if (buf.empty()) return 0;
  for (;;) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    error_code ec;
    http::read_some(stream_, buffer_, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t n = buf.size() - p.get().body().size;
    p.get().body().data = nullptr;
    if (n > 0) return n;  // an error after some bytes shows again on the next call
    if (ec) {
      exchange_.body_err = BodyFailure(ec);
      return merrors::Fail(exchange_.body_err);
    }
    if (p.is_done()) return merrors::Fail(merrors::ErrEOF);
  }
}

Error Connection::BodyFailure(const error_code& ec) const {
  if (stream_.error() && !merrors::Is(stream_.error(), merrors::ErrEOF)) return stream_.error();
  if (ec == http::error::partial_message || ec == net::error::eof ||
      ec == http::error::end_of_stream) {
    return merrors::ErrUnexpectedEOF;
  }
  return merrors::Wrap(ErrMalformedBody, ec.message());
}

size_t Connection::ParseBufferedBody(std::span<uint8_t> out, error_code& ec) {
  RequestParser& p = *exchange_.parser;
  p.get().body().data = out.data();
  p.get().body().size = out.size();
  ec = {};
  while (buffer_.size() > 0 && !p.is_done() && p.get().body().size > 0) {
    const size_t used = p.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
    if (ec || used == 0) break;
  }
  const size_t n = out.size() - p.get().body().size;
  p.get().body().data = nullptr;
  return n;
}

bool Connection::GatherBody() {
  RequestParser& p = *exchange_.parser;
  for (;;) {
    // With "100-continue" the peer sends the body only once the handler asks for it.
    if (p.is_done() || exchange_.body_err || exchange_.expect_continue ||
        exchange_.held.size() >= kServerKnobs.held_body_bytes) {
      return true;
    }
    if (const size_t buffered = buffer_.size(); buffered > 0) {
      // Decoded, the body is never longer than its bytes on the wire: exchange_.held grows by what
      // came.
      const size_t old = exchange_.held.size();
      exchange_.held.resize(old + std::min(buffered, kServerKnobs.held_body_bytes - old));
      error_code ec;
      const size_t n = ParseBufferedBody(std::span(exchange_.held).subspan(old), ec);
      exchange_.held.resize(old + n);
      if (ec) {
        exchange_.body_err = BodyFailure(ec);
        return true;
      }
      if (buffer_.size() < buffered) continue;
      // What is buffered is only part of a chunk's size line: more must come.
    }
    if (!mnet::ReadableWithin(*conn_, mconc::Duration(0))) return false;
    if (!ReadBuffered()) {
      exchange_.body_err = BodyFailure(net::error::eof);
      return true;
    }
  }
}

bool Connection::DrainBody() {
  RequestParser& p = *exchange_.parser;
  if (p.is_done()) return true;
  if (exchange_.body_err || (exchange_.expect_continue && !exchange_.sent_continue)) return false;
  ReadScratch scratch;
  size_t total = 0;
  while (total <= kServerKnobs.max_drain_bytes) {
    auto n = ReadBody(scratch);
    if (!n) return merrors::Is(n.error(), merrors::ErrEOF);
    total += *n;
  }
  return false;
}

bool Connection::SetIdle(bool idle) {
  mconc::MutexLock lock(st_->mu);
  if (idle && st_->shutting_down.load()) return false;
  auto it = st_->conns.find(id_);
  if (it == st_->conns.end()) return false;
  it->second.idle = idle;
  return true;
}

HotSet* Connection::Serve() {
  // Requests served on this thread since the connection's input last ran dry.
  size_t in_row = 0;
  for (;;) {
    if (buffer_.size() == 0 && !maybe_more_) {
      in_row = 0;
    } else if (in_row >= mnet::kConnWait.http_pipelined_turn) {
      // A pipelining peer's requests are served in turns, so that the ready connections queued
      // behind this one are not kept waiting for all of them.
      Yield();
      return nullptr;
    }
    if (buffer_.size() == 0 && !first_) {
      // The ladder of mnet::kHttpLadder: a moment on this thread, then (a plain socket) among
      // the recent connections, then the poller.
      mnet::TcpConn* plain = conn_->PlainSocket();
      const mnet::WaitPlace place =
          mnet::ChooseWait(mnet::kHttpLadder, *conn_, st_->live.load(std::memory_order_relaxed));
      if (place == mnet::WaitPlace::kOwnThread &&
          mnet::ReadableWithin(*conn_, mnet::kConnWait.own_thread_wait)) {
        if (!ReadBuffered()) {
          End();
          return nullptr;
        }
      } else if (plain != nullptr) {
        if (maybe_more_) {
          if (!ReadIfCome()) return nullptr;
          if (buffer_.size() > 0) continue;
        }
        const size_t set = large_reply_ ? IncomingSet(*plain, kServerKnobs.hot_sets, hot_)
                                        : id_ % kServerKnobs.hot_sets;
        if (set != hot_) {
          LeaveHotSet();
          hot_ = set;
        }
        // Whatever the outcome, once parked the connection is the hot set's: its phase is set
        // before, and set back when the set did not keep it.
        HotSet& hot = st_->hot[hot_];
        Move(Phase::kParked);
        switch (hot.Park(id_, shared_from_this(), *plain, registered_, *st_)) {
          case HotSet::Parking::kParked:
            return nullptr;
          case HotSet::Parking::kFollow:
            return &hot;
          case HotSet::Parking::kReadable:
            Move(Phase::kAwaitingHeader);
            if (!ReadIfCome()) return nullptr;
            continue;  // parks again when nothing had come after all
          case HotSet::Parking::kRefused:
            Move(Phase::kAwaitingHeader);
            break;
        }
      }
    }
    if (buffer_.size() == 0) {
      WaitInPoller();
      return nullptr;
    }
    switch (ParseHeader()) {
      case HeaderRead::kFailed:
        CloseAfterExchange();
        return nullptr;
      case HeaderRead::kMore:
        // Bytes already waiting are read at once; otherwise the rest of the header is waited
        // for in the poller, so a peer that sends its header slowly holds no thread.
        if (mnet::ReadableWithin(*conn_, mconc::Duration(0))) {
          if (!ReadBuffered()) {
            End();
            return nullptr;
          }
          continue;
        }
        WaitInPoller();
        return nullptr;
      case HeaderRead::kWhole:
        break;
    }
    if (!Settled(ServeOne())) return nullptr;
    ++in_row;
  }
}

void Connection::WaitInPoller() {
  // Idle until the next request: no thread waits. The first request's wait is bounded by the
  // header time, later ones by the idle time.
  if (!SetIdle(true)) {
    End();
    return;
  }
  // An idle connection keeps no buffers: many may wait at once.
  ReleaseBuffers();
  const mconc::Duration idle = st_->options.idle_timeout;
  SetReadDeadline(!first_ && idle.count() > 0 ? mconc::RealClock().Now() + idle
                                              : mnet::kNoDeadline);
  Move(Phase::kInPoller);
  AwaitReadable(&Connection::Resume);
}

void Connection::ReleaseBuffers() {
  buffer_.shrink_to_fit();
  std::string().swap(head_buf_);
  std::vector<uint8_t>().swap(write_buf_);
  std::vector<uint8_t>().swap(exchange_.held);
}

std::function<void()> Connection::Turn(HotSet* (Connection::*step)()) {
  return [self = shared_from_this(), st = st_, step]() mutable {
    HotSet* follow = self->Guarded([&] { return ((*self).*step)(); });
    self.reset();
    FollowFrom(follow, st);
  };
}

void Connection::AwaitReadable(HotSet* (Connection::*step)()) { conn_->OnReadable(Turn(step)); }

void Connection::Yield() {
  Move(Phase::kYielded);
  mnet::Poller::Shared().DispatchBehind(Turn(&Connection::Rejoin));
}

HotSet* Connection::Rejoin() {
  ExpectPhase(Phase::kYielded);
  Move(Phase::kAwaitingHeader);
  return Serve();
}

bool Connection::ReadIfCome() {
  ReadScratch scratch;
  ssize_t n = -1;
  int err = 0;
  mnet::TcpConn* tcp = conn_->PlainSocket();
  if (tcp != nullptr) {
    (void)tcp->WithFd([&](int fd) -> merrors::Error {
      do {
        n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      err = n < 0 ? errno : 0;
      return {};
    });
  }
  maybe_more_ = n == static_cast<ssize_t>(scratch.size());
  if (n > 0) {
    const auto got = static_cast<size_t>(n);
    buffer_.commit(net::buffer_copy(buffer_.prepare(got), net::buffer(scratch.data(), got)));
    return true;
  }
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return true;
  End();  // the peer closed, the socket failed or was closed
  return false;
}

bool Connection::ReadBuffered() {
  // Read on the stack, so that the buffer kept for the request is only as large as what came.
  ReadScratch scratch;
  error_code ec;
  const size_t n = stream_.read_some(net::buffer(scratch), ec);
  if (ec) return false;
  maybe_more_ = n == scratch.size();
  buffer_.commit(net::buffer_copy(buffer_.prepare(n), net::buffer(scratch.data(), n)));
  return true;
}

HotSet* Connection::Resume() {
  ExpectPhase(Phase::kInPoller);
  Move(Phase::kAwaitingHeader);
  if (!ReadBuffered()) {
    End();
    return nullptr;
  }
  if (!SetIdle(false)) {
    End();
    return nullptr;
  }
  return Serve();
}

void Connection::ExpectPhase(Phase p) const {
  if (phase_ != p) {
    throw std::logic_error(
        fmt::format("connection {} where {} was due", RowOf(phase_).name, RowOf(p).name));
  }
}

void Connection::Move(Phase next) {
  if ((RowOf(phase_).next & PhaseSet(next)) == 0) {
    throw std::logic_error(
        fmt::format("connection moved from {} to {}", RowOf(phase_).name, RowOf(next).name));
  }
  phase_ = next;
}

void Connection::CloseAfterExchange() {
  if (!half_closed_ || phase_ == Phase::kEnded) {
    End();
    return;
  }
  // The reply is on its way and the sending side closed: the peer's last bytes are read until
  // it closes too, or for the linger's time, with no thread waiting meanwhile.
  LeaveHotSet();
  guard_.Disarm();
  buffer_.clear();
  ReleaseBuffers();
  SetReadDeadline(mconc::RealClock().Now() + st_->options.linger_time);
  Move(Phase::kClosing);
  AwaitReadable(&Connection::LingerTurn);
}

void Connection::End() {
  if (phase_ == Phase::kEnded) return;
  phase_ = Phase::kEnded;
  outbox_.Clear();
  EndExchange();
  LeaveHotSet();
  guard_.Disarm();
  conn_->Close();
  mconc::MutexLock lock(st_->mu);
  st_->conns.erase(id_);
  st_->live.store(st_->conns.size(), std::memory_order_relaxed);
  st_->MaybeDrainedLocked();
  if (--st_->tasks == 0) st_->tasks_done.NotifyAll();
}

void Connection::Reject(std::string_view status, std::string_view detail) {
  const std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}{}{}",
      status, status, detail.empty() ? "" : ": ", detail);
  conn_->SetWriteDeadline(mconc::RealClock().Now() + std::chrono::seconds(1));
  if (conn_->Write(ToBytes(reply))) CloseGracefully();
}

void Connection::CloseGracefully() {
  if (!conn_->CloseWrite()) half_closed_ = true;
}

HotSet* Connection::LingerTurn() {
  ExpectPhase(Phase::kClosing);
  ReadScratch scratch;
  do {
    auto n = conn_->Read(scratch);
    if (!n || (linger_bytes_ += *n) >= kServerKnobs.max_linger_bytes) {
      End();
      return nullptr;
    }
  } while (mnet::ReadableWithin(*conn_, mconc::Duration(0)));
  AwaitReadable(&Connection::LingerTurn);
  return nullptr;
}

namespace {

// Splits a request target into the request's scheme, host, path and query. False when the form
// is not one a server accepts.
bool ParseTarget(std::string_view target, std::string_view method, Request& req) {
  auto split_query = [&req](std::string_view rest) {
    size_t q = rest.find('?');
    req.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(rest.substr(q + 1));
  };
  if (!target.empty() && target.front() == '/') {
    split_query(target);
    return true;
  }
  if (target == "*") {
    // Not `= "*"`: g++ 12 inlines that assignment here into a copy it wrongly reports as
    // overlapping (-Wrestrict).
    req.path.assign(1, '*');
    return method == "OPTIONS";
  }
  if (method == "CONNECT") {
    req.host = std::string(target);
    return !target.empty();
  }
  size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  req.scheme = std::string(target.substr(0, colon));
  std::string_view rest = target.substr(colon + 3);
  size_t end = rest.find_first_of("/?");
  req.host = std::string(rest.substr(0, end));
  if (end != std::string_view::npos) split_query(rest.substr(end));
  if (!req.path.empty() && req.path.front() != '/') return false;
  return true;
}

}  // namespace

Connection::HeaderRead Connection::ParseHeader() {
  const ServerOptions& opt = st_->options;
  if (!next_) {
    next_.emplace(opt);
    next_->header() = std::move(spare_header_);
  }
  error_code ec;
  for (;;) {
    const size_t used = next_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec || next_->is_header_done() || used == 0) break;
  }
  if (ec == http::error::need_more || (!ec && !next_->is_header_done())) {
    // A connection's first request must be whole within the header time of the accept (armed
    // by Start); a later one's within the header time of its first byte. The time is kept by a
    // timer that closes the connection, armed only when a header does not come whole at once.
    if (!first_ && opt.read_header_timeout.count() > 0 && !guard_.armed()) {
      guard_.Arm(st_->clock, opt.read_header_timeout, conn_);
    }
    return HeaderRead::kMore;
  }
  if (!guard_.Disarm()) return HeaderRead::kFailed;  // the time ran out and closed the connection
  if (!ec) return HeaderRead::kWhole;
  next_.reset();
  if (ec == http::error::header_limit) {
    Reject("431 Request Header Fields Too Large", "");
  } else if (ec == http::error::body_limit) {
    Reject("413 Request Entity Too Large", "");
  } else {
    Reject("400 Bad Request", "");
  }
  return HeaderRead::kFailed;
}

Connection::Exchange Connection::ServeOne() {
  if (!ReadRequest()) {
    EndRequest();
    next_.reset();
    return Exchange::kEnd;
  }
  return GatherAndHandle();
}

bool Connection::ReadRequest() {
  exchange_.Reset();
  stream_.ClearError();
  SetReadDeadline(mnet::kNoDeadline);
  RequestParser& parser = *next_;
  // A body framed any other way than a final "chunked" has no length both ends agree on: what
  // follows could be read as another request.
  if (parser.saw_transfer_encoding() && !parser.chunked()) {
    Reject("400 Bad Request", "unsupported transfer encoding");
    return false;
  }

  auto& msg = parser.get();
  Request& req = exchange_.request.emplace();
  req.method = std::string(msg.method_string());
  req.request_uri = std::string(msg.target());
  req.proto_major = static_cast<int>(msg.version() / 10);
  req.proto_minor = static_cast<int>(msg.version() % 10);
  req.remote_addr = remote_addr_;
  if (req.proto_major != 1) {
    Reject("505 HTTP Version Not Supported", "");
    return false;
  }
  req.header = std::move(parser.header());
  const int hosts = parser.hosts();
  if (hosts > 1 || (hosts == 0 && req.proto_minor >= 1)) {
    Reject("400 Bad Request", hosts > 1 ? "too many Host headers" : "missing required Host header");
    return false;
  }
  if (!ParseTarget(req.request_uri, req.method, req)) {
    Reject("400 Bad Request", "");
    return false;
  }
  if (req.host.empty()) req.host = std::move(parser.host());
  // The host is echoed into redirects and proxied requests; its port must be a port.
  if (!HostPortValid(req.host)) {
    Reject("400 Bad Request", "invalid port in Host header");
    return false;
  }
  if (parser.chunked()) {
    // The framing is the server's business; the handler sees a body of unknown length.
    req.header.Del("Transfer-Encoding");
    req.chunked = true;
    req.content_length = -1;
  } else if (auto cl = parser.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  }
  exchange_.keep_alive = parser.keep_alive();
  req.close = !exchange_.keep_alive;
  if (req.header.HasToken("Expect", "100-continue")) {
    // HTTP/1.0 clients cannot wait for the interim reply; they send the body regardless.
    exchange_.expect_continue = req.proto_minor >= 1 && !parser.is_done();
  } else if (req.header.Has("Expect")) {
    Reject("417 Expectation Failed", "");
    return false;
  }
  exchange_.head_request = req.method == "HEAD";
  exchange_.parser = &parser;
  Move(Phase::kGatheringBody);
  return true;
}

void Connection::EndRequest() {
  if (!exchange_.request) return;
  spare_header_ = std::move(exchange_.request->header);
  spare_header_.Clear();
  exchange_.request.reset();
}

Connection::Exchange Connection::GatherAndHandle() {
  if (!GatherBody()) {
    // The rest of the body is awaited in the poller; each wait is bounded by the stall time.
    const mconc::Duration stall = st_->options.stall_timeout;
    SetReadDeadline(stall.count() > 0 ? mconc::RealClock().Now() + stall : mnet::kNoDeadline);
    AwaitReadable(&Connection::ResumeBody);
    return Exchange::kAwaitsBody;
  }
  // The handler's reads of the rest, if any, wait under the socket's stall limit.
  SetReadDeadline(mnet::kNoDeadline);
  Move(Phase::kHandling);
  return Handle();
}

HotSet* Connection::ResumeBody() {
  ExpectPhase(Phase::kGatheringBody);
  if (!ReadBuffered()) exchange_.body_err = BodyFailure(net::error::eof);
  return Settled(GatherAndHandle()) ? Serve() : nullptr;
}

bool Connection::Settled(Exchange e) {
  if (e == Exchange::kEnd) CloseAfterExchange();
  if (e == Exchange::kFlushes) AwaitWritable();
  if (e != Exchange::kServed) return false;
  first_ = false;
  Move(Phase::kAwaitingHeader);
  return true;
}

Connection::Exchange Connection::Handle() {
  Request& req = *exchange_.request;
  auto body = std::make_shared<ServerBody>(this);
  req.body = body;
  auto [ctx, cancel] = mctx::WithCancel(st_->base);
  req.ctx = ctx;

  ReplyWriter writer(*this);
  exchange_.writer = &writer;
  bool handled = true;
  try {
    st_->handler.ServeHTTP(writer, req);
  } catch (const std::exception& e) {
    handled = false;  // a failed handler leaves the exchange undefined: drop the connection
    st_->options.logger.Error("request handler failed; connection closed",
                              mlog::String("remote", remote_addr_),
                              mlog::String("error", e.what()));
  } catch (...) {
    handled = false;  // a deliberate abort of a reply that cannot be completed
  }
  // The request's context ends with its exchange: now, or, when the reply's body was handed
  // over to be read as the peer takes it (a proxied reply's, say), once it is out.
  if (writer.handed_over()) {
    exchange_cancel_ = std::move(cancel);
  } else {
    cancel();
  }
  body->Detach();
  bool reusable = handled && writer.Finish();
  large_reply_ = writer.written() >= kServerKnobs.large_reply_bytes;
  exchange_.parser = nullptr;
  exchange_.writer = nullptr;
  EndRequest();
  next_.reset();
  const bool graceful = handled && writer.error().IsNil();
  if (!graceful) outbox_.Clear();  // the exchange failed: its reply is lost anyway
  if (outbox_.empty()) EndExchange();
  if (!outbox_.empty()) {
    after_flush_ =
        reusable && exchange_.keep_alive ? AfterFlush::kServe : AfterFlush::kCloseGracefully;
    return Exchange::kFlushes;
  }
  if (!reusable) {
    if (graceful) CloseGracefully();
    return Exchange::kEnd;
  }
  return exchange_.keep_alive ? Exchange::kServed : Exchange::kEnd;
}

void Connection::AwaitWritable() {
  // Each wait is bounded by the stall time, as a blocking write's would be.
  const mconc::Duration stall = st_->options.stall_timeout;
  conn_->SetWriteDeadline(stall.count() > 0 ? mconc::RealClock().Now() + stall : mnet::kNoDeadline);
  if (phase_ != Phase::kFlushing) Move(Phase::kFlushing);
  conn_->OnWritable(Turn(&Connection::FlushTurn));
}

HotSet* Connection::FlushTurn() {
  ExpectPhase(Phase::kFlushing);
  for (;;) {
    auto done = outbox_.Send(*conn_, /*wait=*/false);
    if (!done) {
      // The peer took nothing for the stall time, the connection was closed, or a file or body
      // kept for the reply ended before its length or failed.
      End();
      return nullptr;
    }
    if (*done) break;
    // A streamed body goes on on this thread while its peer makes room within a moment, as it
    // did on its handler's.
    mnet::TcpConn* plain = conn_->PlainSocket();
    if (outbox_.streaming() && plain != nullptr && RoomWithinMoment(*plain)) continue;
    AwaitWritable();
    return nullptr;
  }
  conn_->SetWriteDeadline(mnet::kNoDeadline);
  EndExchange();
  if (after_flush_ == AfterFlush::kServe) {
    first_ = false;
    Move(Phase::kAwaitingHeader);
    return Serve();
  }
  CloseGracefully();
  CloseAfterExchange();
  return nullptr;
}

Error Connection::DrainPending() {
  if (outbox_.empty()) return {};
  auto done = outbox_.Send(*conn_, /*wait=*/true);
  if (!done) outbox_.Clear();
  return done ? Error() : done.error();
}

}  // namespace vellicor::mhttp::internal
