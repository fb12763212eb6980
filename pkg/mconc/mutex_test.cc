#include "pkg/mconc/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vellicor::mconc {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Whether another thread could take `mu` now.
bool FreeForAnotherThread(Mutex& mu) {
  bool taken = false;
  std::thread([&] {
    if (mu.try_lock()) {
      taken = true;
      mu.unlock();
    }
  }).join();
  return taken;
}

// A wait that ends at its deadline says so and gives the lock back held: the caller's loop then
// reads what the lock guards, as after a wake-up.
TEST(CondVarTest, WaitUntilAPassedDeadlineReturnsFalseWithTheLockHeld) {
  Mutex mu;
  CondVar cv;
  UniqueLock lock(mu);
  EXPECT_FALSE(cv.WaitUntil(mu, Steady::now() - 1s));
  EXPECT_FALSE(FreeForAnotherThread(mu));
}

// A notification before the deadline ends the wait with true, and what the notifier wrote
// under the lock is seen. The deadline lies far off, so only the notification can end it.
TEST(CondVarTest, WaitUntilEndsAtANotificationBeforeTheDeadline) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread notifier([&] {
    MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    const auto deadline = Steady::now() + 1h;
    bool before_deadline = true;
    while (!ready && before_deadline) before_deadline = cv.WaitUntil(mu, deadline);
    EXPECT_TRUE(ready);
  }
  notifier.join();
}

// MutexLock's adopting form takes over a lock won by try_lock and lets it go at its end.
TEST(MutexLockTest, AnAdoptedLockIsLetGoOfAtTheEndOfItsScope) {
  Mutex mu;
  if (mu.try_lock()) {
    MutexLock lock(mu, std::adopt_lock);
    EXPECT_FALSE(FreeForAnotherThread(mu));
  } else {
    FAIL() << "an unheld mutex refused try_lock";
  }
  EXPECT_TRUE(FreeForAnotherThread(mu));
}

}  // namespace
}  // namespace vellicor::mconc
