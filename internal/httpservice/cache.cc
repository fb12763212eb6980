/*
 * Presents an mcache::Cache through the httpserviceCache interface, so code holding the interface
 * needs no direct access to the cache. Calls go straight through, some to methods of the cache and
 * others to free functions of mcache that take the cache as an argument. The view adds no state,
 * locking or error handling of its own, so results and errors reach the caller as mcache returned
 * them.
 */
#include "internal/httpservice/cache.h"

#include "pkg/mcache/cache.h"

namespace vellicor::httpservice {
namespace {

class MCacheView : public httpserviceCache {
 public:
  explicit MCacheView(mcache::Cache* cache) : cache_(cache) {}

  merrors::Result<std::vector<mcache::AssetCacheCheckResult>> CheckProjectCache(
      std::string_view ns, std::string_view platform,
      const std::vector<mcache::ProjectAsset>& assets) override {
    return mcache::CheckProjectCache(*cache_, ns, platform, assets);
  }
  // The hasher and the hasher_hash callback are moved on into the cache call, so the view keeps
  // neither. The returned file belongs to the caller.
  merrors::Result<std::unique_ptr<mcache::File>> Create(
      std::string_view ns, std::string_view key, mtime::Time creation, mtime::Time expiration,
      uint8_t retention, uint8_t rank, int64_t size, std::unique_ptr<mcache::Hasher> hasher,
      std::function<std::string()> hasher_hash, uint64_t blob_hash) override {
    return cache_->Create(ns, key, creation, expiration, retention, rank, size, std::move(hasher),
                          std::move(hasher_hash), blob_hash);
  }
  merrors::Error Delete(std::string_view ns, std::string_view key, uint8_t rank) override {
    return cache_->Delete(ns, key, rank);
  }
  // Works on the given list alone and never touches cache_; GetUniqueRefs does the same. The list
  // is taken by value and moved on, so a caller that still needs its own list must pass a copy.
  std::vector<mcache::AssetInfoInternal> DeleteInvalidRefs(
      std::vector<mcache::AssetInfoInternal> list) override {
    return mcache::DeleteInvalidRefs(std::move(list));
  }
  merrors::Result<std::pair<std::string, std::unique_ptr<mcache::File>>> GetArtifactByGuid(
      std::string_view ns, std::string_view guid, int64_t index) override {
    return mcache::GetArtifactByGuid(*cache_, ns, guid, index);
  }
  merrors::Result<mcache::AssetInfoInternal> GetAssetInfoByPath(std::string_view ns,
                                                                std::string_view path) override {
    return mcache::GetAssetInfoByPath(*cache_, ns, path);
  }
  merrors::Result<std::vector<mcache::AssetObjectInternal>> GetAssetObjectsByGuid(
      std::string_view ns, std::string_view guid) override {
    return mcache::GetAssetObjectsByGuid(*cache_, ns, guid);
  }
  merrors::Result<std::string> GetFileIdByGuid(std::string_view ns,
                                               std::string_view guid) override {
    return mcache::GetFileIdByGuid(*cache_, ns, guid);
  }
  merrors::Result<std::vector<mcache::AssetInfoInternal>> GetReferenceByGuidRecursive(
      std::string_view ns, std::string_view guid) override {
    return mcache::GetReferenceByGuidRecursive(*cache_, ns, guid);
  }
  std::vector<mcache::AssetInfoInternal> GetUniqueRefs(
      std::vector<mcache::AssetInfoInternal> list) override {
    return mcache::GetUniqueRefs(std::move(list));
  }
  merrors::Result<std::unique_ptr<mcache::File>> Open(std::string_view ns,
                                                      std::string_view key) override {
    return cache_->Open(ns, key);
  }

 private:
  // Borrowed and never deleted here. It is dereferenced without a null check, so it must be
  // non-null and outlive the view.
  mcache::Cache* const cache_;
};

}  // namespace

// The shared pointer shares ownership of the view only. Holding it does not keep `cache` alive, so
// whoever owns the cache must destroy it after the last use of the view.
std::shared_ptr<httpserviceCache> NewMCacheView(mcache::Cache* cache) {
  return std::make_shared<MCacheView>(cache);
}

}  // namespace vellicor::httpservice
