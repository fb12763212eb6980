#include "pkg/mhttp/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mhttp/beast_conn.h"
#include "pkg/mhttp/server_state.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn_wait.h"
#include "pkg/mnet/poller.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/test_pair.h"

#if defined(VELLICOR_ASAN)
// Provided by the sanitizer runtime that this build links.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vellicor::mhttp {
namespace {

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

std::string ReadAll(Request& r) {
  std::string out;
  uint8_t buf[1000];
  for (;;) {
    auto n = r.body->Read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Echoes method, target, host and body; "/stream" replies in three flushed pieces.
void Echo(ResponseWriter& w, Request& r) {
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

struct ExchangeCase {
  std::string name;
  std::string request;  // raw bytes sent at once
  std::vector<Reply> want;
  bool closed_after = false;
  bool head = false;
};

class ExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeTest, Table) {
  const ExchangeCase& tc = GetParam();
  TestServer srv(Echo);
  RawClient c(srv.addr());
  c.Send(tc.request);
  for (const Reply& want : tc.want) {
    Reply got = c.Read(tc.head);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.chunked, want.chunked);
    for (const auto& [name, values] : want.header) {
      EXPECT_EQ(got.header.Get(name), values.front()) << name;
    }
  }
  if (tc.closed_after) {
    EXPECT_TRUE(c.AtEof());
  }
}

Reply R(int status, std::string body, Header h = {}, bool chunked = false) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.header = std::move(h);
  r.chunked = chunked;
  return r;
}

Header H(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Header h;
  for (auto& [k, v] : kv) h.Add(k, v);
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Server, ExchangeTest,
    ::testing::Values(
        ExchangeCase{"KeepAliveThreeRequests",
                     "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                     "GET /b HTTP/1.1\r\nHost: h\r\nuser-agent: t/1\r\n\r\n"
                     "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz",
                     {R(200, "GET /a?x=1 host=h body= agent=", H({{"Content-Length", "30"}})),
                      R(200, "GET /b host=h body= agent=t/1"),
                      R(200, "POST /c host=h body=xyz agent=", H({{"X-Method", "POST"}}))}},
        ExchangeCase{"ChunkedRequestBody",
                     "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: x\r\n\r\n"
                     "GET /next HTTP/1.1\r\nHost: h\r\n\r\n",
                     {R(200, "PUT /up host=h body=Wikipedia agent=", H({{"X-Saw-Te", ""}})),
                      R(200, "GET /next host=h body= agent=")}},
        ExchangeCase{"UnreadSmallBodyIsSkipped",
                     "POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
                     "GET /after HTTP/1.1\r\nHost: h\r\n\r\n",
                     {R(200, "ignored"), R(200, "GET /after host=h body= agent=")}},
        // Longer than what is gathered before the handler runs: the rest streams after it.
        ExchangeCase{
            "LargeSizedBodyIsReadWhole",
            "POST /l HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
                std::string(100000, 'l') + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n",
            {R(200, "POST /l host=h body=" + std::string(100000, 'l') + " agent=", {}, true),
             R(200, "GET /next host=h body= agent=")}},
        ExchangeCase{"LargeChunkedBodyIsReadWhole",
                     "POST /l HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         fmt::format("9c40\r\n{}\r\n", std::string(40000, 'a')) +
                         fmt::format("9c40\r\n{}\r\n", std::string(40000, 'b')) + "0\r\n\r\n" +
                         "GET /next HTTP/1.1\r\nHost: h\r\n\r\n",
                     {R(200,
                        "POST /l host=h body=" + std::string(40000, 'a') + std::string(40000, 'b') +
                            " agent=",
                        {}, true),
                      R(200, "GET /next host=h body= agent=")}},
        ExchangeCase{"UnreadLargeBodyClosesConnection",
                     "POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" +
                         std::string(1000000, 'b'),
                     {R(200, "ignored", H({{"Connection", "close"}}))},
                     true},
        ExchangeCase{
            "ChunkedReply",
            "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n",
            {R(200, std::string(5000, 'a') + std::string(5000, 'b') + std::string(5000, 'c'),
               H({{"Transfer-Encoding", "chunked"}}), true)}},
        ExchangeCase{"HandlerContentLength",
                     "GET /sized HTTP/1.1\r\nHost: h\r\n\r\n",
                     {R(200, "12345", H({{"Content-Length", "5"}}))}},
        ExchangeCase{"NoContent",
                     "GET /empty HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n",
                     {R(204, ""), R(200, "GET /x host=h body= agent=")}},
        ExchangeCase{"HeadHasLengthButNoBody",
                     "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n",
                     {R(200, "", H({{"Content-Length", "27"}}))},
                     false,
                     true},
        ExchangeCase{"AbsoluteTarget",
                     "GET http://other:8080/p%20q?a=b HTTP/1.1\r\nHost: h\r\n\r\n",
                     {R(200, "GET /p%20q?a=b host=other:8080 body= agent=")}},
        ExchangeCase{"Http10ClosesAfterReply",
                     "GET /old HTTP/1.0\r\n\r\n",
                     {R(200, "GET /old host= body= agent=", H({{"Connection", "close"}}))},
                     true},
        ExchangeCase{"ConnectionCloseRequested",
                     "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                     {R(200, "GET /c host=h body= agent=", H({{"Connection", "close"}}))},
                     true},
        ExchangeCase{"MalformedRequestLine",
                     "GARBAGE\r\n\r\n",
                     {R(400, "400 Bad Request", H({{"Connection", "close"}}))},
                     true},
        ExchangeCase{"MalformedChunkSize",
                     "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                     {R(200, "POST /p host=h body= agent=", H({{"Connection", "close"}}))},
                     true},
        ExchangeCase{"MissingHost",
                     "GET / HTTP/1.1\r\n\r\n",
                     {R(400, "400 Bad Request: missing required Host header")},
                     true},
        ExchangeCase{"UnknownExpectation",
                     "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n",
                     {R(417, "417 Expectation Failed")},
                     true},
        ExchangeCase{"HeaderTooLarge",
                     "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " +
                         std::string((1 << 20) + (100 << 10), 'x') + "\r\n\r\n",
                     {R(431, "431 Request Header Fields Too Large")},
                     true}),
    [](const auto& info) { return info.param.name; });

TEST(Server, ExpectContinueSendsContinueWhenBodyIsRead) {
  TestServer srv(Echo);
  RawClient c(srv.addr());
  c.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /e host=h body=data agent=");
  EXPECT_TRUE(r.keep_alive);
}

TEST(Server, ExpectContinueUnreadBodyClosesWithoutContinue) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.WriteHeader(401);
    w.WriteString("no");
  });
  RawClient c(srv.addr());
  c.Send("PUT /e HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  Reply r = c.Read();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header.Get("Connection"), "close");
  EXPECT_TRUE(c.AtEof());
}

TEST(Server, WriteBeyondContentLengthFails) {
  merrors::Error write_err;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "3");
    w.WriteString("abc");
    auto n = w.WriteString("d");
    write_err = n ? merrors::Error() : n.error();
  });
  RawClient c(srv.addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "abc");
  EXPECT_TRUE(merrors::Is(write_err, ErrContentLength));
}

