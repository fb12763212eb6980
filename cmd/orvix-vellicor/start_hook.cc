#include "cmd/orvix-vellicor/start_hook.h"

namespace vellicor::cmd {

StartHook& TestStartHook() {
  static StartHook hook = nullptr;
  return hook;
}

}  // namespace vellicor::cmd
