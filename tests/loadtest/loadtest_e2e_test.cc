// The load-test client and coordinator end to end: an agent (`register kelpv2`, then `tool wrun`
// on free loopback ports) loaded by `tool load-test-client 127.0.0.1:0`, whose jobs are started
// with curl or by `tool load-test`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/test_dir.h"
#include "pkg/mnet/tcp.h"
#include "tests/testchild/child.h"
#include "tests/testchild/served.h"

namespace vellicor::loadtesttest {
namespace {

using namespace std::chrono_literals;
using config::testing::TestDir;
using testchild::Child;

const std::string kAgent = VELLICOR_TEST_AGENT;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The coordinator reports and scales in tenths of a second instead of minutes.
bool Start(Child& child, std::vector<std::string> args, const std::string& out_file) {
  return child.Start({.args = std::move(args),
                      .env = testchild::EnvironWithout(
                          "ORVIX_VELLICOR_", {"VELLICOR_PLEXON_DISABLE=true",
                                              "VELLICOR_TEST_TIMINGS=graceful_deadline=20s,"
                                              "fixed_ports=off,"
                                              "job_progress_interval=50ms,"
                                              "coordinator_progress_interval=100ms,"
                                              "autoscale_interval=100ms"}),
                      .out_file = out_file});
}

// The JSON lines of a log; other lines (the timings warning is JSON too) are skipped.
std::vector<nlohmann::json> LogLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) lines.push_back(std::move(j));
  }
  return lines;
}

class LoadTestClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Child reg;
    ASSERT_TRUE(
        Start(reg, {kAgent, "register", "kelpv2", "--persist", dir_.path()}, dir_ / ".register"));
    ASSERT_EQ(reg.Wait(60s), 0) << Slurp(dir_ / ".register");
    // The agent binds free ports and names them.
    ASSERT_TRUE(Start(agent_, {kAgent, "tool", "wrun", "--persist", dir_.path(), "--log-stdout"},
                      dir_ / ".agent"));
    pb_ = testchild::WaitServed(agent_, dir_ / ".agent").protobuf;
    ASSERT_TRUE(pb_ != 0 && mnet::Dial("127.0.0.1:" + std::to_string(pb_), 2s).has_value())
        << Slurp(dir_ / ".agent");
    ASSERT_TRUE(
        Start(client_, {kAgent, "tool", "load-test-client", "127.0.0.1:0"}, dir_ / ".client"));
    // The client says where it listens.
    testchild::WaitUntil(
        [&] {
          std::istringstream lines(Slurp(dir_ / ".client"));
          for (std::string line; std::getline(lines, line);) {
            if (line.find("load test client ready") == std::string::npos) continue;
            client_addr_ = nlohmann::json::parse(line)["addr"];
          }
          return !client_addr_.empty();
        },
        &client_);
    ASSERT_FALSE(client_addr_.empty()) << Slurp(dir_ / ".client");
  }
  void TearDown() override {
    if (client_.Running()) {
      ::kill(client_.pid(), SIGINT);
      EXPECT_EQ(client_.Wait(30s), 0) << Slurp(dir_ / ".client");
    }
    if (agent_.Running()) {
      ::kill(agent_.pid(), SIGINT);
      agent_.Wait(60s);
    }
  }

  // The reply lines of one job, read as curl streams them.
  std::vector<nlohmann::json> Job(const std::string& kind) {
    const std::string body = "{\"job\":\"" + kind +
                             "\",\"target\":\"127.0.0.1:" + std::to_string(pb_) +
                             "\",\"count\":100,\"concurrency\":4}";
    Child curl;
    EXPECT_TRUE(curl.Start(
        {.args = {"/usr/bin/curl", "-sS", "-N", "-d", body, "http://" + client_addr_ + "/job"},
         .pipe_out = true}));
    std::vector<nlohmann::json> lines;
    for (int i = 0; i < 10000; ++i) {
      const std::string line = curl.ReadLine();
      if (line.empty()) break;
      lines.push_back(nlohmann::json::parse(line));
      if (lines.back()["msg"] == "completed " + kind + " job") break;
    }
    EXPECT_EQ(curl.Wait(30s), 0);
    return lines;
  }

  TestDir dir_;
  Child agent_, client_;
  int64_t pb_ = 0;
  std::string client_addr_;
};

TEST_F(LoadTestClientE2E, PutGetDeleteAndGetAgainOfAHundredItems) {
  struct Step {
    std::string kind;
    std::map<std::string, uint64_t> final_counts;
  };
  const Step steps[] = {
      {"put",
       {{"put_count", 100},
        {"success_count", 100},
        {"error_count", 0},
        {"byte_count", 100 * 4096}}},
      {"get",
       {{"get_count", 100},
        {"success_count", 100},
        {"missing_count", 0},
        {"error_count", 0},
        {"byte_count", 100 * 4096}}},
      {"delete", {{"delete_count", 100}, {"success_count", 100}, {"error_count", 0}}},
      {"get",
       {{"get_count", 100},
        {"success_count", 0},
        {"missing_count", 100},
        {"error_count", 0},
        {"byte_count", 0}}},
  };
  uint64_t id = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.kind);
    ++id;
    const auto lines = Job(step.kind);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front()["msg"], "launched " + step.kind + " job");
    EXPECT_EQ(lines.back()["msg"], "completed " + step.kind + " job");
    const auto& last = lines[lines.size() - 2];
    EXPECT_EQ(last["msg"], step.kind + " job progress");
    for (const auto& [key, value] : step.final_counts) EXPECT_EQ(last[key], value) << key;
    for (const auto& line : lines) EXPECT_EQ(line["job_id"], id);
  }
}

