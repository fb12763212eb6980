// What the server's tests share: a server on a loopback port of its own (TestServer), a raw
// client that writes bytes and reads replies with Beast's parser (RawClient), the Echo handler,
// and the figures of the threads the server keeps at work.
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mhttp/beast_conn.h"
#include "pkg/mhttp/hot_set.h"
#include "pkg/mhttp/server.h"
#include "pkg/mhttp/server_knobs.h"
#include "pkg/mhttp/server_state.h"
#include "pkg/mnet/conn_wait.h"
#include "pkg/mnet/poller.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::mhttp::servertest {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A server on a free loopback port, serving `fn` until the fixture ends.
class TestServer {
 public:
  explicit TestServer(HandlerFunc::Fn fn, ServerOptions options = {}) : handler_(std::move(fn)) {
    auto l = mnet::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = *l;
    addr_ = listener_->Addr();
    server_ = std::make_unique<Server>(handler_, std::move(options));
    serve_ = std::thread([this] { serve_result_ = server_->Serve(listener_); });
  }
  ~TestServer() {
    server_->Close();
    serve_.join();
    server_.reset();
  }
  const std::string& addr() const { return addr_; }
  mnet::Listener& listener() { return *listener_; }
  Server& server() { return *server_; }
  // Waits for Serve to return and gives its result.
  merrors::Error JoinServe() {
    serve_.join();
    serve_ = std::thread([] {});
    return serve_result_;
  }

 private:
  HandlerFunc handler_;
  std::shared_ptr<mnet::TcpListener> listener_;
  std::string addr_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  merrors::Error serve_result_;
};

struct Reply {
  int status = 0;
  Header header;
  std::string body;
  bool chunked = false;
  bool keep_alive = true;
};

// A raw client connection that writes bytes and reads replies with Beast's parser.
class RawClient {
 public:
  explicit RawClient(const std::string& addr) {
    auto c = mnet::Dial(addr, 5s);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    conn_ = *c;
    conn_->SetReadDeadline(mconc::RealClock().Now() + 30s);
    stream_ = std::make_unique<internal::ConnStream>(*conn_);
  }
  void Send(std::string_view bytes) { ASSERT_TRUE(conn_->WriteString(bytes).has_value()); }
  // Reads one reply; status 0 when the connection ended first.
  Reply Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    boost::system::error_code ec;
    http::read(*stream_, buffer_, parser, ec);
    Reply r;
    if (ec) return r;
    auto& m = parser.get();
    r.status = static_cast<int>(m.result_int());
    for (const auto& f : m) r.header.Add(std::string(f.name_string()), std::string(f.value()));
    r.body = m.body();
    r.chunked = parser.chunked();
    r.keep_alive = parser.keep_alive();
    return r;
  }
  // True when the server closed the connection (after anything still buffered).
  bool AtEof() {
    if (buffer_.size() > 0) return false;
    uint8_t b;
    auto n = conn_->Read(std::span<uint8_t>(&b, 1));
    return !n && merrors::Is(n.error(), merrors::ErrEOF);
  }
  // True when the server ended the connection without sending anything more: a close, or a reset
  // where it closed with what this client sent still unread.
  bool Dropped() {
    if (buffer_.size() > 0) return false;
    uint8_t b;
    auto n = conn_->Read(std::span<uint8_t>(&b, 1));
    return !n && !merrors::Is(n.error(), merrors::ErrTimeout);
  }
  // Raw bytes up to and including the first "\r\n\r\n".
  std::string ReadHead() {
    std::string out;
    uint8_t b;
    while (out.size() < 4 || out.substr(out.size() - 4) != "\r\n\r\n") {
      auto n = conn_->Read(std::span<uint8_t>(&b, 1));
      if (!n) break;
      out.push_back(static_cast<char>(b));
    }
    return out;
  }
  mnet::Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<mnet::TcpConn> conn_;
  std::unique_ptr<internal::ConnStream> stream_;
  boost::beast::flat_buffer buffer_;
};

