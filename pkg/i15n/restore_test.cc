/*
 * Checks which values a new instrumentation object takes over from a persisted metrics file, and
 * what it logs about the parts it cannot use. The restore happens inside New, so a test first
 * writes the file, then calls Restore, and afterwards asks the object for handles by component and
 * name. The file is one fixed head line, throughput lines, an empty line, and then metrics in the
 * Prometheus text format. Failures show up only as log lines, never as a missing object, so the
 * tests compare both the readings and the exact number of lines logged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/i15n/exposition.h"
#include "pkg/i15n/i15n.h"
#include "pkg/i15n/test_util.h"

namespace vellicor::i15n {
namespace {

namespace fs = std::filesystem;

// The table names one pair only. The tests also register pairs that are absent from it, such as
// cache/misses, so a metric needs no help entry to be restored.
const HelpTable kHelp = {{"cache", {{"hits", "Cache hits."}}}};

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one process
    // apart, so no test finds a file left by another.
    dir_ = fs::temp_directory_path() /
           ("i15n-restore-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Only the directory is made here. A test that never calls WriteFile therefore starts with the
    // file missing, which is a case of its own.
    fs::create_directories(dir_);
    path_ = (dir_ / "pellimar-vellicor.metrics").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening truncates, so a second call within a test replaces the content. The stream closes on
  // return, which puts everything in the file before Restore opens it.
  void WriteFile(const std::string& content) {
    std::ofstream out(path_, std::ios::binary);
    out << content;
  }

  // The persisted form of `inst`, as the agent writes it.
  static std::string Persisted(I15N& inst) {
    // This must match the head that the restore expects byte for byte, newline included; any other
    // first line ends the restore.
    std::string out = "# persisted throughput\n";
    for (const auto& t : inst.Throughputs()) {
      const ThroughputReading r = t->Read();
      // Five fields with single spaces between them, for example "ksv_agent downstream
      // bytes_out_persec 1048576 2000000000". The rate is left out because it follows from the two
      // totals.
      out += inst.Namespace() + " " + t->Component() + " " + t->Name() + " " +
             std::to_string(r.count) + " " + std::to_string(r.nanoseconds) + "\n";
    }
    // The empty line ends the throughput section. Without it the restore would take the end of the
    // file as a read error and never reach the metrics.
    out += "\n";
    auto text = RenderRegistry(inst.MetricsRegistry());
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(text.has_value());
    return out + text.value_or("");
  }

  std::shared_ptr<I15N> Restore() { return Restore(lines_); }
  // The logger keeps a pointer to `lines`, so `lines` must outlive the returned object. The
  // overload without arguments uses the fixture's collector, where the lines of repeated restores
  // add up.
  std::shared_ptr<I15N> Restore(testutil::Lines& lines) {
    return New("ksv_agent", lines.Logger(), "", path_, kHelp);
  }

  // The log with the per-file prefix fields left out, to keep expectations short.
  std::string Log() { return Log(lines_); }
  std::string Log(testutil::Lines& lines) {
    std::string all = lines.All();
    // The path is compared as it stands, so this only matches while the path holds no character
    // that JSON would escape.
    const std::string fields = ",\"component\":\"instrumentation\",\"path\":\"" + path_ + "\"";
    // Each round erases one occurrence and searches again from the start; the loop ends because
    // the text gets shorter every time.
    for (size_t at; (at = all.find(fields)) != std::string::npos;) all.erase(at, fields.size());
    return all;
  }

  fs::path dir_;
  std::string path_;
  testutil::Lines lines_;
};

TEST_F(RestoreTest, ContinuesCountersGaugesThroughputsAndFamilies) {
  {
    auto before = New("ksv_agent", mlog::Logger(), "", "", kHelp);
    before->Counter("cache", "hits")->Add(8);
    before->Gauge("protobuf", "current_connections")->Set(3);
    auto fam = before->Counters("in", "requests", {"code", "method"});
    fam->Counter({{"code", "200"}, {"method", "GET"}})->Add(41);
    fam->Counter({{"code", "404"}, {"method", "OTHER"}})->Add(2);
    // Two seconds for 1048576 bytes, so that the restored rate below comes out as a whole number:
    // 1048576 / 2 = 524288. The next line has a duration of zero, for which the rate must read 0
    // instead of being divided.
    before->Throughput("downstream", "bytes_out_persec")->Add(1048576, 2000000000);
    before->Throughput("upstream", "bytes_in_persec")->Add(10, 0);
    // These two values are in the written file as well, so the zeros expected at the end show that
    // the restore passes them over.
    before->Gauge("sys_cpu", "percent")->Set(55);
    before->Counter("sys", "max_open_files")->Add(1024);
    WriteFile(Persisted(*before));
  }
  auto after = Restore();
  // Passing over the sys and sys_cpu values is not worth a log line, so a complete file leaves the
  // log empty.
  EXPECT_EQ(Log(), "");

  // A fresh RollingValue starts from 0, so the first rolling read would return 8 unless the
  // restore had already taken the restored value as the previous reading. After two more are
  // added, the total is 10 and the rolling read gives 10 - 8 = 2.
  auto hits = after->Counter("cache", "hits");
  EXPECT_EQ(hits->Read(), 8);
  EXPECT_EQ(hits->RollingRead(), 0);  // only what is added after the start is new
  hits->Add(2);
  EXPECT_EQ(hits->RollingRead(), 2);
  auto conns = after->Gauge("protobuf", "current_connections");
  EXPECT_EQ(conns->Read(), 3);
  EXPECT_EQ(conns->RollingRead(), 0);

  auto fam = after->Counters("in", "requests", {"code", "method"});
  EXPECT_EQ(fam->Counter({{"code", "200"}, {"method", "GET"}})->Read(), 41);
  EXPECT_EQ(fam->Counter({{"code", "404"}, {"method", "OTHER"}})->Read(), 2);

  auto down = after->Throughput("downstream", "bytes_out_persec");
  EXPECT_EQ(down->Read(), (ThroughputReading{1048576, 2000000000, 524288}));
  EXPECT_EQ(after->Throughput("upstream", "bytes_in_persec")->Read(),
            (ThroughputReading{10, 0, 0}));

  EXPECT_EQ(after->Gauge("sys_cpu", "percent")->Read(), 0);  // the machine's figures start anew
  EXPECT_EQ(after->Counter("sys", "max_open_files")->Read(), 0);
}

// The restore goes line by line and stops at the first line it cannot use, but keeps what it has
// already taken over. In the fourth case "ksv_agent a b 1 2" is restored before "ksv_agent c d 1",
// with four fields instead of five, ends the reading. The number with twenty nines is above the
// largest unsigned 64-bit value, 18446744073709551615, and must be refused rather than wrapped or
// clamped.
TEST_F(RestoreTest, BrokenHeadAndThroughputLines) {
  struct Case {
    std::string content;
    std::string want_log;               // the one log line, per-file fields left out
    std::vector<std::string> restored;  // names of the throughputs restored
  };
  const std::string head = "# persisted throughput\n";
  const Case cases[] = {
      {"", R"("msg":"r.ReadBytes error","error":"EOF"})", {}},
      {"# persisted throughput", R"("msg":"r.ReadBytes error","error":"EOF"})", {}},
      {"# persisted stuff\n",
       R"("msg":"could not read persisted metrics","actual line":"# persisted stuff\n",)"
       R"("expected line":"# persisted throughput\n","error":"first line was invalid"})",
       {}},
      {head + "ksv_agent a b 1 2\nksv_agent c d 1\n",
       R"("msg":"could not read persisted metrics",)"
       R"("error":"weird persisted throughput line \"ksv_agent c d 1\\n\""})",
       {"b"}},
      {head + "ksv_agent a b 1 2\n", R"("msg":"r.ReadBytes error","error":"EOF"})", {"b"}},
      {head + "ksv_agent a b x 2\n",
       R"("msg":"could not read persisted metrics","parts[3]":"x",)"
       R"("error":"\"x\" is not an unsigned decimal integer"})",
       {}},
      {head + "ksv_agent a b 1 99999999999999999999\n",
       R"("msg":"could not read persisted metrics","parts[4]":"99999999999999999999",)"
       R"("error":"\"99999999999999999999\" is outside the unsigned 64-bit integer range"})",
       {}},
      {head + "ksv_agent a b -1 2\n",
       R"("msg":"could not read persisted metrics","parts[3]":"-1",)"
       R"("error":"\"-1\" is not an unsigned decimal integer"})",
       {}},
  };
  for (const Case& c : cases) {
    // A collector for each case keeps the line count from including earlier cases. It is declared
    // before `inst` so that it is destroyed after the object that logs into it.
    testutil::Lines lines;
    WriteFile(c.content);
    auto inst = Restore(lines);
    const std::string log = Log(lines);
    EXPECT_NE(log.find(c.want_log), std::string::npos) << c.content << "\n" << log;
    // Every log line ends in a newline, so counting newlines counts lines. One broken spot must
    // give one line, not a second one for the rest of the file.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    std::vector<std::string> names;
    for (const auto& t : inst->Throughputs()) names.push_back(t->Name());
    EXPECT_EQ(names, c.restored) << c.content;
  }
}

TEST_F(RestoreTest, MissingFileIsTheNormalFirstStart) {
  auto inst = Restore();
  EXPECT_EQ(lines_.All(), "");
  EXPECT_TRUE(inst->Throughputs().empty());
}

// Five families are met here and two of them are logged. An untyped metric is unknown, and a gauge
// with labels has no matching kind of handle, since only counters come as labelled families.
TEST_F(RestoreTest, FamiliesLoggedOrIgnored) {
  WriteFile(
      "# persisted throughput\n\n"
      "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 4\n"
      "# TYPE ksv_agent_get_time summary\nksv_agent_get_time{quantile=\"0.5\"} 1\n"
      "ksv_agent_get_time_sum 1\nksv_agent_get_time_count 1\n"
      "ksv_agent_loose 3\n"
      "ksv_agent_odd_reading 7\n"
      "# TYPE ksv_agent_disk_free gauge\nksv_agent_disk_free{disk=\"c\"} 9\n");
  auto inst = Restore();
  const std::string log = Log();
  // "loose" has no component; the collectors' metrics and summaries pass without a word.
  const std::string prefix = R"("metric_name":"odd_reading","metric_component":"odd",)"
                             R"("metric_name":"reading")";
  EXPECT_NE(log.find(R"("level":"warn")"), std::string::npos);
  // The key "metric_name" stands twice in the line: first the name without the namespace,
  // "odd_reading", then the part left after the component "odd" is split off, "reading".
  EXPECT_NE(log.find(R"("msg":"unknown metric type",)" + prefix +
                     R"(,"data":{"name":"ksv_agent_odd_reading","type":3,)"
                     R"("metric":[{"untyped":{"value":7}}]}})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("msg":"unsure what to do with this metric","metric_name":"disk_free",)"
                     R"("metric_component":"disk","metric_name":"free",)"
                     R"("fam":{"name":"ksv_agent_disk_free","type":1,"metric":[{"label":)"
                     R"([{"name":"disk","value":"c"}],"gauge":{"value":9}}]},)"
                     R"("metric":{"label":[{"name":"disk","value":"c"}],"gauge":{"value":9}}})"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// The file gives the gauge as 7, but the totals are 1000 in 500000000 ns, which is 1000 / 0.5 s =
// 2000. The totals win, and the gauge that the throughput already registered must not get in the
// way.
TEST_F(RestoreTest, RestoredRateGaugeIsSetAgainFromTheTotals) {
  WriteFile(
      "# persisted throughput\nksv_agent downstream bytes_out_persec 1000 500000000\n\n"
      "# TYPE ksv_agent_downstream_bytes_out_persec gauge\n"
      "ksv_agent_downstream_bytes_out_persec 7\n");
  auto inst = Restore();
  EXPECT_EQ(inst->Throughput("downstream", "bytes_out_persec")->Read().rate, 2000);
}

TEST_F(RestoreTest, UnparsableExpositionIsLogged) {
  WriteFile("# persisted throughput\nksv_agent a b 1 2\n\nksv_agent_cache_hits abc\n");
  auto inst = Restore();
  // The line number in the message counts from the start of the metrics section. The faulty line
  // is the fourth of the file but the first after the empty line.
  EXPECT_NE(Log().find(R"("msg":"could not read persisted metrics","error":"text format )"
                       R"(parsing error in line 1: expected float as value, got \"abc\""})"),
            std::string::npos)
      << Log();
  EXPECT_EQ(inst->Throughputs().size(), 1u);  // the throughput section stays restored
}

TEST_F(RestoreTest, TornLastLineIsIgnored) {
  // The file ends inside the value of the last line: "1234" cut to "12" must not be restored.
  WriteFile(
      "# persisted throughput\n\n"
      "ksv_agent_cache_hits 12345\n"
      "ksv_agent_cache_misses 12");
  auto inst = Restore();
  EXPECT_EQ(inst->Counter("cache", "hits")->Read(), 0);  // untyped: never restored
  // With types given, the rule shows. The hits line ends in a newline and is restored in full; the
  // misses line does not, so it is dropped whole and the counter starts at 0, not at 12.
  WriteFile(
      "# persisted throughput\n\n"
      "# TYPE ksv_agent_cache_hits counter\nksv_agent_cache_hits 12345\n"
      "# TYPE ksv_agent_cache_misses counter\nksv_agent_cache_misses 12");
  inst = Restore();
  EXPECT_EQ(inst->Counter("cache", "hits")->Read(), 12345);
  EXPECT_EQ(inst->Counter("cache", "misses")->Read(), 0);
}

// One negative value discards its whole family. The 200/GET counter reads 0 although its own value
// of 4 is valid, because the 500/GET counter beside it is -1.
TEST_F(RestoreTest, NegativeCounterFamilyIsSkipped) {
  WriteFile(
      "# persisted throughput\n\n"
      "# TYPE ksv_agent_cache_hits counter\nksv_agent_cache_hits -5\n"
      "# TYPE ksv_agent_in_requests counter\n"
      "ksv_agent_in_requests{code=\"200\",method=\"GET\"} 4\n"
      "ksv_agent_in_requests{code=\"500\",method=\"GET\"} -1\n");
  auto inst = Restore();
  EXPECT_EQ(inst->Counter("cache", "hits")->Read(), 0);
  EXPECT_EQ(inst->Counters("in", "requests", {"code", "method"})
                ->Counter({{"code", "200"}, {"method", "GET"}})
                ->Read(),
            0);
  const std::string log = Log();
  EXPECT_NE(log.find(R"("msg":"persisted metric family skipped: counter value is not a count",)"
                     R"("metric_name":"cache_hits","metric_component":"cache",)"
                     R"("metric_name":"hits","value":-5})"),
            std::string::npos)
      << log;
  // One line for each skipped family, not one for each metric in it.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// The byte 0xc2 opens a two-byte UTF-8 sequence, and the "T" after it cannot continue one. Unlike
// a negative value, an unusable label costs only its own metric, so the sibling with the value 4
// is still restored.
TEST_F(RestoreTest, LabelValueThatIsNotUtf8SkipsItsMetricOnly) {
  WriteFile(
      "# persisted throughput\n\n"
      "# TYPE ksv_agent_in_requests counter\n"
      "ksv_agent_in_requests{code=\"200\",method=\"G\xc2T\"} 3\n"
      "ksv_agent_in_requests{code=\"200\",method=\"GET\"} 4\n");
  auto inst = Restore();
  auto fam = inst->Counters("in", "requests", {"code", "method"});
  EXPECT_EQ(fam->Counter({{"code", "200"}, {"method", "GET"}})->Read(), 4);
  const std::string log = Log();
  EXPECT_NE(log.find(R"("msg":"persisted metric skipped: its labels cannot be used",)"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(RestoreTest, FamilyConflictingWithRegisteredMetricIsSkipped) {
  // The throughput line registers the rate gauge; the same name as a counter cannot also be.
  WriteFile(
      "# persisted throughput\nksv_agent downstream bytes_in_persec 1000 1000000000\n\n"
      "# TYPE ksv_agent_downstream_bytes_in_persec counter\n"
      "ksv_agent_downstream_bytes_in_persec 5\n"
      "# TYPE ksv_agent_cache_hits counter\nksv_agent_cache_hits 6\n");
  auto inst = Restore();
  EXPECT_NE(Log().find(R"("msg":"persisted metric family skipped: it conflicts with a )"
                       R"(registered metric","metric_name":"downstream_bytes_in_persec",)"),
            std::string::npos)
      << Log();
  // The throughput keeps its own totals, with a rate of 1000 / 1 s = 1000; the 5 from the
  // conflicting counter leaves no trace.
  EXPECT_EQ(inst->Throughput("downstream", "bytes_in_persec")->Read(),
            (ThroughputReading{1000, 1000000000, 1000}));
  EXPECT_EQ(inst->Counter("cache", "hits")->Read(), 6);  // later families still restored
}

// Restored metrics are provisional until the program asks for them. Three of the four are asked
// for as something else and are dropped with one log line each; the fourth matches and keeps its
// value.
TEST_F(RestoreTest, ProgramsOwnKindReplacesAConflictingRestoredMetric) {
  WriteFile(
      "# persisted throughput\n\n"
      "# TYPE ksv_agent_in_requests counter\nksv_agent_in_requests 5\n"
      "# TYPE ksv_agent_cache_hits gauge\nksv_agent_cache_hits 9\n"
      "# TYPE ksv_agent_out_requests counter\nksv_agent_out_requests{code=\"200\"} 3\n"
      "# TYPE ksv_agent_cache_misses counter\nksv_agent_cache_misses 4\n");
  auto inst = Restore();
  // Each of these would stop the process if the restored metric stood in the way.
  auto in = inst->Counters("in", "requests", {"code", "method"});
  in->Counter({{"code", "200"}, {"method", "GET"}})->Add(1);
  auto hits = inst->Counter("cache", "hits");
  // The gauge's 9 is not carried over into the counter that replaces it.
  EXPECT_EQ(hits->Read(), 0);
  // Both sides are counter families here, but the restored one has only the label "code".
  // Different label names conflict just as different kinds do.
  auto out = inst->Counters("out", "requests", {"code", "method"});
  EXPECT_EQ(out->Counter({{"code", "200"}, {"method", "GET"}})->Read(), 0);
  // A restored metric of the kind the program asks for is kept.
  EXPECT_EQ(inst->Counter("cache", "misses")->Read(), 4);
  const std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  // This message has no path field, so Log() does not cut out its component field and the
  // expectation has to include it.
  EXPECT_NE(log.find(R"("msg":"persisted metric dropped: the program registers it as another )"
                     R"(kind","component":"instrumentation","metric":"ksv_agent_cache_hits"})"),
            std::string::npos)
      << log;
  const std::string text = RenderRegistry(inst->MetricsRegistry()).value_or("");
  EXPECT_NE(text.find("ksv_agent_in_requests{code=\"200\",method=\"GET\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE ksv_agent_cache_hits counter\n"), std::string::npos);
  // Once the program has claimed a metric, asking for another kind is fatal again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The Counter request above claimed cache/misses. The threadsafe style runs the whole test again
  // in a child process, whose own process id gives it a separate directory.
  EXPECT_DEATH(inst->Gauge("cache", "misses"), "duplicate metrics collector registration");
}

}  // namespace
}  // namespace vellicor::i15n
