// VerifiedTokens: a bounded memory of tokens whose signature has already been checked, so that
// an editor that sends the same token with every request pays for one signature check, not one
// per request.
//
// An entry is found only by the whole credential text (never a prefix or a digest of it), only
// for the very key that verified it (a key replaced at run time finds nothing of the old one),
// and only while the token's expiry lies ahead on the given clock. Only tokens that verified and
// whose claims read without error are remembered, so a client sending garbage cannot fill it.
// Past its capacity an arbitrary entry makes room.
//
// Thread-safety: Find and Remember may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/auth/auth.h"
#include "pkg/mconc/clock.h"

namespace vellicor::auth {

class VerifiedTokens {
 public:
  // Enough for every editor of a large team, at under a KiB each.
  static constexpr size_t kDefaultCapacity = 1024;

  // `clock` (the real clock when null) must outlive the memory.
  explicit VerifiedTokens(size_t capacity = kDefaultCapacity, mconc::Clock* clock = nullptr);
  VerifiedTokens(const VerifiedTokens&) = delete;
  VerifiedTokens& operator=(const VerifiedTokens&) = delete;

  // The identity that `credential` carried when `key` verified it, while it has not expired.
  std::optional<Info> Find(std::string_view credential, const Key& key);
  // Remembers that `key` verified `credential` into `info`; nothing when `info` has expired.
  void Remember(std::string_view credential, const Key& key, const Info& info);

  size_t Size();

 private:
  struct Entry {
    Key key;  // held, so that its address cannot name another key while the entry lives
    Info info;
  };
  // Looks texts up without copying them into a std::string first. Hashes a text's last bytes
  // only: a token ends in its signature, whose bytes tell tokens apart as well as a hash of the
  // whole text would, and a look-up hashes a few bytes instead of the whole token. Only verified
  // tokens are kept, so no one can fill a shard with texts of one ending; matches still compare
  // whole texts.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  // Shards keep one lock from being every request's lock.
  struct Shard {
    std::mutex mu;  // guards `entries`; held for a lookup or an insertion only
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
  };
  static constexpr size_t kShards = 16;

  Shard& ShardOf(std::string_view credential);
  bool Expired(const mtime::Time& expires);

  const size_t per_shard_;
  mconc::Clock& clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace vellicor::auth
