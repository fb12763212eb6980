// Eventually: test helper that polls until a condition holds, bounded in real time, for tests
// whose threads reach a state at no point they can signal.
#pragma once

#include <chrono>
#include <thread>

namespace vellicor::mconc {

// Bound of real-time waits in tests; never reached when all is well.
inline constexpr std::chrono::seconds kTestLimit{10};

// True once `pred` holds; false when `limit` passed first.
template <class Pred>
bool Eventually(Pred pred, std::chrono::nanoseconds limit = kTestLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace vellicor::mconc
