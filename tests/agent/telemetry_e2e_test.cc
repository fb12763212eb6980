// The agent's telemetry end to end: an enrolled tandrel agent (`tool wrun`) posts its metrics and
// logs to the fake agent service, continues its counters from the persisted metrics file after a
// restart, and, opted in to analytics, announces its start to the ingestion fake.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/config/test_dir.h"
#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "tests/agent/test_agent.h"
#include "tests/fakes/agent_service/agent_service.h"
#include "tests/fakes/analytics_fake.h"
#include "tests/testchild/child.h"
#include "tests/testchild/served.h"

namespace vellicor::agenttest {
namespace {

using namespace std::chrono_literals;
using config::testing::TestDir;
using fakes::agentsvc::FakeAgentService;
using fakes::agentsvc::Route;

// The value of the unlabelled sample `name` in an exposition text; -1 when absent.
double Sample(const std::string& text, const std::string& name) {
  const std::string key = "\n" + name + " ";
  const size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + key.size() - 1));
}

// Every sample of the agent's counters (name with labels -> value), the version marker aside.
std::map<std::string, double> Counters(const std::string& text) {
  std::set<std::string> counters;
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ksv_agent_") && line.ends_with(" counter")) {
      counters.insert(line.substr(7, line.size() - 7 - 8));
    }
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    const std::string series = line.substr(0, blank);
    const std::string family = series.substr(0, series.find('{'));
    if (counters.contains(family) && family != "ksv_agent_info") {
      out[series] = std::stod(line.substr(blank + 1));
    }
  }
  return out;
}

class TelemetryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    product::Init();
    // An agent the fake service knows, with a credential it accepts.
    nlohmann::json cfg = {{"AgentID", "fake-agent-id"},      {"OrgID", "fake-org"},
                          {"AgentAuth", "fake-org-token-1"}, {"TandrelEnabled", true},
                          {"CertPEM", "plain-http-okay"},    {"KSVServiceURL", service_.URL()},
                          {"KSVServiceAttempts", 1},         {"PLEXONOptIn", true}};
    dir_.Write(product::DefaultFileName(), cfg.dump());
  }

  // Starts `tool wrun` with a one-second first delay and the ingestion fake's address.
  bool Start(testchild::Child& child) {
    const std::string timings =
        "first_delay=2s,graceful_deadline=20s,fixed_ports=off,plexon_url=" + analytics_.BaseURL() +
        "/";
    return child.Start(
        {.args = {kAgent, "tool", "wrun", "--persist", dir_.path(), "--log-stdout"},
         .env = testchild::EnvironWithout("ORVIX_VELLICOR_", {"VELLICOR_TEST_TIMINGS=" + timings,
                                                              "VELLICOR_PLEXON_DISABLE=false"}),
         .out_file = dir_ / ".out"});
  }

  // Waits until the fake has `n` requests of route `r`.
  bool WaitRequests(Route r, size_t n) {
    return testchild::WaitUntil([&] { return service_.Count(r) >= n; });
  }

  // Waits until the agent says it serves HTTP, on the port it then talks to.
  bool WaitAccepting(testchild::Child& child) {
    port_ = testchild::WaitServed(child, dir_ / ".out", /*protobuf=*/false).http;
    return port_ != 0 && mnet::Dial("127.0.0.1:" + std::to_string(port_), 2s).has_value();
  }

  // One HTTP/1.0 GET of the agent; the whole reply.
  std::string HttpGet(const std::string& path) {
    auto conn = mnet::Dial("127.0.0.1:" + std::to_string(port_), 5s);
    if (!conn) return "";
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (*conn)->SetWriteDeadline(std::chrono::system_clock::now() + 5s);
    (*conn)->SetReadDeadline(std::chrono::system_clock::now() + 5s);
    if (!(*conn)->Write(
            mnet::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) {
      return "";
    }
    std::string reply;
    std::array<uint8_t, 4096> buf;
    for (int i = 0; i < 1000; ++i) {
      auto n = (*conn)->Read(buf);
      if (!n || *n == 0) break;
      reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return reply;
  }

  int Interrupt(testchild::Child& child) {
    EXPECT_EQ(::kill(child.pid(), SIGINT), 0);
    return child.Wait(testchild::kPatience);
  }

  int64_t port_ = 0;  // the agent's HTTP port, once it serves
  FakeAgentService service_;
  fakes::AnalyticsFake analytics_;
  TestDir dir_;
};

TEST_F(TelemetryE2E, PostsMetricsAndLogsAndContinuesFromThePersistedFile) {
  const std::string metrics_file = "runtime/" + std::string(product::ProductSlug()) + ".metrics";
  {
    testchild::Child wrun;
    ASSERT_TRUE(Start(wrun));
    // A request served before the first pass leaves a request counter above 0 in the file.
    ASSERT_TRUE(WaitAccepting(wrun)) << dir_.Read(".out");
    ASSERT_EQ(HttpGet("/api/agent-health").rfind("HTTP/1.0 200 ", 0), 0u);
    ASSERT_TRUE(WaitRequests(Route::kMetrics, 1)) << dir_.Read(".out");
    ASSERT_TRUE(WaitRequests(Route::kLogs, 1)) << dir_.Read(".out");
    const std::string metrics = service_.Requests(Route::kMetrics)[0].body;
    EXPECT_NE(metrics.find("# TYPE ksv_agent_info counter\nksv_agent_info{version=\""),
              std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("# HELP"), std::string::npos);
    ASSERT_FALSE(metrics.empty());
    EXPECT_NE(metrics.back(), '\n');
    EXPECT_EQ(service_.Requests(Route::kMetrics)[0].headers.Get("Content-Type"), "text/plain");
    const std::string logs = service_.Requests(Route::kLogs)[0].body;
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), '\n');
    size_t lines = 0;
    for (size_t start = 0; start < logs.size(); ++lines) {
      const size_t nl = logs.find('\n', start);
      auto j = nlohmann::json::parse(logs.substr(start, nl - start), nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << logs.substr(start, nl - start);
      EXPECT_EQ(j.value("agent_id", ""), "fake-agent-id");
      start = nl + 1;
    }
    EXPECT_GT(lines, 0u);
    // Opted in: the start was announced before any worker ran.
    bool status = false;
    for (const std::string& l : analytics_.Lines()) {
      status = status || l.find("\"type\":\"cloud.vellicor.agentStatus.v1\"") != std::string::npos;
    }
    EXPECT_TRUE(status) << dir_.Read(".out");
    const int st = Interrupt(wrun);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << dir_.Read(".out");
  }
  const std::string persisted = dir_.Read(metrics_file);
  ASSERT_TRUE(persisted.starts_with("# persisted throughput\n")) << persisted.substr(0, 200);
  const auto before = Counters(persisted.substr(persisted.find("\n\n") + 2));
  ASSERT_TRUE(before.contains("ksv_agent_loguploader_lines")) << persisted;
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](auto& c) { return c.second >= 1; }))
      << persisted;
  service_.Clear();
  testchild::Child again;
  ASSERT_TRUE(Start(again));
  ASSERT_TRUE(WaitRequests(Route::kMetrics, 1)) << dir_.Read(".out");
  const std::string metrics = service_.Requests(Route::kMetrics)[0].body;
  const auto after = Counters(metrics);
  // Every counter, ksv_agent_loguploader_lines among them, went on from its persisted value.
  for (const auto& [series, value] : before) {
    ASSERT_TRUE(after.contains(series)) << series;
    EXPECT_GE(after.at(series), value) << series;
  }
  EXPECT_GE(Sample(metrics, "ksv_agent_loguploader_lines"),
            Sample(persisted, "ksv_agent_loguploader_lines"));
  // The version marker starts over at every start.
  EXPECT_NE(metrics.find("ksv_agent_info{version=\"" + std::string(product::Version()) + "\"} 1"),
            std::string::npos)
      << metrics;
  const int st = Interrupt(again);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << dir_.Read(".out");
  EXPECT_TRUE(service_.Violations().empty());
}

// A metrics upload whose credential is refused starts a configuration pull of its own, beside
// the config updater's periodic one.
TEST_F(TelemetryE2E, RejectedMetricsUploadStartsAConfigurationPull) {
  service_.RequireCredential(Route::kMetrics, "a credential the agent does not have");
  testchild::Child wrun;
  ASSERT_TRUE(Start(wrun));
  ASSERT_TRUE(WaitRequests(Route::kMetrics, 1)) << dir_.Read(".out");
  EXPECT_EQ(service_.Requests(Route::kMetrics)[0].status, 401);
  EXPECT_TRUE(WaitRequests(Route::kConfiguration, 2)) << dir_.Read(".out");
  EXPECT_NE(dir_.Read(".out").find(
                "\"msg\":\"uploader.serviceClient.Attempt error; 401, so calling updateConfig\""),
            std::string::npos);
  const int st = Interrupt(wrun);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << dir_.Read(".out");
}

}  // namespace
}  // namespace vellicor::agenttest
