/*
 * Checks the text form and the registry behind it. The exposition tests feed on one shared
 * registry that holds each kind of metric, or on small hand-made input: what is gathered is
 * rendered, held against fixed text and an external checker where that is installed, then parsed
 * and compared field by field. The registry tests cover which names are refused, how a name is
 * freed, when a family shows up, and, with a collector that blocks on purpose, that a gathering in
 * progress holds up neither another one nor a registration.
 */
#include "pkg/i15n/exposition.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>

#include "pkg/i15n/collectors.h"

namespace vellicor::i15n {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Families of the kinds no metric class of ours makes: untyped, summary, histogram.
class FixedCollector : public Collector {
 public:
  explicit FixedCollector(std::vector<MetricFamily> families) : families_(std::move(families)) {}
  std::vector<Desc> Describe() const override {
    std::vector<Desc> out;
    for (const auto& f : families_) out.push_back(Desc{f.name, f.help, f.type, {}});
    return out;
  }
  void Collect(std::vector<MetricFamily>& out) const override {
    out.insert(out.end(), families_.begin(), families_.end());
  }

 private:
  std::vector<MetricFamily> families_;
};

Metric Labelled(std::vector<LabelPair> labels) {
  Metric m;
  m.labels = std::move(labels);
  return m;
}

// A registry holding every kind of metric, with names the exposition linter accepts.
Registry& EveryKind() {
  // Built at the first call and never deleted, so the reference stays good to the end of the
  // process. Tests share the one instance and must not change it, or the fixed text below no
  // longer matches.
  static Registry* r = [] {
    auto* reg = new Registry;
    auto counter = std::make_shared<CounterMetric>("demo_uploads_total", "Uploads done.");
    // Large enough to show the exponent form, 1.048576e+06, in the fixed text, where 123456 below
    // stays in plain digits.
    counter->Add(1048576);
    auto gauge = std::make_shared<GaugeMetric>("demo_queue_depth", "Jobs waiting.\nSecond line \\");
    gauge->Set(-0.25);
    auto vec = std::make_shared<CounterVecMetric>("demo_requests_total", "Requests served.",
                                                  std::vector<std::string>{"code", "method"});
    vec->WithLabelValues({"200", "GET"})->Add(3);
    vec->WithLabelValues({"404", "OTHER"})->Add(1e21);
    // Holds all three characters that label values escape: quote, line feed and backslash.
    vec->WithLabelValues({"500", "a \"quoted\"\nvalue\\"})->Add(0.1);
    Metric untyped;
    untyped.value = 123456;
    Metric summary = Labelled({{"path", "/x"}});
    summary.quantiles = {{0.5, 0.001}, {0.99, 1.5}};
    summary.sample_count = 7;
    summary.sample_sum = 2.75;
    Metric histogram;
    // The last bucket is infinite and equals sample_count, so rendering adds none and the parsed
    // buckets compare equal to these.
    histogram.buckets = {{0.1, 1}, {1, 4}, {kInf, 9}};
    histogram.sample_count = 9;
    histogram.sample_sum = 12.5;
    auto fixed = std::make_shared<FixedCollector>(std::vector<MetricFamily>{
        {"demo_temperature_celsius", "A reading of unknown kind.", MetricType::kUntyped, {untyped}},
        {"demo_latency_seconds", "Request latency.", MetricType::kSummary, {summary}},
        {"demo_size_bytes", "Object sizes.", MetricType::kHistogram, {histogram}},
    });
    // The conversions are spelled out because a braced list in a range-for needs one element type,
    // and each std::make_shared above gives a different one.
    for (std::shared_ptr<Collector> c :
         {std::shared_ptr<Collector>(counter), std::shared_ptr<Collector>(gauge),
          std::shared_ptr<Collector>(vec), std::shared_ptr<Collector>(fixed), NewProcessCollector(),
          NewRuntimeCollector()}) {
      EXPECT_TRUE(reg->Register(c).IsNil());
    }
    return reg;
  }();
  return *r;
}

// Runs promtool on `text`; returns its exit status and output, or nullopt when absent.
std::optional<std::pair<int, std::string>> Promtool(const std::string& text) {
  if (access("/usr/bin/promtool", X_OK) != 0) return std::nullopt;
  // A writable array, since mkstemp replaces the X's in place; `path` names the real file only
  // after that call.
  char path[] = "/tmp/i15n-expo-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to end, so the file is no longer in use when it is unlinked.
  const int status = pclose(p);
  unlink(path);
  return std::make_pair(WEXITSTATUS(status), out);
}

TEST(Exposition, EveryKindPassesPromtoolAndParsesBack) {
  auto families = EveryKind().Gather();
  ASSERT_TRUE(families.has_value()) << families.error().Text();
  // The comparison below uses this same snapshot: a second gathering could bring new process
  // figures, such as more CPU time, and the values would differ.
  const std::string text = RenderText(*families);
  auto check = Promtool(text);
  if (!check) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  EXPECT_EQ(check->first, 0) << check->second << "\n" << text;

  auto parsed = ParseText(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  // Pairing by index works because both lists ascend by name and no gathered family is without
  // samples, which the parser would drop. The size is asserted, not just expected, because the
  // loop indexes both lists.
  ASSERT_EQ(parsed->size(), families->size());
  for (size_t i = 0; i < parsed->size(); ++i) {
    const MetricFamily& a = (*families)[i];
    const MetricFamily& b = (*parsed)[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.help, b.help) << a.name;
    EXPECT_EQ(a.type, b.type) << a.name;
    ASSERT_EQ(a.metrics.size(), b.metrics.size()) << a.name;
    for (size_t k = 0; k < a.metrics.size(); ++k) {
      const Metric& x = a.metrics[k];
      const Metric& y = b.metrics[k];
      EXPECT_EQ(x.labels, y.labels) << a.name;
      EXPECT_EQ(x.value, y.value) << a.name;  // exact: the text form reads back bit for bit
      EXPECT_EQ(x.sample_count, y.sample_count) << a.name;
      EXPECT_EQ(x.sample_sum, y.sample_sum) << a.name;
      EXPECT_EQ(x.quantiles, y.quantiles) << a.name;
      EXPECT_EQ(x.buckets, y.buckets) << a.name;
    }
  }
}

TEST(Exposition, GoldenText) {
  auto families = EveryKind().Gather();
  ASSERT_TRUE(families.has_value());
  // Process and runtime figures change from run to run, so just the demo families are held against
  // fixed text.
  std::vector<MetricFamily> demo;
  for (auto& f : *families) {
    if (f.name.starts_with("demo_")) demo.push_back(f);
  }
  // The families come out by name although they were registered in another order: latency first,
  // uploads last. C++ escapes lie on top of the format's own, so a doubled backslash and an n in a
  // literal stand for a backslash and an n in the text, not for a line feed.
  EXPECT_EQ(RenderText(demo),
            "# HELP demo_latency_seconds Request latency.\n"
            "# TYPE demo_latency_seconds summary\n"
            "demo_latency_seconds{path=\"/x\",quantile=\"0.5\"} 0.001\n"
            "demo_latency_seconds{path=\"/x\",quantile=\"0.99\"} 1.5\n"
            "demo_latency_seconds_sum{path=\"/x\"} 2.75\n"
            "demo_latency_seconds_count{path=\"/x\"} 7\n"
            "# HELP demo_queue_depth Jobs waiting.\\nSecond line \\\\\n"
            "# TYPE demo_queue_depth gauge\n"
            "demo_queue_depth -0.25\n"
            "# HELP demo_requests_total Requests served.\n"
            "# TYPE demo_requests_total counter\n"
            "demo_requests_total{code=\"200\",method=\"GET\"} 3\n"
            "demo_requests_total{code=\"404\",method=\"OTHER\"} 1e+21\n"
            "demo_requests_total{code=\"500\",method=\"a \\\"quoted\\\"\\nvalue\\\\\"} 0.1\n"
            "# HELP demo_size_bytes Object sizes.\n"
            "# TYPE demo_size_bytes histogram\n"
            "demo_size_bytes_bucket{le=\"0.1\"} 1\n"
            "demo_size_bytes_bucket{le=\"1\"} 4\n"
            "demo_size_bytes_bucket{le=\"+Inf\"} 9\n"
            "demo_size_bytes_sum 12.5\n"
            "demo_size_bytes_count 9\n"
            "# HELP demo_temperature_celsius A reading of unknown kind.\n"
            "# TYPE demo_temperature_celsius untyped\n"
            "demo_temperature_celsius 123456\n"
            "# HELP demo_uploads_total Uploads done.\n"
            "# TYPE demo_uploads_total counter\n"
            "demo_uploads_total 1.048576e+06\n");
}

// Two of the three observations lie above 2, so they appear nowhere but in the added infinite
// bucket, which takes its 3 from sample_count. The empty help leaves a blank at the end of the
// HELP line.
TEST(Exposition, HistogramWithoutInfBucketGetsOne) {
  Metric h;
  h.buckets = {{2, 1}};
  h.sample_count = 3;
  h.sample_sum = 4;
  EXPECT_EQ(RenderText({{"h", "", MetricType::kHistogram, {h}}}),
            "# HELP h \n# TYPE h histogram\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"+Inf\"} 3\n"
            "h_sum 4\nh_count 3\n");
}

// Covers forms our renderer does not produce: a free comment, an empty line, a comma before '}', a
// tab before the value, samples without a TYPE line, and extra blanks before the help text.
TEST(Exposition, ParseAcceptsWhatOthersWrite) {
  auto parsed = ParseText(
      "# a free comment\n"
      "\n"
      "# TYPE c counter\n"
      "c{a=\"1\",} 5 1700000000000\n"
      "c{a=\"2\"}\t+Inf\n"
      "u -3e-05\n"
      "g NaN\n"
      "# HELP x_total   spaced help\n"
      "x_total{b=\"x\", a=\"y\"} 0\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  // u is written before g but the result ascends by name, so index 1 is g and index 2 is u.
  ASSERT_EQ(parsed->size(), 4u);
  const MetricFamily& c = (*parsed)[0];
  EXPECT_EQ(c.name, "c");
  EXPECT_EQ(c.type, MetricType::kCounter);
  ASSERT_EQ(c.metrics.size(), 2u);
  EXPECT_EQ(c.metrics[0].timestamp_ms, 1700000000000);
  EXPECT_EQ(c.metrics[1].value, kInf);
  EXPECT_TRUE(std::isnan((*parsed)[1].metrics[0].value));
  EXPECT_EQ((*parsed)[1].type, MetricType::kUntyped);
  EXPECT_EQ((*parsed)[2].metrics[0].value, -3e-05);
  EXPECT_EQ((*parsed)[3].help, "spaced help");
  // Labels keep the order of the text, b before a.
  EXPECT_EQ((*parsed)[3].metrics[0].labels, (std::vector<LabelPair>{{"b", "x"}, {"a", "y"}}));
}

TEST(Exposition, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // In each case the faulty line is the last one, so a 2 in the message also shows that the line
  // before it was accepted and counted.
  const Case cases[] = {
      {"a 1\nb x\n", "text format parsing error in line 2: expected float as value, got \"x\""},
      {"a{b=\"1\"\n", "text format parsing error in line 1: unexpected end of label set"},
      {"a{b=\"1\",b=\"2\"} 1\n", "text format parsing error in line 1: duplicate label name \"b\""},
      {"a 1\n# TYPE a gauge\n",
       "text format parsing error in line 2: second TYPE line for metric name \"a\", or TYPE "
       "reported after samples"},
      {"# HELP a x\n# HELP a y\n",
       "text format parsing error in line 2: second HELP line for metric name \"a\""},
      {"# TYPE a meter\n", "text format parsing error in line 1: unknown metric type \"meter\""},
      {"a 1 2 3\n", "text format parsing error in line 1: spurious string after timestamp"},
      {"1a 1\n", "text format parsing error in line 1: invalid metric name"},
      {"a{b=\"\\x\"} 1\n", "text format parsing error in line 1: invalid escape sequence '\\x'"},
      {"# TYPE s summary\ns 1\n",
       "text format parsing error in line 2: missing 'quantile' label "
       "for metric \"s\""},
      {"# TYPE h histogram\nh_bucket{le=\"x\"} 1\n",
       "text format parsing error in line 2: expected float as value for 'le' label"},
      {"a 1.5.5\n", "text format parsing error in line 1: expected float as value, got \"1.5.5\""},
  };
  for (const Case& c : cases) {
    auto r = ParseText(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(Registry, RefusesInvalidAndDuplicateNames) {
  Registry r;
  EXPECT_TRUE(r.Register(std::make_shared<CounterMetric>("a_total", "h")).IsNil());
  // Another kind of metric with the same name and help is still a duplicate.
  const merrors::Error dup = r.Register(std::make_shared<GaugeMetric>("a_total", "h"));
  EXPECT_NE(dup.Text().find("duplicate metrics collector registration attempted"),
            std::string::npos)
      << dup.Text();
  EXPECT_EQ(r.Register(std::make_shared<GaugeMetric>("1a", "h")).Text(),
            "\"1a\" is not a valid metric name");
  EXPECT_FALSE(
      r.Register(std::make_shared<CounterVecMetric>("v", "h", std::vector<std::string>{"__x"}))
          .IsNil());
  EXPECT_FALSE(
      r.Register(std::make_shared<CounterVecMetric>("v", "h", std::vector<std::string>{"a", "a"}))
          .IsNil());
}

TEST(Registry, UnregisterFreesTheName) {
  Registry r;
  auto g = std::make_shared<GaugeMetric>("n", "h");
  ASSERT_TRUE(r.Register(g).IsNil());
  // Removal goes by the collector's address, and a second attempt finds nothing. The name is then
  // free even for a metric of another kind.
  EXPECT_TRUE(r.Unregister(g.get()));
  EXPECT_FALSE(r.Unregister(g.get()));
  EXPECT_TRUE(r.Register(std::make_shared<CounterMetric>("n", "h")).IsNil());
}

TEST(Registry, EmptyFamilyIsNotGatheredAndChildrenCanBeDeleted) {
  Registry r;
  auto vec = std::make_shared<CounterVecMetric>("v_total", "h", std::vector<std::string>{"code"});
  ASSERT_TRUE(r.Register(vec).IsNil());
  // No label values have been used yet, so the family has no children and does not appear at all.
  EXPECT_TRUE(r.Gather()->empty());
  vec->With({{"code", "200"}})->Inc();
  EXPECT_EQ(r.Gather()->size(), 1u);
  // A label name the family lacks gives an error, and so does 0xff, a byte that never occurs in
  // UTF-8.
  EXPECT_FALSE(vec->GetMetricWith({{"method", "GET"}}).has_value());
  EXPECT_FALSE(vec->GetMetricWithLabelValues({"\xff"}).has_value());
  // Removing the last child hides the family again, though its collector stays registered.
  EXPECT_TRUE(vec->Delete({{"code", "200"}}));
  EXPECT_TRUE(r.Gather()->empty());
}

// A gauge whose first collection waits until the test lets it go, as a slow figure would
// (a process with many descriptors to count).
class HeldGauge : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {Desc{"held", "h", MetricType::kGauge}}; }
  void Collect(std::vector<MetricFamily>& out) const override {
    // exchange returns true to one caller alone, so later collections pass straight through and
    // set_value, which throws when called twice, runs once.
    if (first_.exchange(false)) {
      entered_.set_value();
      // Bounded, so that a collection that is never let go fails the test instead of hanging it.
      (void)release_.wait_for(std::chrono::seconds(30));
    }
    out.push_back(MetricFamily{"held", "h", MetricType::kGauge, {Metric{}}});
  }

  // Mutable because Collect is const. `release_` has to be set before the first collection, since
  // waiting on a future without shared state is undefined.
  mutable std::atomic<bool> first_{true};
  mutable std::promise<void> entered_;
  std::shared_future<void> release_;
};

TEST(Registry, ACollectionUnderWayHoldsUpNoOtherGatherNorARegistration) {
  Registry r;
  auto held = std::make_shared<HeldGauge>();
  std::promise<void> release;
  held->release_ = release.get_future().share();
  std::future<void> entered = held->entered_.get_future();
  ASSERT_TRUE(r.Register(held).IsNil());
  // launch::async forces a thread of its own; a deferred task would not start before get().
  auto slow = std::async(std::launch::async, [&r] { return r.Gather(); });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto registered = std::async(
      std::launch::async, [&r] { return r.Register(std::make_shared<GaugeMetric>("later", "h")); });
  // The two waits take 20 seconds at most, less than the 30 for which the collector holds out. A
  // call blocked by the slow gathering therefore cannot turn ready merely because the hold ran
  // out.
  const bool registered_meanwhile =
      registered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Begun once the registration is in, so that it sees both collectors.
  auto other = std::async(std::launch::async, [&r] { return r.Gather(); });
  const bool gathered_meanwhile =
      other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the checks, so that the tasks can finish whatever the outcome. The results sit
  // in two flags because after this point even a call that had been blocked could become ready.
  release.set_value();
  EXPECT_TRUE(registered_meanwhile);
  EXPECT_TRUE(gathered_meanwhile);
  EXPECT_TRUE(registered.get().IsNil());
  auto families = other.get();
  ASSERT_TRUE(families.has_value());
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].name, "held");
  EXPECT_EQ((*families)[1].name, "later");
  // The slow one saw the registry as it was when it began.
  auto first = slow.get();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].name, "held");
}

}  // namespace
}  // namespace vellicor::i15n
