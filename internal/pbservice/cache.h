// pbserviceCache: the cache store as the cache protocol service sees it.
//
// Outcomes are told apart by merrors::Is: a missing entry is merrors::ErrNotExist, a refused
// write or delete merrors::ErrExist. Every operation may be called from any thread. The store
// behind the view must outlive every service built on it (and so every handler those run).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mcache/file.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mcache/listings.h"
#include "pkg/mconc/chan.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"

namespace CacheServer {
class AssetInfo;
class AssetObject;
}  // namespace CacheServer

namespace vellicor::mcache {
class Cache;
}  // namespace vellicor::mcache

namespace vellicor::pbservice {

// What a new version of an entry is stored with, besides its bytes.
struct EntryMeta {
  mtime::Time creation;
  mtime::Time expiration;
  uint8_t retention = 0;
  uint8_t rank = 0;        // the writer's rank: a pending write of higher rank refuses this one
  int64_t size = -1;       // -1 declares none
  uint64_t blob_hash = 0;  // 0 is none
};

class pbserviceCache {
 public:
  virtual ~pbserviceCache() = default;

  // A writer for a new version of the entry. `hasher` and `hasher_hash` may be null.
  virtual merrors::Result<std::unique_ptr<mcache::File>> Create(
      std::string_view ns, std::string_view key, const EntryMeta& meta,
      std::unique_ptr<mcache::Hasher> hasher, std::function<std::string()> hasher_hash) = 0;
  // Opens for reading and updates the access time.
  virtual merrors::Result<std::unique_ptr<mcache::File>> Open(std::string_view ns,
                                                              std::string_view key) = 0;
  // Opens for reading; the access time stays as it is.
  virtual merrors::Result<std::unique_ptr<mcache::File>> OpenWithoutUpdatingAccessTime(
      std::string_view ns, std::string_view key) = 0;
  // A missing key is no error; a pending write of higher rank refuses with ErrExist.
  virtual merrors::Error Delete(std::string_view ns, std::string_view key, uint8_t rank) = 0;
  // A missing namespace is no error.
  virtual merrors::Error DeleteNamespace(std::string_view ns) = 0;
  // Tracking keys of entries just committed.
  virtual mconc::Chan<std::string> CommittedChan() = 0;
  // The listings of the store (pkg/mcache/listings.h): both queues are filled by a task of the
  // store and closed when it is done; cancelling `ctx` ends that task early.
  virtual mcache::Listing<pb::KeyTimestamp> KeysSince(const mctx::Context& ctx, std::string_view ns,
                                                      std::string_view marker,
                                                      mconc::TimePoint since, int64_t count) = 0;
  virtual mcache::Listing<std::string> Namespaces(const mctx::Context& ctx, std::string_view marker,
                                                  int64_t count) = 0;
  // Cache keys (namespace, 0x00, key) of every tracked entry, least evictable first.
  virtual mcache::Listing<std::string> FenwixCacheKeysByLeastEvictable(
      const mctx::Context& ctx) = 0;
  // The meta record under `key`; merrors::ErrNotExist when there is none or it is empty.
  virtual merrors::Result<std::string> Meta(std::string_view key) = 0;
  virtual merrors::Error SetMeta(std::string_view key, std::string_view value) = 0;
  // The asset records of an editor's project (pkg/mcache/asset_records.h): a source's
  // description, content-hash list and objects in one write, and an asset's references.
  virtual merrors::Error CreateSource(std::string_view ns, std::string_view path,
                                      const CacheServer::AssetInfo* info,
                                      const std::vector<std::string>& content_hash,
                                      std::span<const CacheServer::AssetObject* const> objects) = 0;
  virtual merrors::Error CreateReference(
      std::string_view ns, std::string_view guid,
      std::span<const CacheServer::AssetInfo* const> reference) = 0;
};

// The view of `cache` (not owned).
std::shared_ptr<pbserviceCache> NewMCacheView(mcache::Cache* cache);

}  // namespace vellicor::pbservice
