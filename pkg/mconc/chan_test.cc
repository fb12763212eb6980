/*
 * Checks an int channel in both its forms: with a buffer it keeps order and capacity, and with
 * capacity 0 it hands each value to a waiting receiver. Calls that may block run on threads of
 * their own while the test thread takes the other side, closes or cancels, then joins them before
 * its locals go away.
 */
#include "pkg/mconc/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vellicor::mconc {
namespace {

TEST(ChanTest, BufferedFifoAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  EXPECT_EQ(ch.Len(), 2u);
  ch.Close();
  // On a full channel that is still open Send would block, so returning at all shows that the
  // close is seen; the two buffered values stay readable.
  EXPECT_FALSE(ch.Send(4)) << "closed";
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  bool closed = false;
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(ChanTest, RendezvousTrySendNeedsAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), 7); });
  // Bounded: the receiver parks quickly; TrySend succeeds once it does.
  bool sent = false;
  for (int i = 0; i < 200000 && !sent; ++i) {
    sent = ch.TrySend(7);
    if (!sent) std::this_thread::yield();
  }
  receiver.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, RendezvousSendReturnsOnlyOnceTaken) {
  Chan<int> ch(0);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(5));
    returned = true;
  });
  EXPECT_EQ(ch.Recv(), 5);
  sender.join();
  EXPECT_TRUE(returned);
}

TEST(ChanTest, CloseWakesBlockedSenderAndReceiver) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> empty(1);
  std::thread s([&] { EXPECT_FALSE(full.Send(2)); });
  std::thread r([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  // Nothing waits for the threads to block first, so a call may be woken by the close or find it
  // done already; the result is the same.
  full.Close();
  empty.Close();
  s.join();
  r.join();
}

TEST(ChanTest, SendOrGivesUpOnCancel) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  Event cancel;
  std::thread s([&] { EXPECT_FALSE(ch.SendOr(2, cancel)); });
  cancel.Set();
  s.join();
  EXPECT_EQ(ch.Len(), 1u);
  Chan<int> rv(0);
  Event c2;
  std::thread s2([&] { EXPECT_FALSE(rv.SendOr(3, c2)); });
  c2.Set();
  s2.join();
  EXPECT_EQ(rv.Len(), 0u) << "an abandoned rendezvous value is withdrawn";
}

TEST(ChanTest, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(4);
  constexpr int kPer = 2000, kProducers = 4, kConsumers = 3;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Producer p sends p * 2000 + 1 to p * 2000 + 2000, so together the four send 1 to 8000 once
      // each, which add up to 8000 * 8001 / 2 = 32004000.
      for (int i = 1; i <= kPer; ++i) ch.Send(i + p * kPer);
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  // Producers end before Close, since a later Send would fail and lose its value.
  for (auto& t : threads) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  const long n = kPer * kProducers;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

}  // namespace
}  // namespace vellicor::mconc
