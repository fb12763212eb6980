// Short human forms of sizes and rates: a number divided by 1024 until it reads below 1000,
// with the letter of the last division ("1.22 GB", "5G", "812.5rps").
#pragma once

#include <string>
#include <string_view>

namespace vellicor::mfmt {

// `value` divided by 1024 while its whole-number ceiling is 1000 or more, at most nine times,
// then: with no division, up to four significant digits and no letter; below 1, up to two
// significant digits; otherwise up to three ("%g" forms: no trailing zeros or point). The
// letter (K, M, G, T, P, E, Z, Y) follows `separator`; `unit` ends the text either way. A value
// past the last letter prints as a whole number of Y.
//   HumanSize(1023, " ", "B") == "1 KB"     HumanSize(1000, " ", "B") == "0.98 KB"
//   HumanSize(812.5, " ", "rps") == "812.5rps"  HumanSize(9.5 * (1 << 30), "", "") == "9.5G"
std::string HumanSize(double value, std::string_view separator, std::string_view unit);

// The decimal text of `value` with "," between groups of three digits from the right
// ("10,000", "-1,234", "999").
std::string ThousandsSep(long long value);

}  // namespace vellicor::mfmt
