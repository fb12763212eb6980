// Records about the assets of an editor's project, kept in the tracking file beside the cached
// entries: per asset path its description ("source"), per asset GUID its content-hash list
// ("dependency"), its objects ("assetmeta") and the assets it references ("reference"). Keys
// are namespace, 0x00 and the path (lower-cased, so lookups by path ignore case) or the GUID.
//
// Writers are one write transaction each, so a source's three records are stored together or
// not at all. Readers use read transactions of their own and never open one inside another;
// entries are opened only after the transaction that found them has ended. Safe from any
// thread; the store must outlive every call.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/merrors/error.h"

namespace CacheServer {
class AssetInfo;
class AssetObject;
}  // namespace CacheServer

namespace vellicor::mcache {

class Cache;
class File;

// The stored description of an asset. `FileId` is stored empty and filled by readers.
struct AssetInfoInternal {
  std::string FileId;          // "fileId"
  std::string Guid;            // "guid"
  uint32_t ArtifactCount = 0;  // "artifactCount"
  int32_t TypeId = 0;          // "typeId"
  bool IsScript = false;       // "isScript"
  friend bool operator==(const AssetInfoInternal&, const AssetInfoInternal&) = default;
};

// One object of an asset.
struct AssetObjectInternal {
  std::string ObjectType;  // "typeName"
  std::string LocalId;     // "localID"
  friend bool operator==(const AssetObjectInternal&, const AssetObjectInternal&) = default;
};

// One asset of a project cache check, as the HTTP service reads it from a request body.
struct ProjectAsset {
  std::string Path;                      // "path"
  std::string Guid;                      // "guid"
  std::string Key;                       // "key": the key of the asset's artifact entry
  std::vector<std::string> ContentHash;  // "contentHash"
  std::vector<std::string> RefGuids;     // "refGuids"
};

// The answer of a project cache check for one asset.
struct AssetCacheCheckResult {
  std::string Path;                // "path"
  std::string Guid;                // "guid"
  bool IsLatestArtifact = false;   // "isLatestArtifact"
  bool IsLatestSource = false;     // "isLatestSource"
  bool IsLatestReference = false;  // "isLatestReference"
  friend bool operator==(const AssetCacheCheckResult&, const AssetCacheCheckResult&) = default;
};

// JSON forms: every key, in field order; lists of none as the literal null. Readers take any
// JSON object, ignore other keys and leave missing or mistyped ones empty.
std::string AssetInfoJSON(const AssetInfoInternal& info);
std::string AssetInfoListJSON(const std::vector<AssetInfoInternal>& list);
std::string AssetObjectListJSON(const std::vector<AssetObjectInternal>& list);
std::string AssetCacheCheckResultsJSON(const std::vector<AssetCacheCheckResult>& results);
AssetInfoInternal AssetInfoFromJSON(const nlohmann::json& j);
// A list of project assets (a request body); a text that is not a JSON list is an error.
merrors::Result<std::vector<ProjectAsset>> ProjectAssetsFromJSON(std::string_view text);

// Lower-cases each character by its simple Unicode mapping (bytes that are not UTF-8 stay).
std::string LowerPath(std::string_view path);

// GUIDs that the reference walk skips: sixteen "0", a lower-case letter or digit, fifteen "0".
bool IsSkippedGuid(std::string_view guid);

// --- writers ---
// Stores the description (from `info`; absent: empty), the content-hash list unchanged and
// the present objects of `objects`, in one write transaction.
merrors::Error CreateSource(Cache& cache, std::string_view ns, std::string_view path,
                            const CacheServer::AssetInfo* info,
                            const std::vector<std::string>& content_hash,
                            std::span<const CacheServer::AssetObject* const> objects);
// Stores the present entries of `reference` as the GUID's reference record.
merrors::Error CreateReference(Cache& cache, std::string_view ns, std::string_view guid,
                               std::span<const CacheServer::AssetInfo* const> reference);

// --- readers ---
merrors::Result<AssetInfoInternal> GetAssetInfoByPath(Cache& cache, std::string_view ns,
                                                      std::string_view path);
// The additive hash of the asset's artifact keys; empty (no error) when they do not form one.
merrors::Result<std::string> GetFileIdByGuid(Cache& cache, std::string_view ns,
                                             std::string_view guid);
// The references of `guid` and, after them, theirs, each GUID's record read once per walk.
merrors::Result<std::vector<AssetInfoInternal>> GetReferenceByGuidRecursive(Cache& cache,
                                                                            std::string_view ns,
                                                                            std::string_view guid);
// The first record of each GUID, in order.
std::vector<AssetInfoInternal> GetUniqueRefs(std::vector<AssetInfoInternal> list);
// The records with a file id, in order.
std::vector<AssetInfoInternal> DeleteInvalidRefs(std::vector<AssetInfoInternal> list);
merrors::Result<std::vector<AssetObjectInternal>> GetAssetObjectsByGuid(Cache& cache,
                                                                        std::string_view ns,
                                                                        std::string_view guid);
// The asset's `index`-th artifact (from 0), opened with an access-time update: its key (the
// file name) and the handle, which the caller reads and closes.
merrors::Result<std::pair<std::string, std::unique_ptr<File>>> GetArtifactByGuid(
    Cache& cache, std::string_view ns, std::string_view guid, int64_t index);

// The sum modulo 2^128 of 32-digit hexadecimal hashes, as 32 lower-case digits.
merrors::Result<std::string> AdditiveHashing(const std::vector<std::string>& hashes);

// --- project cache checks ---
// Whether the entry exists (opened without an access-time update and closed at once).
bool CheckArtifact(Cache& cache, std::string_view ns, std::string_view key,
                   std::string_view content_hash);
// Whether the source at `path` has `guid` and exactly the content hashes given (any order).
merrors::Result<bool> CheckSource(Cache& cache, std::string_view ns, std::string_view path,
                                  std::string_view guid,
                                  const std::vector<std::string>& content_hashes);
// Whether the referenced assets that have a file id are exactly `ref_guids`.
merrors::Result<bool> CheckReference(Cache& cache, std::string_view ns, std::string_view guid,
                                     const std::vector<std::string>& ref_guids);
// One result per asset, in order: its artifact in namespace `ns` + "artifacts", its source and
// references in `ns` + `platform`. Errors become false.
merrors::Result<std::vector<AssetCacheCheckResult>> CheckProjectCache(
    Cache& cache, std::string_view ns, std::string_view platform,
    const std::vector<ProjectAsset>& assets);

// Empties the tracking file at `path` of its four asset sections ("source", "dependency",
// "reference", "assetmeta"); the store makes them again, empty, when it next opens the file.
merrors::Error FenwixClearSource(const std::string& path);

}  // namespace vellicor::mcache
