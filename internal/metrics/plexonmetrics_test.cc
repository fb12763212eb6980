/*
 * Drives the uploader's daily step end to end on a fake clock and checks where its figures
 * surface: the plexon gauges, the next due time and two posted events. A test seeds counters and
 * "last_" gauges, or a persisted file, then calls Init, moves the clock past the due time and
 * makes one pass. In the unittest environment the analytics client hands an event back as an
 * error, so the payload is read from the captured log lines. One test posts to a fake ingestion
 * service instead.
 */
#include "internal/metrics/plexonmetrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/metrics/test_util.h"
#include "internal/metrics/uploader.h"
#include "pkg/i15n/exposition.h"
#include "pkg/i15n/i15n.h"
#include "tests/fakes/analytics_fake.h"

namespace vellicor::metrics {
namespace {

using testutil::TempDir;
using testutil::UploaderHarness;

constexpr auto kDay = std::chrono::hours(24);
constexpr int64_t kStart = 1700000000;  // the fake clock's start, unix seconds

// Holds the variable for one scope, so the next case starts without it. The destructor removes the
// variable rather than restoring an earlier value, and the setting covers the whole process.
class DisableVariable {
 public:
  explicit DisableVariable(const char* value) { setenv("VELLICOR_PLEXON_DISABLE", value, 1); }
  ~DisableVariable() { unsetenv("VELLICOR_PLEXON_DISABLE"); }
};

// The default environment makes events readable through EventMsg; any case that passes another one
// has to judge the step by its gauges or by what a service received.
config::Config OptedIn(std::string env = "unittest") {
  config::Config s = testutil::Settings();
  s.PLEXONOptIn = true;
  s.EnvironmentType = std::move(env);
  return s;
}

// A persist directory whose metrics file holds these plexon gauges.
void Persist(const TempDir& dir, const std::map<std::string, double>& gauges) {
  // WriteAll neither creates directories nor reports a failed open, so a missing directory would
  // leave no file and the test would run as if nothing had been persisted.
  std::filesystem::create_directories(dir.path() / "runtime");
  std::string text = "# persisted throughput\n\n";
  for (const auto& [name, v] : gauges) {
    // The cast drops the fraction and keeps std::to_string from printing six decimals: 12.0 is
    // written as 12.
    text += "# TYPE ksv_agent_plexon_" + name + " gauge\nksv_agent_plexon_" + name + " " +
            std::to_string(static_cast<int64_t>(v)) + "\n";
  }
  // The harness restores this file while it is being constructed, so it has to be written before
  // that.
  testutil::WriteAll(PersistedMetricsPath(dir.str(), "runtime"), text);
}

// The "msg" of the event that the unittest analytics client returned as the error of the log
// line `msg`; null when there is no such line.
nlohmann::json EventMsg(UploaderHarness& h, std::string_view msg) {
  for (const std::string& line : h.lines.Get()) {
    // Parsing without exceptions yields a discarded value for a line that is not JSON, and the
    // scan moves on.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("msg", "") != msg) continue;
    std::string err = j.value("error", "");
    const std::string prefix = "UNIT TEST OUTPUT:\n";
    // An error without the prefix, such as one from a real post, also gives null, so null does not
    // prove that the step was skipped.
    if (!err.starts_with(prefix)) return nullptr;
    auto batch = nlohmann::json::parse(err.substr(prefix.size()), nullptr, false);
    if (batch.is_discarded()) return nullptr;
    return batch["events"][0]["msg"];
  }
  return nullptr;
}
// The text has to equal the uploader's message letter for letter; a mismatch gives null, just as
// if the step had not run.
nlohmann::json AgentMetrics(UploaderHarness& h) {
  return EventMsg(h, "Failed to Post Agent Metics to PLEXON.");
}
nlohmann::json CacheMetrics(UploaderHarness& h) {
  return EventMsg(h, "Failed to Post Cache Metrics to PLEXON.");
}

double P(UploaderHarness& h, const std::string& name) {
  return h.instrm->Gauge("plexon", name)->Read();
}

// Init, then a day and a second later one pass, which runs the step.
void DuePass(UploaderHarness& h) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
  ASSERT_FALSE(h.uploader->Init());
  // The extra second matters: at exactly one day the step is not yet due, as
  // NotAtExactlyTheDueTime shows.
  h.clock.Advance(kDay + std::chrono::seconds(1));
  h.Pass();
}

TEST(PLEXONMetricsTest, ComponentNames) {
  auto instrm = i15n::New("ksv_agent", mlog::Discard(), "test", "", HelpMap());
  // An empty component falls back to "plexon", one that already contains "plexon" stands as it is,
  // and any other gets "plexon_" in front.
  const std::pair<std::string, std::string> cases[] = {
      {"", "ksv_agent_plexon_num_editors_24h"},
      {"myplexonthing", "ksv_agent_myplexonthing_num_editors_24h"},
      {"other", "ksv_agent_plexon_other_num_editors_24h"},
  };
  for (const auto& [component, full] : cases) {
    NewPLEXONMetrics(*instrm, component).NumEditors24h->Set(1);
    EXPECT_NE(i15n::RenderRegistry(instrm->MetricsRegistry())->find(full + " 1\n"),
              std::string::npos)
        << component;
  }
}

// The step's clock: a day after this start when it never ran, else a day after its restored
// time, which for an agent down for days lies in the past.
TEST(DailyStepTest, ClockAtStart) {
  struct Case {
    std::string name;
    int64_t restored;  // 0: no file
    int64_t due;       // unix seconds
    bool first_pass_runs;
  };
  // For the last row the due time is kStart - 3 days + 1 day, two days before the clock's start,
  // so the first pass already finds it overdue.
  const Case cases[] = {
      {"never ran", 0, kStart + 86400, false},
      {"ran an hour ago", kStart - 3600, kStart - 3600 + 86400, false},
      {"ran three days ago", kStart - 3 * 86400, kStart - 2 * 86400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.restored) Persist(dir, {{"last_plexon_metric_ts", c.restored}});
    UploaderHarness h(OptedIn(), "Bearer x", &dir);
    ASSERT_FALSE(h.uploader->Init());
    EXPECT_EQ(h.uploader->PLEXONUploadTime(), mconc::TimePoint(std::chrono::seconds(c.due)));
    h.Pass();
    EXPECT_EQ(!AgentMetrics(h).is_null(), c.first_pass_runs) << h.Logs();
    // A step that ran stamps the current time, here still kStart; one that did not leaves the
    // restored stamp, or 0 without a file.
    EXPECT_EQ(P(h, "last_plexon_metric_ts"), c.first_pass_runs ? kStart : c.restored);
  }
}

TEST(DailyStepTest, NotAtExactlyTheDueTime) {
  UploaderHarness h(OptedIn());
  ASSERT_FALSE(h.uploader->Init());
  h.clock.Advance(kDay);
  h.Pass();
  EXPECT_TRUE(AgentMetrics(h).is_null());
  EXPECT_EQ(P(h, "last_plexon_metric_ts"), 0);
  // One nanosecond beyond the due time is enough, which pins the comparison as strictly later.
  h.clock.Advance(std::chrono::nanoseconds(1));
  h.Pass();
  EXPECT_FALSE(AgentMetrics(h).is_null()) << h.Logs();
  // The gauge carries whole seconds, so the extra nanosecond is gone here, while the next due time
  // below is counted from the exact time of the run.
  EXPECT_EQ(P(h, "last_plexon_metric_ts"), kStart + 86400);
  EXPECT_EQ(h.uploader->PLEXONUploadTime(), h.clock.Now() + kDay);
}

TEST(DailyStepTest, BandwidthInWholeMiB) {
  struct Case {
    double last, now;
    int64_t mib;
  };
  // 1048576 bytes make one MiB. One byte less gives 0, and in the third row the growth of 3 *
  // 1048576 + 5 bytes gives 3 with the 5 bytes dropped.
  const Case cases[] = {
      {0, 1048575, 0},
      {0, 1048576, 1},
      {1000, 1000 + 3 * 1048576 + 5, 3},
      {5000, 100, 0},  // below its last reading
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    UploaderHarness h(OptedIn());
    h.instrm->Gauge("plexon", "last_downstream_cached_bytes_value")->Set(c.last);
    h.instrm->Counter("downstream", "cached_bytes_out")->Add(c.now);
    DuePass(h);
    EXPECT_EQ(P(h, "bandwidth_saved_24h"), c.mib);
    // The last reading moves to the current total even when the figure is 0, so a partial MiB is
    // not carried into the next day and a restarted counter is picked up at its new level.
    EXPECT_EQ(P(h, "last_downstream_cached_bytes_value"), c.now);
    EXPECT_EQ(AgentMetrics(h)["bandwidth_saved"], c.mib) << h.Logs();
  }
}

// N, the cached bytes, at the upstream rate U less their time at the cache's rate K, against
// the previous total L.
TEST(DailyStepTest, TimeSaved) {
  struct Case {
    std::string name;
    uint64_t up_bytes, up_ns, cached_bytes, cached_ns;
    double last;
    int64_t figure;
    double new_last;
  };
  constexpr uint64_t s = 1000000000;
  // Second row: U is 1000 bytes/s and K is 10000000 / 1000 s = 10000 bytes/s, so N/U - N/K = 10000
  // - 1000 = 9000, and less L = 1000 the figure is 8000. Third row: K is 0.5, so only N/U = 5
  // counts. Last row: 500 - 1000 is negative, so the total is held at 0.
  const Case cases[] = {
      {"no upstream traffic: L kept as a whole number", 0, 0, 10000000, 1000 * s, 7.6, 0, 7},
      {"N/U - N/K less L", 1000, s, 10000000, 1000 * s, 1000, 8000, 9000},
      {"cache rate below 1: N/U", 1000, s, 5000, 10000 * s, 0, 5, 5},
      {"below the previous total", 1000, s, 10000000, 1000 * s, 9500, 0, 9000},
      {"the cache slower than upstream", 20000, s, 10000000, 1000 * s, 100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderHarness h(OptedIn());
    h.instrm->Gauge("plexon", "last_time_saved_value")->Set(c.last);
    h.instrm->Throughput("upstream", "bytes_in_persec")->Add(c.up_bytes, c.up_ns);
    h.instrm->Throughput("downstream", "cached_bytes_out_persec")->Add(c.cached_bytes, c.cached_ns);
    DuePass(h);
    EXPECT_EQ(P(h, "time_saved_24h"), c.figure);
    // The new total replaces L even when it is lower: 9000 takes over from 9500 although the day's
    // figure is 0.
    EXPECT_EQ(P(h, "last_time_saved_value"), c.new_last);
    EXPECT_EQ(AgentMetrics(h)["time_saved"], c.figure);
  }
}

TEST(DailyStepTest, HitsAndMissesSinceTheLastReading) {
  UploaderHarness h(OptedIn());
  auto& i = *h.instrm;
  i.Gauge("plexon", "last_tandrel_cache_hits_value")->Set(50);  // the counter restarted below it
  i.Counter("http", "cache_hits")->Add(10);
  i.Gauge("plexon", "last_tandrel_cache_misses_value")->Set(2);
  i.Counter("http", "cache_misses")->Add(5);
  // The kelpv2 figures come from the "protobuf" counters. 30.7 is read as 30, so 30 - 10 gives 20
  // hits; the misses have no earlier reading and count in full.
  i.Gauge("plexon", "last_kelpv2_cache_hits_value")->Set(10);
  i.Counter("protobuf", "cache_hits")->Add(30.7);
  i.Counter("protobuf", "cache_misses")->Add(4);
  DuePass(h);
  EXPECT_EQ(P(h, "tandrel_cache_hits_24h"), 0);
  EXPECT_EQ(P(h, "last_tandrel_cache_hits_value"), 10);
  EXPECT_EQ(P(h, "tandrel_cache_misses_24h"), 3);
  EXPECT_EQ(P(h, "last_tandrel_cache_misses_value"), 5);
  EXPECT_EQ(P(h, "kelpv2_cache_hits_24h"), 20);
  EXPECT_EQ(P(h, "last_kelpv2_cache_hits_value"), 30);
  EXPECT_EQ(P(h, "kelpv2_cache_misses_24h"), 4);
  const auto msg = CacheMetrics(h);
  ASSERT_FALSE(msg.is_null()) << h.Logs();
  EXPECT_EQ(msg["tandrel_hits"], 0);
  EXPECT_EQ(msg["tandrel_misses"], 3);
  EXPECT_EQ(msg["kelpv2_hits"], 20);
  EXPECT_EQ(msg["kelpv2_misses"], 4);
  // The list names the enabled caches only, yet the kelpv2 counts above are sent although Settings
  // enables just the other one.
  EXPECT_EQ(msg["cache_types"], nlohmann::json::array({"tandrel"}));
  EXPECT_EQ(msg["agent_id"], "plx-1");
  EXPECT_EQ(msg["org_id"], "org-1");
  EXPECT_EQ(P(h, "num_editors_24h"), 0);
}

TEST(DailyStepTest, Kelpv2Only) {
  config::Config s = OptedIn();
  s.TandrelEnabled = false;
  s.KELPV2Enabled = true;
  UploaderHarness h(s);
  DuePass(h);
  // The agent event's cache_type stays "tandrel" with that cache switched off; only the list in
  // the cache event follows the two settings.
  EXPECT_EQ(AgentMetrics(h)["cache_type"], "tandrel") << h.Logs();
  EXPECT_EQ(CacheMetrics(h)["cache_types"], nlohmann::json::array({"kelpv2"}));
}

TEST(DailyStepTest, OptedOutKeepsRestoredGauges) {
  TempDir dir;
  // Three days old means overdue, so the opt-out is the only thing that can hold the step back.
  Persist(dir, {{"last_plexon_metric_ts", kStart - 3 * 86400},
                {"bandwidth_saved_24h", 12},
                {"num_editors_24h", 4}});
  config::Config s = OptedIn();
  s.PLEXONOptIn = false;
  UploaderHarness h(s, "Bearer x", &dir);
  ASSERT_FALSE(h.uploader->Init());
  const auto due = h.uploader->PLEXONUploadTime();
  h.Pass();
  EXPECT_TRUE(AgentMetrics(h).is_null());
  // A skipped step does not push the due time forward either.
  EXPECT_EQ(h.uploader->PLEXONUploadTime(), due);
  EXPECT_EQ(P(h, "last_plexon_metric_ts"), kStart - 3 * 86400);
  EXPECT_EQ(P(h, "bandwidth_saved_24h"), 12);
  EXPECT_EQ(P(h, "num_editors_24h"), 4);
}

TEST(DailyStepTest, DisableVariable) {
  struct Case {
    std::string env;
    bool runs;
  };
  // The variable stops the step in production but not in the unittest environment, whose name is
  // recognised in mixed case too.
  const Case cases[] = {{"production", false}, {"UnitTest", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    DisableVariable off("true");
    UploaderHarness h(OptedIn(c.env));
    DuePass(h);
    // For production the stamp is the telling check, because a real post would not leave an event
    // that AgentMetrics can read.
    EXPECT_EQ(P(h, "last_plexon_metric_ts") != 0, c.runs);
    EXPECT_EQ(!AgentMetrics(h).is_null(), c.runs) << h.Logs();
  }
}

// Outside the unittest environment both events reach the ingestion service.
TEST(DailyStepTest, EventsReachTheIngestionService) {
  // Declared before the harness so that the service is still there when the uploader goes away.
  fakes::AnalyticsFake analytics;
  TempDir dir;
  UploaderHarness h(OptedIn("production"), "Bearer x", &dir, analytics.BaseURL() + "/");
  h.instrm->Counter("downstream", "cached_bytes_out")->Add(2 * 1048576);
  DuePass(h);
  const auto lines = analytics.Lines();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("cloud.vellicor.agentMetrics.v1"), std::string::npos) << all;
  EXPECT_NE(all.find("\"bandwidth_saved\":2"), std::string::npos) << all;
  EXPECT_NE(all.find("cloud.vellicor.cacheMetrics.v1"), std::string::npos) << all;
  EXPECT_NE(h.Logs().find("Posted Agent Metrics to PLEXON."), std::string::npos);
  EXPECT_NE(h.Logs().find("Posted Cache Metrics to PLEXON."), std::string::npos);
}

}  // namespace
}  // namespace vellicor::metrics