TEST(Server, HeaderIsCanonicalMultiValue) {
  Header seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    seen = r.header;
    w.Header().Add("x-multi", "1");
    w.Header().Add("X-MULTI", "2");
  });
  RawClient c(srv.addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\naccept: a\r\nACCEPT: b\r\nx-agent-jwt: t\r\n\r\n");
  Reply r = c.Read();
  ASSERT_NE(seen.Values("Accept"), nullptr);
  EXPECT_EQ(*seen.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen.Get("X-Agent-Jwt"), "t");
  EXPECT_FALSE(seen.Has("Host"));
  EXPECT_EQ(*r.header.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
}

// The exchanges of one connection reuse its headers' room: each request sees its own fields
// alone, trimmed, without Host, Transfer-Encoding or a chunked body's trailer, and each reply
// carries only what its own handler set, however many fields the exchange before it had.
TEST(Server, EachExchangeOfAConnectionSeesOnlyItsOwnFields) {
  std::string many;
  Header many_seen;
  std::string many_head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: d\r\n";
  for (int i = 0; i < 24; ++i) {
    many += fmt::format("x-f-{:02}: \t value {} \t\r\n", i, i);
    many_seen.Add(fmt::format("X-F-{:02}", i), fmt::format("value {}", i));
    many_head += fmt::format("X-F-{:02}: value {}\r\n", i, i);
  }
  many_seen.Add("Accept", "a");
  many_head += "\r\n";
  Header two_seen;
  two_seen.Add("X-A", "2");
  two_seen.Add("X-B", "1");
  two_seen.Add("X-B", "3");
  Header chunked_seen;
  chunked_seen.Add("X-C", "4");
  struct Exchange {
    std::string name;
    std::string request;
    Header seen;
    std::string head;
  };
  const std::vector<Exchange> exchanges = {
      {"many fields", "GET / HTTP/1.1\r\nHost: h\r\naccept: a\r\n" + many + "\r\n", many_seen,
       many_head},
      {"a few fields", "GET / HTTP/1.1\r\nX-B: 1\r\nHost: h\r\nx-a: 2\r\nx-b: 3\r\n\r\n", two_seen,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: d\r\nX-A: 2\r\nX-B: 1\r\nX-B: 3\r\n\r\n"},
      {"a chunked body with a trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-C: 4\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
       chunked_seen, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: d\r\nX-C: 4\r\n\r\n"},
      {"no fields", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", Header(),
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: d\r\n\r\n"},
      {"many fields again", "GET / HTTP/1.1\r\nHost: h\r\naccept: a\r\n" + many + "\r\n", many_seen,
       many_head},
  };
  std::mutex mu;
  std::vector<Header> seen;
  std::vector<std::string> hosts;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    std::array<uint8_t, 16> buf;
    while (r.body->Read(buf)) {
    }
    {
      std::lock_guard lock(mu);
      seen.push_back(r.header);
      hosts.push_back(r.host);
    }
    w.Header().Set("Date", "d");
    for (const auto& [name, values] : r.header) {
      if (name.starts_with("X-")) {
        for (const std::string& v : values) w.Header().Add(name, v);
      }
    }
    w.WriteString("ok");
  });
  RawClient c(srv.addr());
  for (size_t i = 0; i < exchanges.size(); ++i) {
    const Exchange& ex = exchanges[i];
    SCOPED_TRACE(ex.name);
    c.Send(ex.request);
    EXPECT_EQ(c.ReadHead(), ex.head);
    std::string body;
    for (uint8_t b; body.size() < 2;) {
      auto n = c.conn().Read(std::span<uint8_t>(&b, 1));
      ASSERT_TRUE(n.has_value());
      body.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(body, "ok");
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i], ex.seen);
    EXPECT_EQ(hosts[i], "h");
  }
}

// The head of a reply, byte for byte: the status line, the header's names in order with every
// value (blanks and tabs at either end trimmed), the Date the handler gave or the server's, and
// the Connection field that the request's protocol and the reply's fate call for.
TEST(Server, ReplyHeadIsWrittenByteForByte) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string head;  // "<date>" stands for the server's Date value
  };
  const std::vector<Case> cases = {
      {"values in order and trimmed", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 201,
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nDate: d\r\nX-A: 1\r\nX-A: 2\r\n"
       "X-B: padded  value\r\nX-Empty: \r\n\r\n"},
      {"the server's date", "GET /nodate HTTP/1.1\r\nHost: h\r\n\r\n", 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: <date>\r\n\r\n"},
      {"kept alive over 1.0", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nDate: d\r\nX-A: 1\r\nX-A: 2\r\n"
       "X-B: padded  value\r\nX-Empty: \r\nConnection: keep-alive\r\n\r\n"},
      {"closed on request", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: d\r\nX-A: 1\r\nX-A: 2\r\n"
       "X-B: padded  value\r\nX-Empty: \r\nConnection: close\r\n\r\n"},
      {"a status without a reason", "GET /nodate HTTP/1.1\r\nHost: h\r\n\r\n", 599,
       "HTTP/1.1 599 status code 599\r\nContent-Length: 2\r\nDate: <date>\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv([&](ResponseWriter& w, Request& r) {
      if (r.path != "/nodate") {
        w.Header().Set("Date", "d");
        w.Header().Add("x-a", "1");
        w.Header().Add("X-A", "2");
        w.Header().Set("X-B", " \tpadded  value\t ");
        w.Header().Set("X-Empty", "  ");
        // Whatever the handler says, the server decides the connection's fate.
        w.Header().Set("Connection", "upgrade");
      }
      w.WriteHeader(tc.status);
      w.WriteString("ok");
    });
    RawClient c(srv.addr());
    c.Send(tc.request);
    std::string head = c.ReadHead();
    if (const size_t at = tc.head.find("<date>"); at != std::string::npos) {
      // "Thu, 17 Dec 2026 10:00:00 GMT": 29 characters of the server's clock.
      ASSERT_GE(head.size(), at + 29);
      EXPECT_EQ(head.substr(at + 25, 4), " GMT");
      head.replace(at, 29, "<date>");
    }
    EXPECT_EQ(head, tc.head);
  }
}

TEST(Server, RequestCarriesRemoteAddressAndContext) {
  std::string remote;
  bool live = false;
  mctx::Context ctx = mctx::Context::Background();
  TestServer srv([&](ResponseWriter&, Request& r) {
    remote = r.remote_addr;
    live = r.ctx.Err().IsNil();
    ctx = r.ctx;
  });
  RawClient c(srv.addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(remote, c.conn().LocalAddr());
  EXPECT_TRUE(live);
  EXPECT_TRUE(merrors::Is(ctx.Err(), merrors::ErrCanceled));  // ends with its exchange
}

// The memory the process holds, in KiB: its resident set, or under AddressSanitizer the bytes
// its allocator has handed out and not taken back. That sanitizer keeps freed blocks in
// quarantine (hundreds of MiB) before it reuses them, so there the resident set grows with every
// buffer this test's own reader frees, whatever the server holds.
long MemoryInUseKiB() {
#if defined(VELLICOR_ASAN)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
#endif
}

TEST(Server, GigabyteStreamedReplyKeepsMemoryBounded) {
  constexpr size_t kPiece = 64 << 10;
  constexpr size_t kPieces = (size_t{1} << 30) / kPiece;
  TestServer srv([](ResponseWriter& w, Request&) {
    std::string piece(kPiece, 'z');
    for (size_t i = 0; i < kPieces; ++i) {
      if (!w.WriteString(piece)) return;
    }
  });
  RawClient c(srv.addr());
  long before = MemoryInUseKiB();
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head = c.ReadHead();
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // Reads the chunked stream raw and counts payload bytes.
  size_t payload = 0;
  long peak = before;
  std::vector<uint8_t> buf(1 << 20);
  std::string pending;
  bool done = false;
  for (int reads = 0; !done; ++reads) {
    auto n = c.conn().Read(buf);
    ASSERT_TRUE(n.has_value());
    pending.append(reinterpret_cast<char*>(buf.data()), *n);
    size_t pos = 0;
    for (;;) {
      size_t eol = pending.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t size = std::stoul(pending.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) {
        done = true;
        break;
      }
      if (pending.size() < eol + 2 + size + 2) break;
      payload += size;
      pos = eol + 2 + size + 2;
    }
    pending.erase(0, pos);
    if (reads % 256 == 0) peak = std::max(peak, MemoryInUseKiB());
  }
  EXPECT_EQ(payload, size_t{1} << 30);
  EXPECT_LT(peak - before, 32 * 1024) << "memory in use grew by " << (peak - before) << " KiB";
}

TEST(Server, GracefulShutdownWaitsForSlowReply) {
  mconc::Event started, release;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.WriteString("first ");
    w.Flush();
    started.Set();
    release.Wait();
    w.WriteString("last");
  });
  RawClient busy(srv.addr());
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(started.WaitFor(10s));
  mconc::Event shut_done;
  merrors::Error shut_err;
  std::thread shutter([&] {
    shut_err = srv.server().Shutdown(mctx::Context::Background());
    shut_done.Set();
  });
  EXPECT_TRUE(merrors::Is(srv.JoinServe(), ErrServerClosed));
  EXPECT_FALSE(mnet::Dial(srv.addr(), 5s).has_value());  // no longer accepting
  EXPECT_FALSE(shut_done.IsSet());
  release.Set();
  Reply r = busy.Read();
  EXPECT_EQ(r.body, "first last");
  EXPECT_TRUE(busy.AtEof());  // its header left before the shutdown; the close comes after
  shutter.join();
  EXPECT_TRUE(shut_err.IsNil()) << shut_err.Text();
}

