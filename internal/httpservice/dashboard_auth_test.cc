#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/auth/jwt.h"
#include "internal/auth/test_keys.h"
#include "internal/httpservice/admin_test_util.h"
#include "pkg/mconc/clock.h"
#include "tests/fakes/services.h"

namespace vellicor::httpservice {
namespace {

using testutil::BasicAuth;
using testutil::Bcrypt;
using testutil::Dashboard;
using testutil::DashboardOptions;
using testutil::Request;

localaccounts::Accounts OneAccount(const std::string& login, const std::string& password) {
  localaccounts::Accounts a;
  a.Set(login, Bcrypt(password));
  return a;
}

// Every edge of the Basic check, seen through a guarded route (GET /restart) and the unguarded
// accounts probe.
TEST(Standard, DashboardBasicCheckTable) {
  const std::string legacy = Bcrypt("legacy-pw");
  struct Case {
    std::string name;
    std::string dashboard_password;                   // the legacy hash, "" for none
    std::optional<localaccounts::Accounts> accounts;  // none: no accounts file
    std::string accounts_text;                        // a raw accounts file instead
    std::string login, password;                      // "" login and password: no header
    int status;
    int accounts_status;
    std::string log, log_field;  // the log's message and field, when there must be one
  } cases[] = {
      {"no accounts, no legacy password", "", std::nullopt, "", "admin", "x", 401, 204, ""},
      {"no credentials at all", legacy, std::nullopt, "", "", "", 401, 204, ""},
      {"legacy password, any login", legacy, std::nullopt, "", "whoever", "legacy-pw", 200, 204,
       ""},
      {"legacy password, empty login", legacy, std::nullopt, "", "", "legacy-pw", 200, 204, ""},
      {"legacy password, wrong", legacy, std::nullopt, "", "admin", "nope", 401, 204, ""},
      {"empty object is no accounts", legacy, std::nullopt, "{}", "x", "legacy-pw", 200, 204, ""},
      {"accounts refuse the legacy password", legacy, OneAccount("ann", "ann-pw"), "", "ann",
       "legacy-pw", 401, 200, R"("msg":"wrong password")", R"("username":"ann")"},
      {"unknown login", "", OneAccount("ann", "ann-pw"), "", "bob", "ann-pw", 401, 200,
       R"("msg":"account not found")", R"("username":"bob")"},
      {"account login", legacy, OneAccount("ann", "ann-pw"), "", "ann", "ann-pw", 200, 200, ""},
      {"empty password is never looked up", "", OneAccount("ann", ""), "", "ann", "", 401, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardOptions o{
        .settings = [&](config::Config& s) { s.DashboardPassword = c.dashboard_password; },
        .accounts = c.accounts};
    if (!c.accounts_text.empty()) {
      o.files.emplace_back(product::DefaultDashboardAccountFileName(), c.accounts_text);
    }
    Dashboard d(o);
    std::vector<std::string> headers;
    if (!c.login.empty() || !c.password.empty()) headers.push_back(BasicAuth(c.login, c.password));
    auto reply = d.Do(Request("GET", "/restart", "agent.test", headers));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply.Get("WWW-Authenticate"), "Basic realm=\"Vellicor Dashboard Login\"");
      EXPECT_EQ(reply.body, "Unauthorised.\n");
    }
    EXPECT_EQ(d.Do(Request("GET", "/api/accounts")).status, c.accounts_status);
    if (!c.log.empty()) {
      bool found = false;
      for (const std::string& line : d.served().lines().Get()) {
        found = found || (line.find(c.log) != std::string::npos &&
                          line.find(c.log_field) != std::string::npos);
      }
      EXPECT_TRUE(found) << d.served().lines().All();
    }
    // Only an account login saves the settings.
    EXPECT_EQ(d.updates(), c.name == "account login" ? 1 : 0);
  }
}

TEST(Standard, DashboardAccountLoginErasesTheLegacyPasswordAlsoFromTheSameReply) {
  Dashboard d({.settings = [](config::Config& s) { s.DashboardPassword = Bcrypt("legacy-pw"); },
               .accounts = OneAccount("ann", "ann-pw")});
  ASSERT_NE(d.FileText().find("\"DashboardPassword\""), std::string::npos);

  auto reply = d.Do(Request("GET", "/api/config", "agent.test", {BasicAuth("ann", "ann-pw")}));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find("DashboardPassword"), std::string::npos) << reply.body;
  EXPECT_EQ(d.FileText().find("DashboardPassword"), std::string::npos);
  EXPECT_TRUE(d.File().DashboardPassword.empty());
}

