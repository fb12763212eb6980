#include "pkg/mcache/held_values.h"

#include <xxhash.h>

#include "pkg/mcache/keys.h"

namespace vellicor::mcache {

size_t NameHash::operator()(std::string_view s) const { return XXH3_64bits(s.data(), s.size()); }

namespace {
// The cache key of (ns, key) in a buffer of the thread's, for lookups that must not allocate.
std::string_view ProbeKey(std::string_view ns, std::string_view key) {
  thread_local std::string buf;
  buf.clear();
  AppendCacheKey(buf, ns, key);
  return buf;
}
}  // namespace

HeldValues::HeldValues(int64_t queue_limit, int64_t bytes_limit)
    : queue_limit_(queue_limit), bytes_limit_(bytes_limit) {}

size_t HeldValues::SlotOf(std::string_view ns, std::string_view key) {
  return XXH3_64bits_withSeed(key.data(), key.size(), XXH3_64bits(ns.data(), ns.size())) &
         (kChangeSlots - 1);
}

std::optional<HeldValues::Hit> HeldValues::Find(std::string_view ns, std::string_view key,
                                                size_t slot, Queueing* queueing,
                                                const std::function<void()>& on_look) {
  Shard& shard = ShardOf(slot);
  const std::string_view cache_key = ProbeKey(ns, key);
  mconc::UniqueLock lock(shard.mu);
  auto it = shard.index.find(cache_key);
  if (it == shard.index.end()) return std::nullopt;
  if (on_look) {
    // The hook may take the store's lock, which is never taken under a shard's.
    lock.Unlock();
    on_look();
    lock.Lock();
    it = shard.index.find(cache_key);
    if (it == shard.index.end()) return std::nullopt;
  }
  List::iterator held = it->second;
  // Every change that would make the value another's moved a count before the change itself
  // began: a value whose counts stand is the entry's current one at this moment.
  if (held->seen.slot != slot || Changed(held->seen)) {
    Drop(shard, held);
    return std::nullopt;
  }
  if (queueing != nullptr) {
    if (auto q = shard.accesses.find(cache_key); q != shard.accesses.end()) {
      if (queueing->at.After(q->second.at)) q->second.at = queueing->at;
    } else {
      int64_t queued = queued_.load();
      do {
        if (queued >= queue_limit_) {
          queueing->no_room = true;
          return std::nullopt;
        }
      } while (!queued_.compare_exchange_weak(queued, queued + 1));
      shard.accesses.emplace(held->cache_key, Queued{queueing->at, held->seen});
      queueing->queued = queued + 1;
    }
  }
  held->used = uses_.fetch_add(1, std::memory_order_relaxed) + 1;
  shard.held.splice(shard.held.begin(), shard.held, held);
  return Hit{held->bytes, held->checksum, held->blob_hash, held->creation};
}

void HeldValues::Hold(std::string_view ns, std::string_view key, const Seen& seen,
                      std::shared_ptr<const std::string> bytes, uint32_t checksum,
                      const DbEntry& record) {
  // A value whose entry changed since its open looked would be dropped at its first use.
  if (Changed(seen)) return;
  const int64_t size = static_cast<int64_t>(bytes->size());
  {
    Shard& shard = ShardOf(seen.slot);
    mconc::MutexLock lock(shard.mu);
    if (auto it = shard.index.find(ProbeKey(ns, key)); it != shard.index.end()) {
      Drop(shard, it->second);
    }
    shard.held.push_front(Value{CacheKey(ns, key), std::move(bytes), checksum, record.BlobHash,
                                record.Creation, seen,
                                uses_.fetch_add(1, std::memory_order_relaxed) + 1});
    shard.index.emplace(shard.held.front().cache_key, shard.held.begin());
    bytes_.fetch_add(size);
  }
  while (bytes_.load() > bytes_limit_) DropOldest();
}

void HeldValues::Drop(Shard& shard, List::iterator it) {
  bytes_.fetch_sub(static_cast<int64_t>(it->bytes->size()));
  shard.index.erase(it->cache_key);
  shard.held.erase(it);
}

void HeldValues::DropOldest() {
  // Hits move values to the front of their shards meanwhile: the one found oldest is dropped
  // only if it still is its shard's last, else the look starts over.
  for (;;) {
    Shard* oldest = nullptr;
    uint64_t used = 0;
    for (Shard& shard : shards_) {
      mconc::MutexLock lock(shard.mu);
      if (!shard.held.empty() && (oldest == nullptr || shard.held.back().used < used)) {
        oldest = &shard;
        used = shard.held.back().used;
      }
    }
    if (oldest == nullptr) return;
    mconc::MutexLock lock(oldest->mu);
    if (!oldest->held.empty() && oldest->held.back().used == used) {
      Drop(*oldest, std::prev(oldest->held.end()));
      return;
    }
  }
}

std::vector<HeldValues::QueuedAccess> HeldValues::TakeQueuedAccesses() {
  std::vector<QueuedAccess> out;
  if (queued_.load() == 0) return out;
  for (Shard& shard : shards_) {
    NameMap<Queued> taken;
    {
      mconc::MutexLock lock(shard.mu);
      if (shard.accesses.empty()) continue;
      taken.swap(shard.accesses);
    }
    queued_.fetch_sub(static_cast<int64_t>(taken.size()));
    for (auto& [cache_key, queued] : taken) {
      // An entry that changed since its hit has a newer action, or none left to update.
      if (Changed(queued.seen)) continue;
      out.push_back({cache_key, queued.at});
    }
  }
  return out;
}

std::pair<size_t, int64_t> HeldValues::Count() {
  size_t n = 0;
  for (Shard& shard : shards_) {
    mconc::MutexLock lock(shard.mu);
    n += shard.held.size();
  }
  return {n, bytes_.load()};
}

}  // namespace vellicor::mcache
