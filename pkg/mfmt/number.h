// Number texts: the shortest decimal that reads back to the same 64-bit float, laid out the
// way the system's text forms have always shown numbers.
#pragma once

#include <string>

namespace vellicor::mfmt {

// The shortest round-trip decimal digits of `v`: v = 0.<digits> * 10^point, no trailing zeros.
// For zero, `digits` is empty. Only meaningful for finite values.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
ShortestDecimal Shortest(double v);

// `v` with its shortest digits in one of three layouts:
//   'e'  d.ddde±XX (exponent of at least two digits), "0e+00" for zero;
//   'f'  plain decimal, no exponent;
//   'g'  as G below.
// Infinities are "+Inf" and "-Inf", NaN is "NaN".
std::string FormatFloat(double v, char layout);

// %g and %v of a 64-bit float: the 'e' layout when the decimal exponent is below -4 or at
// least 6, else the 'f' layout (1e+06, 123456, 0.0001, 1e-05, 1.5, 0, -0).
std::string G(double v);

}  // namespace vellicor::mfmt
