// A step the test executable adds before the command line runs; the shipped executable has none.
#pragma once

#include "internal/agent/timings.h"

namespace vellicor::cmd {

using StartHook = void (*)();
// Set at static initialisation by the one extra source of the test executable.
StartHook& TestStartHook();

// The agent's timings for this process: the defaults unless the start hook changed them.
agent::Timings& ProgramTimings();

}  // namespace vellicor::cmd
