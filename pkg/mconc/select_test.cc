/*
 * Exercises Select and TrySelect against real channels, events and a fake clock. The early tests
 * make a case ready before the call; later ones let another thread fire a case while Select is
 * trying, registering or already asleep, and the last ones make both sides of an unbuffered
 * channel meet. Select returns a case's position in its argument list, so the expected indices
 * depend on argument order. No test sleeps to force an order between threads, so the checks must
 * hold for whichever side comes first, and results are read after the joins.
 */
#include "pkg/mconc/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vellicor::mconc {
namespace {

using namespace std::chrono_literals;

// IsSet asks without a lock: a thread that sees the event set also sees what was written before
// Set (ThreadSanitizer reports the read of `data` otherwise).
TEST(EventTest, WhatWasWrittenBeforeSetIsSeenOnceIsSetSaysSo) {
  for (int round = 0; round < 50; ++round) {
    Event ev;
    int data = 0;
    std::thread setter([&] {
      data = round + 1;
      ev.Set();
    });
    // Bounded: after a while the reader waits for the event instead of asking.
    bool seen = false;
    for (int i = 0; i < 100000 && !seen; ++i) seen = ev.IsSet();
    if (!seen) ev.Wait();
    EXPECT_TRUE(ev.IsSet());
    EXPECT_EQ(data, round + 1);
    setter.join();
  }
}

TEST(SelectTest, FirstReadyCaseInOrderWins) {
  Chan<int> a(1), b(1);
  Event ev;
  ASSERT_TRUE(a.TrySend(1));
  ASSERT_TRUE(b.TrySend(2));
  ev.Set();
  std::optional<int> va, vb;
  // All three cases are ready, so index 0 comes from argument order alone: b is listed first
  // although a was filled first.
  EXPECT_EQ(Select(Recv(b, vb), Recv(a, va), On(ev)), 0);
  EXPECT_EQ(vb, 2);
  EXPECT_EQ(a.Len(), 1u) << "only the winning case consumes";
}

TEST(SelectTest, TrySelectDoesNotBlock) {
  Chan<int> a(1);
  std::optional<int> v;
  EXPECT_EQ(TrySelect(Recv(a, v)), -1);
  a.Close();
  // The index alone does not tell a value from a close; only the nullopt in v does.
  EXPECT_EQ(TrySelect(Recv(a, v)), 0);
  EXPECT_EQ(v, std::nullopt) << "closed channel fires with nullopt";
}

TEST(SelectTest, WakesOnLaterSendEventAndClose) {
  // The round number doubles as the expected index: round 0 sends, 1 sets the event, 2 closes, in
  // the order the cases stand in the Select below. Reordering either list breaks the comparison
  // with `which`.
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
  // Takes the only buffer place, and nobody receives, so the Select below can fire only through
  // Close.
  full.TrySend(0);
  std::thread closer([&] { full.Close(); });
  int v2 = 5;
  // Starts true so that the false checked below must have been written by the send case.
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
  // The 60s count from the moment After arms its timer. An Advance made before that would not
  // count towards them, and 59s + 1s would no longer reach the deadline.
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
  // After arms its timer while the arguments are being built, so one exists even though the
  // receive fires on the first pass; the Done call on every case stops it.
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
        // Recv stands before the stop event, so a queued value is taken even when stop is already
        // set.
        if (Select(Recv(ch, v), On(stop)) == 1) return;
        if (v) ++received;
      }
    });
  }
  for (int i = 0; i < 5000; ++i) ch.Send(i);
  while (ch.Len() > 0) std::this_thread::yield();
  // The channel is empty by now, but a selector may not yet have counted its last value; it does
  // so before its next Select can see stop, so the total is complete after the joins.
  stop.Set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(received, 5000);
}