TEST(Standard, DashboardAccountsFileThatIsNotJSON) {
  Dashboard d({.settings = [](config::Config& s) { s.DashboardPassword = Bcrypt("legacy-pw"); },
               .files = {{product::DefaultDashboardAccountFileName(), "not json"}}});
  auto expected = localaccounts::ReadAccounts(d.dir() / product::DefaultDashboardAccountFileName());
  ASSERT_FALSE(expected);
  for (const std::string target : {"/restart", "/api/config", "/api/logs"}) {
    SCOPED_TRACE(target);
    auto reply = d.Do(Request("GET", target, "agent.test", {BasicAuth("x", "legacy-pw")}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, expected.error().Text());
  }
  auto probe = d.Do(Request("GET", "/api/accounts"));
  EXPECT_EQ(probe.status, 500);
  EXPECT_EQ(probe.body, expected.error().Text());
  EXPECT_NE(d.served().lines().All().find("could not retrieve dashboard accounts"),
            std::string::npos);
}

TEST(Standard, DashboardUnreadableSettingsFileAnswers500WithoutBody) {
  Dashboard d;
  d.dir().Write(product::DefaultFileName(), "{ not json");
  for (const std::string target : {"/restart", "/api/config", "/api/accounts"}) {
    SCOPED_TRACE(target);
    auto reply = d.Do(Request("GET", target, "agent.test", {BasicAuth("x", "y")}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_NE(d.served().lines().All().find("Could not access configuration"), std::string::npos);
}

// The token routes: a test build's TLS instance with a local account and a signing key.
class TokenRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.AcceptBearer("editor-token", "org-1");
    localaccounts::Accounts local = OneAccount("ci", "ci-pw");
    local.GetOrAdd("ci").Rank = 3;
    auto pair = auth::testing::NewPair(mnet::KeyKind::kRsa2048);
    const std::string key_file = keys_dir_.Write("key.pem", pair.key_pem);
    auto key = auth::LoadKeyPEM(key_file);
    ASSERT_TRUE(key) << key.error().Text();
    private_key_ = *key;
    d_ = std::make_unique<Dashboard>(
        DashboardOptions{.settings =
                             [this](config::Config& s) {
                               s.CoreURL = identity_.CoreURL();
                               s.OrgID = "org-1";
                             },
                         .service =
                             [this](Config& c) {
                               c.Scheme = "https";
                               c.TestBuild = true;
                               c.LocalJWTPrivateKey = private_key_;
                               c.Clock = &clock_;
                             },
                         .files = {{"accounts.cfg", localaccounts::Encode(local)}}});
  }

  nlohmann::json Claims(const std::string& token) {
    auto claims = auth::VerifyJWT(token, private_key_.Public());
    EXPECT_TRUE(claims) << claims.error().Text();
    return claims ? *claims : nlohmann::json();
  }

  fakes::IdentityServiceFake identity_;
  auth::testing::TempDir keys_dir_;
  auth::Key private_key_;
  mconc::FakeClock clock_{
      mconc::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(999))};
  std::unique_ptr<Dashboard> d_;
};

TEST_F(TokenRoutes, AgentJWTForALocalAccount) {
  auto ok = d_->Do(Request("GET", "/api/agent-jwt", "agent.test", {BasicAuth("ci", "ci-pw")}));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Get("Content-Type"), "application/json");
  auto body = nlohmann::ordered_json::parse(ok.body);
  ASSERT_EQ(ok.body.back(), '\n');
  EXPECT_EQ(body.dump(), "{\"version\":\"1\",\"jwt\":\"" + ok.Get("X-Agent-Jwt") + "\"}");
  auto claims = Claims(ok.Get("X-Agent-Jwt"));
  EXPECT_EQ(claims["login"], "ci");
  EXPECT_EQ(claims["rank"], 3);
  EXPECT_EQ(claims["exp"], 1700000000 + 7 * 24 * 3600);

  const std::string denied = "{\"version\":\"1\",\"error\":\"Denied\"}\n";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
  } refusals[] = {
      {"wrong password", {BasicAuth("ci", "wrong")}},
      {"no such account", {BasicAuth("nobody", "ci-pw")}},
      {"no credentials", {}},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const double meta_before = d_->served().Counter("meta", "bytes_out");
    auto reply = d_->Do(Request("GET", "/api/agent-jwt", "agent.test", c.headers));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, denied);
    EXPECT_EQ(reply.Get("Content-Length"), std::to_string(denied.size()));
    EXPECT_EQ(reply.Count("X-Agent-Jwt"), 0u);
    // Refusals are accounted as meta traffic too.
    EXPECT_EQ(d_->served().Counter("meta", "bytes_out") - meta_before, denied.size());
  }
}

