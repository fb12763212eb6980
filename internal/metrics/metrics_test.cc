#include <gtest/gtest.h>

#include <regex>

#include "internal/metrics/average_metric.h"
#include "internal/metrics/help.h"

namespace vellicor::metrics {
namespace {

TEST(AverageMetric, ReadsMeanAndMaxThenStartsOver) {
  struct Case {
    std::vector<int32_t> samples;
    int32_t average, max;
  };
  const Case cases[] = {
      {{1, 2, 4}, 2, 4},  // 7/3 cut toward zero
      {{}, 0, 0},
      {{-3, -4}, -3, 0},  // -3.5 cut toward zero; the maximum starts at 0
      {{2147483647, 2147483647}, 2147483647, 2147483647},  // the sum needs 64 bits
  };
  // Added one at a time, or gathered by a thread and added at once: the same readings.
  for (const bool gathered : {false, true}) {
    SCOPED_TRACE(gathered ? "gathered" : "one at a time");
    for (const Case& c : cases) {
      AverageMetric m;
      if (gathered) {
        AverageMetric::Samples samples;
        for (int32_t s : c.samples) samples.Add(s);
        m.AddSamples(samples);
        EXPECT_EQ(samples.count, 0u);  // emptied, ready for the next batch
      } else {
        for (int32_t s : c.samples) m.AddSample(s);
      }
      auto r = m.Read();
      EXPECT_EQ(r.average, c.average);
      EXPECT_EQ(r.max, c.max);
      auto again = m.Read();
      EXPECT_EQ(again.average, 0);
      EXPECT_EQ(again.max, 0);
    }
  }
}

// A gathered batch joins the samples already there: the maximum of both, the mean of all.
TEST(AverageMetric, GatheredSamplesJoinTheOnesAddedBefore) {
  AverageMetric m;
  m.AddSample(9);
  AverageMetric::Samples samples;
  samples.Add(1);
  samples.Add(2);
  m.AddSamples(samples);
  auto r = m.Read();
  EXPECT_EQ(r.average, 4);  // 12 / 3
  EXPECT_EQ(r.max, 9);
}

TEST(HelpMap, ShapeAndFixedTexts) {
  const HelpTable& t = HelpMap();
  size_t rows = 0;
  const std::regex valid("[a-zA-Z_:][a-zA-Z0-9_:]*");
  for (const auto& [component, names] : t) {
    rows += names.size();
    for (const auto& [name, help] : names) {
      std::string full = "ksv_agent";
      for (const std::string& part : {component, name}) {
        if (!part.empty()) full += "_" + part;
      }
      EXPECT_TRUE(std::regex_match(full, valid)) << full;
      EXPECT_FALSE(help.empty()) << full;
      EXPECT_EQ(help.find('\n'), std::string::npos) << full;
    }
  }
  EXPECT_EQ(t.size(), 21u);
  EXPECT_EQ(rows, 121u);
  EXPECT_EQ(t.at("").at("info"), "General information about the Orvix Vellicor Agent.");
  EXPECT_EQ(t.at("protobuf").size(), 36u);
  // The retriever registers its get counter as "retriever_items".
  EXPECT_EQ(t.at("protobuf").at("retriever_items"),
            "Number of items the protobuf item retriever retrieved.");
  // The get-request rows carry the names the cache protocol server registers.
  for (const char* name : {"get_requests_received", "get_requests_time_ms_max",
                           "get_requests_wp_jobs_queued", "get_requests_wp_depth_average"}) {
    EXPECT_EQ(t.at("protobuf").count(name), 1u) << name;
  }
  EXPECT_EQ(t.at("plexon").size(), 14u);
  EXPECT_EQ(t.at("downstream").at("bytes_in_persec"),
            "Bytes, per second, received from clients downstream. e.g. client uploads to be "
            "cached. The rate is measured during a request. i.e. Server idle time is ignored.");
  for (const auto& [component, names] : t) {
    for (const auto& [name, help] : names) {
      if (name.ends_with("_persec")) {
        EXPECT_TRUE(help.ends_with(
            " The rate is measured during a request. i.e. Server idle time is ignored."))
            << name;
      }
    }
  }
}

}  // namespace
}  // namespace vellicor::metrics