// Both sides of an unbuffered channel selecting, whichever parks first: they meet, the value
// arrives once, and neither side fires another case.
TEST(SelectTest, SelectingSenderAndReceiverMeetOnUnbufferedChan) {
  for (bool receiver_first : {true, false}) {
    Chan<int> ch(0);
    Event never_a, never_b;
    std::optional<int> got;
    int recv_case = -1;
    std::thread receiver;
    // The rendezvous sits at index 1 on both sides, behind an event that is never set, so an index
    // mixed up between the two waiters would show.
    auto receive = [&] { recv_case = Select(On(never_a), Recv(ch, got)); };
    if (receiver_first) receiver = std::thread(receive);
    int value = 42;
    bool sent = false;
    std::thread sender([&] { EXPECT_EQ(Select(On(never_b), Send(ch, value, &sent)), 1); });
    if (!receiver_first) receiver = std::thread(receive);
    sender.join();
    receiver.join();
    EXPECT_EQ(recv_case, 1) << "receiver_first=" << receiver_first;
    EXPECT_EQ(got, 42);
    EXPECT_TRUE(sent);
    EXPECT_EQ(ch.Len(), 0u);
  }
}

// A parked selecting sender meets a plain receiver too, blocking or not.
TEST(SelectTest, ParkedSelectingSenderMeetsRecvAndTryRecv) {
  for (bool blocking : {true, false}) {
    Chan<int> ch(0);
    Event stop;
    int value = 7;
    bool sent = false;
    int fired = -1;
    std::thread sender([&] { fired = Select(Send(ch, value, &sent), On(stop)); });
    std::optional<int> got;
    if (blocking) {
      got = ch.Recv();
    } else {
      // TryRecv does not wait and may run before the sender has parked its offer, hence the
      // repeated tries.
      for (int i = 0; i < 200000 && !got; ++i) {
        got = ch.TryRecv();
        if (!got) std::this_thread::yield();
      }
    }
    sender.join();
    EXPECT_EQ(got, 7) << "blocking=" << blocking;
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(sent);
  }
}

// Many selecting senders and receivers, each also selecting on a stop event: every value a
// sender's case reports sent is received exactly once, and no other value is.
TEST(SelectTest, SelectingSendersAndReceiversLoseAndDuplicateNothing) {
  Chan<int> ch(0);
  Event stop;
  constexpr int kSenders = 4, kReceivers = 4, kPer = 500;
  std::atomic<long> sent_sum{0}, recv_sum{0};
  std::atomic<int> sent_count{0}, recv_count{0};
  std::vector<std::thread> ts;
  for (int s = 0; s < kSenders; ++s) {
    ts.emplace_back([&, s] {
      for (int i = 1; i <= kPer; ++i) {
        // Values are distinct across senders: sender 0 offers 1 to 500, sender 3 offers 1501 to
        // 2000. One value lost and another doubled would keep the counts equal but change the sum.
        int v = s * kPer + i;
        bool sent = false;
        if (Select(Send(ch, v, &sent), On(stop)) == 1) return;
        if (sent) {
          // Computed afresh from s and i, because the send case held v by reference.
          sent_sum += s * kPer + i;
          ++sent_count;
        }
      }
    });
  }
  std::atomic<int> receivers_left{kReceivers};
  for (int r = 0; r < kReceivers; ++r) {
    ts.emplace_back([&] {
      for (;;) {
        std::optional<int> v;
        if (Select(On(stop), Recv(ch, v)) == 0) break;
        // The channel is never closed, so a receive that fired always holds a value.
        recv_sum += *v;
        // Only one receiver sees the count reach 4 * 500 = 2000; its Set releases the receivers
        // still parked.
        if (++recv_count == kSenders * kPer) stop.Set();
      }
      --receivers_left;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(sent_count.load(), recv_count.load());
  EXPECT_EQ(sent_sum.load(), recv_sum.load());
  EXPECT_EQ(recv_count.load(), kSenders * kPer);
}

}  // namespace
}  // namespace vellicor::mconc