TEST(Server, ShutdownClosesIdleConnectionsAndGivesUpAtDeadline) {
  mconc::Event started, release;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.Set();
      release.Wait();
    }
    w.WriteString("ok");
  });
  RawClient idle(srv.addr());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().body, "ok");
  RawClient busy(srv.addr());
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(started.WaitFor(10s));
  auto [ctx, cancel] = mctx::WithCancel(mctx::Context::Background());
  cancel();
  EXPECT_TRUE(merrors::Is(srv.server().Shutdown(ctx), merrors::ErrCanceled));
  EXPECT_TRUE(idle.AtEof());
  release.Set();
  EXPECT_EQ(busy.Read().body, "ok");
}

TEST(Server, CloseEndsRunningExchanges) {
  mconc::Event started;
  merrors::Error write_err;
  mconc::Event handler_done;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    started.Set();
    std::string piece(1 << 16, 'x');
    for (;;) {
      auto n = w.WriteString(piece);
      if (!n) {
        write_err = n.error();
        break;
      }
    }
    handler_done.Set();
  });
  RawClient c(srv.addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // never read: the server's writes block
  ASSERT_TRUE(started.WaitFor(10s));
  srv.server().Close();
  ASSERT_TRUE(handler_done.WaitFor(10s));
  EXPECT_TRUE(merrors::Is(write_err, merrors::ErrClosed)) << write_err.Text();
}

TEST(Server, ListenerClosedElsewhereEndsServeWithItsError) {
  TestServer srv(Echo);
  srv.listener().Close();
  merrors::Error err = srv.JoinServe();
  EXPECT_TRUE(merrors::Is(err, merrors::ErrClosed)) << err.Text();
  EXPECT_TRUE(err.Text().ends_with("use of closed network connection")) << err.Text();
}

TEST(Server, BodyReadAfterTheExchangeFails) {
  BodyPtr kept;
  TestServer srv([&](ResponseWriter& w, Request& r) { kept = r.body; });
  RawClient c(srv.addr());
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(c.Read().status, 200);
  uint8_t buf[4];
  auto n = kept->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "read on a closed request body");
}

// The threads the server keeps watching its answered connections at most: its sets' watchers.
size_t Watchers() {
  return Server::State::kHotSets * mnet::RecentWatchersPerSet(Server::State::kHotSets);
}

// Threads at work now: the task pool's not idle, and the poller's not waiting for an event.
size_t BusyThreads() {
  const mconc::PoolStats p = mconc::TaskPoolStats();
  const mnet::Poller::ThreadFigures f = mnet::Poller::Shared().Threads();
  return (p.threads - p.idle) + (f.alive - f.waiting);
}

// BusyThreads once they have fallen to `bound`, or when `patience` has passed: threads that
// served a moment ago take a moment to go back, a long one on a loaded machine.
size_t SettledBusyThreads(size_t bound, mconc::Duration patience = 120s) {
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
bool ClosedByIdleTime(RawClient& c, mconc::FakeClock& clock, int tries) {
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

// The header time runs on a fake clock, so that a loaded machine's slow first read is not taken
// for a client that never finishes its header.
TEST(Server, IdleAndHeaderTimeoutsCloseTheConnection) {
  mconc::FakeClock clock;
  ServerOptions opt;
  opt.idle_timeout = 50ms;
  opt.read_header_timeout = 60s;
  opt.clock = &clock;
  TestServer srv(Echo, opt);
  RawClient kept(srv.addr());
  kept.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(kept.Read().status, 200);
  EXPECT_TRUE(ClosedByIdleTime(kept, clock, 500));
  RawClient slow(srv.addr());
  slow.Send("GET / HTTP/1.1\r\nHost:");  // never finishes its header
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(60s);
  EXPECT_TRUE(slow.Dropped());
}

// Headers that come in pieces, of first requests and of later ones on kept-alive connections,
// are parsed as the pieces arrive, and no thread waits for the rest meanwhile: many slow
// senders cannot take the server's threads. Each request is served once its header is whole.
TEST(Server, HeadersThatComeInPiecesHoldNoThreadMeanwhile) {
  mconc::FakeClock clock;  // never moved: no header time runs out
  ServerOptions opt;
  opt.read_header_timeout = 60s;
  opt.clock = &clock;
  TestServer srv(Echo, opt);
  constexpr int kClients = 64;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.addr()));
    if (i % 2 == 1) {
      clients[i]->Send("GET /before HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_EQ(clients[i]->Read().status, 200) << i;
    }
    clients[i]->Send(fmt::format("GET /{} HTTP/1.1\r\nHo", i));
  }
  EXPECT_LE(SettledBusyThreads(Watchers()), Watchers());
  for (auto& c : clients) c->Send("st: h\r\nX-Slow: ");
  EXPECT_LE(SettledBusyThreads(Watchers()), Watchers());
  for (auto& c : clients) c->Send("1\r\n\r\n");
  for (int i = 0; i < kClients; ++i) {
    Reply r = clients[i]->Read();
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, fmt::format("GET /{} host=h body= agent=", i));
  }
}

// A peer that stops sending the body it announced, or stops taking the replies it asked for,
// ends its exchange once it has stalled for the stall time, and the connection closes, not
// before. More such peers than the server's watching threads. A body that stops coming is
// awaited in the poller: no peer holds a thread meanwhile, and neither does a reply within the
// writer's bound of pending bytes, whose rest waits in the poller for the peer. A longer reply
// that is not taken holds its thread until the stall time passes, and then lets go of it. The stall
// time is real time (socket waits and read deadlines). The replies begin together, once every
// peer's first one has reached the handler: a loaded machine may serve the peers further apart than
// the stall time, and then the first ones let go before the last begins.
struct StallCase {
  std::string name;
  std::string request;  // sent `repeat` times at once, no reply read until the server gave up
  int repeat = 1;
  int max_replies = 1;  // what the peer can get before the close
  bool holds_thread = false;
  bool small_window = false;  // the peer's buffers are small: its replies back up soon
};

