/*
 * Hashes content with xxHash, either piecewise through a held state or in one call, using seed 0
 * both ways so equal bytes give equal hashes.
 */
#include "pkg/mcache/hasher.h"

#include <xxhash.h>

namespace vellicor::mcache {

struct ModifiedXXH64Hasher::State {
  XXH64_state_t* xxh = XXH64_createState();
  ~State() { XXH64_freeState(xxh); }
};

// XXH64_createState leaves the state uninitialised, so Reset must run before the first Write.
ModifiedXXH64Hasher::ModifiedXXH64Hasher() : state_(std::make_unique<State>()) { Reset(); }
ModifiedXXH64Hasher::~ModifiedXXH64Hasher() = default;

void ModifiedXXH64Hasher::Write(std::span<const uint8_t> bytes) {
  XXH64_update(state_->xxh, bytes.data(), bytes.size());
}

void ModifiedXXH64Hasher::Reset() { XXH64_reset(state_->xxh, 0); }

uint64_t ModifiedXXH64Hasher::Sum64() const {
  // The digest leaves the state as it was, so writing may go on afterwards.
  const uint64_t h = XXH64_digest(state_->xxh);
  return h == 0 ? 1 : h;
}

std::string ModifiedXXH64Hasher::Sum(std::string prefix) {
  const uint64_t h = Sum64();
  // Shifts run from 56 down to 0; the cast keeps the low 8 bits.
  for (int i = 7; i >= 0; --i) prefix.push_back(static_cast<char>(h >> (8 * i)));
  return prefix;
}

std::unique_ptr<ModifiedXXH64Hasher> NewModifiedXXH64Hasher() {
  return std::make_unique<ModifiedXXH64Hasher>();
}

uint64_t ModifiedXXH64(std::string_view content) {
  const uint64_t h = XXH64(content.data(), content.size(), 0);
  // Must match the mapping in Sum64.
  return h == 0 ? 1 : h;
}

std::string HexString(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, as a negative char would index before kDigits; 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace vellicor::mcache
