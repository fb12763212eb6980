#include "pkg/mconc/select.h"

namespace vellicor::mconc {
namespace {

int TryOnce(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].TryFire()) return static_cast<int>(i);
  }
  return -1;
}

void Finish(const std::vector<Case>& cases) {
  for (const Case& c : cases) c.Done();
}

}  // namespace

int TrySelectCases(const std::vector<Case>& cases) {
  int fired = TryOnce(cases);
  Finish(cases);
  return fired;
}

int SelectCases(const std::vector<Case>& cases) {
  int fired = TryOnce(cases);
  if (fired >= 0) {
    Finish(cases);
    return fired;
  }
  // Register first, then re-check: a change after registration always notifies us, so no
  // wake-up is lost between the check and the wait.
  internal::Waiter waiter;
  for (const Case& c : cases) c.obj()->AddWaiter(&waiter);
  for (;;) {
    fired = TryOnce(cases);
    if (fired >= 0) break;
    std::unique_lock lock(waiter.mu);
    waiter.cv.wait(lock, [&] { return waiter.notified; });
    waiter.notified = false;
  }
  for (const Case& c : cases) c.obj()->RemoveWaiter(&waiter);
  Finish(cases);
  return fired;
}

}  // namespace vellicor::mconc
