// Runs the fuzz target's body over mutated copies of the seed files, so that every build (and
// the ASan one in particular) opens and walks damaged files without libFuzzer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "fenwix/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vellicor::fenwix {
namespace {

std::vector<uint8_t> Mutate(std::vector<uint8_t> img, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !img.empty(); ++e) {
    size_t off = rng() % img.size();
    switch (rng() % 5) {
      case 0:  // flip a byte
        img[off] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 1:  // an extreme little-endian field value
      case 2: {
        static const uint64_t kValues[] = {
            0, 1, 2, 3, 0xFF, 0xFFFF, 0xFFFE, 0x7FFFFFFF, 0xFFFFFFFF, ~uint64_t{0}, 1024, 4096};
        uint64_t v = kValues[rng() % std::size(kValues)];
        int width = 2 << (rng() % 3);
        for (int i = 0; i < width && off + i < img.size(); ++i) img[off + i] = v >> (8 * i);
        break;
      }
      case 3:  // cut the file
        img.resize(off + 1);
        break;
      case 4:  // copy one page over another
        if (img.size() >= 2048) {
          size_t pages = img.size() / 1024;
          size_t from = rng() % pages, to = rng() % pages;
          std::copy_n(img.begin() + from * 1024, 1024, img.begin() + to * 1024);
        }
        break;
    }
  }
  return img;
}

int Rounds() {
  const char* s = std::getenv("FENWIX_DAMAGE_ROUNDS");
  return s ? std::atoi(s) : 300;
}

uint32_t DamageSeed() {
  const char* s = std::getenv("FENWIX_DAMAGE_SEED");
  return s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 7;
}

TEST(DamagedFiles, OpenAndWalkMutatedSeeds) {
  std::mt19937 rng(DamageSeed());
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FENWIX_CORPUS_DIR)) {
    std::vector<uint8_t> seed = testing::ReadAll(entry.path().string());
    ASSERT_FALSE(seed.empty());
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (int i = 0; i < Rounds(); ++i) {
      std::vector<uint8_t> img = Mutate(seed, rng);
      LLVMFuzzerTestOneInput(img.data(), img.size());
    }
    ++seeds;
  }
  EXPECT_GE(seeds, 3);
}

}  // namespace
}  // namespace vellicor::fenwix