class StallTest : public ::testing::TestWithParam<StallCase> {};

// A reply longer than the peer's socket takes at once, shorter than what the writer keeps for it.
const std::string& MidReply() {
  static const std::string reply(48 << 10, 'm');
  return reply;
}

TEST_P(StallTest, TheExchangeEndsAndItsThreadIsFreed) {
  const StallCase& tc = GetParam();
  ServerOptions opt;
  opt.stall_timeout = 2s;
  const size_t peers = 2 * Watchers();
  std::mutex mu;
  std::condition_variable all_entered;
  std::set<std::string> entered;  // the peers whose replies have reached the handler
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/mid") {
          (void)w.WriteString(MidReply());
          return;
        }
        if (r.path != "/big") return Echo(w, r);
        {
          std::unique_lock lock(mu);
          entered.insert(r.remote_addr);
          all_entered.notify_all();
          all_entered.wait_for(lock, 30s, [&] { return entered.size() >= peers; });
        }
        const std::string piece(64 << 10, 'b');
        for (int i = 0; i < 16; ++i) {
          if (!w.WriteString(piece)) return;
        }
      },
      opt);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::string all;
  for (int i = 0; i < tc.repeat; ++i) all += tc.request;
  std::vector<mconc::TimePoint> sent;
  for (size_t i = 0; i < peers; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.addr()));
    if (tc.small_window) mnet::ShrinkBuffers(*clients.back()->conn().Socket());
    sent.push_back(mconc::RealClock().Now());
    clients.back()->Send(all);
  }
  if (tc.holds_thread) {
    // Each stalled exchange holds its thread for a while ...
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(all_entered.wait_for(lock, 30s, [&] { return entered.size() >= peers; }));
    }
    EXPECT_GE(BusyThreads(), peers);
  }
  // ... and lets go of it once the peer has stalled for the stall time (a body awaited in the
  // poller holds none at all).
  EXPECT_LE(SettledBusyThreads(Watchers()), Watchers());
  // A peer that reads takes its reply: the ones whose replies are not taken stay away for the
  // stall time, with as much again to spare, before they read what came (a reply that waits in
  // the poller holds no thread whose end the wait above could see).
  if (tc.holds_thread || tc.small_window) std::this_thread::sleep_for(2 * opt.stall_timeout);
  for (size_t i = 0; i < peers; ++i) {
    int replies = 0;
    while (clients[i]->Read().status != 0) ++replies;
    EXPECT_LE(replies, tc.max_replies) << i;
    EXPECT_GE(mconc::RealClock().Now() - sent[i], opt.stall_timeout) << i << " closed early";
  }
  RawClient next(srv.addr());
  next.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(next.Read().status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Server, StallTest,
    ::testing::Values(
        StallCase{"BodyStopsComing",
                  "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789"},
        StallCase{"ChunkedBodyStopsComing",
                  "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "64\r\n0123456789"},
        StallCase{"RepliesNotTaken", "GET /big HTTP/1.1\r\nHost: h\r\n\r\n", 64, 63, true},
        StallCase{"RepliesWithinTheBoundNotTaken", "GET /mid HTTP/1.1\r\nHost: h\r\n\r\n",
                  // More than the kernel's buffers of both ends hold.
                  160, 159, false, true}),
    [](const auto& info) { return info.param.name; });

// Peers that pipeline requests and take none of their replies for a while: each reply within the
// writer's bound waits in the poller for its peer, so the server holds no thread for them
// however many there are, and once the peers read every reply comes, whole and in order.
TEST(Server, RepliesAPeerDoesNotTakeWaitInThePollerUntilItReads) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.WriteString(r.path + " ");
    w.WriteString(MidReply());
  });
  const size_t peers = 4 * Watchers();
  constexpr int kDepth = 8;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < peers; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.addr()));
    // Small buffers, so that the replies back up soon (smaller than a segment, they would
    // slow the reading down to the kernel's window probes).
    mnet::ShrinkBuffers(*clients.back()->conn().Socket());
    std::string burst;
    for (int d = 0; d < kDepth; ++d) {
      burst += fmt::format("GET /{}/{} HTTP/1.1\r\nHost: h\r\n\r\n", i, d);
    }
    clients.back()->Send(burst);
  }
  EXPECT_LE(SettledBusyThreads(Watchers()), Watchers());
  for (size_t i = 0; i < peers; ++i) {
    clients[i]->conn().SetReadDeadline(mconc::RealClock().Now() + 30s);
    for (int d = 0; d < kDepth; ++d) {
      const Reply r = clients[i]->Read();
      ASSERT_EQ(r.status, 200) << i << " " << d;
      EXPECT_EQ(r.body, fmt::format("/{}/{} {}", i, d, MidReply())) << i << " " << d;
    }
  }
}

// What a client of a plain HTTP port may send that is no request at all: a TLS record's first
// byte, the start of a ClientHello, a line of junk. Each is answered 400 at once.
const std::vector<std::string> kJunk = {
    "\x16", std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11), "GARBAGE\r\n\r\n"};

// A request body framed so and sent in two pieces: the header with the first piece, the rest.
struct BodyPieces {
  std::string head_and_first;  // after the request line and Host
  std::string rest;
};

// Bodies that come in pieces, sized and chunked, of first requests and of later ones on
// kept-alive connections, are gathered as the pieces arrive, and refused peers are read from for
// a moment before their close, with no thread waiting for either meanwhile: many slow senders
// and many refused peers cannot take the server's threads. Other clients are served meanwhile,
// each body is served whole once its last piece comes, and a refused peer's connection ends
// once the peer closes it.
TEST(Server, BodiesInPiecesAndRefusedPeersHoldNoThreadMeanwhile) {
  ServerOptions opt;
  opt.stall_timeout = 60s;  // never reached: the pieces come well within it
  opt.linger_time = 60s;    // the refused connections end when their peers close them
  TestServer srv(Echo, opt);
  const std::string body(1000, 'b');
  const std::vector<BodyPieces> framings = {
      {"Content-Length: 1000\r\n\r\n" + body.substr(0, 10), body.substr(10)},
      {"Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + body.substr(0, 10),
       body.substr(10) + "\r\n0\r\n\r\n"},
      // Cut inside the second chunk's size line.
      {"Transfer-Encoding: chunked\r\n\r\n1f4\r\n" + body.substr(0, 500) + "\r\n1",
       "f4\r\n" + body.substr(500) + "\r\n0\r\n\r\n"},
  };
  constexpr int kClients = 64;
  std::vector<std::unique_ptr<RawClient>> senders, refused;
  for (int i = 0; i < kClients; ++i) {
    senders.push_back(std::make_unique<RawClient>(srv.addr()));
    RawClient& c = *senders.back();
    if (i % 2 == 1) {
      c.Send("GET /before HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_EQ(c.Read().status, 200) << i;
    }
    c.Send(fmt::format("POST /{} HTTP/1.1\r\nHost: h\r\n", i) +
           framings[i % framings.size()].head_and_first);
    refused.push_back(std::make_unique<RawClient>(srv.addr()));
    refused.back()->Send(kJunk[i % kJunk.size()]);
    ASSERT_EQ(refused.back()->Read().status, 400) << i;
  }
  EXPECT_LE(SettledBusyThreads(Watchers()), Watchers());
  RawClient other(srv.addr());
  other.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(other.Read().status, 200);
  // What a refused peer sends after its reply is still read (a closed socket would answer it
  // with a reset); then the peer closes.
  for (auto& c : refused) {
    c->Send("more bytes");
    EXPECT_TRUE(c->AtEof());
    c->conn().CloseWrite();
  }
  for (int i = 0; i < kClients; ++i) senders[i]->Send(framings[i % framings.size()].rest);
  for (int i = 0; i < kClients; ++i) {
    Reply r = senders[i]->Read();
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, fmt::format("POST /{} host=h body={} agent=", i, body)) << i;
  }
  // The refused connections ended with their peers, long before their linger time: a graceful
  // stop does not wait for it.
  auto [ctx, cancel] = mctx::WithTimeout(mctx::Context::Background(), 30s);
  EXPECT_TRUE(srv.server().Shutdown(ctx).IsNil());
  cancel();
}

