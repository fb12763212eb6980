/*
 * Steps a repeater through its delays on a fake clock and checks when passes start, what ends the
 * repetition and which signals a pass sees. The fixture's scripted pass counts itself and then
 * blocks on `gate`, so time moves only while the test knows where the worker stands. A test must
 * therefore release each pass before it expects the next delay.
 */
#include "rollcall/workerwrappers/fuzzy_repeater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/mconc/event.h"
#include "rollcall/testing_util.h"

namespace vellicor::rollcall::workerwrappers {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ScriptWorker;

// Runs a FuzzyRepeater around a counting pass on a fake clock, on a thread of its own. Each
// pass, once counted, waits for a token on `gate`, so the test knows the fake time at which the
// next delay starts.
struct FuzzyFixture {
  explicit FuzzyFixture(mconc::Duration first = 60s, mconc::Duration subsequent = 30s) {
    pass = std::make_shared<ScriptWorker>([this](SignalChan inner) {
      // A blocking read suits a test that has sent a signal, since the forwarder task may not have
      // handed it on yet; otherwise the pass must not wait.
      std::optional<SignalPtr> s = read_blocking ? inner.Recv() : inner.TryRecv();
      if (s) seen.push_back(testing::NameOf(*s));
      int n = ++passes;
      gate.Recv();
      return n == fail_on ? merrors::New("pass failed") : merrors::Error();
    });
    repeater = NewFuzzyRepeater(first, subsequent, pass, clock);
    run.emplace(repeater, signals);
  }
  ~FuzzyFixture() {
    // Frees a pass still blocked on `gate` when a test leaves early; the signal then ends the
    // delay that follows.
    gate.Close();
    signals.TrySend(testing::Graceful());
  }
  merrors::Error Wait() { return run->Wait(); }
  // Advances to just before the earliest and then to the latest end of a jittered delay `d`,
  // checking that the pass comes in between.
  void ExpectPassWithin(mconc::Duration d, int want_passes) {
    // The delay's timer must be armed before time moves, or the advance would not count towards
    // it.
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(d * 9 / 10 - 1ns);
    EXPECT_EQ(clock.PendingTimers(), 1u) << "delay ended before 90 %";
    EXPECT_EQ(passes.load(), want_passes - 1);
    // For 60 s the first step reaches 54 s less 1 ns and this one 66 s, so a draw anywhere in the
    // range has ended.
    clock.Advance(d / 5 + 1ns);
    EXPECT_TRUE(Eventually([&] { return passes.load() == want_passes; }))
        << "no pass by 110 % of the delay";
    gate.Send(1);
  }

  mconc::FakeClock clock;
  SignalChan signals{1};
  mconc::Chan<int> gate{0};
  std::atomic<int> passes{0};
  int fail_on = 0;
  bool read_blocking = false;
  // Has no lock: the passes write it, and the test reads it after Wait has returned.
  std::vector<std::string> seen;
  std::shared_ptr<ScriptWorker> pass;
  std::shared_ptr<FuzzyRepeater> repeater;
  // Declared last and so destroyed first, while the clock, queues and worker it uses still exist.
  std::optional<testing::RunningWorker> run;
};

TEST(FuzzyRepeaterTest, FirstPassAndLaterPassesComeWithinTenPercentOfTheirDelays) {
  for (int round = 0; round < 5; ++round) {
    FuzzyFixture f;
    f.ExpectPassWithin(60s, 1);
    f.ExpectPassWithin(30s, 2);
    f.ExpectPassWithin(30s, 3);
    ASSERT_TRUE(f.signals.Send(testing::Graceful()));
    EXPECT_FALSE(f.Wait());
  }
}

TEST(FuzzyRepeaterTest, GracefulSignalDuringFirstDelayEndsWithoutAPass) {
  FuzzyFixture f;
  ASSERT_TRUE(f.clock.AwaitTimers(1));
  ASSERT_TRUE(f.signals.Send(testing::Graceful()));
  EXPECT_FALSE(f.Wait());
  EXPECT_EQ(f.passes.load(), 0);
}

TEST(FuzzyRepeaterTest, FailingPassEndsTheRepetitionWithItsError) {
  FuzzyFixture f;
  // Can be set after the worker has started, because no pass runs until the clock is advanced.
  f.fail_on = 2;
  f.ExpectPassWithin(60s, 1);
  f.ExpectPassWithin(30s, 2);
  EXPECT_EQ(f.Wait().Text(), "pass failed");
  EXPECT_EQ(f.clock.PendingTimers(), 0u) << "no third delay started";
  EXPECT_EQ(f.passes.load(), 2);
}

TEST(FuzzyRepeaterTest, HangUpReachesThePassAndDoesNotStopTheRepetition) {
  FuzzyFixture f;
  f.read_blocking = true;
  ASSERT_TRUE(f.clock.AwaitTimers(1));
  ASSERT_TRUE(f.signals.Send(testing::Hup()));
  f.clock.Advance(66s);
  ASSERT_TRUE(Eventually([&] { return f.passes.load() == 1; }));
  // Changed while the first pass is held at `gate`; left true, the second pass would wait for a
  // signal that never comes.
  f.read_blocking = false;
  f.gate.Send(1);
  f.ExpectPassWithin(30s, 2);
  ASSERT_TRUE(f.signals.Send(testing::Graceful()));
  EXPECT_FALSE(f.Wait());
  EXPECT_EQ(f.seen, std::vector<std::string>{"hup"});
}

TEST(FuzzyRepeaterTest, StoppingSignalIsNotHeldUpBehindUnreadHangUps) {
  FuzzyFixture f;
  ASSERT_TRUE(f.clock.AwaitTimers(1));
  // Nothing reads the inner queue during the first delay, so these sends succeed only because the
  // forwarder keeps reading while a hang-up waits.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.signals.Send(testing::Hup()));
  ASSERT_TRUE(f.signals.Send(testing::Graceful()));
  EXPECT_FALSE(f.Wait());
  EXPECT_EQ(f.passes.load(), 0);
}

TEST(FuzzyRepeaterTest, NegativeSubsequentDelayBecomesOneNanosecond) {
  FuzzyFixture f(60s, -5s);
  f.ExpectPassWithin(60s, 1);
  ASSERT_TRUE(f.clock.AwaitTimers(1)) << "the pass after a negative delay must still wait";
  EXPECT_EQ(f.passes.load(), 1);
  f.clock.Advance(1ns);
  EXPECT_TRUE(Eventually([&] { return f.passes.load() == 2; }));
}

}  // namespace
}  // namespace vellicor::rollcall::workerwrappers
