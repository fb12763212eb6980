/*
 * One table drives FormatFloat through its three layouts, with the expected text also naming the
 * failing row.
 */
#include "pkg/mfmt/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellicor::mfmt {
namespace {

struct FloatCase {
  double v;
  char layout;
  std::string want;
};

TEST(FormatFloatTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // Neighbouring rows sit on both sides of the 'g' limits: 999999 against 1e6, and 0.0001 against
  // 0.00001. 0.1 + 0.2 needs 17 digits to read back exactly, while 5e-324, the smallest positive
  // double, needs one. Comparing text also tells -0 from 0, which == on doubles would not.
  const FloatCase cases[] = {
      {0, 'g', "0"},
      {-0.0, 'g', "-0"},
      {1, 'g', "1"},
      {1.5, 'g', "1.5"},
      {-2.5, 'g', "-2.5"},
      {1500.9, 'g', "1500.9"},
      {100000, 'g', "100000"},
      {999999, 'g', "999999"},
      {1e6, 'g', "1e+06"},
      {123456789, 'g', "1.23456789e+08"},
      {0.0001, 'g', "0.0001"},
      {0.00001, 'g', "1e-05"},
      {1e21, 'g', "1e+21"},
      {1e100, 'g', "1e+100"},
      {0.1 + 0.2, 'g', "0.30000000000000004"},
      {5e-324, 'g', "5e-324"},
      {std::numeric_limits<double>::max(), 'g', "1.7976931348623157e+308"},
      {inf, 'g', "+Inf"},
      {-inf, 'g', "-Inf"},
      {std::nan(""), 'g', "NaN"},
      {1e20, 'f', "100000000000000000000"},
      {9.999999999999999e20, 'f', "999999999999999900000"},
      {1.5e-7, 'f', "0.00000015"},
      {123.456, 'f', "123.456"},
      {0, 'f', "0"},
      {1.5e-7, 'e', "1.5e-07"},
      {0, 'e', "0e+00"},
      {1e21, 'e', "1e+21"},
      {-123.456, 'e', "-1.23456e+02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.layout), c.want) << c.want;
  }
  EXPECT_EQ(G(1e6), "1e+06");
}

}  // namespace
}  // namespace vellicor::mfmt
