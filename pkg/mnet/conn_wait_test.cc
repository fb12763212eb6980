#include "pkg/mnet/conn_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/mnet/prefix_conn.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/mnet/test_pair.h"
#include "pkg/mnet/tls.h"

namespace vellicor::mnet {
namespace {

using namespace std::chrono_literals;

// A server-side TLS connection over a real socket, never handshaken: a connection with a layer
// over its socket.
std::shared_ptr<TlsConn> LayeredConn(std::shared_ptr<Conn> raw) {
  auto pem = GenerateSelfSigned({});
  EXPECT_TRUE(pem.has_value());
  auto cert = Certificate::FromPem(pem->cert_pem, pem->key_pem);
  EXPECT_TRUE(cert.has_value());
  TlsConfig config;
  config.certificates.push_back(*cert);
  auto ctx = TlsContext::NewServer(config);
  EXPECT_TRUE(ctx.has_value());
  auto tls = TlsConn::Server(std::move(raw), *ctx);
  EXPECT_TRUE(tls.has_value());
  return *tls;
}

// Each ladder's rung for a plain, a layered and a sniffed (prefixed) connection on each side of
// its threshold, the threshold taken from the record.
TEST(ConnWait, ChooseWaitFollowsEachLadderAcrossItsThreshold) {
  TcpPair pair = MakeTcpPair();
  std::shared_ptr<Conn> plain = pair.server;
  std::shared_ptr<Conn> sniffed =
      std::make_shared<PrefixConn>(pair.server, std::vector<uint8_t>{1});
  std::shared_ptr<Conn> layered = LayeredConn(pair.server);
  struct Case {
    const char* name;
    const WaitLadder& ladder;
    Conn& conn;
    size_t conns;
    WaitPlace want;
  };
  const size_t http = kConnWait.http_own_thread_conns;
  const size_t reader = kConnWait.reader_own_thread_conns;
  const Case cases[] = {
      {"http plain, few", kHttpLadder, *plain, http, WaitPlace::kOwnThread},
      {"http plain, many", kHttpLadder, *plain, http + 1, WaitPlace::kRecent},
      {"http sniffed, many", kHttpLadder, *sniffed, http + 1, WaitPlace::kRecent},
      {"http layered, few", kHttpLadder, *layered, 1, WaitPlace::kOwnThread},
      {"http layered, many", kHttpLadder, *layered, http + 1, WaitPlace::kOwnThread},
      {"reader plain, few", kReaderLadder, *plain, reader, WaitPlace::kOwnThread},
      {"reader plain, many", kReaderLadder, *plain, reader + 1, WaitPlace::kPoller},
      {"reader layered, few", kReaderLadder, *layered, 1, WaitPlace::kPoller},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseWait(c.ladder, c.conn, c.conns), c.want) << c.name;
  }
}

// The wait on the thread sees bytes that come during it, under a layer too, and gives up
// without them.
TEST(ConnWait, ReadableWithinSeesTheSocketUnderAnyLayer) {
  TcpPair pair = MakeTcpPair();
  std::shared_ptr<TlsConn> layered = LayeredConn(pair.server);
  EXPECT_FALSE(ReadableWithin(*pair.server, 1ms));
  EXPECT_FALSE(ReadableWithin(*layered, 1ms));
  ASSERT_TRUE(pair.client->WriteString("x").has_value());
  EXPECT_TRUE(ReadableWithin(*pair.server, 10s));
  EXPECT_TRUE(ReadableWithin(*layered, 10s));
}

TEST(ConnWait, OwnThreadWaitersStopAtTheirBound) {
  OwnThreadWaiters waiters(kConnWait.reader_own_thread_waiters);
  for (size_t i = 0; i < kConnWait.reader_own_thread_waiters; ++i) {
    ASSERT_TRUE(waiters.TryEnter()) << i;
  }
  EXPECT_FALSE(waiters.TryEnter());
  waiters.Leave();
  EXPECT_TRUE(waiters.TryEnter());
  EXPECT_EQ(waiters.Count(), kConnWait.reader_own_thread_waiters);
}

// The turn's paths one thread at a time: who reads next, and the count afterwards.
TEST(ConnWait, ReadTurnSaysWhoReadsNext) {
  struct Case {
    const char* name;
    bool batch;          // the thread serves a batch before its own wait
    bool hand_off;       // the stall watch runs during the batch
    bool served_keeps;   // what Served answers
    bool release_keeps;  // what Release answers afterwards
  };
  const Case cases[] = {
      {"no batch", false, false, true, true},
      {"batch quick", true, false, true, true},
      {"batch slow", true, true, false, false},
  };
  for (const Case& c : cases) {
    OwnThreadWaiters waiters(1);
    ReadTurn turn(waiters);
    const ReadTurn::Ticket t = turn.Keep();
    ASSERT_NE(t, 0u) << c.name;
    EXPECT_EQ(waiters.Count(), 1u) << c.name;
    EXPECT_FALSE(turn.HandOff(t)) << c.name << ": a kept turn outside a batch is the thread's";
    if (c.batch) turn.Serving(t);
    if (c.hand_off) {
      EXPECT_TRUE(turn.HandOff(t)) << c.name;
      EXPECT_EQ(waiters.Count(), 0u) << c.name << ": counted out as it hands off";
      EXPECT_FALSE(turn.HandOff(t)) << c.name << ": once only";
    }
    EXPECT_EQ(turn.Served(t), c.served_keeps) << c.name;
    EXPECT_EQ(turn.Release(t), c.release_keeps) << c.name;
    EXPECT_EQ(waiters.Count(), 0u) << c.name;
  }
  // A failure during the batch: Release finds the turn handed off, or takes it back itself.
  for (bool hand_off : {false, true}) {
    OwnThreadWaiters waiters(1);
    ReadTurn turn(waiters);
    const ReadTurn::Ticket t = turn.Keep();
    turn.Serving(t);
    if (hand_off) {
      ASSERT_TRUE(turn.HandOff(t));
    }
    EXPECT_EQ(turn.Release(t), !hand_off);
    EXPECT_EQ(waiters.Count(), 0u);
  }
  OwnThreadWaiters full(0);
  ReadTurn refused(full);
  EXPECT_EQ(refused.Keep(), 0u);
  EXPECT_TRUE(refused.Release(0));
}

// Once a turn is handed off, the poller's thread reads and keeps a turn of its own before the
// first thread's batch is done: the first thread's late calls must find the turn no longer
// theirs and leave the new one alone, and a late HandOff of the old turn must not take the new.
TEST(ConnWait, ReadTurnHandedOffLeavesTheNextTurnAlone) {
  OwnThreadWaiters waiters(2);
  ReadTurn turn(waiters);
  const ReadTurn::Ticket first = turn.Keep();
  turn.Serving(first);
  ASSERT_TRUE(turn.HandOff(first));
  const ReadTurn::Ticket second = turn.Keep();  // the poller's thread
  ASSERT_NE(second, first);
  turn.Serving(second);
  EXPECT_FALSE(turn.Served(first));
  EXPECT_FALSE(turn.Release(first));
  EXPECT_FALSE(turn.HandOff(first));
  EXPECT_EQ(turn.state(), ReadTurn::State::kServing);
  EXPECT_EQ(waiters.Count(), 1u);
  EXPECT_TRUE(turn.Served(second));
  EXPECT_TRUE(turn.Release(second));
  EXPECT_EQ(waiters.Count(), 0u);
}

// The stall watch and the reading thread race for every batch's turn: exactly one of them has
// it each time, and the count of waiting threads is back at zero after every batch.
TEST(ConnWait, ReadTurnHasOneReaderWhenHandOffRacesTheBatchsEnd) {
  constexpr int kBatches = 20000;
  // Room for two: a turn handed off is counted out just after the stall watch took it, so the
  // next Keep may find it still counted for a moment.
  OwnThreadWaiters waiters(2);
  ReadTurn turn(waiters);
  std::atomic<ReadTurn::Ticket> batch{0};
  std::atomic<int> handed{0};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    ReadTurn::Ticket seen = 0;
    while (!done.load()) {
      const ReadTurn::Ticket t = batch.load();
      if (t == seen) continue;
      seen = t;
      if (turn.HandOff(t)) handed.fetch_add(1);
    }
  });
  int kept = 0;
  int failures = 0;
  for (int i = 0; i < kBatches; ++i) {
    const ReadTurn::Ticket t = turn.Keep();
    if (t == 0) {
      ++failures;
      break;
    }
    turn.Serving(t);
    batch.store(t);
    if (turn.Served(t)) {
      ++kept;
      if (!turn.Release(t)) ++failures;
    }
    // Either way the turn is the reading thread's no more.
    if (turn.state() == ReadTurn::State::kKept || turn.state() == ReadTurn::State::kServing) {
      ++failures;
    }
  }
  done.store(true);
  watch.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(waiters.Count(), 0u);
  EXPECT_EQ(kept + handed.load(), kBatches);
}

}  // namespace
}  // namespace vellicor::mnet
