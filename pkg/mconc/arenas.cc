/*
 * Sets the cap through mallopt, and does nothing where M_ARENA_MAX is undefined.
 */
#include "pkg/mconc/arenas.h"

#include <malloc.h>

namespace vellicor::mconc {

void LimitAllocatorArenas() {
#ifdef M_ARENA_MAX
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

}  // namespace vellicor::mconc
