// Host statistics: the CPU times of the machine and of one process, the usage of the file
// system that holds a path, load averages, memory, the counters of the network interfaces and
// the addresses of one interface.
//
// The /proc texts are read by pure parsers (the Parse… functions), so that their handling of
// real-world texts is tested over fixtures; `Stats` is what the metrics updater asks, and
// `NewHostStats` the implementation over this machine. A figure the platform does not offer
// fails with ErrNotImplemented, which callers tell apart from other failures.
//
// Thread-safety: the parsers are pure; the host Stats keeps no state and is safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::sys {

// "not implemented yet": the statistic is not available on this platform.
extern const merrors::Error ErrNotImplemented;

// Cumulative CPU times of the whole machine, all CPUs combined, in seconds.
struct CPUTimes {
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guestnice = 0;
  friend bool operator==(const CPUTimes&, const CPUTimes&) = default;
};

struct DiskUsage {
  uint64_t total = 0, used = 0, free = 0;  // bytes
  uint64_t inodes_total = 0, inodes_used = 0, inodes_free = 0;
  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};

struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};

struct Memory {
  uint64_t total = 0, used = 0, available = 0;  // bytes
  friend bool operator==(const Memory&, const Memory&) = default;
};

// The cumulative counters of one network interface.
struct NetCounters {
  std::string name;
  uint64_t bytes_sent = 0, bytes_recv = 0, packets_sent = 0, packets_recv = 0;
  uint64_t errin = 0, errout = 0, dropin = 0, dropout = 0;
  friend bool operator==(const NetCounters&, const NetCounters&) = default;
};

// The "cpu" line of /proc/stat (the sum over all CPUs), in clock ticks, divided by
// `ticks_per_second`. Kernels that list fewer kinds give the missing ones 0.
merrors::Result<CPUTimes> ParseProcStat(std::string_view text, long ticks_per_second);

// The user plus system time of a process from the text of /proc/<pid>/stat, in seconds. The
// command name in parentheses may hold blanks and parentheses of its own.
merrors::Result<double> ParseProcPidStat(std::string_view text, long ticks_per_second);

// /proc/meminfo: total, available (MemAvailable, else free + buffers + cached on kernels
// without it) and used (total less free, buffers, page cache and reclaimable slab).
merrors::Result<Memory> ParseMeminfo(std::string_view text);

// /proc/net/dev, one entry per interface in the file's order. The name ends at its colon, which
// the counters may follow without a blank.
merrors::Result<std::vector<NetCounters>> ParseNetDev(std::string_view text);

// The machine's CPU use between two readings, in percent of all CPUs (0 when no time passed).
// Guest times are already part of user and nice time and do not count twice.
double BusyPercent(const CPUTimes& before, const CPUTimes& after);

// "address/prefix-length" of an address and its mask, both in the same family (4 or 16 bytes).
std::string AddressWithPrefix(const uint8_t* addr, const uint8_t* mask, size_t len);

class Stats {
 public:
  virtual ~Stats() = default;
  // The user plus system CPU time of the process `pid` so far, in seconds.
  virtual merrors::Result<double> ProcessCPUSeconds(pid_t pid) = 0;
  virtual merrors::Result<int> LogicalCPUs() = 0;
  virtual merrors::Result<sys::CPUTimes> CPUTimes() = 0;
  virtual merrors::Result<sys::DiskUsage> Disk(const std::string& path) = 0;
  virtual merrors::Result<LoadAverage> Load() = 0;
  virtual merrors::Result<sys::Memory> Memory() = 0;
  virtual merrors::Result<std::vector<sys::NetCounters>> Net() = 0;
  // The interface's addresses as "address/prefix-length"; fails for an unknown name.
  virtual merrors::Result<std::vector<std::string>> InterfaceAddrs(const std::string& name) = 0;
};

// The statistics of this machine, from /proc, statvfs, getloadavg and getifaddrs.
std::shared_ptr<Stats> NewHostStats();

}  // namespace vellicor::sys
