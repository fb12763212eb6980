#include "pkg/mconc/select.h"

#include <gtest/gtest.h>

#include <thread>

namespace vellicor::mconc {
namespace {

using namespace std::chrono_literals;

TEST(SelectTest, FirstReadyCaseInOrderWins) {
  Chan<int> a(1), b(1);
  Event ev;
  ASSERT_TRUE(a.TrySend(1));
  ASSERT_TRUE(b.TrySend(2));
  ev.Set();
  std::optional<int> va, vb;
  EXPECT_EQ(Select(Recv(b, vb), Recv(a, va), On(ev)), 0);
  EXPECT_EQ(vb, 2);
  EXPECT_EQ(a.Len(), 1u) << "only the winning case consumes";
}

TEST(SelectTest, TrySelectDoesNotBlock) {
  Chan<int> a(1);
  std::optional<int> v;
  EXPECT_EQ(TrySelect(Recv(a, v)), -1);
  a.Close();
  EXPECT_EQ(TrySelect(Recv(a, v)), 0);
  EXPECT_EQ(v, std::nullopt) << "closed channel fires with nullopt";
}

TEST(SelectTest, WakesOnLaterSendEventAndClose) {
  for (int which = 0; which < 3; ++which) {
    Chan<int> ch(1);
    Chan<int> closing(1);
    Event ev;
    std::thread t([&] {
      if (which == 0) ch.Send(9);
      if (which == 1) ev.Set();
      if (which == 2) closing.Close();
    });
    std::optional<int> v, w;
    int got = Select(Recv(ch, v), On(ev), Recv(closing, w));
    t.join();
    EXPECT_EQ(got, which);
    if (which == 0) {
      EXPECT_EQ(v, 9);
    }
  }
}

TEST(SelectTest, SendCaseFiresWhenRoomOrClosed) {
  Chan<int> ch(1);
  int value = 4;
  bool sent = false;
  EXPECT_EQ(Select(Send(ch, value, &sent)), 0);
  EXPECT_TRUE(sent);
  Chan<int> full(1);
  full.TrySend(0);
  std::thread closer([&] { full.Close(); });
  int v2 = 5;
  bool sent2 = true;
  EXPECT_EQ(Select(Send(full, v2, &sent2)), 0);
  closer.join();
  EXPECT_FALSE(sent2);
}

TEST(SelectTest, DeadlineOnFakeClock) {
  FakeClock clock;
  Chan<int> never(1);
  int got = -1;
  std::thread t([&] {
    std::optional<int> v;
    got = Select(Recv(never, v), After(clock, 60s));
  });
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(59s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(got, 1);
}

TEST(SelectTest, LosingDeadlineTimerIsStopped) {
  FakeClock clock;
  Chan<int> ch(1);
  ch.TrySend(1);
  std::optional<int> v;
  EXPECT_EQ(Select(Recv(ch, v), After(clock, 60s)), 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SelectTest, StressManySelectorsOneProducer) {
  Chan<int> ch(2);
  Event stop;
  std::atomic<int> received{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (;;) {
        std::optional<int> v;
        if (Select(Recv(ch, v), On(stop)) == 1) return;
        if (v) ++received;
      }
    });
  }
  for (int i = 0; i < 5000; ++i) ch.Send(i);
  while (ch.Len() > 0) std::this_thread::yield();
  stop.Set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(received, 5000);
}

}  // namespace
}  // namespace vellicor::mconc
