// Process-wide ids: the request ids of the cache protocol client and the connection ids of
// its server come from one counter, so no two of them share an id until it wraps.
#pragma once

#include <atomic>
#include <cstdint>

namespace vellicor::utils {

// The next value of the process's counter: 1 on the first call, then 2, 3, ...; after
// 4294967295 it wraps to 0. One atomic increment; safe from any thread.
uint32_t Ider();

// The step Ider applies to its counter: adds 1 atomically and returns the new value.
inline uint32_t NextId(std::atomic<uint32_t>& counter) {
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace vellicor::utils
