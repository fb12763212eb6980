/*
 * Keeps both process-wide values in function statics, so static initialisers can set them.
 */
#include "cmd/orvix-vellicor/start_hook.h"

namespace vellicor::cmd {

StartHook& TestStartHook() {
  static StartHook hook = nullptr;
  return hook;
}

agent::Timings& ProgramTimings() {
  static agent::Timings timings;
  return timings;
}

}  // namespace vellicor::cmd
