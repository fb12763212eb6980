// The experimental cache-query routes: what the agent holds of an editor's asset records and
// the artifacts they name. Read-only, without credentials; all parameters come in headers.
#include <charconv>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/httpservice/body_io.h"
#include "internal/httpservice/service.h"
#include "pkg/mcache/asset_records.h"
#include "pkg/mjson/writer.h"
#include "product/product.h"

namespace vellicor::httpservice {
namespace {

// An optional sign, then decimal digits, within 64 bits.
merrors::Result<int64_t> ParseIndex(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // Just one sign is dropped: "+-5" leaves "-5", which the unsigned parse below refuses.
    digits.remove_prefix(1);
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The largest magnitude allowed, which is one higher below zero: "-9223372036854775808" passes,
  // while the same digits without the sign are refused.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // A lone sign leaves no digits, a number past 64 bits sets ec, and trailing text such as the "a"
  // in "12a" leaves end short of the last character.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      value > limit) {
    return merrors::Fail(merrors::Errorf("\"{}\" is not a decimal integer", text));
  }
  // Negates while still unsigned, because negating 2^63 as a signed value would overflow. For 5
  // this gives 2^64 - 5, which converts to -5.
  return negative ? static_cast<int64_t>(~value + 1) : static_cast<int64_t>(value);
}

}  // namespace

// Takes the namespace and platform from headers and the asset list from the body. Whatever is
// wrong with the request itself is answered with 400, a failed cache check with 404.
void Standard::routeCheckProjectCache(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
  if (!readSettings(w)) return;
  const std::string ns(r.header.Get("X-Namespace"));
  const std::string platform(r.header.Get("X-Platform"));
  if (ns.empty() || platform.empty()) {
    logger_.Warn("routeCheckProjectCache missing required headers", mlog::String("namespace", ns),
                 mlog::String("platform", platform));
    w.WriteHeader(400);
    w.WriteString("Missing required headers: X-Namespace or X-Platform");
    return;
  }
  auto body = ReadBody(r);
  // Closed before the read's result is looked at, so the early return on a failed read releases
  // the body too. A request may come without one.
  if (r.body) r.body->Close();
  if (!body) {
    logger_.Error("Failed to read request body", mlog::Err(body.error()));
    w.WriteHeader(400);
    return;
  }
  auto assets = mcache::ProjectAssetsFromJSON(*body);
  if (!assets) {
    logger_.Error("Failed to parse JSON", mlog::Err(assets.error()));
    w.WriteHeader(400);
    return;
  }
  logger_.Debug("Received project assets",
                mlog::Int("count", static_cast<int64_t>(assets->size())));
  auto results = cache_->CheckProjectCache(ns, platform, *assets);
  if (!results) {
    logger_.Error("routeCheckProjectCache cache.CheckProjectCache error",
                  mlog::Err(results.error()));
    w.WriteHeader(404);
    return;
  }
  // Headers are set before WriteHeader, since they precede the body in the reply.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.WriteString(mcache::AssetCacheCheckResultsJSON(*results));
}