TEST_F(TokenRoutes, GetTokenTurnsABearerIntoAProtectedToken) {
  auto reply = d_->Do(Request("GET", "/api/v1/projects/p1/get_token", "agent.test",
                              {"Authorization: BEARER editor-token"}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(body["expires_in"], 86400);
  EXPECT_TRUE(body["expires_in"].is_number_integer());
  const std::string token = body["protected_bearer_token"];
  ASSERT_TRUE(token.starts_with("OrvixProtectedBearer "));
  auto claims = Claims(token.substr(21));
  EXPECT_EQ(nlohmann::ordered_json::parse(claims.dump()).dump(),
            "{\"exp\":1700086400,\"login\":\"testbuild\"}");

  // The service's own credential parser takes the protected token.
  config::Config settings;
  auth::AuthResult parsed = auth::ParseAuthInfo(token, private_key_.Public(), settings, nullptr);
  EXPECT_FALSE(parsed.error) << parsed.error.Text();
  EXPECT_EQ(parsed.info.Expires.Unix(), 1700086400);
}

TEST_F(TokenRoutes, GetTokenRefusals) {
  struct Case {
    std::string target, authorization;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/projects/p1/get_token", "Basic Y2k6Y2ktcHc=", 400,
       "Authorization header should start with 'Bearer '"},
      {"/api/v1/projects/p1/get_token", "", 400,
       "Authorization header should start with 'Bearer '"},
      {"/api/v1/projects/p1/get_token", "Bearer unknown-token", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    std::vector<std::string> headers;
    if (!c.authorization.empty()) headers.push_back("Authorization: " + c.authorization);
    auto reply = d_->Do(Request("GET", c.target, "agent.test", headers));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(Standard, DashboardTokenRoutesOnlyOnATestBuildsTLSInstanceWithLocalAccounts) {
  struct Case {
    std::string name;
    std::string scheme;
    bool test_build;
    std::string accounts_cfg;
    int status;
  } cases[] = {
      {"https, test build, an account", "https", true, localaccounts::Encode(OneAccount("a", "b")),
       401},
      {"plain instance", "http", true, localaccounts::Encode(OneAccount("a", "b")), 404},
      {"not a test build", "https", false, localaccounts::Encode(OneAccount("a", "b")), 404},
      {"no accounts", "https", true, "{}", 404},
      {"no accounts file", "https", true, "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardOptions o{.service = [&](Config& sc) {
      sc.Scheme = c.scheme;
      sc.TestBuild = c.test_build;
    }};
    if (!c.accounts_cfg.empty()) o.files.emplace_back("accounts.cfg", c.accounts_cfg);
    Dashboard d(o);
    EXPECT_EQ(d.Do(Request("GET", "/api/agent-jwt")).status, c.status);
    EXPECT_EQ(d.Do(Request("GET", "/api/v1/projects/p/get_token")).status,
              c.status == 401 ? 400 : 404);
  }
}

}  // namespace
}  // namespace vellicor::httpservice