inline std::string ReadAll(Request& r) {
  std::string out;
  uint8_t buf[1000];
  for (;;) {
    auto n = r.body->Read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Echoes method, target, host and body; "/stream" replies in three flushed pieces.
inline void Echo(ResponseWriter& w, Request& r) {
  if (r.path == "/ignore") {
    w.WriteString("ignored");
    return;
  }
  std::string body = ReadAll(r);
  if (r.path == "/stream") {
    for (int i = 0; i < 3; ++i) {
      w.WriteString(std::string(5000, static_cast<char>('a' + i)));
      w.Flush();
    }
    return;
  }
  if (r.path == "/sized") {
    w.Header().Set("Content-Length", "5");
    w.WriteString("12345");
    return;
  }
  if (r.path == "/empty") {
    w.WriteHeader(204);
    return;
  }
  w.Header().Set("X-Method", r.method);
  if (r.header.Has("Transfer-Encoding")) w.Header().Set("X-Saw-Te", "yes");
  w.WriteString(r.method + " " + r.Target() + " host=" + r.host + " body=" + body +
                " agent=" + std::string(r.header.Get("user-agent")));
}

// The threads the server keeps watching its answered connections at most: its sets' watchers.
inline size_t Watchers() {
  return internal::kServerKnobs.hot_sets * internal::HotSet::MaxFollowers();
}

// Threads at work now: the task pool's not idle, and the poller's not waiting for an event.
inline size_t BusyThreads() {
  const mconc::PoolStats p = mconc::TaskPoolStats();
  const mnet::Poller::ThreadFigures f = mnet::Poller::Shared().Threads();
  return (p.threads - p.idle) + (f.alive - f.waiting);
}

// BusyThreads once they have fallen to `bound`, or when `patience` has passed: threads that
// served a moment ago take a moment to go back, a long one on a loaded machine.
inline size_t SettledBusyThreads(size_t bound, mconc::Duration patience = 120s) {
  const mconc::TimePoint end = mconc::RealClock().Now() + patience;
  size_t busy = BusyThreads();
  while (busy > bound && mconc::RealClock().Now() < end) {
    std::this_thread::sleep_for(10ms);
    busy = BusyThreads();
  }
  return busy;
}

// Whether the server closes `c` without a reply within `tries` steps, each moving the server's
// clock a second on and waiting briefly: an answered connection waits among the recent ones for
// as long as that clock allows, then in the poller, whose idle time (real) ends it. Bytes that
// come instead fail the test.
inline bool ClosedByIdleTime(RawClient& c, mconc::FakeClock& clock, int tries) {
  for (int i = 0; i < tries; ++i) {
    clock.Advance(1s);
    c.conn().SetReadDeadline(mconc::RealClock().Now() + 20ms);
    uint8_t b;
    auto n = c.conn().Read(std::span<uint8_t>(&b, 1));
    if (n) {
      ADD_FAILURE() << "no bytes were due";
      return false;
    }
    if (merrors::Is(n.error(), merrors::ErrEOF)) return true;
  }
  return false;
}

// A reply longer than the peer's socket takes at once, shorter than what the writer keeps for it.
inline const std::string& MidReply() {
  static const std::string reply(48 << 10, 'm');
  return reply;
}

// The connections up to which an answered connection first waits on its own thread.
constexpr int kFew = static_cast<int>(mnet::kConnWait.http_own_thread_conns);

// Opens and keeps more connections than answer on their own thread, each answered once, so that
// the recent connections' sets are used from then on; the last one's socket has been parked in
// its set once, and is registered there from now on.
inline void OpenPastTheFew(TestServer& srv, std::vector<std::unique_ptr<RawClient>>& conns) {
  for (int i = 0; i <= kFew + kFew / 4; ++i) {
    conns.push_back(std::make_unique<RawClient>(srv.addr()));
    conns.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(conns.back()->Read().body, "/") << i;
  }
}

}  // namespace vellicor::mhttp::servertest
