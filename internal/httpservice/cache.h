// httpserviceCache: the cache store as the HTTP service sees it.
//
// Outcomes are told apart by merrors::Is: a missing entry is merrors::ErrNotExist, a refused write
// or delete merrors::ErrExist. Every operation may be called from any thread. The store behind
// the view must outlive every service built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/mcache/asset_records.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/hasher.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"

namespace vellicor::mcache {
class Cache;
}  // namespace vellicor::mcache

namespace vellicor::httpservice {

class httpserviceCache {
 public:
  virtual ~httpserviceCache() = default;

  virtual merrors::Result<std::vector<mcache::AssetCacheCheckResult>> CheckProjectCache(
      std::string_view ns, std::string_view platform,
      const std::vector<mcache::ProjectAsset>& assets) = 0;
  // A writer for a new version of the entry; `size` -1 declares none, `blob_hash` 0 is none.
  virtual merrors::Result<std::unique_ptr<mcache::File>> Create(
      std::string_view ns, std::string_view key, mtime::Time creation, mtime::Time expiration,
      uint8_t retention, uint8_t rank, int64_t size, std::unique_ptr<mcache::Hasher> hasher,
      std::function<std::string()> hasher_hash, uint64_t blob_hash) = 0;
  virtual merrors::Error Delete(std::string_view ns, std::string_view key, uint8_t rank) = 0;
  virtual std::vector<mcache::AssetInfoInternal> DeleteInvalidRefs(
      std::vector<mcache::AssetInfoInternal> list) = 0;
  // The artifact's file name and its open handle, which the caller closes.
  virtual merrors::Result<std::pair<std::string, std::unique_ptr<mcache::File>>> GetArtifactByGuid(
      std::string_view ns, std::string_view guid, int64_t index) = 0;
  virtual merrors::Result<mcache::AssetInfoInternal> GetAssetInfoByPath(std::string_view ns,
                                                                        std::string_view path) = 0;
  virtual merrors::Result<std::vector<mcache::AssetObjectInternal>> GetAssetObjectsByGuid(
      std::string_view ns, std::string_view guid) = 0;
  virtual merrors::Result<std::string> GetFileIdByGuid(std::string_view ns,
                                                       std::string_view guid) = 0;
  virtual merrors::Result<std::vector<mcache::AssetInfoInternal>> GetReferenceByGuidRecursive(
      std::string_view ns, std::string_view guid) = 0;
  virtual std::vector<mcache::AssetInfoInternal> GetUniqueRefs(
      std::vector<mcache::AssetInfoInternal> list) = 0;
  // Opens for reading and updates the access time.
  virtual merrors::Result<std::unique_ptr<mcache::File>> Open(std::string_view ns,
                                                              std::string_view key) = 0;
};

// The view of `cache` (not owned).
std::shared_ptr<httpserviceCache> NewMCacheView(mcache::Cache* cache);

}  // namespace vellicor::httpservice
