#include "internal/auth/verified_tokens.h"

#include <algorithm>

namespace vellicor::auth {

VerifiedTokens::VerifiedTokens(size_t capacity, mconc::Clock* clock)
    : per_shard_(std::max<size_t>(1, (capacity + kShards - 1) / kShards)),
      clock_(clock != nullptr ? *clock : mconc::RealClock()) {}

size_t VerifiedTokens::TextHash::operator()(std::string_view s) const {
  return std::hash<std::string_view>()(s.substr(s.size() - std::min<size_t>(s.size(), 16)));
}

VerifiedTokens::Shard& VerifiedTokens::ShardOf(std::string_view credential) {
  // The map's hash of the shard's entries mixes the same bytes; its high bits pick the shard,
  // so that the entries of one shard do not share the low bits their buckets go by.
  return shards_[(TextHash()(credential) >> 32) % kShards];
}

bool VerifiedTokens::Expired(const mtime::Time& expires) {
  return expires.ToTimePoint() <= clock_.Now();
}

std::optional<Info> VerifiedTokens::Find(std::string_view credential, const Key& key) {
  if (!key) return std::nullopt;
  Shard& s = ShardOf(credential);
  std::lock_guard lock(s.mu);
  // Texts compare whole: equal length and every byte.
  auto it = s.entries.find(credential);
  if (it == s.entries.end()) return std::nullopt;
  if (it->second.key.pkey() != key.pkey() || Expired(it->second.info.Expires)) {
    s.entries.erase(it);
    return std::nullopt;
  }
  return it->second.info;
}

void VerifiedTokens::Remember(std::string_view credential, const Key& key, const Info& info) {
  if (!key || Expired(info.Expires)) return;
  Shard& s = ShardOf(credential);
  std::lock_guard lock(s.mu);
  if (auto it = s.entries.find(credential); it != s.entries.end()) {
    it->second = Entry{key, info};
    return;
  }
  if (s.entries.size() >= per_shard_) s.entries.erase(s.entries.begin());
  s.entries.emplace(std::string(credential), Entry{key, info});
}

size_t VerifiedTokens::Size() {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

}  // namespace vellicor::auth
