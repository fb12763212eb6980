#include "pkg/mnet/sigpipe.h"

#include <atomic>
#include <csignal>

namespace vellicor::mnet {

bool SigpipeIgnored() {
  static std::atomic<bool> ignored{false};
  if (ignored.load(std::memory_order_relaxed)) return true;
  struct sigaction sa {};
  if (::sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN) return false;
  ignored.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace vellicor::mnet
