#include "pkg/pb/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vellicor::pb {
namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

TEST(Crc32Test, KnownValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"a", 0xe8b7be43},
      {"123456789", 0xcbf43926},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339},
      {std::string(64, '\0'), 0x758d6336},
      {std::string(1 << 16, '\xff'), 0xdeab7e4e},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc32(c.input), c.crc) << c.input.size() << " bytes";
}

// Each method this processor runs, so that a machine with the fast one still checks the table.
std::vector<Crc32Method> Methods() {
  std::vector<Crc32Method> out;
  for (Crc32Method m : {Crc32Method::kIsal, Crc32Method::kTable}) {
    if (Crc32Supports(m)) out.push_back(m);
  }
  return out;
}

uint32_t Reference(uint32_t crc, const uint8_t* p, size_t len) {
  return Crc32UpdateWith(Crc32Method::kTable, crc, p, len);
}

// Every length up to 1 KiB, through the block sizes of the folding code (16 to 256 bytes a step,
// and its tails), at every start offset within 16 bytes, so unaligned loads and tails are covered.
TEST(Crc32Test, EqualsTableForEveryLengthAndAlignment) {
  const std::vector<uint8_t> data = RandomBytes(1024 + 16, 1);
  for (Crc32Method m : Methods()) {
    for (size_t align = 0; align < 16; ++align) {
      for (size_t len = 0; len <= 1024; ++len) {
        const uint8_t* p = data.data() + align;
        ASSERT_EQ(Crc32UpdateWith(m, 0, p, len), Reference(0, p, len))
            << "method " << static_cast<int>(m) << " len " << len << " align " << align;
      }
    }
  }
}

TEST(Crc32Test, EqualsTableForRandomLongInputsAndRunningValues) {
  const std::vector<uint8_t> data = RandomBytes((1 << 20) + 64, 2);
  for (Crc32Method m : Methods()) {
    std::mt19937 gen(3);
    for (int i = 0; i < 100; ++i) {
      const size_t align = gen() % 64;
      const size_t len = gen() % ((1 << 20) + 1);
      const uint32_t start = i % 2 == 0 ? 0 : static_cast<uint32_t>(gen());
      const uint8_t* p = data.data() + align;
      ASSERT_EQ(Crc32UpdateWith(m, start, p, len), Reference(start, p, len))
          << "method " << static_cast<int>(m) << " len " << len << " align " << align << " start "
          << start;
    }
  }
}

TEST(Crc32Test, ContinuesAcrossSplits) {
  const std::vector<uint8_t> data = RandomBytes(5000, 4);
  const uint32_t whole = Reference(0, data.data(), data.size());
  for (size_t split : {0, 1, 15, 63, 64, 65, 511, 512, 1000, 4999, 5000}) {
    const uint32_t head = Crc32Update(0, data.data(), split);
    EXPECT_EQ(Crc32Update(head, data.data() + split, data.size() - split), whole) << split;
  }
}

// On the build machines (x86-64 with carry-less multiplication) the fast method must be the one
// in use, not silently the table.
TEST(Crc32Test, FastestMethodIsInUse) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
    EXPECT_EQ(Crc32BestMethod(), Crc32Method::kIsal);
  }
#endif
  EXPECT_TRUE(Crc32Supports(Crc32Method::kTable));
}

}  // namespace
}  // namespace vellicor::pb
