#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mhttp/server.h"
#include "pkg/mhttp/server_test_fixture.h"
#include "pkg/mnet/poller.h"

namespace vellicor::mhttp {
namespace {

using namespace std::chrono_literals;
using servertest::ClosedByIdleTime;
using servertest::Echo;
using servertest::kFew;
using servertest::OpenPastTheFew;
using servertest::RawClient;
using servertest::Reply;
using servertest::SettledBusyThreads;
using servertest::TestServer;
using servertest::Watchers;

// Connections just answered wait together, watched by a few threads, for their next request:
// connections taking turns are all answered in order, on no more threads than those few, and
// each moves on to the poller (whose idle time then ends it) once the server's clock says its
// moment has passed. A few connections first wait a moment each on the thread that answered
// them; many go to the shared wait at once.
class AnsweredConnectionsTest : public ::testing::TestWithParam<int> {};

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

}  // namespace
}  // namespace vellicor::mhttp
