/*
 * Keeps small named records in the tracking file's meta bucket, beside the store's own counters.
 * Meta and SetMeta run one transaction each, and the JSON functions only convert text on top of
 * them, so the rule that an empty record counts as absent holds there too.
 */
#include "pkg/mcache/meta.h"

#include "fenwix/bucket.h"
#include "fenwix/tx.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/keys.h"
#include "pkg/mjson/writer.h"

namespace vellicor::mcache {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

namespace {
const Error kNoMetaBucket = merrors::New("no meta bucket");
}  // namespace

Result<std::string> Meta(Cache& cache, std::string_view key) {
  std::string value;
  // A failed read leaves the value empty, which reads as nothing stored.
  cache.db().View([&](fenwix::Tx& tx) -> Error {
    fenwix::Bucket* b = tx.Bucket(kMetaBucket);
    if (b == nullptr) return kNoMetaBucket;
    // Copied into a string of our own, since the value is used after the transaction has ended.
    if (auto v = b->Get(key)) value.assign(*v);
    return {};
  });
  if (value.empty()) return Fail(merrors::ErrNotExist);
  return value;
}

Error SetMeta(Cache& cache, std::string_view key, std::string_view value) {
  return cache.db().Update([&](fenwix::Tx& tx) -> Error {
    fenwix::Bucket* b = tx.Bucket(kMetaBucket);
    if (b == nullptr) return kNoMetaBucket;
    return b->Put(key, tx.CopyBytes(value));
  });
}

Result<nlohmann::json> MetaJSONValue(Cache& cache, std::string_view key) {
  auto v = Meta(cache, key);
  if (!v) return Fail(v.error());
  try {
    return nlohmann::json::parse(*v);
  } catch (const nlohmann::json::exception& e) {
    // Turns the parser's exception into an error value, so callers have just one way of failing to
    // handle.
    return Fail(merrors::New(e.what()));
  }
}

Error SetMetaJSONValue(Cache& cache, std::string_view key, const nlohmann::json& value) {
  mjson::Writer w;
  w.Value(value);
  auto text = w.Finish();
  // A value that cannot be written as text is reported before a transaction opens, so the previous
  // record stays as it was.
  if (!text) return text.error();
  return SetMeta(cache, key, *text);
}

}  // namespace vellicor::mcache
