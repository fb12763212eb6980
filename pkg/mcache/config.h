// The cache store's settings record, filled by the agent's configuration and normalised by
// `Cache::New`. A plain value; the store keeps its own copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"

namespace vellicor::i15n {
class I15N;
}  // namespace vellicor::i15n
namespace vellicor::mconc {
class Clock;
}  // namespace vellicor::mconc

namespace vellicor::mcache {

// What the disk-usage operation reports of the volume that holds a directory: whole-volume
// byte counts (free is every free byte, not the caller's quota).
struct DiskUsageStats {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
};
using DiskUsageFunc = std::function<merrors::Result<DiskUsageStats>(const std::string& path)>;

struct Config {
  std::shared_ptr<i15n::I15N> Instrm;   // metrics and logger; required
  std::string OrgID;                    // its MD5 is the first directory level of every entry
  std::string Dir;                      // cache directory; "" means "."
  int64_t DirSplit = 2;                 // MD5 characters of the key used as split directory, 0..32
  bool BlobHashRequired = false;        // refuse writes without blob hash; unhashed entries miss
  bool BlobHashValidateWrites = false;  // check a write's content against its blob hash
  // Eviction thresholds in bytes or whole percent; a negative value switches one off.
  int64_t MinFreeBytes = 1073741824;
  int64_t MinFreePercent = -1;
  int64_t EvictUntilFreeBytes = 5368709120;
  int64_t EvictUntilFreePercent = -1;
  int64_t MaxUsedBytes = -1;
  int64_t MaxUsedPercent = -1;
  int64_t EvictUntilUsedBytes = -1;
  int64_t EvictUntilUsedPercent = -1;
  // Pending actions at which the batch is committed; 0 or below commits every action at once.
  int64_t MaxPending = 100;
  bool NoAccessTimes = false;
  mtime::Duration MonitorInterval{std::chrono::seconds(60)};
  // Capacity of the committed-keys queue: below 0 gives a rendezvous queue, 0 means 100000.
  int64_t CommittedChanSize = 100000;
  std::string DiscardNamespace;  // "" means "memory-discard"
  DiskUsageFunc DiskUsage;       // absent: the platform's statistics
  // Source of time for timestamps, follower waits and creation retries; null: the real clock.
  // Not owned; must outlive the store.
  mconc::Clock* Clock = nullptr;
};

}  // namespace vellicor::mcache
