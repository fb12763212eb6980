// Keys of the tracking file's buckets. Parts are joined by one 0x00 byte; times are
// nanoseconds since 1970 in 19 zero-padded digits and 8-bit numbers 3 zero-padded digits, so
// byte order is numeric order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/mcache/record.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/types.h"

namespace vellicor::mcache {

inline constexpr std::string_view kMetaBucket = "meta";
inline constexpr std::string_view kCacheBucket = "cache";
inline constexpr std::string_view kExpirationBucket = "expiration";
inline constexpr std::string_view kEvictionBucket = "eviction";
inline constexpr std::string_view kCreationBucket = "creation";
inline constexpr std::string_view kSourceBucket = "source";
inline constexpr std::string_view kDependencyBucket = "dependency";
inline constexpr std::string_view kReferenceBucket = "reference";
inline constexpr std::string_view kAssetMetaBucket = "assetmeta";
// In the order in which a new tracking file gets them.
inline constexpr std::string_view kBuckets[] = {
    kMetaBucket,   kCacheBucket,      kExpirationBucket, kEvictionBucket, kCreationBucket,
    kSourceBucket, kDependencyBucket, kReferenceBucket,  kAssetMetaBucket};

inline constexpr std::string_view kBytesInCacheKey = "bytes_in_cache";
inline constexpr std::string_view kItemsInCacheKey = "items_in_cache";

// namespace, 0x00, key.
std::string CacheKey(std::string_view ns, std::string_view key);
// Appends CacheKey(ns, key) to `out`, whose room is reused.
void AppendCacheKey(std::string& out, std::string_view ns, std::string_view key);
// expiration time, 0x00, namespace, 0x00, key.
std::string ExpirationKey(const DbEntry& entry, std::string_view ns, std::string_view key);
// retention, 0x00, rank, 0x00, access time, 0x00, namespace, 0x00, key.
std::string EvictionKey(const DbEntry& entry, std::string_view ns, std::string_view key);
// creation time, 0x00, key: the key inside the namespace's child bucket of "creation".
std::string CreationKey(const mtime::Time& creation, std::string_view key);
// "%019d" of nanoseconds since 1970.
std::string KeyTime(int64_t unix_nano);

// Splits a cache key at its first 0x00; two empty texts when it has none.
std::pair<std::string, std::string> NamespaceKeyFromFenwixCacheKey(std::string_view cache_key);

// The key part and creation time (local) of a creation key; none when it has no 0x00 or its
// number does not parse.
std::optional<pb::KeyTimestamp> KeyTimestampFromCreationKey(std::string_view creation_key);

// Splits at every 0x00.
std::vector<std::string_view> SplitKey(std::string_view key);

// Whether an expiration makes an entry expire (after 1970-01-01T00:00:00Z).
bool Expires(const mtime::Time& expiration);

}  // namespace vellicor::mcache
