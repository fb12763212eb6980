#include "internal/agentinfo/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentinfo/test_util.h"
#include "internal/config/config.h"
#include "pkg/i15n/test_util.h"
#include "tests/fakes/agent_service/agent_service.h"

namespace vellicor::agentinfo {
namespace {

using fakes::agentsvc::FakeAgentService;
using fakes::agentsvc::Route;

// Wires uploader, fake service and log capture together. The callback captures this, so a Harness
// must stay where it was built.
struct Harness {
  explicit Harness(bool tandrel = true, std::string url = "") {
    auto c = std::make_shared<config::Config>();
    c->TandrelEnabled = tandrel;
    c->OrgID = "fake-org";
    c->AgentID = "fake-agent-id";
    c->LastUsedHTTPPort = 8080;
    c->LastUsedProtobufPort = 0;
    cfg = c;
    // The client gets two attempts per request; an empty url means the fake's own address.
    uploader =
        NewUploader(lines.Logger(),
                    testutil::AgentClient(url.empty() ? fake.URL() : url, 2, "fake-org-token-1"),
                    "1.2.3", cfg, [this](const std::string& ip) { ips.push_back(ip); });
  }
  merrors::Error Pass() { return uploader->Run(rollcall::SignalChan(1)); }

  // The uploader is declared last, so it is destroyed first, while the fake, the log lines and ips
  // still exist.
  FakeAgentService fake;
  i15n::testutil::Lines lines;
  std::shared_ptr<const config::Config> cfg;
  std::vector<std::string> ips;
  std::shared_ptr<Uploader> uploader;
};

TEST(AgentInfoTest, BodyBytes) {
  EXPECT_EQ(
      InfoBody("1.2.3", "10.0.0.7", 443, 8443),
      R"({"current_version":"1.2.3","ip_address":"10.0.0.7","port":443,"port_protobuf":8443})");
  // Quotation marks and backslashes must be escaped to keep the body valid JSON; zero and negative
  // ports are written as they are.
  EXPECT_EQ(InfoBody("v\"2\\", "[::1]", 0, -1),
            R"({"current_version":"v\"2\\","ip_address":"[::1]","port":0,"port_protobuf":-1})");
}

TEST(AgentInfoTest, FirstPassUploadsAndReportsTheAddressTheSecondWithTheSameAddressDoesNothing) {
  Harness h;
  // An Error is true when it holds a failure, so ASSERT_FALSE means the pass succeeded.
  ASSERT_FALSE(h.Pass());
  EXPECT_EQ(h.ips, std::vector<std::string>{"127.0.0.1"});
  auto sent = h.fake.Requests(Route::kAgentInfo);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/api/v1/orgs/fake-org/vellicors/fake-agent-id");
  EXPECT_EQ(
      sent[0].body,
      R"({"current_version":"1.2.3","ip_address":"127.0.0.1","port":8080,"port_protobuf":0})");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "fake-org-token-1");

  ASSERT_FALSE(h.Pass());
  EXPECT_EQ(h.ips.size(), 1u);
  // Still one request in total: the count covers both passes.
  EXPECT_EQ(h.fake.Count(Route::kAgentInfo), 1u);
  EXPECT_NE(h.lines.All().find("no change of our ip; not uploading agent info"), std::string::npos);
  EXPECT_THAT(h.fake.Violations(), testing::IsEmpty());
}

TEST(AgentInfoTest, WithoutTandrelTheAddressIsReportedButNothingUploaded) {
  Harness h(/*tandrel=*/false);
  ASSERT_FALSE(h.Pass());
  EXPECT_EQ(h.ips, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(h.fake.Requests().size(), 0u);
  EXPECT_NE(h.lines.All().find("tandrel not enabled; not uploading agent info upstream"),
            std::string::npos);
}

TEST(AgentInfoTest, FailedUploadIsThePassesErrorAndIsNotRepeated) {
  Harness h;
  // More failures are queued than the client has attempts, so the retry fails too and two requests
  // are counted.
  h.fake.Fail(Route::kAgentInfo, 5, 500);
  merrors::Error err = h.Pass();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "could not upload agent info: gave up after 2 attempts");
  EXPECT_EQ(h.fake.Count(Route::kAgentInfo), 2u);
  const std::string log = h.lines.All();
  EXPECT_NE(log.find("\"msg\":\"could not upload agent info\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"method\":\"PUT\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"body\":"), std::string::npos) << log;
  // The address was recorded before the upload: the next pass finds no change.
  EXPECT_FALSE(h.Pass());
  EXPECT_EQ(h.fake.Count(Route::kAgentInfo), 2u);
}

TEST(AgentInfoTest, UnreachableServiceFailsThePass) {
  const std::string url = fakes::UnreachableURL();
  Harness h(true, url);
  merrors::Error err = h.Pass();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("error resolving our ip to reach url " + url + ": "))
      << err.Text();
  // The look-up fails before any address is recorded, so the callback is never called.
  EXPECT_TRUE(h.ips.empty());
  EXPECT_NE(h.lines.All().find("\"msg\":\"error resolving our ip to reach url\""),
            std::string::npos);
}

}  // namespace
}  // namespace vellicor::agentinfo
