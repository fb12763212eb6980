/*
 * Builds small context trees and checks how cancellation, deadlines and values travel along them.
 * Deadline checks run on a FakeClock that the test advances by hand, so expiry comes at an exact
 * step and without sleeping. Only the Select test uses a second thread, to cancel while the main
 * one may already be waiting.
 */
#include "pkg/mctx/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/mconc/select.h"

namespace vellicor::mctx {
namespace {

using namespace std::chrono_literals;

// Values are looked up by the address of the key, so two ints that both hold 0 still act as
// different keys.
const int kKeyA = 0, kKeyB = 0;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done().IsSet());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.StopToken().stop_possible());
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The value node between child and grandchild shows that cancellation also passes through
  // WithValue.
  auto [grandchild, cancel_gc] = WithCancel(WithValue(child, &kKeyA, 1));
  cancel_child();
  EXPECT_TRUE(child.Done().IsSet());
  EXPECT_TRUE(grandchild.Done().IsSet());
  EXPECT_TRUE(merrors::Is(grandchild.Err(), merrors::ErrCanceled));
  EXPECT_FALSE(parent.Done().IsSet());
  cancel_parent();
  EXPECT_TRUE(parent.StopToken().stop_requested());
}

TEST(ContextTest, DeadlineOnFakeClockAndInheritance) {
  mconc::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s, clock);
  // Alone this would expire at 60s; the parent's 30s is earlier and wins.
  auto [later, cancel_later] = WithTimeout(ctx, 60s, clock);
  EXPECT_EQ(later.Deadline(), ctx.Deadline()) << "a child never outlives its parent's deadline";
  bool stopped = false;
  std::stop_callback cb(ctx.StopToken(), [&] { stopped = true; });
  clock.Advance(29s);
  EXPECT_FALSE(ctx.Err());
  // 29s + 1s lands exactly on the 30s deadline, which already counts as passed.
  clock.Advance(1s);
  EXPECT_TRUE(merrors::Is(ctx.Err(), merrors::ErrDeadlineExceeded));
  EXPECT_TRUE(merrors::Is(later.Err(), merrors::ErrDeadlineExceeded));
  EXPECT_TRUE(stopped);
  cancel();
  EXPECT_TRUE(merrors::Is(ctx.Err(), merrors::ErrDeadlineExceeded)) << "first reason sticks";
}

TEST(ContextTest, ValuesNearestFirstAndTyped) {
  Context c = WithValue(WithValue(Context::Background(), &kKeyA, std::string("outer")), &kKeyA,
                        std::string("inner"));
  auto [cc, cancel] = WithCancel(c);
  ASSERT_NE(cc.Value<std::string>(&kKeyA), nullptr);
  EXPECT_EQ(*cc.Value<std::string>(&kKeyA), "inner");
  EXPECT_EQ(cc.Value<int>(&kKeyA), nullptr) << "wrong type";
  EXPECT_EQ(cc.Value<std::string>(&kKeyB), nullptr);
}

TEST(ContextTest, DoneCaseWakesSelect) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Nothing is sent here, so only the done case can fire; Select then returns 1, its zero-based
  // position.
  mconc::Chan<int> never(1);
  std::thread t([cancel = cancel] { cancel(); });
  std::optional<int> v;
  EXPECT_EQ(mconc::Select(mconc::Recv(never, v), DoneCase(ctx)), 1);
  t.join();
}

}  // namespace
}  // namespace vellicor::mctx
