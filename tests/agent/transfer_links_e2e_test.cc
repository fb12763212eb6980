// The transfer links of a tandrel agent end to end: links that the agent wrote into the
// service's batch and upload replies still reach storage after the agent process restarted,
// while storage the service never named stays out of reach.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/test_dir.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "tests/agent/test_agent.h"
#include "tests/fakes/agent_service/agent_service.h"
#include "tests/fakes/object_storage.h"
#include "tests/fakes/version_control.h"
#include "tests/testchild/child.h"
#include "tests/testchild/served.h"

namespace vellicor::agenttest {
namespace {

using namespace std::chrono_literals;
using config::testing::TestDir;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct CurlReply {
  int status = 0;
  std::string body;
};

// One HTTPS request by curl (the agent's certificate is self-signed) with `args` before the URL.
CurlReply Curl(const std::string& url, const std::string& args = "") {
  const std::string cmd = "curl -sS -k -i --max-time 30 " + args + " '" + url + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  CurlReply r;
  // The last header block: "HTTP/1.1 100 Continue" may come first.
  size_t head = 0;
  for (size_t at;
       (at = out.find("HTTP/1.1 ", head)) != std::string::npos && (head == 0 || at == head);) {
    r.status = std::atoi(out.substr(at + 9, 3).c_str());
    const size_t end = out.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    head = end + 4;
  }
  r.body = out.substr(head);
  return r;
}

class TransferLinksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    product::Init();
    ASSERT_FALSE(mnet::WriteSelfSigned(dir_.path()));
    nlohmann::json cfg = {{"AgentID", "fake-agent-id"},
                          {"OrgID", "fake-org"},
                          {"AgentAuth", "fake-org-token-1"},
                          {"TandrelEnabled", true},
                          {"TandrelURL", vcs_.URL()},
                          {"CertPEM", "cert.pem"},
                          {"KeyPEM", "key.pem"},
                          {"AgentHostName", "127.0.0.1"},
                          {"KSVServiceURL", service_.URL()},
                          {"KSVServiceAttempts", 1}};
    dir_.Write(product::DefaultFileName(), cfg.dump());
  }
  void TearDown() override { Stop(); }

  bool Start() {
    if (!agent_.Start(
            {.args = {kAgent, "tool", "wrun", "--persist", dir_.path(), "--log-stdout"},
             .env = testchild::EnvironWithout(
                 "ORVIX_VELLICOR_", {"VELLICOR_TEST_TIMINGS=graceful_deadline=20s,fixed_ports=off",
                                     "VELLICOR_PLEXON_DISABLE=true"}),
             .out_file = dir_ / ".out"})) {
      return false;
    }
    // The port the agent serves: a free one at first, the same one (its last used) after.
    const int64_t served = testchild::WaitServed(agent_, dir_ / ".out", /*protobuf=*/false).http;
    if (served == 0 || (port_ != 0 && served != port_)) return false;
    port_ = served;
    return mnet::Dial("127.0.0.1:" + std::to_string(port_), 2s).has_value();
  }
  // SIGINT and the exit status; -1 when it did not end within kPatience.
  int Stop() {
    if (!agent_.Running()) return 0;
    ::kill(agent_.pid(), SIGINT);
    return agent_.Wait(testchild::kPatience);
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The path of a link that the agent wrote into a reply (its host is the agent's own).
  static std::string PathOf(const std::string& link) {
    const size_t scheme = link.find("://");
    return scheme == std::string::npos ? "" : link.substr(link.find('/', scheme + 3));
  }

  fakes::VersionControlFake vcs_;
  fakes::ObjectStorageFake storage_;
  fakes::agentsvc::FakeAgentService service_;
  TestDir dir_;
  int64_t port_ = 0;  // the agent's port, once it serves
  testchild::Child agent_;
};

TEST_F(TransferLinksE2E, LinksHandedOutStillReachStorageAfterRestart) {
  const std::string object = "the bytes of a large file";
  const std::string sha = fakes::FakeSHA256Hex(object);
  storage_.PutObject("/b/p1/" + sha, object);
  const std::string upload = "the bytes of an upload";
  const std::string md5 = fakes::FakeMD5Hex(upload);
  const int64_t expires = UnixNow() + 3600;
  const std::string batch = "/api/projects/p1/git.git/info/lfs/objects/batch";
  vcs_.SetAnswer("POST", batch,
                 {.body = R"({"objects":[{"actions":{"download":{"href":")" +
                          storage_.SignedURL("GET", "/b/p1/" + sha, expires) + R"("}}}]})"});
  vcs_.SetAnswer("POST", "/api/projects/p1/uploads",
                 {.body = R"({"signed_urls":{")" + md5 + R"(":")" +
                          storage_.SignedURL("PUT", "/b/p1/up-" + md5, expires) + R"("}})"});

  ASSERT_TRUE(Start()) << dir_.Read(".out");
  const std::string json = "-X POST -H 'Content-Type: application/json' -d '{}'";
  const CurlReply batch_reply = Curl(Base() + batch, json);
  ASSERT_EQ(batch_reply.status, 200) << batch_reply.body;
  const std::string download =
      PathOf(nlohmann::json::parse(batch_reply.body)["objects"][0]["actions"]["download"]["href"]);
  const CurlReply uploads_reply = Curl(Base() + "/api/projects/p1/uploads", json);
  ASSERT_EQ(uploads_reply.status, 200) << uploads_reply.body;
  const std::string put = PathOf(nlohmann::json::parse(uploads_reply.body)["signed_urls"][md5]);
  ASSERT_TRUE(download.starts_with("/agent-download-sha256/p1/")) << download;
  ASSERT_TRUE(put.starts_with("/agent-upload/p1/")) << put;

  const int stopped = Stop();
  ASSERT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << dir_.Read(".out");
  ASSERT_TRUE(Start()) << dir_.Read(".out");

  // No credential lets the cache answer: the download goes to storage.
  const size_t before = storage_.count();
  const CurlReply got = Curl(Base() + download);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, object);
  const CurlReply sent = Curl(Base() + put, "-X PUT --data-binary '" + upload + "'");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(storage_.count(), before + 2);
  auto stored = storage_.Get("/b/p1/up-" + md5);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->content, upload);

  // Storage that no reply named stays out of reach, restart or not.
  fakes::ObjectStorageFake stranger;
  stranger.PutObject("/b/p1/" + sha, object);
  const std::string foreign =
      "/agent-download-sha256/p1/" + sha + "/" +
      mbase64::EncodeRawURL(stranger.SignedURL("GET", "/b/p1/" + sha, expires));
  EXPECT_EQ(Curl(Base() + foreign).status, 403);
  EXPECT_EQ(stranger.count(), 0u);

  const int status = Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir_.Read(".out");
}

}  // namespace
}  // namespace vellicor::agenttest
