// The meta store: values that other parts keep under keys of their own in the tracking file's
// meta bucket (beside the store's "bytes_in_cache" and "items_in_cache" counters), raw or as
// JSON. Each call is one transaction in the caller's task; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::mcache {

class Cache;

// A copy of the value under `key`, owned by the caller; merrors::ErrNotExist when the key was
// never set, holds an empty value, or cannot be read.
merrors::Result<std::string> Meta(Cache& cache, std::string_view key);
// Stores `value` under `key` (the tracking file refuses an empty key).
merrors::Error SetMeta(Cache& cache, std::string_view key, std::string_view value);

// The value under `key` as JSON: Meta's error unchanged (merrors::ErrNotExist when nothing is
// stored), else the decoding error.
merrors::Result<nlohmann::json> MetaJSONValue(Cache& cache, std::string_view key);
merrors::Error SetMetaJSONValue(Cache& cache, std::string_view key, const nlohmann::json& value);

// Decodes the value under `key` into `target` with its nlohmann from_json.
template <class T>
merrors::Error MetaJSON(Cache& cache, std::string_view key, T& target) {
  auto j = MetaJSONValue(cache, key);
  if (!j) return j.error();
  try {
    j->get_to(target);
  } catch (const nlohmann::json::exception& e) {
    return merrors::New(e.what());
  }
  return {};
}

// Encodes `source` with its nlohmann to_json and stores it; nothing is stored on failure.
template <class T>
merrors::Error SetMetaJSON(Cache& cache, std::string_view key, const T& source) {
  nlohmann::json j;
  try {
    j = source;
  } catch (const nlohmann::json::exception& e) {
    return merrors::New(e.what());
  }
  return SetMetaJSONValue(cache, key, j);
}

}  // namespace vellicor::mcache
