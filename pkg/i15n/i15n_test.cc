/*
 * Checks the instrumentation object from the outside: handles are read directly, and the same
 * figures are then looked for in the exposition text rendered from its registry. Most tests build
 * an object of their own, so totals start from zero and expected numbers can be exact. The
 * exceptions are the process-wide id counter and a counter metric built without the object. Tests
 * that add from several threads join them before the final figures are compared, since a sum read
 * earlier could miss adds.
 */
#include "pkg/i15n/i15n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/i15n/exposition.h"
#include "pkg/i15n/registry.h"
#include "pkg/i15n/test_util.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/request_logger.h"

namespace vellicor::i15n {
namespace {

using namespace std::chrono_literals;

// The empty path means nothing is restored, so counts start at zero. The default help table knows
// only cache/hits; other names render with empty help. Without `lines` the object gets a
// default-built logger.
std::shared_ptr<I15N> Fresh(testutil::Lines* lines = nullptr,
                            HelpTable help = {{"cache", {{"hits", "Cache hits."}}}}) {
  return New("ksv_agent", lines ? lines->Logger() : mlog::Logger(), "production", "",
             std::move(help));
}

// The exposition text of the object's registry.
std::string Text(I15N& inst) {
  // A failed render is recorded here but does not stop the test; the empty text returned instead
  // then fails the caller's searches without reading a missing value.
  auto text = RenderRegistry(inst.MetricsRegistry());
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(I15N, CounterHandlesAndRollingReads) {
  auto inst = Fresh();
  auto a = inst->Counter("cache", "hits");
  // The same handle must come back because the rolling mark belongs to the handle: a second one
  // would report the same increase again.
  EXPECT_EQ(a, inst->Counter("cache", "hits"));
  a->Add(5);
  a->Add(3);
  EXPECT_EQ(a->Read(), 8);
  // The first rolling read covers all adds so far, 5 + 3 = 8, and moves the mark, so the next
  // gives 0. Read leaves the mark alone.
  EXPECT_EQ(a->RollingRead(), 8);
  EXPECT_EQ(a->RollingRead(), 0);
  // Searching for the three lines as one string also fixes their order and that nothing stands
  // between them.
  EXPECT_NE(Text(*inst).find("# HELP ksv_agent_cache_hits Cache hits.\n"
                             "# TYPE ksv_agent_cache_hits counter\n"
                             "ksv_agent_cache_hits 8\n"),
            std::string::npos);
}

TEST(I15N, GaugeRollingReadGoesNegative) {
  auto inst = Fresh();
  auto g = inst->Gauge("protobuf", "current_connections");
  g->Set(10);
  EXPECT_EQ(g->RollingRead(), 10);
  g->Set(4);
  // The last rolling read left the mark at 10, so setting 4 gives 4 - 10 = -6.
  EXPECT_EQ(g->RollingRead(), -6);
  g->Add(1.5);
  EXPECT_EQ(g->Read(), 5.5);
}

TEST(I15N, Throughput) {
  auto inst = Fresh();
  auto t = inst->Throughput("downstream", "bytes_out_persec");
  EXPECT_EQ(t, inst->Throughput("downstream", "bytes_out_persec"));
  EXPECT_EQ(t->Read(), (ThroughputReading{0, 0, 0}));
  t->Add(1000, 500000000);
  // 500000000 ns is half a second, so 1000 bytes give 2000 bytes per second.
  EXPECT_EQ(t->Read(), (ThroughputReading{1000, 500000000, 2000}));
  // The rate gauge is the ordinary gauge of the same pair, so asking for it as a gauge is no clash
  // of kinds.
  EXPECT_EQ(inst->Gauge("downstream", "bytes_out_persec")->Read(), 2000);
  EXPECT_EQ(t->RollingRead(), (ThroughputReading{1000, 500000000, 2000}));
  EXPECT_EQ(t->RollingRead(), (ThroughputReading{0, 0, 0}));
  t->Add(3000, 0);
  // No time passed in this interval, so its rate is 0 instead of a division by zero. The totals
  // still give 4000 bytes / 0.5 s = 8000.
  EXPECT_EQ(t->RollingRead(), (ThroughputReading{3000, 0, 0}));
  EXPECT_EQ(t->Read().rate, 8000);
  EXPECT_EQ(t->Component(), "downstream");
  EXPECT_EQ(t->Name(), "bytes_out_persec");
  auto all = inst->Throughputs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], t);
}

TEST(I15N, CounterFamilies) {
  auto inst = Fresh();
  auto fam = inst->Counters("in", "requests", {"code", "method"});
  EXPECT_EQ(fam, inst->Counters("in", "requests", {"method", "code"}));
  auto a = fam->Counter({{"code", "200"}, {"method", "GET"}});
  auto b = fam->Counter({{"method", "GET"}, {"code", "200"}});
  // Two handles, one child: both adds land in the same total, 2 + 3 = 5, although the labels were
  // listed in different orders.
  EXPECT_NE(a, b);
  a->Add(2);
  b->Add(3);
  EXPECT_EQ(a->RollingRead(), 5);  // each handle's rolling read starts at 0
  EXPECT_EQ(b->RollingRead(), 5);
  EXPECT_NE(Text(*inst).find("ksv_agent_in_requests{code=\"200\",method=\"GET\"} 5\n"),
            std::string::npos);
}

TEST(I15N, NamesAndHelp) {
  struct Case {
    const char* component;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"cache", "hits", "ksv_agent_cache_hits"},
      {"", "info", "ksv_agent_info"},
      {"sys_cpu", "percent", "ksv_agent_sys_cpu_percent"},
  };
  for (const Case& c : cases) EXPECT_EQ(MetricName("ksv_agent", c.component, c.name), c.want);
  auto inst = Fresh();
  inst->Gauge("", "info")->Set(1);
  // A name with no help entry keeps its HELP line, with nothing after the space. The empty
  // component adds no second underscore.
  EXPECT_NE(Text(*inst).find("# HELP ksv_agent_info \n# TYPE ksv_agent_info gauge\n"
                             "ksv_agent_info 1\n"),
            std::string::npos);
  EXPECT_EQ(inst->Namespace(), "ksv_agent");
  EXPECT_EQ(inst->EnvironmentType(), "production");
}

