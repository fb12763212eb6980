/*
 * Checks Time and TimeOnly from the outside: text written and read back, exact error messages,
 * comparison, JSON and the local zone. Many tests are tables of cases run through one loop, so a
 * new case is a new row. Tests whose result depends on the local zone use the LocalZone fixture,
 * which sets TZ for the whole process; the others give offsets explicitly or check only what no
 * zone can change.
 */
#include "pkg/mtime/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vellicor::mtime {
namespace {

// Fixes the process's local zone for the test and restores it afterwards.
class LocalZone : public ::testing::Test {
 protected:
  // tzset makes the C library take up the new TZ at once, since localtime_r isn't required to read
  // it again by itself. setenv changes the whole process, so no other thread may use the
  // environment meanwhile.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // The flag tells a TZ that was unset from one set to an empty string. The value is copied
    // because the pointer from getenv may not survive the next setenv.
    had_tz_ = old != nullptr;
    if (old) old_tz_ = old;
    // POSIX counts TZ offsets west of UTC as positive, so -05:30 here means 5 h 30 min east. The
    // zone has no daylight saving, which keeps the expected offset the same on all dates.
    SetZone("<+0530>-05:30");
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

constexpr int kIndia = 5 * 3600 + 30 * 60;

TEST(TimeTest, String) {
  struct Case {
    Civil civil;
    int offset;
    const char* want;
  };
  const Case cases[] = {
      {{2024, 3, 1, 7, 5, 0, 0}, 3600, "2024-03-01T07:05:00+01:00"},
      {{2024, 3, 1, 7, 5, 0, 500000000}, 0, "2024-03-01T07:05:00.5Z"},
      {{2024, 3, 1, 7, 5, 9, 123456789},
       -(5 * 3600 + 30 * 60),
       "2024-03-01T07:05:09.123456789-05:30"},
      {{2024, 3, 1, 7, 5, 9, 1000}, 0, "2024-03-01T07:05:09.000001Z"},
      {{1969, 12, 31, 23, 59, 59, 0}, 0, "1969-12-31T23:59:59Z"},
      {{2000, 2, 29, 0, 0, 0, 0}, 14 * 3600, "2000-02-29T00:00:00+14:00"},
      {{9999, 12, 31, 23, 59, 59, 999999999}, 0, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::FromCivil(c.civil, c.offset);
    EXPECT_EQ(t.String(), c.want);
    EXPECT_EQ(t.MarshalJSON(), std::string("\"") + c.want + "\"");
    auto back = Time::Parse(c.want);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().Text();
    // operator== compares the offset as well, so the text must bring back the zone and not just
    // the instant.
    EXPECT_EQ(*back, t) << c.want;
  }
}

TEST(TimeTest, ZeroValue) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.String(), "0001-01-01T00:00:00Z");
  auto back = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.has_value());
  // IsZero compares with a fixed Unix second, so this also checks that the calendar arithmetic
  // reaches that value for year 1.
  EXPECT_TRUE(back->IsZero());
  EXPECT_EQ(TimeOnly().String(), "00:00");
}

