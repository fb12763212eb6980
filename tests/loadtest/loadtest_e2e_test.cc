// The load-test client end to end: an agent (`register kelpv2`, then `tool wrun` on free loopback
// ports) loaded by `tool load-test-client 127.0.0.1:0`, whose jobs are started with curl.
#include <gtest/gtest.h>
#include <signal.h>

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

int64_t FreePort() {
  auto l = mnet::Listen("127.0.0.1:0");
  auto hp = mnet::SplitHostPort((*l)->Addr());
  (*l)->Close();
  return std::stoll(hp->second);
}

bool Start(Child& child, std::vector<std::string> args, const std::string& out_file,
           bool pipe_out = false) {
  return child.Start({.args = std::move(args),
                      .env = testchild::EnvironWithout(
                          "ORVIX_VELLICOR_", {"VELLICOR_PLEXON_DISABLE=true",
                                              "VELLICOR_TEST_TIMINGS=graceful_deadline=20s,"
                                              "job_progress_interval=50ms"}),
                      .out_file = out_file,
                      .pipe_out = pipe_out});
}

class LoadTestClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Child reg;
    ASSERT_TRUE(
        Start(reg, {kAgent, "register", "kelpv2", "--persist", dir_.path()}, dir_ / ".register"));
    ASSERT_EQ(reg.Wait(60s), 0) << Slurp(dir_ / ".register");
    pb_ = FreePort();
    ASSERT_TRUE(
        Start(agent_,
              {kAgent, "tool", "wrun", "--persist", dir_.path(), "--http-port",
               std::to_string(FreePort()), "--protobuf-port", std::to_string(pb_), "--log-stdout"},
              dir_ / ".agent"));
    bool accepting = false;
    for (int i = 0; i < 3000 && !accepting && agent_.Running(); ++i) {
      accepting = mnet::Dial("127.0.0.1:" + std::to_string(pb_), 2s).has_value();
      if (!accepting) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(accepting) << Slurp(dir_ / ".agent");
    ASSERT_TRUE(
        Start(client_, {kAgent, "tool", "load-test-client", "127.0.0.1:0"}, dir_ / ".client"));
    // The client says where it listens.
    for (int i = 0; i < 3000 && client_addr_.empty() && client_.Running(); ++i) {
      std::istringstream lines(Slurp(dir_ / ".client"));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("load test client ready") == std::string::npos) continue;
        client_addr_ = nlohmann::json::parse(line)["addr"];
      }
      if (client_addr_.empty()) std::this_thread::sleep_for(10ms);
    }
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

}  // namespace
}  // namespace vellicor::loadtesttest
