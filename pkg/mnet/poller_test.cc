#include "pkg/mnet/poller.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/mconc/eventually.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mnet/net_knobs.h"
#include "pkg/mnet/prefix_conn.h"
#include "pkg/mnet/test_gate.h"
#include "pkg/mnet/test_pair.h"

namespace vellicor::mnet {
namespace {

using namespace std::chrono_literals;

// A wait armed with OnReadable, and a way to tell whether (and how) it ended.
struct Waiter {
  std::promise<void> fired;
  std::future<void> done = fired.get_future();

  void Arm(const std::shared_ptr<Conn>& c) {
    c->OnReadable([this, c] { fired.set_value(); });
  }
  // Bounded so that a lost wake-up fails the test instead of hanging it.
  bool Ended() { return done.wait_for(30s) == std::future_status::ready; }
};

std::string ReadText(Conn& c) {
  uint8_t buf[64];
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Text();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

struct WakeCase {
  const char* name;
  // Runs after the wait is armed; what it does must end the wait.
  std::function<void(TcpPair&)> wake;
  // What the server's Read then says: the bytes, or an error that contains this text.
  std::string read;
};

TEST(Poller, ArmedWaitEndsOnEveryKindOfReadiness) {
  const WakeCase cases[] = {
      {"bytes arrive", [](TcpPair& p) { p.client->WriteString("hello"); }, "hello"},
      {"the peer closes", [](TcpPair& p) { p.client->Close(); }, "error: EOF"},
      {"the peer half-closes", [](TcpPair& p) { p.client->CloseWrite(); }, "error: EOF"},
      {"this side closes", [](TcpPair& p) { p.server->Close(); }, "error: use of closed network"},
      {"the read deadline is moved into the past",
       [](TcpPair& p) { p.server->SetReadDeadline(In(-1s)); }, "error: i/o timeout"},
      {"the read deadline passes", [](TcpPair& p) { p.server->SetReadDeadline(In(50ms)); },
       "error: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p = MakeTcpPair();
    Waiter w;
    w.Arm(p.server);
    c.wake(p);
    ASSERT_TRUE(w.Ended());
    std::string got = ReadText(*p.server);
    if (c.read.starts_with("error: ")) {
      EXPECT_NE(got.find(c.read.substr(7)), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.read);
    }
  }
}

TEST(Poller, ReadAndWriteWaitsOfOneSocketEndApart) {
  TcpPair p = MakeTcpPair();
  ShrinkBuffers(*p.server);
  PolledWriter writer(p.server, CountingBytes(2 << 20));
  writer.Start();
  ASSERT_TRUE(mconc::Eventually([&] { return writer.waits() >= 1; }));
  // The reader's wait beside the writer's: bytes that arrive end it alone.
  Waiter reader;
  reader.Arm(p.server);
  ASSERT_TRUE(p.client->WriteString("ping"));
  ASSERT_TRUE(reader.Ended());
  EXPECT_EQ(ReadText(*p.server), "ping");
  EXPECT_FALSE(writer.Done());
  // And the peer's reading ends the writer's.
  std::vector<uint8_t> got(2 << 20);
  ASSERT_FALSE(ReadFull(*p.client, got));
  ASSERT_TRUE(writer.Ended());
  EXPECT_FALSE(writer.outcome());
}

TEST(Poller, BytesAlreadyThereEndTheWaitAtOnce) {
  TcpPair p = MakeTcpPair();
  ASSERT_TRUE(p.client->WriteString("early"));
  Waiter w;
  w.Arm(p.server);
  ASSERT_TRUE(w.Ended());
  EXPECT_EQ(ReadText(*p.server), "early");
}

TEST(Poller, EachArmedWaitEndsOnceAndCanBeArmedAgain) {
  TcpPair p = MakeTcpPair();
  for (int round = 0; round < 3; ++round) {
    Waiter w;
    w.Arm(p.server);
    ASSERT_TRUE(p.client->WriteString("x"));
    ASSERT_TRUE(w.Ended());
    EXPECT_EQ(ReadText(*p.server), "x");
  }
}

TEST(Poller, ReplayedPrefixNeedsNoSocketBytes) {
  TcpPair p = MakeTcpPair();
  auto conn = std::make_shared<PrefixConn>(p.server, std::vector<uint8_t>{'O', 'K'});
  Waiter w;
  w.Arm(conn);
  ASSERT_TRUE(w.Ended());
  EXPECT_EQ(ReadText(*conn), "OK");
  // With the prefix used up the wait is the socket's.
  Waiter w2;
  w2.Arm(conn);
  ASSERT_TRUE(p.client->WriteString("more"));
  ASSERT_TRUE(w2.Ended());
  EXPECT_EQ(ReadText(*conn), "more");
}

TEST(Poller, ClosedRegistrationIsForgotten) {
  size_t before = Poller::Shared().Size();
  {
    TcpPair p = MakeTcpPair();
    Waiter w;
    w.Arm(p.server);
    p.server->Close();
    ASSERT_TRUE(w.Ended());
  }
  EXPECT_EQ(Poller::Shared().Size(), before);
}

TEST(Poller, IdleConnectionsHoldNoThread) {
  // Two descriptors per pair; raise the soft limit as a server would.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  constexpr size_t kPairs = 1000;
  if (lim.rlim_max < 2 * kPairs + 64) GTEST_SKIP() << "open-file limit too low";
  rlim_t old = lim.rlim_cur;
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 2 * kPairs + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  std::vector<TcpPair> pairs;
  pairs.reserve(kPairs);
  for (size_t i = 0; i < kPairs; ++i) pairs.push_back(MakeTcpPair());
  const size_t alive_before = Poller::Shared().Threads().alive;
  std::vector<Waiter> waiters(kPairs);
  for (size_t i = 0; i < kPairs; ++i) waiters[i].Arm(pairs[i].server);
  // Registrations with nothing to read start no thread: the poller's threads wait for all of
  // them together.
  EXPECT_LE(Poller::Shared().Threads().alive, alive_before);
  for (auto& p : pairs) ASSERT_TRUE(p.client->WriteString("go"));
  for (size_t i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(waiters[i].Ended()) << i;
    EXPECT_EQ(ReadText(*pairs[i].server), "go");
  }
  pairs.clear();
  lim.rlim_cur = old;
  setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(Poller, EarlierDeadlineEndsAWaitThatLaterOnesLeftAlone) {
  // Pipes with nothing written: only the deadlines can end these waits.
  int far_fds[2];
  int near_fds[2];
  ASSERT_EQ(::pipe(far_fds), 0);
  ASSERT_EQ(::pipe(near_fds), 0);
  {
    Poller poller;
    std::promise<void> near_fired;
    std::atomic<int> far_fired{0};
    const Poller::WatchId far = poller.Add([&] { far_fired.fetch_add(1); });
    const Poller::WatchId near = poller.Add([&] { near_fired.set_value(); });
    // The loop sleeps until the far deadline; re-arming it later and later wakes nothing.
    for (int i = 1; i <= 3; ++i)
      ASSERT_FALSE(poller.Arm(far, far_fds[0], In(std::chrono::hours(i))));
    ASSERT_FALSE(poller.Arm(near, near_fds[0], In(50ms)));
    ASSERT_EQ(near_fired.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(far_fired.load(), 0);
    poller.Remove(far, far_fds[0]);
    poller.Remove(near, near_fds[0]);
  }
  for (int fd : {far_fds[0], far_fds[1], near_fds[0], near_fds[1]}) ::close(fd);
}

// A pipe whose read end a test registers: writing a byte makes it readable.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) ::close(fd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int fd() const { return fds[0]; }
  void Ring() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

// Registrations of one poller on pipes of their own, removed before their pipes close.
struct Registrations {
  explicit Registrations(Poller& p) : poller(p) {}
  ~Registrations() {
    for (size_t i = 0; i < ids.size(); ++i) poller.Remove(ids[i], pipes[i]->fd());
  }
  // Registers `fn`, armed (with `deadline`); returns its pipe.
  const Pipe& Armed(std::function<void()> fn, TimePoint deadline = kNoDeadline) {
    pipes.push_back(std::make_unique<Pipe>());
    ids.push_back(poller.Add(std::move(fn)));
    EXPECT_FALSE(poller.Arm(ids.back(), pipes.back()->fd(), deadline));
    return *pipes.back();
  }

  Poller& poller;
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::vector<Poller::WatchId> ids;
};

struct BusyCase {
  const char* name;
  size_t max_threads;
  int blocked;  // callbacks that hold their thread until the others are served
};

TEST(Poller, EventsAndDeadlinesAreServedWhileCallbacksBlock) {
  // Below the bound each blocked callback holds a poller thread of its own; at and past it
  // callbacks are dispatched, and one poller thread keeps waiting. Past the dispatch bound too
  // (the last case) the queue stalls, and its escape starts the blocked ones one by one.
  const BusyCase cases[] = {
      {"a few blocked", 8, 3},
      {"every thread but the waiter blocked", 8, 7},
      {"more blocked than the bound", 8, 20},
  };
  constexpr int kOthers = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::atomic<int> served{0};
    std::atomic<int> expired{0};
    Poller poller(Poller::Options{.max_threads = c.max_threads});
    {
      Registrations regs(poller);
      for (int i = 0; i < c.blocked; ++i) regs.Armed([&gate] { gate.Pass(); }).Ring();
      EXPECT_TRUE(gate.Holds(c.blocked));
      std::vector<const Pipe*> others;
      for (int i = 0; i < kOthers; ++i) {
        others.push_back(&regs.Armed([&served] { served.fetch_add(1); }));
      }
      // Nothing is ever written to this one: only its deadline can end the wait.
      regs.Armed([&expired] { expired.fetch_add(1); }, In(20ms));
      for (const Pipe* p : others) p->Ring();
      EXPECT_TRUE(mconc::Eventually([&] { return served.load() == kOthers; })) << served.load();
      EXPECT_TRUE(mconc::Eventually([&] { return expired.load() == 1; }));
      EXPECT_LE(poller.Threads().alive, c.max_threads);
      EXPECT_TRUE(gate.Open(c.blocked));
    }
    EXPECT_EQ(served.load(), kOthers);
    EXPECT_EQ(expired.load(), 1);
  }
}

TEST(Poller, RemoveRacingAnEventNeverReachesTheNextOwnerOfTheDescriptor) {
  constexpr int kRounds = 300;
  // A callback may run once more after Remove, never twice, and never for the events of the
  // registration that took the descriptor number next.
  std::vector<std::atomic<int>> calls(kRounds);
  std::atomic<int> next_calls{0};
  Poller poller;
  for (int round = 0; round < kRounds; ++round) {
    auto pipe = std::make_unique<Pipe>();
    const Poller::WatchId id = poller.Add([&calls, round] { calls[round].fetch_add(1); });
    ASSERT_FALSE(poller.Arm(id, pipe->fd(), kNoDeadline));
    std::thread ring([&] { pipe->Ring(); });
    poller.Remove(id, pipe->fd());
    ring.join();
    pipe.reset();
    // Most likely the same descriptor numbers again.
    Pipe next;
    const Poller::WatchId next_id = poller.Add([&next_calls] { next_calls.fetch_add(1); });
    ASSERT_FALSE(poller.Arm(next_id, next.fd(), kNoDeadline));
    next.Ring();
    ASSERT_TRUE(mconc::Eventually([&] { return next_calls.load() == round + 1; })) << round;
    poller.Remove(next_id, next.fd());
  }
  for (int round = 0; round < kRounds; ++round) EXPECT_LE(calls[round].load(), 1) << round;
  EXPECT_EQ(next_calls.load(), kRounds);
  EXPECT_EQ(poller.Size(), 0u);
}

TEST(Poller, ThreadsBeyondTheWaiterRetireWhenIdle) {
  constexpr int kBlocked = 6;
  Gate gate;
  std::atomic<int> fired{0};
  Poller poller(Poller::Options{.max_threads = 16, .idle_retire = 1ms});
  Registrations regs(poller);
  for (int i = 0; i < kBlocked; ++i) regs.Armed([&gate] { gate.Pass(); }).Ring();
  EXPECT_TRUE(gate.Holds(kBlocked));
  // Each blocked callback holds a thread of its own, and one more waits.
  EXPECT_GE(poller.Threads().alive, static_cast<size_t>(kBlocked + 1));
  EXPECT_GE(poller.Threads().waiting, 1u);
  EXPECT_TRUE(gate.Open(kBlocked));
  EXPECT_TRUE(mconc::Eventually([&] { return poller.Threads().alive == 1; }))
      << poller.Threads().alive;
  EXPECT_EQ(poller.Threads().waiting, 1u);
  // The one left still serves.
  regs.Armed([&fired] { fired.fetch_add(1); }).Ring();
  EXPECT_TRUE(mconc::Eventually([&] { return fired.load() == 1; }));
}

TEST(Poller, DispatchRunsEveryTask) {
  constexpr int kTasks = 200;
  std::vector<std::promise<void>> ran(kTasks);
  for (auto& r : ran) Poller::Shared().Dispatch([&r] { r.set_value(); });
  for (auto& r : ran) ASSERT_EQ(r.get_future().wait_for(30s), std::future_status::ready);
}

// A poller whose every callback is dispatched (its one thread always waits), with `bound`
// dispatched at once; the stall escape waits `stall`.
Poller::Options AllDispatched(size_t bound, Duration stall) {
  return Poller::Options{.max_threads = 1, .max_dispatched = bound, .dispatch_stall = stall};
}

// Long enough never to pass during a test: the queue waits for a slot, not for an escape.
constexpr Duration kNoStall = std::chrono::hours(1);

TEST(Poller, ReadyCallbacksPastTheDispatchBoundWaitInTheQueueHoldingNoThread) {
  constexpr size_t kBound = 3;
  constexpr int kReady = 24;
  const mconc::PoolStats pool_before = mconc::TaskPoolStats();
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::atomic<int>> ran(kReady);
  Poller poller(AllDispatched(kBound, kNoStall));
  {
    Registrations regs(poller);
    for (int i = 0; i < kReady; ++i) {
      regs.Armed([&, i] {
            // Counted before the gate, which the test waits on: a run is seen once it has passed.
            ran[i].fetch_add(1);
            const int now = running.fetch_add(1) + 1;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            gate.Pass();
            running.fetch_sub(1);
          })
          .Ring();
    }
    EXPECT_TRUE(gate.Holds(kBound));
    // Every event taken: the bound's callbacks run, the rest wait in the queue.
    EXPECT_TRUE(mconc::Eventually([&] {
      const Poller::DispatchFigures f = poller.Dispatched();
      return f.running == kBound && f.queued == kReady - kBound;
    })) << poller.Dispatched().running
        << " running, " << poller.Dispatched().queued << " queued";
    EXPECT_EQ(most.load(), static_cast<int>(kBound));
    // The poller's one thread and the bound's pool threads: none for the queued ones.
    EXPECT_EQ(poller.Threads().alive, 1u);
    const mconc::PoolStats pool = mconc::TaskPoolStats();
    EXPECT_EQ(pool.threads - pool.idle, kBound);
    EXPECT_LE(pool.threads, pool_before.threads + kBound);
    EXPECT_TRUE(gate.Open(kReady));
  }
  for (int i = 0; i < kReady; ++i) EXPECT_EQ(ran[i].load(), 1) << i;
  EXPECT_EQ(most.load(), static_cast<int>(kBound));
  EXPECT_TRUE(mconc::Eventually([&] { return poller.Dispatched().running == 0; }));
  EXPECT_EQ(poller.Dispatched().queued, 0u);
  EXPECT_EQ(poller.Dispatched().escapes, 0u);
}

TEST(Poller, QueuedTasksRunInTheOrderTheyWereDispatched) {
  constexpr int kTasks = 50;
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  Poller poller(AllDispatched(1, kNoStall));
  poller.Dispatch([&gate] { gate.Pass(); });
  EXPECT_TRUE(gate.Holds(1));
  for (int i = 0; i < kTasks; ++i) {
    poller.Dispatch([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  EXPECT_EQ(poller.Dispatched().queued, static_cast<size_t>(kTasks));
  EXPECT_TRUE(gate.Open(1));
  ASSERT_TRUE(mconc::Eventually([&] { return poller.Dispatched().running == 0; }));
  std::vector<int> want(kTasks);
  for (int i = 0; i < kTasks; ++i) want[i] = i;
  std::lock_guard lock(mu);
  EXPECT_EQ(order, want);
}

// Tasks queued behind (a connection that gave its thread up after a turn) let the work
// dispatched after them go first, each in its own order, yet each waits for
// kNetKnobs.poller_behind_every tasks at most, so that a steady stream of new work does not
// starve them.
TEST(Poller, TasksQueuedBehindLetNewWorkGoFirstButAreNotStarved) {
  constexpr int kBehind = 3;
  constexpr int kNew = 200;
  // The most new tasks that may run between two of those queued behind.
  constexpr int kFew = static_cast<int>(kNetKnobs.poller_behind_every);
  Gate gate;
  std::mutex mu;
  std::vector<int> order;  // new tasks as 0.., the ones queued behind as -1, -2, ..
  Poller poller(AllDispatched(1, kNoStall));
  poller.Dispatch([&gate] { gate.Pass(); });
  EXPECT_TRUE(gate.Holds(1));
  auto note = [&](int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
  };
  for (int i = 0; i < kBehind; ++i) poller.DispatchBehind([&, i] { note(-1 - i); });
  for (int i = 0; i < kNew; ++i) poller.Dispatch([&, i] { note(i); });
  EXPECT_EQ(poller.Dispatched().queued, static_cast<size_t>(kBehind + kNew));
  EXPECT_TRUE(gate.Open(1));
  ASSERT_TRUE(mconc::Eventually([&] { return poller.Dispatched().running == 0; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), static_cast<size_t>(kBehind + kNew));
  EXPECT_GE(order.front(), 0) << "new work goes first";
  int next_new = 0, next_behind = -1, run_of_new = 0;
  for (int v : order) {
    if (v >= 0) {
      EXPECT_EQ(v, next_new++);
      ++run_of_new;
    } else {
      EXPECT_EQ(v, next_behind--);
      EXPECT_LE(run_of_new, kFew);
      run_of_new = 0;
    }
  }
  EXPECT_EQ(next_behind, -1 - kBehind) << "every task queued behind ran";
}

TEST(Poller, WaitsThatAQueuedCallbackEndsAreEndedByTheStallEscape) {
  // Every slot is taken by a callback that waits for another registration's callback, which
  // waits in the queue behind them: without the escape none would ever go on.
  constexpr size_t kBound = 2;
  Gate gate;
  std::atomic<bool> opened{false};
  Poller poller(AllDispatched(kBound, 1ms));
  {
    Registrations regs(poller);
    for (size_t i = 0; i < kBound; ++i) regs.Armed([&gate] { gate.Pass(); }).Ring();
    EXPECT_TRUE(gate.Holds(kBound));
    regs.Armed([&] {
          EXPECT_TRUE(gate.Open(kBound));
          opened.store(true);
        })
        .Ring();
    EXPECT_TRUE(mconc::Eventually([&] { return opened.load(); }));
    EXPECT_GE(poller.Dispatched().escapes, 1u);
    if (!opened.load()) {
      EXPECT_TRUE(gate.Open(kBound));  // lets the test end
    }
  }
  // The escape's slot is given back once the queue is empty.
  EXPECT_TRUE(mconc::Eventually([&] { return poller.Dispatched().running == 0; }));
  EXPECT_EQ(poller.Dispatched().queued, 0u);
}

}  // namespace
}  // namespace vellicor::mnet
