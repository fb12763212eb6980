#include "pkg/mconc/select.h"

namespace vellicor::mconc {
namespace {

int TryOnce(const std::vector<Case>& cases, internal::Waiter* self) {
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].TryFire(self, static_cast<int>(i))) return static_cast<int>(i);
    // The other side of a rendezvous may have fired a case of ours meanwhile.
    if (self != nullptr) {
      if (int fired = self->Fired(); fired >= 0) return fired;
    }
  }
  return -1;
}

void Finish(const std::vector<Case>& cases) {
  for (const Case& c : cases) c.Done();
}

}  // namespace

int TrySelectCases(const std::vector<Case>& cases) {
  int fired = TryOnce(cases, nullptr);
  Finish(cases);
  return fired;
}

int SelectCases(const std::vector<Case>& cases) {
  int fired = TryOnce(cases, nullptr);
  if (fired >= 0) {
    Finish(cases);
    return fired;
  }
  // Register first, then re-check: a change after registration always notifies us, so no
  // wake-up is lost between the check and the wait. From here on a counterpart may fire a case
  // of ours, so every firing claims the waiter.
  internal::Waiter waiter;
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].obj()->AddWaiter(&waiter);
    cases[i].Park(&waiter, static_cast<int>(i));
  }
  for (;;) {
    fired = TryOnce(cases, &waiter);
    if (fired >= 0) break;
    std::unique_lock lock(waiter.mu);
    waiter.cv.wait(lock, [&] { return waiter.notified; });
    waiter.notified = false;
  }
  for (const Case& c : cases) {
    c.Unpark(&waiter);
    c.obj()->RemoveWaiter(&waiter);
  }
  Finish(cases);
  return fired;
}

}  // namespace vellicor::mconc
