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

// Every length through the folds' boundaries (64 bytes to start, 16 per step, a tail of up to
// 15), at every start offset within 16 bytes, so unaligned loads and tails are covered.
TEST(Crc32Test, EqualsTableForEveryLengthAndAlignment) {
  const std::vector<uint8_t> data = RandomBytes(1024 + 16, 1);
  for (size_t align = 0; align < 16; ++align) {
    for (size_t len = 0; len + align <= data.size() && len <= 1024; ++len) {
      const uint8_t* p = data.data() + align;
      ASSERT_EQ(Crc32Update(0, p, len), Crc32UpdateTable(0, p, len))
          << "len " << len << " align " << align;
    }
  }
}

TEST(Crc32Test, EqualsTableForRandomLongInputsAndRunningValues) {
  const std::vector<uint8_t> data = RandomBytes((1 << 20) + 64, 2);
  std::mt19937 gen(3);
  for (int i = 0; i < 200; ++i) {
    const size_t align = gen() % 64;
    const size_t len = gen() % ((1 << 20) + 1);
    const uint32_t start = i % 2 == 0 ? 0 : static_cast<uint32_t>(gen());
    const uint8_t* p = data.data() + align;
    ASSERT_EQ(Crc32Update(start, p, len), Crc32UpdateTable(start, p, len))
        << "len " << len << " align " << align << " start " << start;
  }
}

TEST(Crc32Test, ContinuesAcrossSplits) {
  const std::vector<uint8_t> data = RandomBytes(5000, 4);
  const uint32_t whole = Crc32UpdateTable(0, data.data(), data.size());
  for (size_t split : {0, 1, 15, 63, 64, 65, 1000, 4999, 5000}) {
    const uint32_t head = Crc32Update(0, data.data(), split);
    EXPECT_EQ(Crc32Update(head, data.data() + split, data.size() - split), whole) << split;
  }
}

TEST(Crc32Test, AcceleratedWhereTheProcessorCan) {
#if defined(__x86_64__)
  EXPECT_EQ(Crc32IsAccelerated(),
            __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"));
#else
  EXPECT_FALSE(Crc32IsAccelerated());
#endif
}

}  // namespace
}  // namespace vellicor::pb
