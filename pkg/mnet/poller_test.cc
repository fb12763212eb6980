#include "pkg/mnet/poller.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "pkg/mnet/prefix_conn.h"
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

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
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
  size_t threads_before = ThreadCount();
  std::vector<Waiter> waiters(kPairs);
  for (size_t i = 0; i < kPairs; ++i) waiters[i].Arm(pairs[i].server);
  // The poller's own thread, and any pool thread that happens to start: far below one each.
  EXPECT_LT(ThreadCount(), threads_before + 16);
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

TEST(Poller, DispatchRunsEveryTask) {
  constexpr int kTasks = 200;
  std::vector<std::promise<void>> ran(kTasks);
  for (auto& r : ran) Poller::Shared().Dispatch([&r] { r.set_value(); });
  for (auto& r : ran) ASSERT_EQ(r.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace vellicor::mnet
