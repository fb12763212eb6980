/*
 * Builds the byte-string keys of the tracking file and takes them apart again. Numbers come first
 * in the expiration, eviction and creation keys, so a cursor meets the records in order of time or
 * evictability, and ties fall to the names at the end.
 */
#include "pkg/mcache/keys.h"

#include <fmt/format.h>

#include <charconv>

namespace vellicor::mcache {

// Nineteen digits fit the largest int64_t, so a time from 1970 on never outgrows the width: 5
// becomes eighteen zeros and a 5.
std::string KeyTime(int64_t unix_nano) { return fmt::format("{:019d}", unix_nano); }

void AppendCacheKey(std::string& out, std::string_view ns, std::string_view key) {
  out.append(ns).push_back('\0');
  out.append(key);
}

std::string CacheKey(std::string_view ns, std::string_view key) {
  std::string k;
  k.reserve(ns.size() + 1 + key.size());
  AppendCacheKey(k, ns, key);
  return k;
}

std::string ExpirationKey(const DbEntry& entry, std::string_view ns, std::string_view key) {
  std::string k = KeyTime(UnixNano(entry.Expiration));
  k.push_back('\0');
  k.append(CacheKey(ns, key));
  return k;
}

std::string EvictionKey(const DbEntry& entry, std::string_view ns, std::string_view key) {
  std::string k = fmt::format("{:03d}", entry.Retention);
  k.push_back('\0');
  k.append(fmt::format("{:03d}", entry.Rank)).push_back('\0');
  k.append(KeyTime(UnixNano(entry.Access))).push_back('\0');
  k.append(CacheKey(ns, key));
  return k;
}

std::string CreationKey(const mtime::Time& creation, std::string_view key) {
  std::string k = KeyTime(UnixNano(creation));
  k.push_back('\0');
  k.append(key);
  return k;
}

// Only the first 0x00 separates, so a key may hold that byte but a namespace may not.
std::pair<std::string, std::string> NamespaceKeyFromFenwixCacheKey(std::string_view cache_key) {
  const size_t sep = cache_key.find('\0');
  if (sep == std::string_view::npos) return {};
  return {std::string(cache_key.substr(0, sep)), std::string(cache_key.substr(sep + 1))};
}

std::optional<pb::KeyTimestamp> KeyTimestampFromCreationKey(std::string_view creation_key) {
  const size_t sep = creation_key.find('\0');
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view digits = creation_key.substr(0, sep);
  int64_t ns = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ns);
  // from_chars stops without an error at the first non-digit, so "12x" is caught only by comparing
  // end.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return pb::KeyTimestamp{std::string(creation_key.substr(sep + 1)),
                          mconc::TimePoint(std::chrono::nanoseconds(ns))};
}

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t sep = key.find('\0');
    // With no 0x00 left, sep is npos and substr takes the rest, so an empty text still yields one
    // empty part. The parts are views into the caller's bytes.
    parts.push_back(key.substr(0, sep));
    if (sep == std::string_view::npos) return parts;
    key.remove_prefix(sep + 1);
  }
}

bool Expires(const mtime::Time& expiration) { return UnixNano(expiration) > 0; }

}  // namespace vellicor::mcache
