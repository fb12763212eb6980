#include "pkg/mconc/thread_spares.h"

namespace vellicor::mconc {
namespace {
// The calling thread's stores, newest first; trivially destructible, so it outlives them all.
thread_local spares_internal::Store* stores = nullptr;
}  // namespace

namespace spares_internal {
Store::Store() : next_(stores) { stores = this; }

Store::~Store() {
  for (Store** at = &stores; *at != nullptr; at = &(*at)->next_) {
    if (*at == this) {
      *at = next_;
      return;
    }
  }
}
}  // namespace spares_internal

size_t ThreadSpareBytes() {
  size_t n = 0;
  for (const spares_internal::Store* s = stores; s != nullptr; s = s->next_) n += s->Held();
  return n;
}

size_t ThreadSpareBound() {
  size_t n = 0;
  for (const spares_internal::Store* s = stores; s != nullptr; s = s->next_) n += s->Bound();
  return n;
}

}  // namespace vellicor::mconc
