// Enrolment end to end: `register tandrel <token>` against the fake agent service's binary, then
// `tool wrun` serving HTTPS with the certificate it brought and uploading its information, and
// ending with exit code 2 when that upload fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/test_dir.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "product/product.h"
#include "tests/testchild/child.h"
#include "tests/testchild/free_port.h"
#include "tests/testchild/served.h"

namespace vellicor::enroltest {
namespace {

using namespace std::chrono_literals;
using config::testing::TestDir;
using testchild::Child;

const std::string kAgent = VELLICOR_TEST_AGENT;
const std::string kFake = VELLICOR_FAKE_AGENT_SERVICE;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fake's whole records: it may be writing the last line while the test reads the file, so a
// line with no newline yet is not one.
std::vector<nlohmann::json> Records(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::string text = ReadFile(path);
  const size_t whole = text.rfind('\n');
  text.resize(whole == std::string::npos ? 0 : whole + 1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// The exit code of a wait status; -1 when the child did not exit normally.
int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The fake agent service as a child process, and a persist directory whose settings point at it.
class EnrolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start({.args = {kFake, "--port-file", dir_ / "fake.port", "--record",
                                      dir_ / "fake.jsonl", "--ca-file", dir_ / "ca.pem"},
                             .out_file = dir_ / "fake.out"}));
    testchild::WaitUntil([&] { return dir_.Exists("fake.port"); }, &fake_);
    ASSERT_TRUE(dir_.Exists("fake.port")) << ReadFile(dir_ / "fake.out");
    url_ = "http://127.0.0.1:" + std::to_string(std::stoll(dir_.Read("fake.port")));
    std::filesystem::create_directories(persist());
    std::ofstream(persist() + "/" + product::DefaultFileName())
        << R"({"KSVServiceURL":")" << url_ << R"(","KSVServiceAttempts":1,"HTTPPort":)" << port_
        << R"(,"EnvironmentType":"unittest"})";
  }
  void TearDown() override {
    ::kill(fake_.pid(), SIGTERM);
    fake_.Wait(10s);
  }
  std::string persist() const { return dir_ / "persist"; }

  // Runs the test agent executable to its end; its exit status.
  int Run(std::vector<std::string> args, const std::string& out, const std::string& timings = "",
          Child* child = nullptr) {
    Child own;
    Child& c = child ? *child : own;
    args.insert(args.begin(), kAgent);
    std::vector<std::string> env = {"PELLIMAR_VELLICOR_ENVIRONMENT_TYPE=unittest",
                                    "VELLICOR_PLEXON_DISABLE=true"};
    if (!timings.empty()) env.push_back("VELLICOR_TEST_TIMINGS=" + timings);
    EXPECT_TRUE(c.Start(
        {.args = args, .env = testchild::EnvironWithout("ORVIX_VELLICOR_", env), .out_file = out}));
    if (child) return 0;
    return ExitCode(c.Wait(120s));
  }
  // POSTs a control body to the fake.
  void Control(const std::string& path, const std::string& body) {
    auto conn = mnet::Dial(url_.substr(7), 5s);
    ASSERT_TRUE(conn.has_value());
    const std::string req = "POST " + path + " HTTP/1.0\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (*conn)->SetDeadline(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
        10s);
    ASSERT_TRUE(
        (*conn)
            ->Write(mnet::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()))
            .has_value());
    uint8_t buf[512];
    (void)(*conn)->Read(buf);
    (*conn)->Close();
  }
  size_t AgentInfoUploads() {
    size_t n = 0;
    for (const auto& r : Records(dir_ / "fake.jsonl")) n += r["route"] == "agent_info";
    return n;
  }

  TestDir dir_;
  Child fake_;
  std::string url_;
  testchild::HeldPort held_;  // the agent's port, held for it by the test
  const int64_t port_ = held_.port();
};

