// Content hashers: the interface through which `Cache::Create` checks a writer's content, and
// the modified XXH64 digest that makes blob hashes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vellicor::mcache {

// A running digest. Used by one thread at a time.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Write(std::span<const uint8_t> bytes) = 0;
  // `prefix` followed by the digest of everything written so far.
  virtual std::string Sum(std::string prefix) = 0;
  virtual void Reset() = 0;
  virtual int Size() const = 0;
  virtual int BlockSize() const = 0;
};

// XXH64 with seed 0, except that a digest of 0 becomes 1, so that 0 keeps meaning "no blob
// hash". `Sum` appends the 8 bytes most significant first.
class ModifiedXXH64Hasher : public Hasher {
 public:
  ModifiedXXH64Hasher();
  ~ModifiedXXH64Hasher() override;
  void Write(std::span<const uint8_t> bytes) override;
  std::string Sum(std::string prefix) override;
  void Reset() override;
  int Size() const override { return 8; }
  int BlockSize() const override { return 32; }
  // The digest as a number, never 0.
  uint64_t Sum64() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::unique_ptr<ModifiedXXH64Hasher> NewModifiedXXH64Hasher();

// The blob hash of `content`.
uint64_t ModifiedXXH64(std::string_view content);

// Lower-case hexadecimal of bytes.
std::string HexString(std::string_view bytes);

}  // namespace vellicor::mcache
