// Sightings recorded by an HTTP service instance and uploaded by one pass.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/jwt.h"
#include "internal/auth/test_keys.h"
#include "internal/httpservice/test_util.h"
#include "internal/usersuploader/test_util.h"
#include "internal/usersuploader/uploader.h"
#include "tests/fakes/services.h"

namespace vellicor::usersuploader {
namespace {

using httpservice::testutil::Request;

// Both halves run in one process and share one uploader object: requests reach it through the HTTP
// service's Config, and a single direct call of Run posts what they left behind. No runner is
// started, so nothing is uploaded before that call.
TEST(UsersuploaderEndToEndTest, ServiceRequestsBecomeOneUploadSortedBySeen) {
  auth::testing::TempDir dir;
  auto private_key = auth::LoadKeyPEM(
      dir.Write("key.pem", auth::testing::NewPair(mnet::KeyKind::kEcdsaP256).key_pem));
  ASSERT_TRUE(private_key) << private_key.error().Text();
  const auth::Key public_key = private_key->Public();
  // The "exp" claim is 2100-01-01T00:00:00Z, so the token stays valid whenever the test runs.
  auto token = auth::SignJWT(
      R"({"name":"agent-x","org_id":"org-1","project_id":"proj-1","user_id":"user-1",)"
      R"("exp":4102444800})",
      *private_key);
  ASSERT_TRUE(token) << token.error().Text();

  fakes::AgentServiceFake service;
  service.AddUsersRoute("org-1", "agent-1");
  config::Config settings;
  settings.OrgID = "org-1";
  settings.AgentID = "agent-1";
  auto agent_cfg = std::make_shared<const config::Config>(settings);

  i15n::testutil::Lines lines;
  Config uc;
  uc.Instrm = i15n::New("ksv_agent", lines.Logger(), "test", "", metrics::HelpMap());
  // One attempt means a refused upload is not repeated within the pass, so the single upload
  // expected below is also a single request.
  uc.ServiceClient = testutil::ServiceClientFor(service, 1);
  uc.AgentCfg = agent_cfg;
  std::shared_ptr<UsersUploader> uploader = NewStandardUsersUploader(uc);

  httpservice::Config hc;
  hc.UsersUploader = uploader;
  hc.JWTPublicKey = [public_key] { return public_key; };
  hc.AgentCfg = agent_cfg;
  {
    // The inner scope destroys the served instance before the pass starts. The uploader outlives
    // it through the shared pointer held outside.
    httpservice::testutil::Served served(std::move(hc), settings);
    served.Do(Request("GET", "/api/agent-health", "agent.test",
                      {"Authorization: token " + *token, "X-Forwarded-For: 198.51.100.7"}));
    // A credential that does not verify counts as none.
    served.Do(Request("GET", "/no/such/route", "agent.test", {"Authorization: token bad"}));
    served.Do(Request("GET", "/metrics"));
  }
  // Run returns no error even when an upload fails, so the proof of success is the upload the fake
  // received.
  ASSERT_FALSE(uploader->Run(rollcall::SignalChan(1)));

  const auto uploads = service.UsersUploads();
  ASSERT_EQ(uploads.size(), 1u) << lines.All();
  const auto list = nlohmann::json::parse(uploads[0].body);
  ASSERT_TRUE(list.is_array());
  // The harness's own first request and the two without credentials share one key.
  ASSERT_EQ(list.size(), 2u) << uploads[0].body;
  // The two entries are told apart by "user_id" here, so a wrong order fails just the last check
  // and not the field checks.
  const auto& with = list[0].contains("user_id") ? list[0] : list[1];
  const auto& without = list[0].contains("user_id") ? list[1] : list[0];
  EXPECT_EQ(with["org_id"], "org-1");
  EXPECT_EQ(with["project_id"], "proj-1");
  EXPECT_EQ(with["user_id"], "user-1");
  EXPECT_EQ(with["x_forwarded_for"], "198.51.100.7");
  // The client's port differs from run to run, hence the prefix.
  EXPECT_TRUE(with["remote_addr"].get<std::string>().starts_with("127.0.0.1:"));
  std::vector<std::string> keys;
  // nlohmann::json iterates an object in sorted key order, so the expected list is alphabetical.
  for (auto it = without.begin(); it != without.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"remote_addr", "seen"}));

  auto seen0 = mtime::Time::Parse(list[0]["seen"].get<std::string>());
  auto seen1 = mtime::Time::Parse(list[1]["seen"].get<std::string>());
  ASSERT_TRUE(seen0 && seen1);
  // Times are compared after parsing because the texts vary in their number of fraction digits and
  // need not sort as strings.
  EXPECT_LE(seen0->ToTimePoint(), seen1->ToTimePoint());
  // The credentialed request came between the others, so the later sighting of the
  // uncredentialed editor is the last one.
  EXPECT_TRUE(list[0].contains("user_id")) << uploads[0].body;
}

}  // namespace
}  // namespace vellicor::usersuploader