TEST_F(EnrolE2E, RegisterTandrelThenServeHTTPSAndUploadInformation) {
  const std::string out = dir_ / "register.out";
  ASSERT_EQ(Run({"register", "tandrel", "INV1", "--persist", persist(), "--log-stdout"}, out), 0)
      << ReadFile(out);
  // The last line names both ids.
  std::istringstream lines(ReadFile(out));
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  auto j = nlohmann::json::parse(last);
  EXPECT_EQ(j["msg"], "registered tandrel");
  EXPECT_EQ(j["agent_id"], "fake-agent-id");
  EXPECT_EQ(j["agent_name"], "fake-agent");

  // The invitation first, then both pulls with the credential.
  auto records = Records(dir_ / "fake.jsonl");
  ASSERT_EQ(records.size(), 3u) << ReadFile(dir_ / "fake.jsonl");
  EXPECT_EQ(records[0]["route"], "register");
  EXPECT_EQ(records[0]["headers"]["Authorization"], "OrvixInviteToken INV1");
  EXPECT_EQ(records[1]["route"], "configuration");
  EXPECT_EQ(records[2]["route"], "certificate");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(records[i]["headers"]["Authorization"], "fake-org-token-1");
  }
  struct stat st;
  ASSERT_EQ(::stat((persist() + "/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string san = dir_ / "san.txt";
  ASSERT_EQ(std::system(("openssl x509 -noout -ext subjectAltName -in " + persist() +
                         "/cert.pem > " + san + " 2>&1")
                            .c_str()),
            0);
  EXPECT_NE(ReadFile(san).find("DNS:localhost"), std::string::npos) << ReadFile(san);
  EXPECT_EQ(ReadFile(out).find("fake-org-token-1"), std::string::npos);

  // The agent serves HTTPS with the certificate, and its first information pass comes soon. The
  // pulled settings name no port, so the test's own is given on the command line.
  Child wrun;
  const std::string wrun_out = dir_ / "wrun.out";
  Run({"tool", "wrun", "--persist", persist(), "--log-stdout", "--http-port",
       std::to_string(port_)},
      wrun_out, "first_delay=200ms,graceful_deadline=20s,fixed_ports=off", &wrun);
  auto roots = std::make_shared<mnet::CertPool>();
  ASSERT_FALSE(roots->AppendPem(dir_.Read("ca.pem")));
  mnet::TlsConfig tc;
  tc.root_cas = roots;
  tc.server_name = "localhost";
  bool served = false;
  testchild::WaitUntil(
      [&] {
        if (auto raw = mnet::Dial("127.0.0.1:" + std::to_string(port_), 2s)) {
          (*raw)->SetDeadline(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now()) +
                              10s);
          auto conn = mnet::TlsConn::Client(*raw, *mnet::TlsContext::NewClient(tc), "localhost");
          served = conn && !(*conn)->Handshake();
          if (conn) (*conn)->Close();
        }
        return served;
      },
      &wrun);
  EXPECT_TRUE(served) << ReadFile(wrun_out);
  testchild::WaitUntil([&] { return AgentInfoUploads() > 0; });
  EXPECT_EQ(AgentInfoUploads(), 1u) << ReadFile(wrun_out);
  ::kill(wrun.pid(), SIGINT);
  EXPECT_EQ(ExitCode(wrun.Wait(60s)), 0) << ReadFile(wrun_out);

  // A failing information upload ends the agent process with exit code 2.
  Control("/_fake/route/agent_info", R"({"fail":{"count":100,"status":500}})");
  const std::string failing_out = dir_ / "failing.out";
  EXPECT_EQ(Run({"tool", "wrun", "--persist", persist(), "--log-stdout", "--http-port",
                 std::to_string(port_)},
                failing_out, "first_delay=200ms,graceful_deadline=20s,fixed_ports=off"),
            2)
      << ReadFile(failing_out);
  EXPECT_NE(ReadFile(failing_out).find("could not upload agent info"), std::string::npos);
}

}  // namespace
}  // namespace vellicor::enroltest