TEST(I15N, StandardCollectorsAndHandlerMetricsSitOutsideTheNamespace) {
  auto inst = Fresh();
  const std::string text = Text(*inst);
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "runtime_threads",
        "metrics_handler_requests_total{code=\"503\"} 0", "metrics_handler_requests_in_flight 0"}) {
    // The newline in front ties the match to the start of a line, so neither a HELP line nor a
    // name prefixed with the namespace could satisfy it.
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name;
  }
}

TEST(I15N, NewIDCountsFromOne) {
  // The counter is process-wide; this test binary calls NewID only here.
  EXPECT_EQ(NewID(), 1u);
  EXPECT_EQ(NewID(), 2u);
}

TEST(I15N, HTTPLoggerMessagesAndCounts) {
  testutil::Lines lines;
  auto inst = Fresh(&lines);
  auto proxied = inst->HTTPLogger("proxied", "");
  EXPECT_EQ(proxied, inst->HTTPLogger("proxied", ""));
  auto upstream = inst->HTTPLogger("upstream", "out");

  mhttp::Request req;
  req.method = "GET";
  req.host = "example.test";
  mhttp::Response resp;
  resp.status_code = 503;
  proxied->LogFromClient(req, resp, 1ms, 2ms, {});
  req.method = "BREW";  // outside the standard methods
  proxied->LogFromClient(req, resp, 1ms, 2ms, {});
  req.method = "get";  // case matters: not the standard GET
  upstream->LogFromClient(req, resp, 1ms, 2ms, {});

  const std::string text = Text(*inst);
  EXPECT_NE(text.find("ksv_agent_proxied_requests{code=\"503\",method=\"GET\"} 1\n"),
            std::string::npos)
      << text;
  // Methods outside the standard set share the label OTHER, so odd method strings cannot add
  // series without limit.
  EXPECT_NE(text.find("ksv_agent_proxied_requests{code=\"503\",method=\"OTHER\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("ksv_agent_upstream_out_requests{code=\"503\",method=\"OTHER\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(text.find("BREW"), std::string::npos);
  const std::string log = lines.All();
  EXPECT_NE(log.find("\"msg\":\"proxied request\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"upstream out request\""), std::string::npos);
  EXPECT_EQ(log.find("\"component\""), std::string::npos);  // through the root logger itself
}

// Every exchange is counted under its status and method, also once the pairs seen outnumber the
// logger's table of counters, and from several threads at once.
TEST(I15N, HTTPLoggerCountsEveryExchangeOfEveryPair) {
  auto inst = Fresh();
  auto logger = inst->HTTPLogger("in", "");
  mhttp::Request req;
  req.host = "example.test";
  mhttp::Response resp;
  // 300 statuses with one method each make 300 pairs. The second round returns to each pair after
  // all the others have been seen, so each must end at 2.
  for (int round = 0; round < 2; ++round) {
    for (int status = 100; status < 400; ++status) {
      resp.status_code = status;
      req.method = status % 2 == 0 ? "GET" : "BREW";
      logger->LogFromClient(req, resp, 1ms, 2ms, {});
    }
  }
  // Threads 0 and 2 send PUT, 1 and 3 send HEAD: 2 * 500 = 1000 each. Status 204 was counted above
  // under GET only, so these two series start from zero.
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      mhttp::Request r;
      r.method = t % 2 == 0 ? "PUT" : "HEAD";
      mhttp::Response ok;
      ok.status_code = 204;
      for (int i = 0; i < kEach; ++i) logger->LogFromClient(r, ok, 1ms, 2ms, {});
    });
  }
  for (std::thread& t : threads) t.join();

  const std::string text = Text(*inst);
  for (const std::string want : {"ksv_agent_in_requests{code=\"100\",method=\"GET\"} 2\n",
                                 "ksv_agent_in_requests{code=\"101\",method=\"OTHER\"} 2\n",
                                 "ksv_agent_in_requests{code=\"398\",method=\"GET\"} 2\n",
                                 "ksv_agent_in_requests{code=\"399\",method=\"OTHER\"} 2\n",
                                 "ksv_agent_in_requests{code=\"204\",method=\"PUT\"} 1000\n",
                                 "ksv_agent_in_requests{code=\"204\",method=\"HEAD\"} 1000\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

// A reply writer that keeps what it is given.
class RecordingWriter : public mhttp::ResponseWriter {
 public:
  mhttp::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins; 0 stands for none sent yet.
    if (status_ == 0) status_ = status;
  }
  merrors::Result<size_t> Write(mhttp::Bytes bytes) override {
    // A body written before any status implies 200, as in HTTP servers with this kind of writer.
    if (status_ == 0) status_ = 200;
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes.size();
  }
  merrors::Error Flush() override { return {}; }

  mhttp::Header header_;
  int status_ = 0;
  std::string body_;
};

TEST(I15N, MetricsHandlerServesTheRegistryAndCountsScrapes) {
  auto inst = Fresh();
  inst->Counter("cache", "hits")->Add(2);
  auto handler = inst->MetricsHTTPHandler();
  for (int i = 0; i < 2; ++i) {
    // A new writer for each scrape, because the recorded status and body would otherwise carry
    // over.
    RecordingWriter w;
    mhttp::Request r;
    r.method = "GET";
    handler->ServeHTTP(w, r);
    EXPECT_EQ(w.status_, 200);
    EXPECT_EQ(w.header_.Get("Content-Type"), kTextContentType);
    EXPECT_NE(w.body_.find("ksv_agent_cache_hits 2\n"), std::string::npos);
    // The scrape in progress shows; it is counted once it is served.
    EXPECT_NE(w.body_.find("metrics_handler_requests_in_flight 1\n"), std::string::npos);
    EXPECT_NE(
        w.body_.find("metrics_handler_requests_total{code=\"200\"} " + std::to_string(i) + "\n"),
        std::string::npos)
        << w.body_;
    EXPECT_TRUE(ParseText(w.body_).has_value());
  }
}

TEST(I15N, ConcurrentUseCountsEverything) {
  auto inst = Fresh();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Handles are asked for inside the loop on purpose, so first creation and lookup race along
      // with the adds and the renders.
      for (int i = 0; i < 200; ++i) {
        inst->Counter("cache", "hits")->Add(1);
        inst->Throughput("downstream", "bytes_out_persec")->Add(10, 1000);
        inst->Counters("in", "requests", {"code", "method"})
            ->Counter({{"code", "200"}, {"method", "GET"}})
            ->Add(1);
        if (i % 50 == 0) {
          EXPECT_TRUE(RenderRegistry(inst->MetricsRegistry()).has_value());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(inst->Counter("cache", "hits")->Read(), 800);
  // Racing adds may leave the gauge set from a moment's totals; Add(0, 0) sets it from the last.
  inst->Throughput("downstream", "bytes_out_persec")->Add(0, 0);
  // 800 adds of 10 bytes and 1000 ns make 8000 bytes in 0.0008 s, which is 1e7 bytes per second.
  EXPECT_EQ(inst->Throughput("downstream", "bytes_out_persec")->Read(),
            (ThroughputReading{8000, 800000, 1e7}));
  // This handle is new, yet Read gives the child's whole total; only rolling reads start afresh
  // per handle.
  EXPECT_EQ(inst->Counters("in", "requests", {"code", "method"})
                ->Counter({{"code", "200"}, {"method", "GET"}})
                ->Read(),
            800);
}

// More threads than the counter has cells, so that cells are shared as well as spread: every add
// is in the sum, and a reader's successive readings never go down while the adds go on.
TEST(I15N, CounterSumsTheAddsOfManyThreads) {
  CounterMetric counter("requests_total", "Requests.");
  constexpr int kThreads = static_cast<int>(CounterMetric::kCells) * 2 + 3;
  constexpr int kAdds = 2000;
  std::atomic<bool> adding{true};
  std::thread reader([&] {
    double last = 0;
    while (adding.load()) {
      const double now = counter.Value();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) counter.Add(i % 2 == 0 ? 1 : 0.5);
      // The distinct last add per thread makes a lost thread show in the sum. The threads' indices
      // add up to kThreads * (kThreads - 1) / 2, and the alternating 1 and 0.5 average 0.75 over
      // the even kAdds. Halves and whole numbers of this size add exactly in a double, so the
      // order of adds cannot change the result.
      counter.Add(t);
    });
  }
  for (auto& th : threads) th.join();
  // The flag must drop before the reader is joined, or its loop would never end; dropping it after
  // the writers finish keeps the reader busy throughout the adds.
  adding.store(false);
  reader.join();
  EXPECT_EQ(counter.Value(), kThreads * kAdds * 0.75 + kThreads * (kThreads - 1) / 2.0);
  // The exported figure is the sum, under the counter's one name.
  std::vector<MetricFamily> families;
  counter.Collect(families);
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "requests_total");
  ASSERT_EQ(families[0].metrics.size(), 1u);
  EXPECT_EQ(families[0].metrics[0].value, counter.Value());
}

using I15NDeathTest = ::testing::Test;

// The threadsafe style runs each death statement in a re-executed test binary, so the parent's
// objects are untouched. The patterns are matched against what the child writes to stderr.
TEST(I15NDeathTest, MisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto inst = Fresh();
        inst->Gauge("cache", "hits");
        inst->Counter("cache", "hits");
      },
      "duplicate metrics collector registration attempted");
  EXPECT_DEATH(Fresh()->Counter("cache", "hits")->Add(-1), "counter cannot decrease in value");
  // Making the family succeeds; the process ends at the child lookup, where `code` is absent from
  // the labels given.
  EXPECT_DEATH(Fresh()->Counters("in", "requests", {"code"})->Counter({{"method", "GET"}}),
               "label name \"code\" missing in label map");
  EXPECT_DEATH(Fresh()->Counter("cache", "bad-name"), "is not a valid metric name");
  // An empty component is allowed, but an empty name is fatal even though the other parts would
  // join to a valid metric name.
  EXPECT_DEATH(Fresh()->Gauge("cache", ""), "metric name of component \"cache\" is empty");
}

}  // namespace
}  // namespace vellicor::i15n
