/*
 * Checks ParseTimings from text to record: defaults when nothing is given, overrides of single
 * fields, and the errors for bad input. The table covers the common durations, and the checks
 * after it cover text values, further periods and exact messages. Expected duration defaults are
 * written out as numbers, so changing one of them in Timings means changing it here too.
 */
#include "internal/agent/timings.h"

#include <gtest/gtest.h>

namespace vellicor::agent {
namespace {

using namespace std::chrono_literals;

TEST(TimingsTest, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    // Only the supervisor_tick row states tick; the others take its default of 60 seconds.
    mtime::Duration first, graceful, immediate, tick = std::chrono::seconds(60);
  };
  // The failing rows cover a misspelt name, a missing "=" and an unparsable duration; their empty
  // durations are never compared.
  const Case cases[] = {
      {"", true, 60s, 30min, 10s},
      {"first_delay=1s", true, 1s, 30min, 10s},
      {"graceful_deadline=5s,immediate_deadline=250ms", true, 60s, 5s, 250ms},
      {"first_delay=1s,,", true, 1s, 30min, 10s},
      {"supervisor_tick=2s", true, 60s, 30min, 10s, 2s},
      {"first_dely=1s", false, {}, {}, {}},
      {"first_delay", false, {}, {}, {}},
      {"first_delay=soon", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto t = ParseTimings(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    // A failed result holds no Timings, so the field checks below must not run.
    if (!c.ok) continue;
    EXPECT_EQ(t->first_delay, c.first) << c.text;
    EXPECT_EQ(t->graceful_deadline, c.graceful) << c.text;
    EXPECT_EQ(t->immediate_deadline, c.immediate) << c.text;
    EXPECT_EQ(t->supervisor_tick, c.tick) << c.text;
  }
  EXPECT_EQ(ParseTimings("first_dely=1s").error().Text(), "unknown timing \"first_dely\"");
  // The statsd address is a text, not a duration; the other timings keep their values.
  auto t = ParseTimings("statsd_addr=127.0.0.1:9,first_delay=1s");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->statsd_addr, "127.0.0.1:9");
  EXPECT_EQ(t->first_delay, 1s);
  EXPECT_EQ(ParseTimings("").value().statsd_addr, kStatsdAddr);
  EXPECT_EQ(ParseTimings("")->job_progress_interval, mtime::Duration(15s));
  EXPECT_EQ(ParseTimings("job_progress_interval=50ms")->job_progress_interval,
            mtime::Duration(50ms));
  EXPECT_EQ(ParseTimings("")->coordinator_progress_interval, mtime::Duration(60s));
  EXPECT_EQ(ParseTimings("")->autoscale_interval, mtime::Duration(15s));
  // Zero, not a period: the daily window applies unless the value is positive.
  EXPECT_EQ(ParseTimings("")->maintenance_interval, mtime::Duration());
  EXPECT_EQ(ParseTimings("maintenance_interval=2s")->maintenance_interval, mtime::Duration(2s));
  // Both are set in one text, to different values, to show that neither name lands in the other's
  // field.
  t = ParseTimings("coordinator_progress_interval=20ms,autoscale_interval=30ms");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->coordinator_progress_interval, mtime::Duration(20ms));
  EXPECT_EQ(t->autoscale_interval, mtime::Duration(30ms));
  // The shared port's client limits.
  t = ParseTimings("");
  EXPECT_EQ(t->first_bytes_timeout, mtime::Duration(60s));
  EXPECT_EQ(t->http_header_timeout, mtime::Duration(60s));
  EXPECT_EQ(t->http_idle_timeout, mtime::Duration(120s));
  EXPECT_EQ(t->http_stall_timeout, mtime::Duration(60s));
  // Four different values, so a name wired to the wrong field would fail a check.
  t = ParseTimings(
      "first_bytes_timeout=1s,http_header_timeout=2s,http_idle_timeout=3s,http_stall_timeout=4s");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->first_bytes_timeout, mtime::Duration(1s));
  EXPECT_EQ(t->http_header_timeout, mtime::Duration(2s));
  EXPECT_EQ(t->http_idle_timeout, mtime::Duration(3s));
  EXPECT_EQ(t->http_stall_timeout, mtime::Duration(4s));
}

// The fixed ports are tried unless a test turns them off; "on" and "off" are the only values.
TEST(TimingsTest, FixedPorts) {
  EXPECT_TRUE(ParseTimings("")->fixed_ports);
  // The item after the switch shows that parsing goes on past a value that is not a duration.
  auto t = ParseTimings("fixed_ports=off,first_delay=1s");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->fixed_ports);
  EXPECT_EQ(t->first_delay, 1s);
  EXPECT_TRUE(ParseTimings("fixed_ports=on")->fixed_ports);
  EXPECT_EQ(ParseTimings("fixed_ports=no").error().Text(),
            "timing \"fixed_ports\": \"no\" is neither on nor off");
}

// The analytics address is text: kept as given, beside the durations, and empty by default.
TEST(TimingsTest, PlexonURL) {
  EXPECT_EQ(ParseTimings("")->plexon_url, "");
  // The value holds a second "=", which must stay in it.
  auto t = ParseTimings("first_delay=1s,plexon_url=http://127.0.0.1:9/x?a=b");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->plexon_url, "http://127.0.0.1:9/x?a=b");
  EXPECT_EQ(t->first_delay, 1s);
}

}  // namespace
}  // namespace vellicor::agent
