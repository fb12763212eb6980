#include "pkg/mhttp/server_conn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mhttp/server.h"
#include "pkg/mhttp/server_knobs.h"
#include "pkg/mhttp/server_test_fixture.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn_wait.h"
#include "pkg/mnet/poller.h"
#include "pkg/mnet/test_pair.h"

namespace vellicor::mhttp {
namespace {

using namespace std::chrono_literals;
using internal::kServerKnobs;
using servertest::BusyThreads;
using servertest::ClosedByIdleTime;
using servertest::Echo;
using servertest::MidReply;
using servertest::OpenPastTheFew;
using servertest::RawClient;
using servertest::Reply;
using servertest::SettledBusyThreads;
using servertest::TestServer;
using servertest::Watchers;

// Request bodies past the server's bounds: half as long again as what is gathered before the
// handler runs, in one piece or in two chunks; four times what an unread body may be drained.
constexpr size_t kPastHeld = kServerKnobs.held_body_bytes * 3 / 2;
constexpr size_t kPastHeldChunk = kPastHeld / 2;
constexpr size_t kPastDrain = 4 * kServerKnobs.max_drain_bytes;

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
            fmt::format("POST /l HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", kPastHeld) +
                std::string(kPastHeld, 'l') + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n",
            {R(200, "POST /l host=h body=" + std::string(kPastHeld, 'l') + " agent=", {}, true),
             R(200, "GET /next host=h body= agent=")}},
        ExchangeCase{
            "LargeChunkedBodyIsReadWhole",
            "POST /l HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                fmt::format("{:x}\r\n{}\r\n", kPastHeldChunk, std::string(kPastHeldChunk, 'a')) +
                fmt::format("{:x}\r\n{}\r\n", kPastHeldChunk, std::string(kPastHeldChunk, 'b')) +
                "0\r\n\r\n" + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n",
            {R(200,
               "POST /l host=h body=" + std::string(kPastHeldChunk, 'a') +
                   std::string(kPastHeldChunk, 'b') + " agent=",
               {}, true),
             R(200, "GET /next host=h body= agent=")}},
        ExchangeCase{"UnreadLargeBodyClosesConnection",
                     fmt::format("POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n",
                                 kPastDrain) +
                         std::string(kPastDrain, 'b'),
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

// Nothing of one exchange outlives it on its connection: a second "Expect: 100-continue" gets
// its own interim reply, a GET after a HEAD its body, and a request after one whose body was
// held reads none of that body.
TEST(Server, EachExchangeStartsFromNothingOfTheOneBefore) {
  struct Step {
    std::string name;
    std::string head;   // the request's header, sent first
    bool continues;     // the interim reply comes before the body is sent
    std::string body;   // sent after the header (after the interim reply, if any)
    bool head_reply;    // the reply to a HEAD: no body follows its header
    std::string reply;  // the reply's body
  };
  const std::vector<Step> steps = {
      {"expects 100-continue",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
       "Expect: 100-continue\r\n\r\n",
       true, "data", false, "POST /a host=h body=data agent="},
      {"expects 100-continue again",
       "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
       "Expect: 100-continue\r\n\r\n",
       true, "abc", false, "POST /b host=h body=abc agent="},
      {"a HEAD", "HEAD /c HTTP/1.1\r\nHost: h\r\n\r\n", false, "", true, ""},
      {"a GET after the HEAD", "GET /d HTTP/1.1\r\nHost: h\r\n\r\n", false, "", false,
       "GET /d host=h body= agent="},
      {"a held body", "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", false, "12345",
       false, "POST /e host=h body=12345 agent="},
      {"no body after the held one", "GET /f HTTP/1.1\r\nHost: h\r\n\r\n", false, "", false,
       "GET /f host=h body= agent="},
  };
  TestServer srv(Echo);
  RawClient c(srv.addr());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    c.Send(step.head);
    if (step.continues) {
      ASSERT_EQ(c.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!step.body.empty()) c.Send(step.body);
    const Reply r = c.Read(step.head_reply);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, step.reply);
    ASSERT_TRUE(r.keep_alive);
  }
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

INSTANTIATE_TEST_SUITE_P(Server, LingerTest,
                         ::testing::Values(LingerCase{"PeerCloses", 60s,
                                                      [](RawClient& c) {
                                                        c.Send(std::string(100 << 10, 'x'));
                                                        c.conn().CloseWrite();
                                                      }},
                                           // Past kServerKnobs.max_linger_bytes the rest is not
                                           // read: the peer's write then fails or stays unread, and
                                           // the connection is closed all the same.
                                           LingerCase{"PeerSendsPastTheBound", 60s,
                                                      [](RawClient& c) {
                                                        c.conn().SetWriteDeadline(
                                                            mconc::RealClock().Now() + 30s);
                                                        const std::string piece(1 << 20, 'x');
                                                        for (size_t i = 0;
                                                             i < 2 * kServerKnobs.max_linger_bytes;
                                                             i += piece.size()) {
                                                          if (!c.conn().WriteString(piece)) break;
                                                        }
                                                      }},
                                           LingerCase{"PeerStaysSilent", 2s, [](RawClient&) {}}),
                         [](const auto& info) { return info.param.name; });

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
  constexpr size_t kRead = internal::kServerKnobs.read_bytes;  // the server's socket read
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

// The class comment's table of phases lists, row by row in Phase's order, exactly the moves that
// kPhaseTable (and so Move) allows: the comment a reader goes by cannot drift from the checks.
TEST(ConnectionPhases, ClassCommentListsTheMovesOfThePhaseTable) {
  std::ifstream in(std::string(MHTTP_SOURCE_DIR) + "/server_conn.h");
  ASSERT_TRUE(in) << "server_conn.h not found";
  const std::regex phase_name("k[A-Z][A-Za-z]*");
  std::vector<std::string> names;              // the first column, in order
  std::vector<std::vector<std::string>> next;  // the phases each row's last column names
  size_t next_col = std::string::npos;
  for (std::string line; std::getline(in, line);) {
    if (next_col == std::string::npos) {
      if (line.starts_with("//   phase ")) next_col = line.find("next phases");
      continue;
    }
    if (line == "//") break;  // the table's end
    if (line.starts_with("//   k")) {
      names.push_back(line.substr(5, line.find(' ', 5) - 5));
      next.emplace_back();
    }
    ASSERT_FALSE(names.empty()) << "a row before the first phase: " << line;
    if (line.size() <= next_col) continue;
    const std::string last = line.substr(next_col);
    for (std::sregex_iterator it(last.begin(), last.end(), phase_name), end; it != end; ++it) {
      next.back().push_back(it->str());
    }
  }
  ASSERT_NE(next_col, std::string::npos) << "no table of phases in the class comment";
  ASSERT_EQ(names.size(), std::size(internal::kPhaseTable));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    uint32_t listed = 0;
    for (const std::string& name : next[i]) {
      const auto at = std::find(names.begin(), names.end(), name);
      ASSERT_NE(at, names.end()) << "not a phase of the table: " << name;
      listed |= 1u << (at - names.begin());
    }
    EXPECT_EQ(listed, internal::kPhaseTable[i].next);
  }
}

}  // namespace
}  // namespace vellicor::mhttp
