#include "internal/loadtest/item_sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace vellicor::loadtest {
namespace {

// FNV-1a over the sizes: a fingerprint of one exact list.
uint64_t Fingerprint(const std::vector<int64_t>& sizes) {
  uint64_t h = 1469598103934665603ull;
  for (int64_t s : sizes) {
    for (int i = 0; i < 8; ++i) {
      h ^= static_cast<uint64_t>(s) >> (8 * i) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return h;
}

TEST(ItemSizes, Refusals) {
  struct Case {
    std::vector<std::string> lines;
    std::string error;
  };
  const Case cases[] = {
      {{}, "unable to parse; percentages don't add up to 100%"},
      {{"33.33% 1-2", "33.33% 1-2", "33.33% 1-2"},
       "unable to parse; percentages don't add up to 100%"},
      {{"60% 1-2", "60% 3-4"}, "unable to parse \"60% 3-4\"; percentages don't add up to 100%"},
      {{"100%  1-2"}, "unable to parse \"100%  1-2\"; format should be \"x% y-z\""},
      {{"100 % 1-2"}, "unable to parse \"100 % 1-2\"; format should be \"x% y-z\""},
      {{"100% -1-2"}, "unable to parse \"100% -1-2\"; format should be \"x% y-z\""},
      {{"100% 1-2-3"}, "unable to parse \"100% 1-2-3\"; format should be \"x% y-z\""},
      {{"100%"}, "unable to parse \"100%\"; format should be \"x% y-z\""},
      {{"100 1-2"}, "unable to parse \"100 1-2\"; missing percent sign"},
      {{" 1-2"}, "unable to parse \" 1-2\"; missing percent sign"},
      {{"ten% 1-2"},
       "unable to parse \"ten% 1-2\"; invalid percentage: parsing \"ten\": invalid syntax"},
      // Only plain decimals: no special values, no exponents.
      {{"inf% 1-2"},
       "unable to parse \"inf% 1-2\"; invalid percentage: parsing \"inf\": invalid syntax"},
      {{"nan% 1-2"},
       "unable to parse \"nan% 1-2\"; invalid percentage: parsing \"nan\": invalid syntax"},
      {{"1e2% 1-2"},
       "unable to parse \"1e2% 1-2\"; invalid percentage: parsing \"1e2\": invalid syntax"},
      {{"% 1-2"}, "unable to parse \"% 1-2\"; invalid percentage: parsing \"\": invalid syntax"},
      {{"100% x-2"},
       "unable to parse \"100% x-2\"; invalid minimum: parsing \"x\": invalid syntax"},
      {{"100% 1-"}, "unable to parse \"100% 1-\"; invalid maximum: parsing \"\": invalid syntax"},
      {{"100% 1-99999999999999999999"},
       "unable to parse \"100% 1-99999999999999999999\"; invalid maximum: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"100% 1\t-2"},
       "unable to parse \"100% 1\\t-2\"; invalid minimum: parsing \"1\\t\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto sizes = newItemSizes(c.lines);
    ASSERT_FALSE(sizes.has_value());
    EXPECT_EQ(sizes.error().Text(), c.error);
  }
}

TEST(ItemSizes, SharesAndRanges) {
  struct Case {
    std::vector<std::string> lines;
    // Entries expected in [low, high] for each range, in this order.
    std::vector<std::tuple<int64_t, int64_t, size_t>> ranges;
  };
  const Case cases[] = {
      {{"100% 4096-4096"}, {{4096, 4096, 10000}}},
      {{"50% 1-10", "50% 100,000-200,000"}, {{1, 9, 5000}, {100000, 199999, 5000}}},
      {{"12.5% 7-7", "87.5% 1-2"}, {{7, 7, 1250}, {1, 1, 8750}}},
      // A share at or below zero adds nothing.
      {{"0% 5-6", "-3% 5-6", "100% 8-9"}, {{8, 8, 10000}}},
      {{"+100% +3-4"}, {{3, 3, 10000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    auto sizes = newItemSizes(c.lines);
    ASSERT_TRUE(sizes.has_value()) << sizes.error().Text();
    ASSERT_EQ(sizes->size(), kItemSizeCount);
    size_t total = 0;
    for (const auto& [low, high, want] : c.ranges) {
      const size_t n = std::count_if(sizes->begin(), sizes->end(),
                                     [&](int64_t s) { return s >= low && s <= high; });
      EXPECT_EQ(n, want) << low << "-" << high;
      total += n;
    }
    EXPECT_EQ(total, kItemSizeCount);
  }
}

TEST(ItemSizes, TheShuffleMixesTheRangesAndReachesTheWholeRange) {
  auto sizes = newItemSizes({"50% 1-10", "50% 100,000-200,000"});
  ASSERT_TRUE(sizes.has_value());
  // Not the lines' order: the first 5,000 entries hold both ranges.
  const size_t small_in_front =
      std::count_if(sizes->begin(), sizes->begin() + 5000, [](int64_t s) { return s < 10; });
  EXPECT_GT(small_in_front, 2000u);
  EXPECT_LT(small_in_front, 3000u);
  std::map<int64_t, int> seen;
  for (int64_t s : *sizes) {
    if (s < 10) ++seen[s];
  }
  // Every value from 1 to 9 occurs; the maximum 10 never does.
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen.begin()->first, 1);
  EXPECT_EQ(seen.rbegin()->first, 9);
}

TEST(ItemSizes, TheListDependsOnlyOnTheLines) {
  auto a = newItemSizes({"100% 10-5"});
  auto b = newItemSizes({"100% 5-10"});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  const std::vector<std::string> lines = {"35% 100,000-500,000", "40% 1-4096", "25% 1-1,000,000"};
  auto first = newItemSizes(lines);
  auto second = newItemSizes(lines);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  // The same list in every process and on every library version: a fixed fingerprint.
  EXPECT_EQ(Fingerprint(*first), 10669816297530308786ull) << Fingerprint(*first);
}

}  // namespace
}  // namespace vellicor::loadtest
