// Listings of the store's tracking file for the cache protocol service: the namespaces it
// holds, the keys of a namespace created since a point in time, and every tracked entry from the
// least to the most evictable.
//
// Each listing runs in a task of its own and hands its results through a data queue and an
// error queue of `kListingChanSize` each, reading the tracking file in pages of at most that many
// records, one read transaction per page; no transaction is open while the task waits on a full
// queue. The consumer reads until both queues are closed (the error queue closes first). A
// consumer that stops early cancels `ctx`: the task then stops waiting, closes both queues and
// ends. The store must outlive the task, that is until both queues are closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/mconc/chan.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/pb/types.h"

namespace vellicor::mcache {

class Cache;

// Room of each queue of a listing, and the most records one page collects.
inline constexpr size_t kListingChanSize = 1024;

template <class T>
struct Listing {
  mconc::Chan<T> items;
  mconc::Chan<merrors::Error> errors;
};

// Names of the namespaces (nested buckets of "creation") in ascending byte order, strictly
// after `marker`; at most `count` names, but at least the first one when there is one.
Listing<std::string> Namespaces(Cache& cache, const mctx::Context& ctx, std::string marker,
                                int64_t count);

// The namespace's entries in order of creation time, then key, strictly after (`since`,
// `marker`); at most `count` of them (none for a count of 0 or less).
Listing<pb::KeyTimestamp> KeysSince(Cache& cache, const mctx::Context& ctx, std::string ns,
                                    std::string marker, mconc::TimePoint since, int64_t count);

// Cache keys (namespace, 0x00, key) of every tracked entry, most evictable last: highest
// retention first, then highest rank, then most recent access. A malformed eviction key puts
// "invalid eviction key" on the error queue and the listing goes on.
Listing<std::string> FenwixCacheKeysByLeastEvictable(Cache& cache, const mctx::Context& ctx);

}  // namespace vellicor::mcache
