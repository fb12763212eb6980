/*
 * Turns lines of the form "x% y-z" into a shuffled list of kItemSizeCount item sizes, where each
 * line fills its percentage of the list with sizes drawn from its range. A line is split into text
 * views, its numbers are parsed strictly, and its entries are drawn and appended before the next
 * line is read. The first bad line ends the work with an error quoting it, and shares that do not
 * fill the list exactly are refused. One generator with a fixed seed serves both the draws and the
 * final shuffle, so the same lines give the same list.
 */
#include "internal/loadtest/item_sizes.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "pkg/mfmt/quote.h"

namespace vellicor::loadtest {

namespace {

// Keeps empty parts, so two spaces in a row give three fields and a leading "-" in a range gives
// three parts; the caller refuses both by the part count. The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

merrors::Error SyntaxError(std::string_view text) {
  return merrors::Errorf("parsing {}: invalid syntax", mfmt::Quote(text));
}

// A plain decimal: optional sign, digits with an optional fraction. Exponents, "inf", "nan" and
// hexadecimal forms are refused, so a percentage always reads as the digits the operator wrote.
merrors::Result<double> ParsePercentage(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  size_t digits = 0, dots = 0;
  for (char ch : rest) {
    if (ch >= '0' && ch <= '9') {
      ++digits;
    } else if (ch == '.') {
      ++dots;
    } else {
      return merrors::Fail(SyntaxError(text));
    }
  }
  // Refuses "", "+" and ".", and so guarantees that `text` has a first character for the line
  // below.
  if (digits == 0 || dots > 1) return merrors::Fail(SyntaxError(text));
  // from_chars takes no leading '+'.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  double v = 0;
  auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    return merrors::Fail(merrors::Errorf("parsing {}: value out of range", mfmt::Quote(text)));
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return merrors::Fail(SyntaxError(text));
  }
  return v;
}

// Accepts digits with at most one leading "+". from_chars would take a "-" itself, so signs are
// refused by hand, also after the "+"; sizes are therefore never negative.
merrors::Result<int64_t> ParseSize(std::string_view text) {
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.front() == '-' || number.front() == '+') {
    return merrors::Fail(SyntaxError(text));
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return merrors::Fail(merrors::Errorf("parsing {}: value out of range", mfmt::Quote(text)));
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return merrors::Fail(SyntaxError(text));
  }
  return v;
}

// Commas are dropped wherever they stand: "1,024" becomes "1024". Text made only of commas becomes
// empty, which ParseSize refuses.
std::string WithoutCommas(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch != ',') out.push_back(ch);
  }
  return out;
}

}  // namespace

// `n` must not be 0. For n = 10, UINT64_MAX % 10 is 5, so the top six values are redrawn and the
// rest split evenly into ten residues. At most half of all draws are rejected for any n, so the
// loop ends quickly.
uint64_t UniformBelow(std::mt19937_64& gen, uint64_t n) {
  // Draws at or above the largest multiple of n are thrown away, so every residue is equally
  // likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    const uint64_t v = gen();
    if (v < limit) return v % n;
  }
}

merrors::Result<std::vector<int64_t>> newItemSizes(const std::vector<std::string>& lines) {
  std::vector<int64_t> sizes;
  sizes.reserve(kItemSizeCount);
  // The standard fixes this engine's output for a given seed, and both uses go through
  // UniformBelow, not a library distribution, whose results may differ between implementations.
  std::mt19937_64 gen(0);
  for (const std::string& line : lines) {
    const std::string quoted = mfmt::Quote(line);
    const auto fields = Split(line, ' ');
    if (fields.size() != 2) {
      return merrors::Fail(
          merrors::Errorf("unable to parse {}; format should be \"x% y-z\"", quoted));
    }
    if (!fields[0].ends_with('%')) {
      return merrors::Fail(merrors::Errorf("unable to parse {}; missing percent sign", quoted));
    }
    // The percent sign was checked above, so there is a character to cut; a bare "%" leaves empty
    // text, which is refused.
    auto percentage = ParsePercentage(fields[0].substr(0, fields[0].size() - 1));
    if (!percentage) {
      return merrors::Fail(
          merrors::Wrapf(percentage.error(), "unable to parse {}; invalid percentage", quoted));
    }
    const auto range = Split(fields[1], '-');
    if (range.size() != 2) {
      return merrors::Fail(
          merrors::Errorf("unable to parse {}; format should be \"x% y-z\"", quoted));
    }
    auto minimum = ParseSize(WithoutCommas(range[0]));
    if (!minimum) {
      return merrors::Fail(
          merrors::Wrapf(minimum.error(), "unable to parse {}; invalid minimum", quoted));
    }
    auto maximum = ParseSize(WithoutCommas(range[1]));
    if (!maximum) {
      return merrors::Fail(
          merrors::Wrapf(maximum.error(), "unable to parse {}; invalid maximum", quoted));
    }
    // A share beyond the whole list fails at its first surplus entry, so the count is capped
    // there rather than converted from an arbitrarily large float.
    const double wanted = *percentage * 100;
    const double cap = static_cast<double>(kItemSizeCount + 1 - sizes.size());
    const int64_t entries = wanted <= 0 ? 0 : static_cast<int64_t>(std::min(wanted, cap));
    // The bounds may be written in either order: "5-1" means the same as "1-5".
    const int64_t low = std::min(*minimum, *maximum);
    const int64_t high = std::max(*minimum, *maximum);
    // The upper bound is left out of the draw: "1-4" gives 1, 2 or 3, and "1-2" gives only 1.
    // Equal bounds make the span 0, which UniformBelow cannot take, so the size is then the bound
    // itself.
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    for (int64_t i = 0; i < entries; ++i) {
      int64_t size = low;
      if (span > 0)
        size = static_cast<int64_t>(static_cast<uint64_t>(low) + UniformBelow(gen, span));
      sizes.push_back(size);
      // Checked after the append, so exactly 10,000 entries pass and the next one fails, blaming
      // the line that went over.
      if (sizes.size() > kItemSizeCount) {
        return merrors::Fail(
            merrors::Errorf("unable to parse {}; percentages don't add up to 100%", quoted));
      }
    }
  }
  // Too few entries cannot be pinned on one line, so this message quotes none. An empty list of
  // lines ends here too.
  if (sizes.size() != kItemSizeCount) {
    return merrors::Fail(merrors::New("unable to parse; percentages don't add up to 100%"));
  }
  // Until now the sizes stand in blocks, line by line. Each position from the end swaps with a
  // random one at or before it, itself included, which makes all orders equally likely for uniform
  // draws.
  for (size_t i = sizes.size() - 1; i > 0; --i) {
    std::swap(sizes[i], sizes[UniformBelow(gen, i + 1)]);
  }
  return sizes;
}

}  // namespace vellicor::loadtest