TEST(TimeTest, InstantsAndZones) {
  auto t = Time::Parse("2024-03-01T07:05:00+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Unix(), 1709273100);
  EXPECT_EQ(t->Offset(), 3600);
  EXPECT_EQ(t->UTC().String(), "2024-03-01T06:05:00Z");
  EXPECT_TRUE(t->UTC().Equal(*t));
  // Equal looks at the instant alone; == also wants the same offset, here 0 against 3600.
  EXPECT_FALSE(t->UTC() == *t);
  EXPECT_EQ(Time::Parse("1970-01-01T00:00:00Z")->Unix(), 0);
  EXPECT_EQ(Time::FromTimePoint(TimePoint(std::chrono::nanoseconds(-1)), 0).String(),
            "1969-12-31T23:59:59.999999999Z");
  TimePoint tp{std::chrono::nanoseconds(1709273100123456789)};
  EXPECT_EQ(Time::FromTimePoint(tp, 0).ToTimePoint(), tp);
  EXPECT_EQ(Time().ToTimePoint(), TimePoint::min());
}

TEST(TimeTest, After) {
  // `order`: 1 when `a` comes after `b`, -1 when before, 0 for the same instant.
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Some rows pair a later-looking text with an earlier instant, such as 07:05+01:00, which is
  // 06:05Z, against 06:30Z. Before 1970 nanoseconds still count forward, so .5 comes after .25.
  const Case cases[] = {
      {"2024-03-01T07:05:00+01:00", "2024-03-01T06:05:00Z", 0},
      {"2024-03-01T06:30:00Z", "2024-03-01T07:05:00+01:00", 1},
      {"2024-03-01T01:00:00-05:00", "2024-03-01T05:59:59.999999999Z", 1},
      {"2024-03-01T06:05:00.000000002Z", "2024-03-01T06:05:00.000000001Z", 1},
      {"2024-03-01T06:05:00.5Z", "2024-03-01T06:05:00.999999999Z", -1},
      {"2024-03-01T06:05:01.1Z", "2024-03-01T06:05:00.9Z", 1},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.25Z", 1},
      {"1969-12-31T23:59:59.999999999Z", "1970-01-01T00:00:00Z", -1},
      {"1969-12-31T23:00:00-01:00", "1970-01-01T00:00:00Z", 0},
      {"0001-01-01T00:00:00Z", "1900-01-01T00:00:00Z", -1},
  };
  for (const auto& c : cases) {
    auto a = Time::Parse(c.a);
    auto b = Time::Parse(c.b);
    ASSERT_TRUE(a.has_value() && b.has_value()) << c.a << " " << c.b;
    EXPECT_EQ(a->After(*b), c.order > 0) << c.a << " after " << c.b;
    // Asked both ways round, so two equal instants must give false twice.
    EXPECT_EQ(b->After(*a), c.order < 0) << c.b << " after " << c.a;
  }
  // Both normalise to second -1, with 500000000 and 400000000 ns. FromUnix takes the machine's own
  // zone here, which doesn't matter because After ignores offsets.
  EXPECT_TRUE(Time::FromUnix(-1, 500000000).After(Time::FromUnix(0, -600000000)));
}

// Forms that Parse accepts but String never writes, so each comes back in its normal form: digits
// past the ninth cut, a comma turned into a point, +00:00 into Z, a one-digit hour padded.
TEST(TimeTest, ParseLenientForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2024-03-01T07:05:00.500Z", "2024-03-01T07:05:00.5Z"},
      {"2024-03-01T07:05:00.000Z", "2024-03-01T07:05:00Z"},
      {"2024-03-01T07:05:00.1234567891234Z", "2024-03-01T07:05:00.123456789Z"},
      {"2024-03-01T07:05:00,25Z", "2024-03-01T07:05:00.25Z"},
      {"2024-03-01T07:05:00+00:00", "2024-03-01T07:05:00Z"},
      {"2024-03-01T7:05:00Z", "2024-03-01T07:05:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->String(), c.want);
  }
}

TEST(TimeTest, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The part shared by the syntax errors, put in place of "%s" below; out-of-range and extra-text
  // messages don't quote the layout. The delimiter `m` is needed because the text contains `)"`,
  // which would end a plain raw string.
  const char* L = R"m( as "YYYY-MM-DDThh:mm:ss[.fffffffff](Z|+hh:mm)": cannot parse )m";
  const Case cases[] = {
      {"x", R"(parsing time "x")"
            "%s"
            R"("x" as "YYYY")"},
      {"", R"(parsing time "")"
           "%s"
           R"("" as "YYYY")"},
      {"2024-3-01T00:00:00Z", R"(parsing time "2024-3-01T00:00:00Z")"
                              "%s"
                              R"("3-01T00:00:00Z" as "MM")"},
      {"2024-03-01 07:05:00Z", R"(parsing time "2024-03-01 07:05:00Z")"
                               "%s"
                               R"(" 07:05:00Z" as "T")"},
      {"2024-03-01T07:05:00", R"(parsing time "2024-03-01T07:05:00")"
                              "%s"
                              R"m("" as "(Z|+hh:mm)")m"},
      {"2024-03-01T07:05:00+0100", R"(parsing time "2024-03-01T07:05:00+0100")"
                                   "%s"
                                   R"m("+0100" as "(Z|+hh:mm)")m"},
      {"2024-03-01T07:05:00*01:00", R"(parsing time "2024-03-01T07:05:00*01:00")"
                                    "%s"
                                    R"m("*01:00" as "(Z|+hh:mm)")m"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-03-00T00:00:00Z", R"(parsing time "2024-03-00T00:00:00Z": day out of range)"},
      {"2024-03-01T24:00:00Z", R"(parsing time "2024-03-01T24:00:00Z": hour out of range)"},
      {"2024-03-01T07:60:00Z", R"(parsing time "2024-03-01T07:60:00Z": minute out of range)"},
      {"2024-03-01T07:05:60Z", R"(parsing time "2024-03-01T07:05:60Z": second out of range)"},
      {"2024-03-01T07:05:00+25:00",
       R"(parsing time "2024-03-01T07:05:00+25:00": time zone offset hour out of range)"},
      {"2024-03-01T07:05:00Zjunk",
       R"(parsing time "2024-03-01T07:05:00Zjunk": extra text: "junk")"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    std::string want = c.want;
    if (auto pos = want.find("%s"); pos != std::string::npos) want.replace(pos, 2, L);
    EXPECT_EQ(t.error().Text(), want);
  }
}

TEST_F(LocalZone, TimeJson) {
  Time t;
  // An error converts to true, so ASSERT_FALSE means that reading succeeded.
  ASSERT_FALSE(t.UnmarshalJSON(R"("2024-03-01T07:05:00.5-07:00")"));
  EXPECT_EQ(t.String(), "2024-03-01T07:05:00.5-07:00");
  // A number is nanoseconds since the epoch, shown in local time.
  ASSERT_FALSE(t.UnmarshalJSON("1500000000.7"));
  // 1500000000.7 ns loses its part below a nanosecond and is 1.5 s after the epoch, when this
  // zone's clocks read 05:30:01.5.
  EXPECT_EQ(t.String(), "1970-01-01T05:30:01.5+05:30");
  EXPECT_EQ(t.Offset(), kIndia);
  struct Case {
    const char* json;
    const char* want;
  };
  const Case refusals[] = {
      {"true", "cannot parse bool:true as time"},
      {"null", "cannot parse <nil>:<nil> as time"},
      {"[1]", "cannot parse []interface {}:[1] as time"},
      {R"({"x":"y"})", "cannot parse map[string]interface {}:map[x:y] as time"},
  };
  for (const auto& c : refusals) {
    // `t` still holds the last good value, so the comparison below shows that a refused input
    // leaves it alone, zone included.
    Time before = t;
    merrors::Error err = t.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(t, before);
  }
  EXPECT_TRUE(t.UnmarshalJSON(R"("not a time")"));
}

TEST_F(LocalZone, LocalConversions) {
  TimePoint tp{std::chrono::seconds(1709273100)};
  Time t = Time::FromTimePoint(tp);
  EXPECT_EQ(t.Offset(), kIndia);
  EXPECT_EQ(t.String(), "2024-03-01T11:35:00+05:30");
  EXPECT_EQ(Time::Parse("2024-03-01T06:05:00Z")->Local(), t);
}

// A moment of 2024-03-01 at 23:50 local time (+05:30).
const TimePoint kNow{std::chrono::seconds(1709317200)};

TEST_F(LocalZone, TimeOnlyParse) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"7:05", "07:05"},   {"07:05", "07:05"},   {"23:59", "23:59"},   {"0:00", "00:00"},
      {"7:05PM", "19:05"}, {"7:05AM", "07:05"},  {"12:00AM", "00:00"}, {"12:30PM", "12:30"},
      {"0:30PM", "12:30"}, {"11:59PM", "23:59"},
  };
  for (const auto& c : cases) {
    auto t = TimeOnly::Parse(c.in, kNow);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->String(), c.want) << c.in;
    Civil civil = t->ToCivil();
    EXPECT_EQ(civil.year, 2024);
    EXPECT_EQ(civil.month, 3);
    // Most of these times lie before 23:50, the time of `kNow`, and must not roll on to the next
    // day. Local 00:00 is 18:30 on 29 February in UTC, so ToCivil must use the value's own zone.
    EXPECT_EQ(civil.day, 1) << "placed on the local date of now";
    EXPECT_EQ(civil.second, 0);
    EXPECT_EQ(t->Offset(), kIndia);
  }
}

