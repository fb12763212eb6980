// `HeldValues`: small committed values of the store's entries kept in memory, so that an open of
// one is served with no system call and without the store lock.
//
// A value is held with the change counts that its open saw (`Seen`) and served only while they
// stand. The store moves the counts of an entry's slot before any change that could make the
// value another's: a create or delete put in a batch or run at once, a writer set on its way in,
// a hashed writer registered (NoteChange); a record removed with its file, once the file is gone
// (NoteRecordRemoved); a namespace's deletion (NoteTreeRemoval). Entries that share a slot cost
// each other a second look at most. At most `kHeldBytes` of values are held, the least recently
// found going first.
//
// A hit may queue its entry's access time here instead of in the store's batch, up to the
// queue's bound; the store takes the queued times when a commit takes its batch, without those
// whose entry changed since their hit.
//
// Thread-safety: Find, the Note calls, Changed and Look may run on any thread at once; a hit
// takes only the lock of its entry's shard. Hold and TakeQueuedAccesses run one at a time (the
// store calls them under its lock).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/mcache/record.h"
#include "pkg/mconc/mutex.h"
#include "pkg/mtime/time.h"

namespace vellicor::mcache {

// Maps of names that are looked up by a view of a name, without a copy. Every get hashes its
// names a few times over: the hash is one that costs a fraction of the library's per byte.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const;
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

class HeldValues {
 public:
  // Committed values this small that an open reads are held, up to kHeldBytes of values in all
  // (each held value also costs about 200 bytes of bookkeeping).
  static constexpr int64_t kHeldValueMax = 64 << 10;
  static constexpr int64_t kHeldBytes = 64 << 20;
  static constexpr size_t kChangeSlots = 4096;
  static constexpr size_t kShards = 64;

  // The change counts of an entry's slot as an open saw them.
  struct Seen {
    size_t slot = 0;
    uint64_t changes = 0;
    uint64_t tree_removals = 0;
    uint64_t removals = 0;
  };

  // What a held hit serves.
  struct Hit {
    std::shared_ptr<const std::string> bytes;
    uint32_t checksum = 0;
    uint64_t blob_hash = 0;
    mtime::Time creation;
  };

  // `queue_limit`: the most access times queued at once; `bytes_limit`: the most bytes held.
  explicit HeldValues(int64_t queue_limit, int64_t bytes_limit = kHeldBytes);
  HeldValues(const HeldValues&) = delete;
  HeldValues& operator=(const HeldValues&) = delete;

  // The slot whose counts stand for the entry.
  static size_t SlotOf(std::string_view ns, std::string_view key);

  // The counts of `slot` now. Read before the entry's file is opened, so that a change after
  // this point shows.
  Seen Look(size_t slot) const {
    return {slot, changes_[slot].load(std::memory_order_acquire),
            tree_removals_.load(std::memory_order_acquire),
            removals_[slot].load(std::memory_order_acquire)};
  }
  // Whether the entry of `seen` changed since.
  bool Changed(const Seen& seen) const {
    return changes_[seen.slot].load(std::memory_order_acquire) != seen.changes ||
           tree_removals_.load(std::memory_order_acquire) != seen.tree_removals ||
           removals_[seen.slot].load(std::memory_order_acquire) != seen.removals;
  }
  void NoteChange(std::string_view ns, std::string_view key) {
    changes_[SlotOf(ns, key)].fetch_add(1, std::memory_order_acq_rel);
  }
  void NoteRecordRemoved(std::string_view ns, std::string_view key) {
    removals_[SlotOf(ns, key)].fetch_add(1, std::memory_order_acq_rel);
  }
  void NoteTreeRemoval() { tree_removals_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t TreeRemovals() const { return tree_removals_.load(std::memory_order_acquire); }

  // How a hit's access time is queued.
  struct Queueing {
    mtime::Time at;
    bool no_room = false;  // set when the queue is full: the hit then serves nothing
    int64_t queued = 0;    // set to the count queued once this one was added, 0 when none was
  };
  // The entry's held value when it is still valid (made the most recent); a stale one is
  // dropped. With `queueing`, the hit's access time is queued (a later time replaces an earlier
  // one of the same entry). `on_look`, when set, runs once the value has been found and before
  // its counts are checked, without the shard's lock.
  std::optional<Hit> Find(std::string_view ns, std::string_view key, size_t slot,
                          Queueing* queueing, const std::function<void()>& on_look);
  // Holds the value an open read under the counts of `seen`, unless they moved meanwhile,
  // dropping the least recently found values past the byte bound.
  void Hold(std::string_view ns, std::string_view key, const Seen& seen,
            std::shared_ptr<const std::string> bytes, uint32_t checksum, const DbEntry& record);

  // A queued access time: the entry's cache key (namespace, 0x00, key) and the time.
  struct QueuedAccess {
    std::string cache_key;
    mtime::Time at;
  };
  // Takes every queued access time whose entry did not change since its hit.
  std::vector<QueuedAccess> TakeQueuedAccesses();
  int64_t QueuedCount() const { return queued_.load(); }

  // The values held and their bytes.
  std::pair<size_t, int64_t> Count();

 private:
  struct Value {
    std::string cache_key;  // namespace, 0x00, key
    std::shared_ptr<const std::string> bytes;
    uint32_t checksum = 0;  // of `bytes`, worked out once: every hit's reply carries it
    uint64_t blob_hash = 0;
    mtime::Time creation;
    Seen seen;
    uint64_t used = 0;  // when it was last found, in uses_
  };
  using List = std::list<Value>;
  struct Queued {
    mtime::Time at;
    Seen seen;
  };
  // The values and queued access times of the entries whose slots fall in it.
  struct Shard {
    mconc::Mutex mu;           // only the counters' atomics are used under it
    List held GUARDED_BY(mu);  // most recently found first
    NameMap<List::iterator> index GUARDED_BY(mu);
    NameMap<Queued> accesses GUARDED_BY(mu);
  };
  Shard& ShardOf(size_t slot) { return shards_[slot % kShards]; }
  void Drop(Shard& shard, List::iterator it) REQUIRES(shard.mu);
  // Drops the least recently found value of all shards.
  void DropOldest();

  const int64_t queue_limit_;
  const int64_t bytes_limit_;
  std::array<std::atomic<uint64_t>, kChangeSlots> changes_{};
  std::array<std::atomic<uint64_t>, kChangeSlots> removals_{};
  std::atomic<uint64_t> tree_removals_{0};
  std::array<Shard, kShards> shards_;
  std::atomic<int64_t> bytes_{0};
  // Finds so far: each shard's list is in this order, so the oldest of the shards' last values
  // is the least recently found of all.
  std::atomic<uint64_t> uses_{0};
  std::atomic<int64_t> queued_{0};
};

}  // namespace vellicor::mcache
