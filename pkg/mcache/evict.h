// Eviction of the cache store: deciding from the disk's free space and the store's tracked
// bytes whether a pass is due and how much it removes, and the pass itself, which removes
// expired tracked entries, then files of the beta layer, then tracked entries in eviction order
// (lowest retention, then rank, then oldest access) until the amount is gone.
//
// Passes run in the store's worker task, one at a time; they take no store lock. Tracked
// entries are removed up to `kEvictBatchSize` per write transaction, each waiting until a batch
// commit has moved its files into place; an entry counts only once its record and its file are
// both gone. Inside the transaction that drops their records, the files of the entries the
// amount still needs are unlinked together from a few threads, a directory at a time, and their
// directories flushed, before that transaction commits; so a crash or a power cut at any point
// can leave a record whose file is gone (read as a miss, dropped by that get or the next
// removal) but never a committed file that no record tracks. Disk statistics, directory listing
// and file removal go through the store's replaceable operations (`Cache::ops()`).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::mcache {

class Cache;

struct EvictTotals {
  uint64_t bytes = 0;
  uint64_t files = 0;
};

// Names split from an index key of the tracking file.
using NamespaceKey = std::pair<std::string, std::string>;

// Whether a pass is due (a start rule fires) and how many bytes it removes; 0 and an empty
// reason when none is due or the measurements fail (logged).
struct EvictionPlan {
  uint64_t amount = 0;
  std::string reason;
};
EvictionPlan OverallBytesToEvict(Cache& cache);

// The measuring step of a scheduled pass: when a pass is due, runs the store's eviction
// operation for the planned amount as a scheduled pass.
void EvictIfDue(Cache& cache);

// One eviction pass of `amount` bytes; `scheduled` is false for the writers' requests, which
// also advance the "…_unscheduled" counters.
void StandardEvict(Cache& cache, uint64_t amount, bool scheduled);

// Entries whose expiration is at or before now, in expiration order.
merrors::Result<std::vector<NamespaceKey>> FenwixExpirations(Cache& cache);
void FenwixEvictExpirations(Cache& cache);

// Removes files of the beta layer, least recently used organisation and namespace directories
// first, until `amount` bytes are gone or none are left.
EvictTotals StandardEvictBeta(Cache& cache, uint64_t amount);

// Tracked entries removed per write transaction: one commit (a file sync) serves many
// removals, while the single writer is still held only briefly.
inline constexpr size_t kEvictBatchSize = 256;

// Threads that remove a batch's files together. In a large store a removal mostly waits for
// the disk (the directory's blocks and the file's inode are read before they change), and
// removals in different directories do not wait for each other; those of one directory take
// turns on its lock, so each thread takes a whole directory's share at a time.
inline constexpr int kRemovalThreads = 8;

// At most `kEvictionListLimit` tracked entries in eviction order.
inline constexpr size_t kEvictionListLimit = 10000;
merrors::Result<std::vector<NamespaceKey>> FenwixEvictions(Cache& cache);
EvictTotals FenwixEvict(Cache& cache, uint64_t amount);

// Beta-layer directories are read in batches of this many entries.
inline constexpr int kBetaReaddirBatch = 10000;

}  // namespace vellicor::mcache
