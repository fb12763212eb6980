// The item size list of a put job: 10,000 sizes drawn from "x% y-z" lines.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::loadtest {

// Entries of every size list.
inline constexpr size_t kItemSizeCount = 10000;

// The size list of `lines`, each "x% y-z": x percent of the entries (x times 100, cut toward
// zero) lie from the smaller of y and z up to, not including, the larger (the value itself when
// both are equal); commas in y and z are ignored; the percentages must make exactly 10,000
// entries. The list is shuffled. The generator is seeded with a fixed value and every draw is
// our own, so equal lines give the same list in every process and on every library version.
merrors::Result<std::vector<int64_t>> newItemSizes(const std::vector<std::string>& lines);

// A number uniformly drawn from [0, n) (n > 0) by rejection, independent of the library's
// distributions.
uint64_t UniformBelow(std::mt19937_64& gen, uint64_t n);

}  // namespace vellicor::loadtest