// Streams one artifact, chosen by namespace, GUID and index, as a download named after its key. A
// bad parameter gives 400, and a failed lookup gives 404.
void Standard::routeGetArtifact(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
  if (!readSettings(w)) return;
  const std::string ns(r.header.Get("X-Namespace"));
  const std::string guid(r.header.Get("X-Guid"));
  const std::string index_text(r.header.Get("X-ArtifactIndex"));
  // The index is tested as text, so "0" counts as given and only an absent or empty header is
  // refused here.
  if (ns.empty() || guid.empty() || index_text.empty()) {
    logger_.Warn("routeGetArtifact missing required parameters", mlog::String("namespace", ns),
                 mlog::String("guid", guid), mlog::String("index", index_text));
    w.WriteHeader(400);
    w.WriteString("Missing required parameters: X-Namespace or X-Guid or X-ArtifactIndex");
    return;
  }
  // Negative values parse as well, so the lookup below receives "-1" as it stands.
  auto index = ParseIndex(index_text);
  if (!index) {
    logger_.Error("Invalid parameter: X-ArtifactIndex should be a number",
                  mlog::Err(index.error()));
    w.WriteHeader(400);
    return;
  }
  auto artifact = cache_->GetArtifactByGuid(ns, guid, *index);
  if (!artifact) {
    logger_.Error("routeGetArtifact cache.GetArtifactByGuid error", mlog::Err(artifact.error()));
    w.WriteHeader(404);
    return;
  }
  // Both names refer into artifact, which must outlive them. From here on, each way out has to
  // close the file.
  auto& [name, file] = *artifact;
  // The key goes into a reply header: a line break in it would end that header early and let
  // the rest of the key become headers or body of its own.
  if (name.find_first_of("\r\n") != std::string::npos) {
    file->Close();
    logger_.Error("routeGetArtifact cache.GetArtifactByGuid error",
                  mlog::Err(merrors::New("artifact key holds a line break")));
    w.WriteHeader(404);
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=" + name);
  auto copied = CopyStream(w, *file);
  // Comes before the check of the copy's result, so a failed copy closes the file as well.
  file->Close();
  if (!copied) {
    logger_.Error("routeGetArtifact io.Copy error", mlog::Err(copied.error()));
    w.WriteHeader(500);
  }
}

// Resolves the asset path to a record, then uses that record's GUID to look up its file id, its
// references and its objects. A failure in one of these lookups ends the request with 404; a
// failure for a single dependency does not.
void Standard::routeGetAssetInfo(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
  if (!readSettings(w)) return;
  const std::string ns(r.header.Get("X-Namespace"));
  const std::string path(r.header.Get("X-Asset-Path"));
  if (ns.empty() || path.empty()) {
    logger_.Warn("routeGetAssetInfo missing required headers", mlog::String("namespace", ns),
                 mlog::String("path", path));
    w.WriteHeader(400);
    w.WriteString("Missing required headers: X-Namespace or X-Asset-Path");
    return;
  }
  auto info = cache_->GetAssetInfoByPath(ns, path);
  if (!info) {
    logger_.Error("routeGetAssetInfo cache.GetAssetInfoByPath error", mlog::Err(info.error()));
    w.WriteHeader(404);
    return;
  }
  auto file_id = cache_->GetFileIdByGuid(ns, info->Guid);
  if (!file_id) {
    logger_.Error("routeGetAssetInfo cache.GetFileIdByGuid error", mlog::Err(file_id.error()));
    w.WriteHeader(404);
    return;
  }
  // Must be filled in before the record is encoded further down, since the id comes from a lookup
  // of its own.
  info->FileId = *file_id;
  auto refs = cache_->GetReferenceByGuidRecursive(ns, info->Guid);
  if (!refs) {
    logger_.Error("routeGetAssetInfo cache.GetReferenceByGuidRecursive error",
                  mlog::Err(refs.error()));
    w.WriteHeader(404);
    return;
  }
  // The reference list is moved from here and must not be read again.
  std::vector<mcache::AssetInfoInternal> deps = cache_->GetUniqueRefs(std::move(*refs));
  for (mcache::AssetInfoInternal& dep : deps) {
    auto id = cache_->GetFileIdByGuid(ns, dep.Guid);
    if (!id) {
      logger_.Error("routeGetAssetInfo cache.GetFileIdByGuid error", mlog::Err(id.error()));
      // A dependency whose id cannot be found is logged and stays in the list with its FileId
      // untouched; the others still get theirs.
      continue;
    }
    dep.FileId = *id;
  }
  // Runs after the loop, so it sees the ids that were filled in.
  deps = cache_->DeleteInvalidRefs(std::move(deps));
  auto objects = cache_->GetAssetObjectsByGuid(ns, info->Guid);
  if (!objects) {
    logger_.Error("routeGetAssetInfo cache.GetAssetObjectsByGuid error",
                  mlog::Err(objects.error()));
    w.WriteHeader(404);
    return;
  }
  // The parts are JSON text already and go in raw, because encoding them again would turn them
  // into strings. With no dependencies the array is written out as "[]", whatever the list encoder
  // would give for an empty list.
  mjson::Writer json;
  json.BeginObject()
      .Key("assetInfo")
      .Raw(mcache::AssetInfoJSON(*info))
      .Key("assetObjects")
      .Raw(mcache::AssetObjectListJSON(*objects))
      .Key("dependencyAssetInfos")
      .Raw(deps.empty() ? std::string("[]") : mcache::AssetInfoListJSON(deps))
      .EndObject();
  // Finished before any status is sent, so an encoding failure can still be answered with 500.
  auto body = json.Finish();
  if (!body) {
    logger_.Error("JSON encoding error", mlog::Err(body.error()));
    w.WriteHeader(500);
    return;
  }
  body->push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.WriteString(*body);
}

}  // namespace vellicor::httpservice
