/*
 * Table checks for the scaled and the comma-grouped number forms. The rows gather around the
 * points where the output changes shape: the step at 1000, the switch of precision below 1, and
 * the end of the letters.
 */
#include "pkg/mfmt/human.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vellicor::mfmt {
namespace {

TEST(HumanSizeTest, DividesUntilBelowAThousand) {
  struct Case {
    double value;
    const char* separator;
    const char* unit;
    const char* want;
  };
  const double kGiB = 1024.0 * 1024 * 1024;
  for (const Case& tc : {
           // Two rows traced: 123456789 / 1024 / 1024 is about 117.7, which three digits round to
           // 118; 1000 MiB still reads 1000 after two divisions, so a third makes it 0.98G.
           Case{0, " ", "B", "0B"},
           Case{999, " ", "B", "999B"},
           Case{998.6, " ", "rps", "998.6rps"},
           // Anything above 999 rounds up to 1000, so it is divided once.
           Case{999.01, " ", "rps", "0.98 Krps"},
           Case{1000, " ", "B", "0.98 KB"},
           Case{1023, " ", "B", "1 KB"},
           Case{1024, " ", "B", "1 KB"},
           Case{812.5, " ", "rps", "812.5rps"},
           Case{500, " ", "rps", "500rps"},
           Case{0.25, " ", "rps", "0.25rps"},
           Case{1310720000, " ", "B", "1.22 GB"},
           Case{123456789, " ", "bps", "118 Mbps"},
           // The installer's disk-space warning: no separator, no unit.
           Case{5 * kGiB, "", "", "5G"},
           Case{9.5 * kGiB, "", "", "9.5G"},
           Case{500.0 * 1024 * 1024, "", "", "500M"},
           Case{1000.0 * 1024 * 1024, "", "", "0.98G"},
           Case{std::pow(1024.0, 8) * 3, "", "", "3Y"},
           // Past the last letter: a whole number of Y.
           Case{std::pow(1024.0, 8) * 2000, " ", "B", "2000 YB"},
       }) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(HumanSize(tc.value, tc.separator, tc.unit), tc.want);
  }
}

TEST(ThousandsSepTest, GroupsOfThreeFromTheRight) {
  struct Case {
    long long value;
    const char* want;
  };
  // The negative rows show that the sign is not counted as a digit: if it were, -999 would come
  // out as "-,999".
  for (const Case& tc : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1,000"}, Case{10000, "10,000"},
                         Case{1234567, "1,234,567"}, Case{-1234, "-1,234"}, Case{-999, "-999"}}) {
    EXPECT_EQ(ThousandsSep(tc.value), tc.want) << tc.value;
  }
}

}  // namespace
}  // namespace vellicor::mfmt