// A refused connection is read from after its reply until the peer closes it, past a bound of
// bytes, or for the linger time, whichever comes first; either way the connection then ends,
// and a graceful stop returns. A linger that waited for its time when the peer had closed, or
// that did not end at its bound, would keep the stop waiting past its deadline.
struct LingerCase {
  std::string name;
  mconc::Duration linger_time;
  std::function<void(RawClient&)> peer;  // after the refusal's reply has been read
};

void PrintTo(const LingerCase& c, std::ostream* os) { *os << c.name; }

class LingerTest : public ::testing::TestWithParam<LingerCase> {};

TEST_P(LingerTest, TheConnectionEndsAndAStopNeedNotWait) {
  const LingerCase& tc = GetParam();
  ServerOptions opt;
  opt.linger_time = tc.linger_time;
  TestServer srv(Echo, opt);
  RawClient c(srv.addr());
  c.Send("GARBAGE\r\n\r\n");
  const mconc::TimePoint refused = mconc::RealClock().Now();
  Reply r = c.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "400 Bad Request");
  tc.peer(c);
  auto [ctx, cancel] = mctx::WithTimeout(mctx::Context::Background(), 30s);
  EXPECT_TRUE(srv.server().Shutdown(ctx).IsNil());
  cancel();
  if (tc.linger_time < 30s) {
    EXPECT_GE(mconc::RealClock().Now() - refused, tc.linger_time) << "the linger ended early";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Server, LingerTest,
    ::testing::Values(LingerCase{"PeerCloses", 60s,
                                 [](RawClient& c) {
                                   c.Send(std::string(100 << 10, 'x'));
                                   c.conn().CloseWrite();
                                 }},
                      // Past 4 MiB the rest is not read: the peer's write then fails or
                      // stays unread, and the connection is closed all the same.
                      LingerCase{"PeerSendsPastTheBound", 60s,
                                 [](RawClient& c) {
                                   c.conn().SetWriteDeadline(mconc::RealClock().Now() + 30s);
                                   const std::string piece(1 << 20, 'x');
                                   for (int i = 0; i < 8; ++i) {
                                     if (!c.conn().WriteString(piece)) break;
                                   }
                                 }},
                      LingerCase{"PeerStaysSilent", 2s, [](RawClient&) {}}),
    [](const auto& info) { return info.param.name; });

// Connections just answered wait together, watched by a few threads, for their next request:
// connections taking turns are all answered in order, on no more threads than those few, and
// each moves on to the poller (whose idle time then ends it) once the server's clock says its
// moment has passed. A few connections first wait a moment each on the thread that answered
// them; many go to the shared wait at once.
class AnsweredConnectionsTest : public ::testing::TestWithParam<int> {};

// The connections up to which an answered connection first waits on its own thread.
constexpr int kFew = static_cast<int>(mnet::kConnWait.http_own_thread_conns);

INSTANTIATE_TEST_SUITE_P(Server, AnsweredConnectionsTest, ::testing::Values(kFew * 3 / 4, kFew * 3),
                         [](const auto& info) { return fmt::format("{}Connections", info.param); });

TEST_P(AnsweredConnectionsTest, WaitTogetherThenInThePoller) {
  mconc::FakeClock clock;
  ServerOptions opt;
  opt.clock = &clock;
  opt.idle_timeout = 50ms;  // real time, kept by the poller
  TestServer srv(Echo, opt);
  const int conns = GetParam();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < conns; ++i) clients.push_back(std::make_unique<RawClient>(srv.addr()));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < conns; ++i) {
      clients[i]->Send(fmt::format("GET /{}/{} HTTP/1.1\r\nHost: h\r\n\r\n", i, round));
    }
    for (int i = 0; i < conns; ++i) {
      Reply r = clients[i]->Read();
      ASSERT_EQ(r.status, 200) << i << " " << round;
      EXPECT_TRUE(r.body.starts_with(fmt::format("GET /{}/{} ", i, round))) << r.body;
    }
  }
  // The fake clock has not moved: every connection is still among the recent ones, none holds
  // a thread of its own.
  const size_t watchers = Watchers();
  EXPECT_LE(SettledBusyThreads(watchers), watchers);
  // Past the moment, each is handed to the poller, and the idle time closes it.
  for (int i = 0; i < conns; ++i) EXPECT_TRUE(ClosedByIdleTime(*clients[i], clock, 500)) << i;
}

// A quiet connection among busy ones still moves on to the poller once its moment has passed,
// and the idle time ends it: requests streaming through every shared wait must not keep it there
// for ever. More connections than answer on their own thread, so that all wait together.
TEST(Server, QuietConnectionAmongBusyOnesStillReachesItsIdleTime) {
  mconc::FakeClock clock;
  // Long enough that a busy connection waiting for its client's next turn (slow under a
  // sanitizer) is not taken for an idle one.
  TestServer srv(Echo, ServerOptions{.idle_timeout = 500ms, .clock = &clock});
  constexpr int kConns = kFew * 3 / 2;
  constexpr int kBusyThreads = 8;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.addr()));
    clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(clients.back()->Read().status, 200) << i;
  }
  RawClient& quiet = *clients[0];
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < kBusyThreads; ++t) {
    busy.emplace_back([&, t] {
      // Every connection of the thread's share has a request in flight at once, so that the
      // shared waits see no pause.
      for (int round = 0; round < 20000 && !done.load(); ++round) {
        for (int i = 1 + t; i < kConns; i += kBusyThreads) {
          clients[i]->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        }
        for (int i = 1 + t; i < kConns; i += kBusyThreads) {
          if (clients[i]->Read().status != 200) ++failures;
        }
      }
    });
  }
  const bool closed = ClosedByIdleTime(quiet, clock, 200);
  done.store(true);
  for (auto& th : busy) th.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(failures.load(), 0);
}

// After a long reply a connection waits in the set of the CPU its bytes arrive on, so a peer
// that moves between CPUs moves its connection between sets: each request is still answered
// (the thread that parked it follows the set it went to, not the one it was in), and once quiet
// it still reaches the poller and its idle time. More connections than answer on their own
// thread, so that the sets are used.
TEST(Server, ConnectionWhosePeerMovesBetweenCpusIsAnsweredInEachSet) {
  mconc::FakeClock clock;
  // Longer than the server's threshold for a long reply (64 KiB).
  const std::string padding(100 << 10, 'x');
  TestServer srv(
      [&padding](ResponseWriter& w, Request& r) {
        w.WriteString(r.Target() + " ");
        if (r.path != "/") w.WriteString(padding);
      },
      ServerOptions{.idle_timeout = 5s, .clock = &clock});
  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < kFew + kFew / 4; ++i) {
    others.push_back(std::make_unique<RawClient>(srv.addr()));
    others.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(others.back()->Read().status, 200) << i;
  }
  // Past their moment the others wait in the poller and the sets' followers leave: each park
  // of the connection below finds its set without one, and the thread that parks it must
  // follow that set itself.
  clock.Advance(3s);
  // A pause of at most 5 s for them to leave, no check: the test's own threads count too, so
  // the figure never reaches 0.
  SettledBusyThreads(0, 5s);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  RawClient mover(srv.addr());
  int failures = 0;
  // On its own thread, so that pinning it leaves the test's other threads where they were.
  std::thread([&] {
    int served = 0;
    for (int round = 0; round < 3; ++round) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        (void)sched_setaffinity(0, sizeof one, &one);  // a refusal leaves it where it is
        mover.Send(fmt::format("GET /{} HTTP/1.1\r\nHost: h\r\n\r\n", served));
        const Reply r = mover.Read();
        if (r.status != 200 || r.body != fmt::format("/{} {}", served, padding)) ++failures;
        ++served;
      }
    }
  }).join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(ClosedByIdleTime(mover, clock, 500));
}

