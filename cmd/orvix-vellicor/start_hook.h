// A step the test executable adds before the command line runs; the shipped executable has none.
#pragma once

namespace vellicor::cmd {

using StartHook = void (*)();
// Set at static initialisation by the one extra source of the test executable.
StartHook& TestStartHook();

}  // namespace vellicor::cmd