TEST_F(LocalZone, TimeOnlyParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Both forms fail in each row and the 12-hour message is the one returned. "19:05 PM" therefore
  // complains of the hour: the first attempt stops at the extra " PM", the second at 19 > 12.
  const Case cases[] = {
      {"7:5", R"m(parsing time "7:5" as "h:mm(AM|PM)": cannot parse "5" as "mm")m"},
      {"19:05 PM", R"(parsing time "19:05 PM": hour out of range)"},
      {"7:05 PM", R"m(parsing time "7:05 PM" as "h:mm(AM|PM)": cannot parse " PM" as "(AM|PM)")m"},
      {"7:05pm", R"m(parsing time "7:05pm" as "h:mm(AM|PM)": cannot parse "pm" as "(AM|PM)")m"},
      {"24:00", R"(parsing time "24:00": hour out of range)"},
      {"13:00PM", R"(parsing time "13:00PM": hour out of range)"},
      {"7:60", R"(parsing time "7:60": minute out of range)"},
      {"", R"m(parsing time "" as "h:mm(AM|PM)": cannot parse "" as "h")m"},
      {"07:05:00",
       R"m(parsing time "07:05:00" as "h:mm(AM|PM)": cannot parse ":00" as "(AM|PM)")m"},
  };
  for (const auto& c : cases) {
    auto t = TimeOnly::Parse(c.in, kNow);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST_F(LocalZone, TimeOnlyTakesTheZoneInForceThatDay) {
  // Replaces the zone from SetUp with one that has daylight saving; TearDown still restores the TZ
  // saved at the start. By this rule summer time is +02:00 from the last Sunday in March to the
  // last Sunday in October.
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const TimePoint summer{std::chrono::seconds(1720000000)};  // 2024-07-03
  auto t = TimeOnly::Parse("03:00", summer);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Offset(), 7200);
  EXPECT_EQ(t->String(), "03:00");
  // 03:00 less 7200 s; with the winter offset of 3600 it would be 02:00 UTC.
  EXPECT_EQ(t->UTC().String(), "2024-07-03T01:00:00Z");
}

TEST_F(LocalZone, TimeOnlyJson) {
  TimeOnly t;
  ASSERT_FALSE(t.UnmarshalJSON(R"("7:05PM")"));
  EXPECT_EQ(t.String(), "19:05");
  EXPECT_EQ(t.MarshalJSON(), R"("19:05")");
  // The number 0 is the epoch itself, not a time of day, so it shows as 05:30 in this zone.
  ASSERT_FALSE(t.UnmarshalJSON("0"));
  EXPECT_EQ(t.String(), "05:30");
  merrors::Error err = t.UnmarshalJSON("false");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot parse bool:false as time");
  EXPECT_EQ(t.String(), "05:30");
  // A string that fails keeps the parser's own message, not the "as time" one for wrong types.
  err = t.UnmarshalJSON(R"("7:5")");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"m(parsing time "7:5" as "h:mm(AM|PM)": cannot parse "5" as "mm")m");
}

}  // namespace
}  // namespace vellicor::mtime