// Opens and keeps more connections than answer on their own thread, each answered once, so that
// the recent connections' sets are used from then on; the last one's socket has been parked in
// its set once, and is registered there from now on.
void OpenPastTheFew(TestServer& srv, std::vector<std::unique_ptr<RawClient>>& conns) {
  for (int i = 0; i <= kFew + kFew / 4; ++i) {
    conns.push_back(std::make_unique<RawClient>(srv.addr()));
    conns.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(conns.back()->Read().body, "/") << i;
  }
}

// A socket stays registered among the recent connections while it is served, so the edge of
// what its peer sends meanwhile finds nobody parked to take it: the connection's next parking
// must hand it back to be read, not leave it waiting for an edge that has passed. With the clock
// never moved no sweep sends it on to the poller either, so a lost edge leaves it unanswered.
// More connections than answer on their own thread, so that the sets are used.
TEST(Server, WhatComesWhileItsConnectionIsServedIsRead) {
  struct Case {
    const char* name;
    bool end_of_stream;  // the peer ends its side instead of sending its next request
  };
  for (const Case& tc : {Case{"next request", false}, Case{"end of stream", true}}) {
    SCOPED_TRACE(tc.name);
    mconc::FakeClock clock;  // never moved
    mconc::Event entered;
    mconc::Event release;
    TestServer srv(
        [&](ResponseWriter& w, Request& r) {
          if (r.path == "/hold") {
            entered.Set();
            release.Wait();
          }
          w.WriteString(r.path);
        },
        ServerOptions{.clock = &clock});
    std::vector<std::unique_ptr<RawClient>> conns;
    ASSERT_NO_FATAL_FAILURE(OpenPastTheFew(srv, conns));
    RawClient& c = *conns.back();
    c.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(entered.WaitFor(10s));
    if (tc.end_of_stream) {
      ASSERT_FALSE(c.conn().CloseWrite());
    } else {
      c.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    // Time for a follower to see the edge while the connection is busy (the order the test is
    // about); in the other order the connection is served all the same.
    std::this_thread::sleep_for(50ms);
    release.Set();
    c.conn().SetReadDeadline(mconc::RealClock().Now() + 10s);
    EXPECT_EQ(c.Read().body, "/hold");
    if (tc.end_of_stream) {
      EXPECT_TRUE(c.Dropped());
    } else {
      EXPECT_EQ(c.Read().body, "/next");
    }
  }
}

// A read takes at most its room from the socket; when pipelined requests fill it exactly, the
// rest already waits and no further edge will announce it, so the connection must read on before
// it parks. The clock never moves, so no sweep sends a forgotten connection on to the poller.
TEST(Server, PipelinedRequestsPastOneReadAreAllAnswered) {
  mconc::FakeClock clock;  // never moved
  TestServer srv([&](ResponseWriter& w, Request& r) { w.WriteString(r.path.substr(0, 6)); },
                 ServerOptions{.clock = &clock});
  std::vector<std::unique_ptr<RawClient>> conns;
  ASSERT_NO_FATAL_FAILURE(OpenPastTheFew(srv, conns));
  RawClient& c = *conns.back();
  // 16 requests of 1 KiB fill the server's 16 KiB read exactly; one more comes behind them.
  const std::string head = "GET /";
  const std::string tail = " HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string padded =
      head + "p" + std::string(1024 - head.size() - tail.size() - 1, 'x') + tail;
  ASSERT_EQ(padded.size(), 1024u);
  std::string burst;
  for (int i = 0; i < 16; ++i) burst += padded;
  burst += "GET /last HTTP/1.1\r\nHost: h\r\n\r\n";
  c.Send(burst);
  c.conn().SetReadDeadline(mconc::RealClock().Now() + 10s);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(c.Read().body, "/pxxxx") << i;
  EXPECT_EQ(c.Read().body, "/last");
}

// A request for `path` padded (in a last path segment) to exactly `size` bytes; unpadded at 0.
std::string PaddedRequest(const std::string& path, size_t size) {
  const std::string tail = " HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string head = "GET " + path;
  if (size == 0) return head + tail;
  return head + "/" + std::string(size - head.size() - tail.size() - 1, 'p') + tail;
}

// Pipelined requests are served in turns of kConnWait.http_pipelined_turn, the connection
// queueing for its next turn in between: every request is still answered, in order, whether the
// turn ends inside what one read brought, exactly at its end (the rest not yet read, so no edge
// announces it), or with nothing left; on a connection waiting on its own thread and on one
// among the recent ones.
TEST(Server, PipelinedRequestsAreAnsweredInOrderAcrossTurns) {
  constexpr int kTurn = static_cast<int>(mnet::kConnWait.http_pipelined_turn);
  constexpr size_t kRead = 16384;  // the server's socket read
  struct Case {
    int depth;
    int filling;  // the first `filling` requests fill one read of the server exactly
  };
  // A turn that ends exactly where one read ends, one whose end falls inside a read of many
  // requests, and one request that fills a read alone.
  const std::vector<Case> cases = {
      {1, 0},
      {kTurn - 1, 0},
      {kTurn, 0},
      {kTurn + 1, 0},
      {2 * kTurn, 0},
      {2 * kTurn + 1, 0},
      {64, 0},
      {kTurn + 4, kTurn},
      {16 + kTurn + 1, 16},
      {16, 16},
      {3, 1},
  };
  for (bool among_recent : {false, true}) {
    mconc::FakeClock clock;  // never moved: no sweep sends a forgotten connection on
    TestServer srv([&](ResponseWriter& w, Request& r) { w.WriteString(r.path.substr(0, 8)); },
                   ServerOptions{.clock = &clock});
    std::vector<std::unique_ptr<RawClient>> conns;
    if (among_recent) {
      ASSERT_NO_FATAL_FAILURE(OpenPastTheFew(srv, conns));
    } else {
      conns.push_back(std::make_unique<RawClient>(srv.addr()));
    }
    RawClient& c = *conns.back();
    for (const Case& tc : cases) {
      SCOPED_TRACE(
          fmt::format("recent {} depth {} filling {}", among_recent, tc.depth, tc.filling));
      std::string burst;
      for (int i = 0; i < tc.depth; ++i) {
        burst += PaddedRequest(fmt::format("/{:03}", i),
                               i < tc.filling ? kRead / static_cast<size_t>(tc.filling) : 0);
      }
      c.Send(burst);
      c.conn().SetReadDeadline(mconc::RealClock().Now() + 10s);
      for (int i = 0; i < tc.depth; ++i) {
        ASSERT_EQ(c.Read().body.substr(0, 4), fmt::format("/{:03}", i));
      }
    }
  }
}

// Connections that pipeline many slow requests and read nothing take every thread the poller
// runs callbacks on and every dispatched slot, and one more waits in its queue; a fresh client's
// request queues behind them. Each pipelining connection serves a turn of its requests, then
// queues again behind the fresh one, so the fresh one is answered before any of them has been
// served whole (a connection that served all it had buffered before letting its thread go would
// keep the fresh one waiting for at least one whole pipeline).
TEST(Server, FreshClientIsAnsweredBeforePipeliningPeersAreServedWhole) {
  constexpr int kDepth = 4 * static_cast<int>(mnet::kConnWait.http_pipelined_turn);
  constexpr int kMaxHogs = 1024;
  mconc::Event gate;  // the hogs' requests wait for it, so that their threads stay taken
  std::atomic<int> entered{0};
  std::vector<std::atomic<int>> served(kMaxHogs);
  std::atomic<int> served_whole_at_fresh{-1};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/fresh") {
      int whole = 0;
      for (auto& s : served) whole += s.load() == kDepth ? 1 : 0;
      served_whole_at_fresh.store(whole);
      w.WriteString("fresh");
      return;
    }
    const int hog = std::stoi(r.path.substr(5));
    if (served[hog].load() == 0) {
      entered.fetch_add(1);
      EXPECT_TRUE(gate.WaitFor(60s));
    }
    std::this_thread::sleep_for(1ms);
    served[hog].fetch_add(1);
    w.WriteString(r.path);
  });
  // Waits (bounded) until each hog opened is in a handler or queued for one; the queued count.
  auto settled = [&](int hogs) -> size_t {
    size_t queued = 0;
    for (int i = 0; i < 2000; ++i) {
      queued = mnet::Poller::Shared().Dispatched().queued;
      if (entered.load() + static_cast<int>(queued) >= hogs) break;
      std::this_thread::sleep_for(1ms);
    }
    return queued;
  };
  std::vector<std::unique_ptr<RawClient>> hogs;
  size_t queued = 0;
  while (queued < 4 && static_cast<int>(hogs.size()) < kMaxHogs) {
    hogs.push_back(std::make_unique<RawClient>(srv.addr()));
    std::string burst;
    for (int i = 0; i < kDepth; ++i)
      burst += fmt::format("GET /hog/{} HTTP/1.1\r\nHost: h\r\n\r\n", hogs.size() - 1);
    hogs.back()->Send(burst);
    queued = settled(static_cast<int>(hogs.size()));
  }
  ASSERT_GE(queued, 4u) << "the hogs never filled the poller's slots";
  RawClient fresh(srv.addr());
  fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 2000 && mnet::Poller::Shared().Dispatched().queued <= queued; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  gate.Set();
  EXPECT_EQ(fresh.Read().body, "fresh");
  EXPECT_EQ(served_whole_at_fresh.load(), 0) << "of " << hogs.size() << " pipelining peers";
  // Every hog's requests are answered all the same, in order.
  for (size_t h = 0; h < hogs.size(); ++h) {
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(hogs[h]->Read().body, fmt::format("/hog/{}", h)) << h << " " << i;
    }
  }
}

