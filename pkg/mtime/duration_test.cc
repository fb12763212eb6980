/*
 * Checks the text form, the chrono conversions and the JSON form of durations. Tables pair an
 * input with the exact nanoseconds, text or error message wanted, so a new case is usually one
 * more row. Errors are compared as whole texts except for malformed JSON, which makes a change of
 * wording show up here. JSON reads start from a nonzero duration, so that both a missing write and
 * an unwanted one are visible.
 */
#include "pkg/mtime/duration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/mfmt/value.h"

namespace vellicor::mtime {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, String) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Pairs such as 999 and 1000, or 999999999 and 1000000000, straddle the points where the unit
  // changes. INT64_MIN has a magnitude one above INT64_MAX, so its text ends in 808 rather than
  // 807.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {1100000, "1.1ms"},
      {250000000, "250ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {45000000000, "45s"},
      {123500000000, "2m3.5s"},
      {62500000000, "1m2.5s"},
      {600000000000, "10m0s"},
      {3600000000000, "1h0m0s"},
      {86400000000000, "24h0m0s"},
      {259380500000000, "72h3m0.5s"},
      {-1, "-1ns"},
      {-1500, "-1.5\xc2\xb5s"},
      {-1000000000, "-1s"},
      {-123000000000, "-2m3s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.ns).String(), c.want) << c.ns;
  EXPECT_EQ(fmt::format("after {}", Duration(10min)), "after 10m0s");
  EXPECT_EQ(mfmt::V(Duration(1h)), "1h0m0s");
  EXPECT_EQ(mfmt::V(std::vector<Duration>{Duration(1s), Duration(2min)}), "[1s 2m0s]");
}

TEST(DurationTest, ChronoConversions) {
  // This form compiles only while the chrono constructor stays implicit; the initialisation of
  // `ns` below needs the same of the conversion operator.
  Duration d = 90s;
  EXPECT_EQ(d, kMinute + 30 * kSecond);
  std::chrono::nanoseconds ns = d;
  EXPECT_EQ(ns, 90s);
  EXPECT_EQ(Duration(1500ms).Seconds(), 1.5);
  EXPECT_LT(Duration(-1ns), Duration());
}

TEST(ParseDurationTest, Valid) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if whole parts
  // pass through floating point. The 21-digit fraction has more digits than fit: the first 19 are
  // kept and the last two dropped. Units may come in any order, as in "10.5s4m": 10.5 s plus 240
  // s.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5000000000},
      {"+5s", 5000000000},
      {"-5s", -5000000000},
      {"1478s", 1478000000000},
      {"5.6s", 5600000000},
      {"5.s", 5000000000},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"100.00100s", 100001000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xc2\xb5s", 12000},  // micro sign
      {"12\xce\xbcs", 12000},  // Greek mu
      {"13ms", 13000000},
      {"15m", 900000000000},
      {"16h", 57600000000000},
      {"1h30m", 5400000000000},
      {"1.5h", 5400000000000},
      {"-2m3s", -123000000000},
      {"10.5s4m", 250500000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"0.3333333333333333333h", 1200000000000},
      {"0.830103483285477580700h", 2988372539827},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"10m0s", 600000000000},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->Nanoseconds(), c.want) << c.in;
  }
}

TEST(ParseDurationTest, Errors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "9223372036854775.808us" comes to exactly 2^63 ns, one past INT64_MAX, while the same number
  // ending in .807 is accepted. In "1.1.1s" the number ends at the second dot, where no unit
  // follows.
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"3", R"(missing unit in duration "3")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".", R"(invalid duration ".")"},
      {"-.", R"(invalid duration "-.")"},
      {".s", R"(invalid duration ".s")"},
      {"+.s", R"(invalid duration "+.s")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {"1.1.1s", R"(missing unit in duration "1.1.1s")"},
      {"3000000h", R"(invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"\x85\x85", R"(invalid duration "\x85\x85")"},
      {"1\xc2\xb5x", R"(unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"1\"s\\", R"(unknown unit "\"s\\" in duration "1\"s\\")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

TEST(DurationJsonTest, MarshalAndRead) {
  EXPECT_EQ(Duration(600000000000).MarshalJSON(), R"("10m0s")");
  EXPECT_EQ(Duration(1500).MarshalJSON(), "\"1.5\xc2\xb5s\"");
  struct Case {
    const char* json;
    int64_t want;
  };
  // Fractions are cut toward zero, so -1500.9 gives -1500 and not -1501. A quoted "0" goes through
  // ParseDuration; a bare 0 is a count.
  const Case ok[] = {
      {R"("10m0s")", 600000000000},
      {R"("1h30m")", 5400000000000},
      {"1500.9", 1500},
      {"-1500.9", -1500},
      {"1500", 1500},
      {"-5", -5},
      {"0", 0},
      {R"("0")", 0},
  };
  for (const auto& c : ok) {
    Duration d(7);
    merrors::Error err = d.UnmarshalJSON(c.json);
    ASSERT_FALSE(err) << c.json << ": " << err.Text();
    EXPECT_EQ(d.Nanoseconds(), c.want) << c.json;
  }
}

TEST(DurationJsonTest, Refusals) {
  struct Case {
    const char* json;
    const char* want;
  };
  // 1e30 is a number, yet too large for 64 bits, so it gets the cannot-parse message; strings keep
  // ParseDuration's own errors.
  const Case cases[] = {
      {"true", "cannot parse bool:true as duration"},
      {"false", "cannot parse bool:false as duration"},
      {"null", "cannot parse <nil>:<nil> as duration"},
      {R"({"a":1})", "cannot parse map[string]interface {}:map[a:1] as duration"},
      {"[1,2]", "cannot parse []interface {}:[1 2] as duration"},
      {"1e30", "cannot parse float64:1e+30 as duration"},
      {R"("abc")", R"(invalid duration "abc")"},
      {R"("10")", R"(missing unit in duration "10")"},
  };
  for (const auto& c : cases) {
    Duration d(7);
    merrors::Error err = d.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(d.Nanoseconds(), 7) << "unchanged on failure";
  }
  Duration d(7);
  // Only failure is checked here, because the message text comes from the JSON library.
  EXPECT_TRUE(d.UnmarshalJSON("{not json"));
  EXPECT_TRUE(d.UnmarshalJSON(""));
  EXPECT_EQ(d.Nanoseconds(), 7);
}

TEST(DurationJsonTest, FromDecodedValue) {
  // The ordered type reaches the second FromJSON overload; UnmarshalJSON goes through the plain
  // json one.
  auto j = nlohmann::ordered_json::parse(R"({"a":"2m","b":true})");
  EXPECT_EQ(*Duration::FromJSON(j["a"]), Duration(2min));
  EXPECT_EQ(Duration::FromJSON(j["b"]).error().Text(), "cannot parse bool:true as duration");
}

}  // namespace
}  // namespace vellicor::mtime
