/*
 * Adapts the concrete cache store to the abstract interface that the protocol handlers call. Each
 * call goes straight through to the store, either as a member call on the cache or, for listings,
 * meta and asset records, as a free function that takes the cache by reference. The adapter adds
 * no lock, retry or error translation, so the store's results and errors reach the handlers
 * unchanged. Its one piece of state is the pointer to the store.
 */
#include "internal/pbservice/cache.h"

#include "pkg/mcache/asset_records.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/listings.h"
#include "pkg/mcache/meta.h"

namespace vellicor::pbservice {
namespace {

class MCacheView : public pbserviceCache {
 public:
  explicit MCacheView(mcache::Cache* cache) : cache_(cache) {}

  merrors::Result<std::unique_ptr<mcache::File>> Create(
      std::string_view ns, std::string_view key, const EntryMeta& meta,
      std::unique_ptr<mcache::Hasher> hasher, std::function<std::string()> hasher_hash) override {
    // The metadata is unpacked by position: creation and expiration share one type, as do
    // retention and rank, so swapping either pair would still compile and store wrong values. A
    // size of -1 is passed on as it stands.
    return cache_->Create(ns, key, meta.creation, meta.expiration, meta.retention, meta.rank,
                          meta.size, std::move(hasher), std::move(hasher_hash), meta.blob_hash);
  }
  merrors::Result<std::unique_ptr<mcache::File>> Open(std::string_view ns,
                                                      std::string_view key) override {
    return cache_->Open(ns, key);
  }
  merrors::Result<std::unique_ptr<mcache::File>> OpenWithoutUpdatingAccessTime(
      std::string_view ns, std::string_view key) override {
    return cache_->OpenWithoutUpdatingAccessTime(ns, key);
  }
  merrors::Error Delete(std::string_view ns, std::string_view key, uint8_t rank) override {
    return cache_->Delete(ns, key, rank);
  }
  merrors::Error DeleteNamespace(std::string_view ns) override {
    return cache_->DeleteNamespace(ns);
  }
  mconc::Chan<std::string> CommittedChan() override { return cache_->CommittedChan(); }
  mcache::Listing<pb::KeyTimestamp> KeysSince(const mctx::Context& ctx, std::string_view ns,
                                              std::string_view marker, mconc::TimePoint since,
                                              int64_t count) override {
    // The namespace and marker are copied into strings because a task fills the listing and may
    // still run after the caller's views have gone.
    return mcache::KeysSince(*cache_, ctx, std::string(ns), std::string(marker), since, count);
  }
  mcache::Listing<std::string> Namespaces(const mctx::Context& ctx, std::string_view marker,
                                          int64_t count) override {
    return mcache::Namespaces(*cache_, ctx, std::string(marker), count);
  }
  mcache::Listing<std::string> FenwixCacheKeysByLeastEvictable(const mctx::Context& ctx) override {
    return mcache::FenwixCacheKeysByLeastEvictable(*cache_, ctx);
  }
  merrors::Result<std::string> Meta(std::string_view key) override {
    return mcache::Meta(*cache_, key);
  }
  merrors::Error SetMeta(std::string_view key, std::string_view value) override {
    return mcache::SetMeta(*cache_, key, value);
  }
  merrors::Error CreateSource(std::string_view ns, std::string_view path,
                              const CacheServer::AssetInfo* info,
                              const std::vector<std::string>& content_hash,
                              std::span<const CacheServer::AssetObject* const> objects) override {
    // Pointers and span are handed on uncopied, so the messages behind them must live until the
    // call returns.
    return mcache::CreateSource(*cache_, ns, path, info, content_hash, objects);
  }
  merrors::Error CreateReference(
      std::string_view ns, std::string_view guid,
      std::span<const CacheServer::AssetInfo* const> reference) override {
    return mcache::CreateReference(*cache_, ns, guid, reference);
  }

 private:
  // Must not be null, since every method dereferences it unchecked.
  mcache::Cache* const cache_;
};

}  // namespace

std::shared_ptr<pbserviceCache> NewMCacheView(mcache::Cache* cache) {
  // Shared ownership covers the view alone; releasing the last reference leaves the store
  // untouched.
  return std::make_shared<MCacheView>(cache);
}

}  // namespace vellicor::pbservice