// `tool load-test`: --create writes the default file once, then a small test of the written file,
// edited to name this client and agent, runs both phases against the agent and exits 0.
class LoadTestE2E : public LoadTestClientE2E {
 protected:
  // Runs `tool load-test` with `args` to its end and returns its exit code (-1 when it did not
  // exit); its log is left in `log_`.
  int Coordinator(std::vector<std::string> args) {
    args.insert(args.begin(), {kAgent, "tool", "load-test"});
    Child c;
    EXPECT_TRUE(Start(c, std::move(args), dir_ / ".coordinator"));
    const int status = c.Wait(120s);
    log_ = Slurp(dir_ / ".coordinator");
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The created file with `changes` applied, written back.
  void Edit(const std::string& path, const nlohmann::json& changes) {
    nlohmann::json cfg = nlohmann::json::parse(Slurp(path));
    for (const auto& [key, value] : changes.items()) cfg[key] = value;
    std::ofstream(path) << cfg.dump(4);
  }
  nlohmann::json Last(const std::string& msg) {
    nlohmann::json found;
    for (const auto& line : LogLines(log_)) {
      if (line.value("msg", "") == msg) found = line;
    }
    return found;
  }
  std::string log_;
};

TEST_F(LoadTestE2E, CreateWritesTheDefaultsOnceAndRefusesToOverwrite) {
  const std::string cfg = dir_ / "loadtest.cfg";
  ASSERT_EQ(Coordinator({"--create", cfg}), 0) << log_;
  const std::string created = Slurp(cfg);
  EXPECT_EQ(created, Slurp(VELLICOR_DEFAULT_LOADTEST_CFG));
  EXPECT_EQ(Coordinator({"--create", cfg}), 1);
  EXPECT_NE(log_.find("already exists"), std::string::npos) << log_;
  EXPECT_EQ(Slurp(cfg), created);
  // Only the finished test's early end is dropped; a file that cannot be read is an error.
  EXPECT_EQ(Coordinator({dir_ / "missing.cfg"}), 1);
  EXPECT_NE(log_.find("unable to read"), std::string::npos) << log_;
  EXPECT_EQ(Coordinator({}), 1);
  EXPECT_EQ(Coordinator({cfg, "other.cfg"}), 1);
}

TEST_F(LoadTestE2E, SmallTestRunsBothPhasesAndExitsZero) {
  struct Case {
    std::string name;
    nlohmann::json changes;
    uint64_t gets;  // the get phase's final count
    bool autoscaled;
  };
  const Case cases[] = {
      {"fixed jobs", {{"GetJobs", 2}}, 2 * 60, false},
      // Auto-scaling against a healthy agent ends once the span has passed.
      {"auto-scaling", {{"GetJobs", -1}, {"Span", "2s"}}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cfg = dir_ / ("loadtest-" + std::to_string(&c - cases) + ".cfg");
    ASSERT_EQ(Coordinator({"--create", cfg}), 0) << log_;
    nlohmann::json changes = {
        {"Clients", {client_addr_}}, {"Target", "127.0.0.1:" + std::to_string(pb_)},
        {"ItemCount", 60},           {"ItemSizes", {"100% 100-2000"}},
        {"RequestTimeout", "5s"},    {"GetConcurrency", 4}};
    changes.update(c.changes);
    Edit(cfg, changes);
    ASSERT_EQ(Coordinator({cfg}), 0) << log_;
    const nlohmann::json put = Last("put jobs complete");
    ASSERT_TRUE(put.is_object()) << log_;
    EXPECT_EQ(put["count"], 60u);
    EXPECT_EQ(put["success_count"], 60u);
    EXPECT_EQ(put["error_count"], 0u);
    EXPECT_EQ(put["put_job_count"], 1);
    const nlohmann::json get = Last("get jobs complete");
    ASSERT_TRUE(get.is_object()) << log_;
    EXPECT_EQ(get["error_count"], 0u);
    EXPECT_EQ(get["missing_count"], 0u);
    EXPECT_EQ(get["success_count"], get["count"]);
    if (c.autoscaled) {
      EXPECT_TRUE(Last("auto-scaling done").is_object()) << log_;
      EXPECT_GE(get["get_job_count"].get<uint64_t>(), 2u);
    } else {
      EXPECT_EQ(get["count"], c.gets);
      EXPECT_EQ(get["get_job_count"], 2u);
    }
    for (const auto& line : LogLines(log_)) {
      if (line.contains("test_id")) {
        EXPECT_TRUE(line["test_id"].get<std::string>().starts_with("loadtest_")) << line;
      }
      EXPECT_NE(line.value("level", ""), "error") << line;
    }
  }
}

}  // namespace
}  // namespace vellicor::loadtesttest
