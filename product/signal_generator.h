// The one signal generator every director of the system is built with.
#pragma once

#include "rollcall/signal.h"

namespace vellicor::product {

// The process-wide DefaultSignalGenerator; lives for the whole process, safe from any thread.
rollcall::SignalGenerator& SignalGenerator();

}  // namespace vellicor::product