// A stop does not wait for the recent connections' moment or idle time: Shutdown and Close end
// them at once, and the server's destructor returns.
TEST(Server, StopEndsConnectionsWaitingAmongTheRecentOnes) {
  for (bool graceful : {true, false}) {
    mconc::FakeClock clock;  // never moved: the connections stay among the recent ones
    ServerOptions opt;
    opt.clock = &clock;
    auto srv = std::make_unique<TestServer>(Echo, opt);
    RawClient a(srv->addr());
    RawClient b(srv->addr());
    for (RawClient* c : {&a, &b}) {
      c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(c->Read().status, 200);
    }
    if (graceful) {
      EXPECT_TRUE(srv->server().Shutdown(mctx::Context::Background()).IsNil()) << graceful;
    } else {
      srv->server().Close();
    }
    EXPECT_TRUE(a.AtEof()) << graceful;
    EXPECT_TRUE(b.AtEof()) << graceful;
    srv.reset();
  }
}

// Hostile requests: each is answered (or, for a header that never ends, dropped once its time
// is over), its connection closes, nothing after it is served, and the server goes on serving
// the next client. The header time runs on a fake clock.
struct HostileCase {
  std::string name;
  std::string request;
  int status;  // 0: no reply at all
  std::string body;
  bool stall = false;  // the header never ends: the fake clock passes its time
  // Sent and answered on the same connection first: a later request's header time runs from
  // its first byte, as a first one's from the accept.
  std::string before = "";
};

class HostileTest : public ::testing::TestWithParam<HostileCase> {};

std::string Fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("X-F{}: v\r\n", i);
  return out;
}

// A body that reads as a second request if the server took the framing for none.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
std::string WithTransferEncoding(std::string_view te) {
  return fmt::format(
      "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: {}\r\nContent-Length: 0\r\n\r\n{}", te,
      kSmuggled);
}
std::string WithTransferEncodingOnly(std::string_view te) {
  return fmt::format("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: {}\r\n\r\n{}", te,
                     kSmuggled);
}

TEST_P(HostileTest, AnsweredClosedAndTheNextClientServed) {
  const HostileCase& tc = GetParam();
  mconc::FakeClock clock;
  ServerOptions opt;
  opt.read_header_timeout = 60s;
  opt.clock = &clock;
  TestServer srv(Echo, opt);
  {
    RawClient c(srv.addr());
    if (!tc.before.empty()) {
      c.Send(tc.before);
      ASSERT_EQ(c.Read().status, 200);
    }
    c.Send(tc.request);
    if (tc.stall) {
      ASSERT_TRUE(clock.AwaitTimers(1));
      clock.Advance(59s);
      RawClient other(srv.addr());  // a stalled client holds up no other
      other.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(other.Read().status, 200);
      clock.Advance(1s);
    }
    Reply got = c.Read();
    EXPECT_EQ(got.status, tc.status);
    if (tc.status != 0) {
      EXPECT_EQ(got.body, tc.body);
      EXPECT_EQ(got.header.Get("Connection"), "close");
      EXPECT_TRUE(c.AtEof()) << "nothing after the refused request is served";
    }
  }
  RawClient next(srv.addr());
  next.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  Reply r = next.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /next host=h body= agent=");
}

const std::string k431 = "431 Request Header Fields Too Large";
const std::string k400 = "400 Bad Request";

