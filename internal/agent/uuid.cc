// Time-based (version 1) UUIDs: the time in 100-nanosecond steps since 1582-10-15, a random
// clock sequence and a random node id with the multicast bit set, as a machine without a usable
// hardware address makes them.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include "internal/agent/agent.h"

namespace vellicor::agent {

std::string NewUUIDv1() {
  // 100-ns intervals between the Gregorian reform and the Unix epoch.
  constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
  static std::mutex mu;
  static uint64_t last = 0;
  static std::random_device rd;
  static const uint16_t clock_seq = static_cast<uint16_t>(rd()) & 0x3FFF;
  static const uint64_t node =
      ((uint64_t{rd()} << 32 | rd()) & 0xFFFFFFFFFFFFULL) | 0x010000000000ULL;

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t t = static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
               kGregorianOffset;
  {
    // Two UUIDs of one process never share a time stamp.
    std::lock_guard lock(mu);
    if (t <= last) t = last + 1;
    last = t;
  }
  const uint32_t time_low = static_cast<uint32_t>(t);
  const uint16_t time_mid = static_cast<uint16_t>(t >> 32);
  const uint16_t time_hi = static_cast<uint16_t>((t >> 48) & 0x0FFF) | 0x1000;
  const uint16_t seq = clock_seq | 0x8000;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", time_low, time_mid, time_hi, seq, node);
}

}  // namespace vellicor::agent
