// Jitter spreads periods so that many timers started together do not fire together.
#pragma once

#include "pkg/mtime/duration.h"

namespace vellicor::mtime {

// A uniform draw between 90 % and 110 % of |d| with the sign of d, never shorter than 1 ns
// (Jitter(0) is 1 ns). Uses one process-wide random source; safe from any thread.
Duration Jitter(Duration d);

}  // namespace vellicor::mtime
