/*
 * Compares whole lines from EncodeLogLine at a fixed time with their wanted text, then checks a
 * replaced time, a value that cannot be encoded, and the single write of Log. The wanted times are
 * formatted by the same mtime call that the code uses, so the tests do not depend on the local
 * time zone.
 */
#include "internal/utils/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellicor::utils {
namespace {

using namespace std::chrono_literals;

// A fixed instant and its whole-second text in the local zone.
mtime::TimePoint Instant() { return mtime::TimePoint(std::chrono::seconds(1741327509) + 750ms); }
// Made from the whole second alone: the 750 ms of Instant must be cut off, not rounded up to
// 1741327510.
std::string InstantText() { return mtime::Time::FromUnix(1741327509, 0).String(); }

std::string Line(std::string_view msg, const merrors::Error& err, std::vector<LogItem> kv) {
  return EncodeLogLine(msg, err, kv, Instant());
}

TEST(LogTest, RecordShapes) {
  const std::string head = "{\"level\":\"info\",\"ts\":\"" + InstantText() + "\",";
  const std::string ehead = "{\"level\":\"error\",\"ts\":\"" + InstantText() + "\",";
  const merrors::Error boom = merrors::New("boom \"x\"");
  struct Case {
    const char* name;
    std::string msg;
    merrors::Error err;
    std::vector<LogItem> kv;
    std::string want;
  };
  // The pairs are given out of order on purpose: zeta, alpha must come out as alpha, zeta. Of k=1
  // and k=2 only 2 remains, and the three items a, 1, b become one "keyvalues" text.
  const Case cases[] = {
      {"bare", "hello", {}, {}, head + "\"msg\":\"hello\"}\n"},
      {"error only",
       "failed",
       boom,
       {},
       ehead + "\"msg\":\"failed\",\"error\":\"boom \\\"x\\\"\"}\n"},
      {"keys sorted",
       "m",
       {},
       {"zeta", 1, "alpha", "a"},
       head + "\"msg\":\"m\",\"alpha\":\"a\",\"zeta\":1}\n"},
      {"duration as text", "m", {}, {"took", 10s}, head + "\"msg\":\"m\",\"took\":\"10s\"}\n"},
      {"odd count",
       "m",
       boom,
       {"a", 1, "b"},
       ehead + "\"msg\":\"m\",\"error\":\"boom \\\"x\\\"\",\"keyvalues\":\"programmer error; "
               "keyvalues len should be even: len(keyvalues)==3 keyvalues==[a 1 b]\"}\n"},
      {"quote in message", "say \"hi\"\n", {}, {}, head + "\"msg\":\"say \\\"hi\\\"\\n\"}\n"},
      {"last duplicate wins", "m", {}, {"k", 1, "k", 2}, head + "\"msg\":\"m\",\"k\":2}\n"},
      {"list and bool",
       "m",
       {},
       {"errs", std::vector<std::string>{"a", "b"}, "ok", true},
       head + "\"msg\":\"m\",\"errs\":[\"a\",\"b\"],\"ok\":true}\n"},
      {"html escaped in fields",
       "m",
       {},
       {"cmd", "a<b"},
       head + "\"msg\":\"m\",\"cmd\":\"a\\u003cb\"}\n"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    EXPECT_EQ(Line(c.msg, c.err, c.kv), c.want) << c.name;
  }
}

TEST(LogTest, TsPairReplacesTheTime) {
  // Differs from Instant, so the wanted line shows that the time of the pair was used.
  const mtime::TimePoint other(std::chrono::seconds(1000000000));
  const std::string line = Line("m", {}, {"ts", other, "a", 1});
  EXPECT_EQ(line, "{\"level\":\"info\",\"ts\":\"" + mtime::Time::FromUnix(1000000000, 0).String() +
                      "\",\"msg\":\"m\",\"a\":1}\n");
  // A "ts" that is no point in time stays a field.
  EXPECT_NE(Line("m", {}, {"ts", "later"}).find("\"ts\":\"later\"}"), std::string::npos);
}

TEST(LogTest, UnencodableFieldGivesEncodingError) {
  // JSON has no form for NaN, so encoding the fields fails.
  const std::string line = Line("m", {}, {"v", std::numeric_limits<double>::quiet_NaN()});
  EXPECT_NE(line.find(",\"encoding_error\":\""), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 2), "}\n");
  // The failure drops the whole object, so not even the key of the bad value is left.
  EXPECT_EQ(line.find("\"v\""), std::string::npos);
}

TEST(LogTest, WritesOneWholeLine) {
  std::vector<std::string> writes;
  auto out = mlog::FuncOutput([&](std::string_view l) { writes.emplace_back(l); });
  Log(*out, "tool wrun start", {}, {"pid", 42, "cmd", "a b"});
  // ASSERT ends the test here on a wrong count, as the checks below read writes[0].
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].back(), '\n');
  // The search starts at "msg" because Log reads the real clock, so the time before it varies.
  // "pid" was given first, but "cmd" sorts ahead of it.
  EXPECT_NE(writes[0].find("\"msg\":\"tool wrun start\",\"cmd\":\"a b\",\"pid\":42}"),
            std::string::npos);
}

}  // namespace
}  // namespace vellicor::utils