INSTANTIATE_TEST_SUITE_P(
    Server, HostileTest,
    ::testing::Values(
        // 65,534 bytes is past what a header field can hold at all.
        HostileCase{"FieldValueOf65534Bytes",
                    "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n",
                    431, k431},
        HostileCase{
            "FieldValueOneOverTheLimit",
            "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((32 << 10) + 1, 'v') + "\r\n\r\n",
            431, k431},
        HostileCase{"FieldNameOf70000Bytes",
                    "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(70000, 'N') + ": v\r\n\r\n", 431,
                    k431},
        HostileCase{"FieldNameOneOverTheLimit",
                    "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(1025, 'N') + ": v\r\n\r\n", 431,
                    k431},
        HostileCase{"TooManyFields", "GET / HTTP/1.1\r\nHost: h\r\n" + Fields(256) + "\r\n", 431,
                    k431},
        HostileCase{"TransferEncodingXchunked", WithTransferEncodingOnly("xchunked"), 400,
                    k400 + ": unsupported transfer encoding"},
        HostileCase{"TransferEncodingGzip", WithTransferEncodingOnly("gzip"), 400,
                    k400 + ": unsupported transfer encoding"},
        HostileCase{"TransferEncodingChunkedThenIdentity",
                    WithTransferEncodingOnly("chunked, identity"), 400,
                    k400 + ": unsupported transfer encoding"},
        HostileCase{"TransferEncodingBesideContentLength", WithTransferEncoding("gzip"), 400,
                    k400 + ": unsupported transfer encoding"},
        HostileCase{"HostPortNotANumber", "GET / HTTP/1.1\r\nHost: x:@evil.example\r\n\r\n", 400,
                    k400 + ": invalid port in Host header"},
        HostileCase{"HostPortEmpty", "GET / HTTP/1.1\r\nHost: x:\r\n\r\n", 400,
                    k400 + ": invalid port in Host header"},
        HostileCase{"HostPortOutOfRange", "GET / HTTP/1.1\r\nHost: x:65536\r\n\r\n", 400,
                    k400 + ": invalid port in Host header"},
        HostileCase{"HostPortSixDigits", "GET / HTTP/1.1\r\nHost: x:000080\r\n\r\n", 400,
                    k400 + ": invalid port in Host header"},
        HostileCase{"HostIPv6PortNotANumber", "GET / HTTP/1.1\r\nHost: [::1]:8x\r\n\r\n", 400,
                    k400 + ": invalid port in Host header"},
        HostileCase{"HeaderThatNeverEnds", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: a", 0, "", true},
        HostileCase{"NothingSent", "", 0, "", true},
        HostileCase{"LaterHeaderThatNeverEnds", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: a", 0, "",
                    true, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

// The limits themselves are served: a field value, a field name and a field count right at them.
TEST(Server, RequestAtEveryHeaderLimitIsServed) {
  TestServer srv(Echo);
  RawClient c(srv.addr());
  c.Send("GET /v HTTP/1.1\r\nHost: h:8080\r\nX-Big: " + std::string(32 << 10, 'v') + "\r\n" +
         std::string(1024, 'N') + ": v\r\n" + Fields(253) + "\r\n");
  EXPECT_EQ(c.Read().status, 200);
  c.Send("GET /ipv6 HTTP/1.1\r\nHost: [::1]:65535\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
}

// A handler that throws closes its connection only, with one error line; the server goes on.
TEST(Server, ThrowingHandlerClosesItsConnectionAndLogsOneLine) {
  std::vector<std::string> lines;
  std::mutex mu;
  ServerOptions opt;
  opt.logger =
      mlog::Logger(mlog::NewWriterSink(mlog::FuncOutput([&](std::string_view l) {
                                         std::lock_guard lock(mu);
                                         lines.emplace_back(l);
                                       }),
                                       std::make_shared<mlog::LevelSwitch>(mlog::Level::kDebug)));
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/throw") throw std::length_error("field value too large");
        if (r.path == "/alloc") throw std::bad_alloc();
        Echo(w, r);
      },
      opt);
  for (const char* path : {"/throw", "/alloc"}) {
    RawClient c(srv.addr());
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path));
    EXPECT_EQ(c.Read().status, 0);
  }
  RawClient next(srv.addr());
  next.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(next.Read().status, 200);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"error\":\"field value too large\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"level\":\"error\""), std::string::npos) << lines[1];
}

// ---------------------------------------------------------------------------------------------
// Under a low open-file limit, more connections than descriptors: the server runs in a child
// process (this test executable again, in the child mode below) so the limit is its own.

constexpr const char* kLimitChildEnv = "VELLICOR_MHTTP_LIMIT_CHILD";
constexpr rlim_t kChildOpenFiles = 48;

// The child: serves Echo under the limit, prints "port N" and then its log lines on standard
// output, and exits once standard input closes. With the variable set to "last", the child takes
// every descriptor but two before it prints the port (one for the accept loop's wake-up, if it has
// not made it yet), so that its first connection takes the last one.
TEST(ServerUnderDescriptorLimitChild, Serve) {
  const char* mode = std::getenv(kLimitChildEnv);
  if (mode == nullptr) GTEST_SKIP() << "runs as the child of Flood";
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  r.rlim_cur = kChildOpenFiles;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
  auto out = [](std::string_view line) { (void)!::write(1, line.data(), line.size()); };
  ServerOptions opt;
  opt.logger = mlog::Logger(
      mlog::NewWriterSink(mlog::FuncOutput(out), std::make_shared<mlog::LevelSwitch>()));
  TestServer srv(Echo, opt);
  if (std::string_view(mode) == "last") {
    std::vector<int> taken;
    for (rlim_t i = 0; i < kChildOpenFiles; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    ASSERT_GE(taken.size(), 2u);
    ::close(taken.back());
    ::close(taken[taken.size() - 2]);
  }
  out(fmt::format("port {}\n", srv.addr().substr(srv.addr().rfind(':') + 1)));
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  ::_exit(0);
}

// The flood comes with descriptors to spare at the start ("spare"), and with one left ("last"):
// then the first connection takes the last descriptor, and whatever the server needs besides
// must already be there.
class ServerUnderDescriptorLimit : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Server, ServerUnderDescriptorLimit, ::testing::Values("spare", "last"),
                         [](const auto& info) { return info.param; });

TEST_P(ServerUnderDescriptorLimit, FloodPastTheLimitThenServesAgain) {
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=ServerUnderDescriptorLimitChild.Serve";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kLimitChildEnv) + "=" + GetParam());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The child's next output line with its line end; "" at its end or after 30 s of silence.
  std::string pending;
  auto read_line = [&, fd = out_pipe[0]] {
    for (;;) {
      if (size_t nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl + 1);
        pending.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      const ssize_t n = ::poll(&p, 1, 30000) == 1 ? ::read(fd, buf, sizeof buf) : 0;
      if (n <= 0) return std::string();
      pending.append(buf, static_cast<size_t>(n));
    }
  };
  std::string port_line;
  // gtest's own lines come first.
  for (int i = 0; i < 100 && !port_line.starts_with("port "); ++i) port_line = read_line();
  ASSERT_TRUE(port_line.starts_with("port ")) << port_line;
  const std::string addr = "127.0.0.1:" + port_line.substr(5, port_line.size() - 6);

  {
    // Four times the child's descriptors, each connection idle and open.
    std::vector<std::shared_ptr<mnet::TcpConn>> flood;
    for (rlim_t i = 0; i < 4 * kChildOpenFiles; ++i) {
      auto c = mnet::Dial(addr, 5s);
      ASSERT_TRUE(c) << c.error().Text();
      flood.push_back(*c);
    }
    // One of the first, accepted before the limit was reached, is still served meanwhile.
    ASSERT_TRUE(flood.front()->WriteString("GET /during HTTP/1.1\r\nHost: h\r\n\r\n"));
    flood.front()->SetReadDeadline(mconc::RealClock().Now() + 10s);
    uint8_t buf[256];
    auto n = flood.front()->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_TRUE(std::string_view(reinterpret_cast<char*>(buf), *n).starts_with("HTTP/1.1 200"));
    // The server has run out of descriptors, logged it once and paused accepting...
    std::string refused;
    while (refused.find("accept failed; pausing") == std::string::npos) {
      refused = read_line();
      ASSERT_FALSE(refused.empty()) << "no refusal logged";
    }
    EXPECT_NE(refused.find("too many open files"), std::string::npos) << refused;
    // ...and lives on.
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the child lives through the flood";
  }
  // The flood is over: a new client is served once the server has caught up.
  bool served = false;
  for (int attempt = 0; attempt < 20 && !served; ++attempt) {
    RawClient c(addr);
    c.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    served = c.Read().status == 200;
  }
  EXPECT_TRUE(served);
  ::close(in_pipe[1]);
  std::string log;
  for (std::string line = read_line(); !line.empty(); line = read_line()) log += line;
  ::close(out_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
  // Logged at most once per interval: the line above was the only one.
  EXPECT_EQ(log.find("accept failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace vellicor::mhttp
