/*
 * Tests the text functions by tables and the uploader by whole passes. A pass test puts amounts
 * into the harness's registry, calls Pass, and then checks the gauges, the requests the service
 * saw, the logs or the persisted file. The restart tests give one persist directory to two
 * harnesses in turn, so that the second starts from the file the first one wrote.
 */
#include "internal/metrics/uploader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/metrics/test_util.h"
#include "pkg/i15n/exposition.h"
#include "pkg/i15n/i15n.h"

namespace vellicor::metrics {
namespace {

using testutil::ReadAll;
using testutil::Settings;
using testutil::TempDir;
using testutil::UploaderHarness;

TEST(ReduceMetricsTextTest, Cases) {
  // These two lines sit on either side of the limit: the check is "this long or longer", so 65,536
  // bytes stop the text and 65,535 pass.
  const std::string long_line(kMaxMetricsLine, 'x');
  const std::string just_short(kMaxMetricsLine - 1, 'y');
  struct Case {
    std::string name, body, want;
    bool error;
  };
  // The filter wants "# TYPE " with both blanks, which is why "#TYPE a gauge" and "# TYPEa" are
  // dropped like plain comments. In the last case "b 2" is lost too, as nothing after the long
  // line is read.
  const Case cases[] = {
      {"help gone, type kept", "# HELP a_total A help.\n# TYPE a_total counter\na_total 1\n",
       "# TYPE a_total counter\na_total 1", false},
      {"other comments and a type without its blank go",
       "#TYPE a gauge\n# comment\n#\n# TYPEa\na 2\n", "a 2", false},
      {"blank lines go", "\n\na 1\n\n\nb 2\n", "a 1\nb 2", false},
      {"CRLF line ends", "# TYPE a gauge\r\na 1\r\n", "# TYPE a gauge\na 1", false},
      {"no final line end", "a 1\nb 2", "a 1\nb 2", false},
      {"empty", "", "", false},
      {"a line of 65,535 bytes is kept", "a 1\n" + just_short + "\nb 2\n",
       "a 1\n" + just_short + "\nb 2", false},
      {"a line of 65,536 bytes stops the text", "a 1\n" + long_line + "\nb 2\n", "a 1", true},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because ReduceMetricsText only sets the error and does not clear an old
    // one.
    merrors::Error err;
    EXPECT_EQ(ReduceMetricsText(c.body, &err), c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.name;
  }
}

TEST(CutAtLineEndTest, Cases) {
  struct Case {
    std::string body;
    size_t limit;
    std::string want;
  };
  // "a 1\nb 2\n" is 8 bytes long. At limit 7 the final line feed falls outside, the last one
  // inside is at index 3, and 4 bytes remain.
  const Case cases[] = {
      {"a 1\nb 2\n", 8, "a 1\nb 2\n"},  // fits exactly
      {"a 1\nb 2\n", 7, "a 1\n"},       // the torn "b 2" goes
      {"a 1\nb 22\n", 8, "a 1\n"},
      {"abcdef", 3, ""},  // no line end within the limit
      {"", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutAtLineEnd(c.body, c.limit), c.want) << c.body;
}

// The download gauges of one pass over the traffic since the previous one.
TEST(UploaderTest, DownloadGauges) {
  struct Traffic {
    double cached, out;                     // counters
    uint64_t rate_bytes, rate_seconds;      // downstream bytes_out_persec
    uint64_t cached_bytes, cached_seconds;  // downstream cached_bytes_out_persec
    uint64_t up_bytes, up_seconds;          // upstream bytes_in_persec
  };
  struct Case {
    std::string name;
    Traffic t;
    double efficiency, seconds, saved;
  };
  // In the second case 1000 bytes in 2 seconds make a rate of 500, so sending took 1000 / 500 = 2
  // seconds, and the saving is 500 / 100 - 500 / 500. In the floored case it would be 100 / 1000 -
  // 100 / 10 = -9.9. The last two cases have a zero cached rate and a zero upstream rate, each of
  // which must give 0 and not a division by zero.
  const Case cases[] = {
      {"no traffic", {}, 0, 0, 0},
      {"half from the cache", {500, 1000, 1000, 2, 500, 1, 100, 1}, 50, 2, 5 - 1},
      {"efficiency capped at 100", {2000, 1000, 1000, 1, 2000, 1, 1000, 1}, 100, 1, 1},
      {"saved floored at 0: the cache slower than upstream",
       {100, 100, 100, 1, 100, 10, 1000, 1},
       100,
       1,
       0},
      {"upstream traffic, nothing from the cache", {0, 1000, 1000, 1, 0, 0, 5000, 1}, 0, 1, 0},
      {"cached bytes without upstream rate", {100, 100, 100, 1, 100, 1, 0, 0}, 100, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config s = Settings();
    // The gauges do not depend on the upload, so it is switched off here.
    s.TandrelEnabled = false;
    UploaderHarness h(s);
    auto& i = *h.instrm;
    // Added after the harness is built; the uploader sees the amounts because both sides hold the
    // same metric objects.
    i.Counter("downstream", "cached_bytes_out")->Add(c.t.cached);
    i.Counter("downstream", "bytes_out")->Add(c.t.out);
    // Add takes nanoseconds, while the table gives whole seconds.
    i.Throughput("downstream", "bytes_out_persec")
        ->Add(c.t.rate_bytes, c.t.rate_seconds * 1000000000);
    i.Throughput("downstream", "cached_bytes_out_persec")
        ->Add(c.t.cached_bytes, c.t.cached_seconds * 1000000000);
    i.Throughput("upstream", "bytes_in_persec")->Add(c.t.up_bytes, c.t.up_seconds * 1000000000);
    h.Pass();
    EXPECT_DOUBLE_EQ(i.Gauge("download", "efficiency")->Read(), c.efficiency);
    EXPECT_DOUBLE_EQ(i.Gauge("download", "seconds")->Read(), c.seconds);
    EXPECT_DOUBLE_EQ(i.Gauge("download", "saved_seconds")->Read(), c.saved);
    // The next pass sees only what came since.
    h.Pass();
    // Nothing was added between the passes, so the rolling reads give 0 and the guards set both
    // gauges to 0 instead of keeping the old values.
    EXPECT_EQ(i.Gauge("download", "efficiency")->Read(), 0);
    EXPECT_EQ(i.Gauge("download", "seconds")->Read(), 0);
  }
}

TEST(UploaderTest, PostsReducedTextAndPersistsTheFullOne) {
  UploaderHarness h;
  // With an empty component the series name has no component part: it becomes ksv_agent_info.
  h.instrm->Counters("", "info", {"version"})->Counter({{"version", "1.2.3"}})->Add(1);
  h.instrm->Counter("cache", "hits")->Add(3);
  h.instrm->Throughput("upstream", "bytes_in_persec")->Add(4096, 2000000000);
  h.Pass();
  const auto seen = h.service.Seen();
  ASSERT_EQ(seen.size(), 1u) << h.Logs();
  const std::string& body = seen[0].body;
  // Both headers must arrive together: marking the body as plain text may not push out the
  // credential.
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer agent-credential");
  // The type line and its sample are neighbours only once the help line is gone and no blank line
  // is left between them.
  EXPECT_NE(body.find("# TYPE ksv_agent_info counter\nksv_agent_info{version=\"1.2.3\"} 1"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\nksv_agent_cache_hits 3"), std::string::npos);
  EXPECT_EQ(body.find("# HELP"), std::string::npos);
  EXPECT_EQ(body.find("\n\n"), std::string::npos);
  ASSERT_FALSE(body.empty());
  EXPECT_NE(body.back(), '\n');

  // The file: header, one line per byte rate, an empty line, then the full text.
  const std::string file = ReadAll(h.File());
  const std::string header = "# persisted throughput\n";
  ASSERT_TRUE(file.starts_with(header)) << file.substr(0, 200);
  // The search starts at the header's own line feed, so the empty line would be found even if
  // there were no rate lines at all.
  const size_t sep = file.find("\n\n", header.size() - 1);
  ASSERT_NE(sep, std::string::npos);
  std::set<std::string> rates;
  // The length runs up to and including the last rate line's line feed. With no rates, sep is
  // header.size() - 1 and the length comes to 0.
  std::istringstream in(file.substr(header.size(), sep + 1 - header.size()));
  for (std::string line; std::getline(in, line);) rates.insert(line);
  // Compared as sets, so the order in which the registry lists its rates does not matter. Nothing
  // is added after the pass, so Read still gives the totals that were written.
  std::set<std::string> want;
  for (const auto& t : h.instrm->Throughputs()) {
    const auto r = t->Read();
    want.insert("ksv_agent " + t->Component() + " " + t->Name() + " " + std::to_string(r.count) +
                " " + std::to_string(r.nanoseconds));
  }
  EXPECT_EQ(rates, want);
  EXPECT_TRUE(rates.contains("ksv_agent upstream bytes_in_persec 4096 2000000000"));
  const std::string text = file.substr(sep + 2);
  EXPECT_TRUE(text.starts_with("# HELP ")) << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with("\n"));
  // The part after the empty line has to be a valid metrics text by itself, as it is what the next
  // start restores from.
  EXPECT_TRUE(i15n::ParseText(text).has_value());
  // Nothing but the file is left in the runtime directory.
  size_t entries = 0;
  // A temporary file left over from the pass would show up here as a second entry.
  for (auto& e : std::filesystem::directory_iterator(h.File().parent_path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "pellimar-vellicor.metrics");
  }
  EXPECT_EQ(entries, 1u);
}

TEST(UploaderTest, TandrelOffPostsNothingButWritesTheFile) {
  config::Config s = Settings();
  s.TandrelEnabled = false;
  // Switched on to show that this setting alone does not bring about an upload.
  s.KELPV2Enabled = true;
  UploaderHarness h(s);
  h.Pass();
  EXPECT_TRUE(h.service.Seen().empty());
  EXPECT_TRUE(ReadAll(h.File()).starts_with("# persisted throughput\n"));
}

// Only a rejected credential starts a configuration pull, one per failed pass; a credential
// that is missing is refused before anything is sent.
TEST(UploaderTest, UploadFailures) {
  // `sent` counts the requests that reached the service and `pulls` the configuration pulls after
  // one pass.
  struct Case {
    std::string name;
    int status;
    std::string credential;
    size_t sent;
    int pulls;
    std::string log;
  };
  // The 403 and 404 texts end in the quote that closes the logged message, so the longer 401
  // message cannot match them. The empty credential is paired with status 200 to show that the
  // failure comes before the service answers.
  const Case cases[] = {
      {"401", 401, "Bearer old", 1, 1,
       "uploader.serviceClient.Attempt error; 401, so calling updateConfig"},
      {"403", 403, "Bearer old", 1, 0, "uploader.serviceClient.Attempt error\""},
      {"404", 404, "Bearer old", 1, 0, "uploader.serviceClient.Attempt error\""},
      {"empty credential", 200, "", 0, 0, "failed request due to no Authorization header value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderHarness h(Settings(), c.credential);
    h.service.SetStatuses({c.status});
    h.Pass();
    EXPECT_EQ(h.service.Seen().size(), c.sent);
    EXPECT_EQ(h.pulls.load(), c.pulls);
    EXPECT_NE(h.Logs().find(c.log), std::string::npos) << h.Logs();
    // The file is written whatever the upload did.
    EXPECT_TRUE(std::filesystem::exists(h.File()));
    h.Pass();
    // The second pass fails like the first and pulls again: 2 in all for the 401 case, still 0 for
    // the others.
    EXPECT_EQ(h.pulls.load(), 2 * c.pulls);
  }
}

// What one agent persisted, the next one restores: counters, gauges, byte rates and labelled
// counters; not the system gauges nor the version marker.
TEST(UploaderTest, PersistedFileRestoresIntoTheNextStart) {
  // Declared outside the block, so the directory outlives the first harness, which is gone before
  // the next one starts.
  TempDir persist;
  {
    UploaderHarness first(Settings(), "Bearer x", &persist);
    auto& i = *first.instrm;
    i.Counter("cache", "hits")->Add(7);
    i.Gauge("plexon", "num_editors_24h")->Set(3);
    i.Throughput("upstream", "bytes_in_persec")->Add(1000, 4000000000);
    i.Counters("http", "requests", {"code", "method"})
        ->Counter({{"code", "200"}, {"method", "GET"}})
        ->Add(11);
    i.Counters("", "info", {"version"})->Counter({{"version", "9"}})->Add(1);
    i.Gauge("sys_cpu", "percent")->Set(55);
    i.Gauge("sys", "max_open_files")->Set(9);
    first.Pass();
  }
  UploaderHarness next(Settings(), "Bearer x", &persist);
  auto& i = *next.instrm;
  // Rendered before the lookups below, so it shows the registry as the start left it.
  const std::string text = *i15n::RenderRegistry(i.MetricsRegistry());
  auto hits = i.Counter("cache", "hits");
  EXPECT_EQ(hits->Read(), 7);
  EXPECT_EQ(hits->RollingRead(), 0);  // the restored value is the first reading's base
  auto editors = i.Gauge("plexon", "num_editors_24h");
  EXPECT_EQ(editors->Read(), 3);
  EXPECT_EQ(editors->RollingRead(), 0);
  const auto rate = i.Throughput("upstream", "bytes_in_persec")->Read();
  EXPECT_EQ(rate.count, 1000u);
  EXPECT_EQ(rate.nanoseconds, 4000000000u);
  // 1000 bytes over 4 seconds: the rate follows from the two restored totals.
  EXPECT_EQ(rate.rate, 250);
  auto get200 = i.Counters("http", "requests", {"code", "method"})
                    ->Counter({{"code", "200"}, {"method", "GET"}});
  EXPECT_EQ(get200->Read(), 11);
  EXPECT_EQ(text.find("ksv_agent_info{"), std::string::npos) << text;
  // The first run had set these to 55 and 9, so 0 shows that they were not restored.
  EXPECT_EQ(i.Gauge("sys_cpu", "percent")->Read(), 0);
  EXPECT_EQ(i.Gauge("sys", "max_open_files")->Read(), 0);
}

// A text over 1 MiB is cut at its last whole line: the upload and the file end there, and the
// next start restores every series before the cut with its exact value.
TEST(UploaderTest, OversizeTextCutAtLineEnd) {
  TempDir persist;
  std::map<std::string, double> written;
  {
    UploaderHarness first(Settings(), "Bearer x", &persist);
    auto family = first.instrm->Counters("big", "series", {"name"});
    // The padding makes each sample line longer than 500 bytes, so 2500 of them take over
    // 1,250,000 bytes and pass the limit of 1,048,576.
    const std::string pad(500, 'p');
    for (int n = 0; n < 2500; ++n) {
      const std::string label = pad + std::to_string(n);
      // Values run from 1000 to 3499, all with four digits: a torn number would be shorter, and a
      // series that was not restored reads 0, which no written value equals.
      family->Counter({{"name", label}})->Add(n + 1000);
      written[label] = n + 1000;
    }
    first.Pass();
    const std::string file = ReadAll(first.File());
    // The first empty line ends the rate section, so the metrics text begins two bytes further on.
    const std::string text = file.substr(file.find("\n\n") + 2);
    EXPECT_LE(text.size(), kMaxMetricsText);
    // The cut drops less than one line, and a sample line here is about 540 bytes, so the text
    // must end close below the limit.
    EXPECT_GT(text.size(), kMaxMetricsText - 1000);
    EXPECT_TRUE(text.ends_with("\n"));
    const auto seen = first.service.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(text.starts_with("# HELP"));
    // Each uploaded sample line is whole: its value is the one written.
    const std::string& body = seen[0].body;
    // The reduced text has no final line feed, so what follows the last one is the last sample,
    // the one next to the cut.
    const size_t last_nl = body.rfind('\n');
    const std::string last = body.substr(last_nl + 1);
    ASSERT_TRUE(last.starts_with("ksv_agent_big_series{name=\"")) << last.substr(0, 80);
    const size_t q = last.find("\"} ");
    // 27 is the length of the prefix checked above, up to and including the opening quote; q + 3
    // below steps over the closing quote, the brace and the blank.
    const std::string label = last.substr(27, q - 27);
    EXPECT_EQ(std::to_string(static_cast<int>(written[label])), last.substr(q + 3));
  }
  UploaderHarness next(Settings(), "Bearer x", &persist);
  auto family = next.instrm->Counters("big", "series", {"name"});
  // This harness has made no pass yet, so the file is still the one the first run wrote.
  const std::string file = ReadAll(next.File());
  size_t restored = 0;
  for (const auto& [label, value] : written) {
    const double got = family->Counter({{"name", label}})->Read();
    // The closing quote belongs to the search: without it the label ending in 1 would also be
    // found inside those ending in 10 or 100.
    if (file.find("name=\"" + label + "\"} ") != std::string::npos) {
      EXPECT_EQ(got, value) << label;
      ++restored;
    } else {
      EXPECT_EQ(got, 0) << label;
    }
  }
  // Roughly 1,900 lines of this size fit in the limit, so 1500 leaves some slack. The upper bound
  // proves that the cut took place.
  EXPECT_GT(restored, 1500u);
  EXPECT_LT(restored, written.size());
}

TEST(UploaderTest, FailedWritesKeepTheOldFile) {
  struct Case {
    std::string name;
    // Runs on the runtime directory after the harness is built and before its pass, so only the
    // write meets the changed directory.
    std::function<void(const std::filesystem::path& runtime)> prepare;
    std::string log;
  };
  // A file cannot be renamed onto a directory, so the first case fails at the last step, with the
  // temporary file fully written. In the second, mkstemp has no directory to create its file in
  // and fails at once.
  const Case cases[] = {
      {"rename onto a directory",
       [](const std::filesystem::path& rt) {
         std::filesystem::create_directories(rt / "pellimar-vellicor.metrics");
         testutil::WriteAll(rt / "pellimar-vellicor.metrics" / "old", "old");
       },
       "could not persist metrics, Rename error"},
      {"no runtime directory",
       [](const std::filesystem::path& rt) { std::filesystem::remove_all(rt); },
       "could not persist metrics, TempFile error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderHarness h;
    const std::filesystem::path rt = h.File().parent_path();
    c.prepare(rt);
    h.Pass();
    EXPECT_NE(h.Logs().find(c.log), std::string::npos) << h.Logs();
    // The second case removed the directory and persist does not create it, so there is nothing to
    // check there.
    if (std::filesystem::exists(rt)) {
      EXPECT_EQ(ReadAll(rt / "pellimar-vellicor.metrics" / "old"), "old");
      for (auto& e : std::filesystem::directory_iterator(rt)) {
        // After the failed rename the temporary file must have been unlinked.
        EXPECT_FALSE(e.path().filename().string().starts_with(".metrics.")) << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace vellicor::metrics
