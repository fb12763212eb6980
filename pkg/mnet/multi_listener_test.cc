/*
 * Runs MultiListener over real loopback sockets, with clients dialled in the same process. Most
 * tests build a Fixture, act on its listeners either directly or through multi, and then check
 * both what Accept returned and what the logger recorded. Dial succeeds once the kernel has queued
 * the connection, so a test can connect first and call Accept later from the same thread.
 */
#include "pkg/mnet/multi_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <set>
#include <thread>

#include "pkg/mnet/poll_fd.h"
#include "pkg/mnet/test_pair.h"

namespace vellicor::mnet {
namespace {

using namespace std::chrono_literals;

struct LogRecord {
  std::string msg, addr, err;
};

// Builds n listeners on ports the system picks and one MultiListener sharing them, so a test can
// close or break a single listener behind its back. The logger captures this, so the fixture has
// to outlive every Accept that may log; mu guards logs because those calls can come from other
// threads.
struct Fixture {
  std::mutex mu;
  std::vector<LogRecord> logs;
  std::vector<std::shared_ptr<TcpListener>> listeners;
  std::shared_ptr<MultiListener> multi;

  explicit Fixture(int n) {
    for (int i = 0; i < n; ++i) listeners.push_back(*Listen("127.0.0.1:0"));
    multi = NewMultiListener(
        [this](std::string_view msg, std::string_view addr, const merrors::Error& err) {
          // The views are copied into strings because they need not outlive the call.
          std::lock_guard lock(mu);
          logs.push_back({std::string(msg), std::string(addr), err.Text()});
        },
        listeners);
  }
  std::vector<LogRecord> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
};

// A failed ASSERT leaves only this helper, not the calling test, but it does so before error() is
// read from a successful result.
void ExpectClosed(const Result<std::shared_ptr<Conn>>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(merrors::Is(r.error(), merrors::ErrClosed)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "use of closed network connection");
}

// Accept runs twice to show that the first failure changes nothing for the second. An Error
// converts to true when it holds a failure, so EXPECT_FALSE on Close means success.
TEST(MultiListener, NoListeners) {
  MultiListener m(nullptr, {});
  for (int i = 0; i < 2; ++i) {
    auto r = m.Accept();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "no listeners");
  }
  EXPECT_EQ(m.Addr(), "");
  EXPECT_FALSE(m.Close());
}

TEST(MultiListener, AcceptsFromEveryListener) {
  Fixture f(2);
  EXPECT_EQ(f.multi->Addr(), f.listeners[0]->Addr());
  std::set<std::string> want, got;
  std::vector<std::shared_ptr<TcpConn>> clients;
  for (int round = 0; round < 3; ++round) {
    for (auto& l : f.listeners) {
      clients.push_back(*Dial(l->Addr(), 10s));
      // Both ends: the system may give two connections to different listeners one port.
      want.insert(clients.back()->LocalAddr() + ">" + clients.back()->RemoteAddr());
    }
  }
  // Three rounds over two listeners leave 6 connections queued, so each of these 6 calls finds one
  // without waiting for a new client. Local and remote swap places between the two ends, which is
  // why got is built in the opposite order from want.
  for (size_t i = 0; i < clients.size(); ++i) {
    auto c = f.multi->Accept();
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    got.insert((*c)->RemoteAddr() + ">" + (*c)->LocalAddr());
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(f.multi->Close());
  EXPECT_TRUE(f.Logs().empty());
}

TEST(MultiListener, ConcurrentAcceptersEachGetDistinctConnections) {
  Fixture f(2);
  constexpr int kAccepters = 4, kConns = 24;
  std::mutex mu;
  std::set<std::string> got;
  std::vector<std::thread> accepters;
  for (int a = 0; a < kAccepters; ++a) {
    accepters.emplace_back([&] {
      // The loop ends when Accept fails, which here happens once Close is called below.
      while (auto c = f.multi->Accept()) {
        std::lock_guard lock(mu);
        // Both ends: the system may give two connections to different listeners one port.
        EXPECT_TRUE(got.insert((*c)->RemoteAddr() + ">" + (*c)->LocalAddr()).second);
      }
    });
  }
  // Keeping the clients alive holds their local ports, so a pair seen twice would mean one
  // connection was delivered twice, not that a port was reused.
  std::vector<std::shared_ptr<TcpConn>> clients;
  for (int i = 0; i < kConns; ++i) clients.push_back(*Dial(f.listeners[i % 2]->Addr(), 10s));
  // Waits at most 1000 * 10 ms = 10 s for all 24 connections. Closing earlier could refuse some
  // that are still queued.
  for (int spins = 0; spins < 1000; ++spins) {
    {
      std::lock_guard lock(mu);
      if (got.size() == kConns) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(f.multi->Close());
  for (auto& t : accepters) t.join();
  // got needs no lock here, as the accepting threads have been joined.
  EXPECT_EQ(got.size(), static_cast<size_t>(kConns));
}

TEST(MultiListener, CloseFailsPendingAndLaterAccepts) {
  Fixture f(2);
  std::vector<std::future<Result<std::shared_ptr<Conn>>>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(std::async(std::launch::async, [&] { return f.multi->Accept(); }));
  }
  // Gives the three calls time to reach their poll. One that starts late must fail the same way,
  // so the result does not depend on the timing.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(f.multi->Close());
  for (auto& p : pending) ExpectClosed(p.get());
  ExpectClosed(f.multi->Accept());
  // Closing again only meets already-closed listeners, which is no error.
  EXPECT_FALSE(f.multi->Close());
  EXPECT_TRUE(f.Logs().empty());
}

TEST(MultiListener, CloseStrandsNoConnection) {
  Fixture f(1);
  // Connected in the kernel's queue, never taken by an Accept.
  auto client = *Dial(f.listeners[0]->Addr(), 10s);
  EXPECT_FALSE(f.multi->Close());
  // Bounds the read, so that a connection left hanging shows up as ErrTimeout instead of blocking
  // the test.
  client->SetReadDeadline(In(10s));
  uint8_t b[1];
  auto r = client->Read(b);
  ASSERT_FALSE(r.has_value());
  // The peer learns at once that nobody will serve it (reset or end of stream), no time-out.
  EXPECT_FALSE(merrors::Is(r.error(), merrors::ErrTimeout)) << r.error().Text();
}

// The waiting Accept has to survive losing listener 0 and still deliver from listener 1. Closing
// listener 1 as well leaves nothing to wait on, so the next Accept reports closed although multi
// itself was never closed.
TEST(MultiListener, ListenerClosedElsewhereDropsOutQuietly) {
  Fixture f(2);
  auto pending = std::async(std::launch::async, [&] { return f.multi->Accept(); });
  std::this_thread::sleep_for(50ms);
  f.listeners[0]->Close();
  auto client = *Dial(f.listeners[1]->Addr(), 10s);
  auto c = pending.get();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr(), client->LocalAddr());
  f.listeners[1]->Close();
  ExpectClosed(f.multi->Accept());
  EXPECT_TRUE(f.Logs().empty());
}

TEST(MultiListener, FailingListenerIsLoggedAndDropped) {
  Fixture f(2);
  // A listening socket shut down for reading fails every accept.
  ::shutdown(f.listeners[0]->poll_fd().fd(), SHUT_RD);
  auto client = *Dial(f.listeners[1]->Addr(), 10s);
  // next_ starts at 0, so this first Accept tries the broken listener before the one with the
  // client. That order guarantees the failure is logged by the time the connection is returned.
  auto c = f.multi->Accept();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto logs = f.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].msg, "listener accept error");
  EXPECT_EQ(logs[0].addr, f.listeners[0]->Addr());
  EXPECT_TRUE(
      logs[0].err.starts_with("could not accept a connection on " + f.listeners[0]->Addr() + ": "))
      << logs[0].err;
  f.multi->Close();
}

}  // namespace
}  // namespace vellicor::mnet
