/*
 * Drives the dashboard login and the two token routes with whole HTTP requests against a running
 * instance, and judges them by status, headers, body, log lines and the settings file. Most tests
 * build a Dashboard from options that set its settings, account files and service configuration,
 * then send Basic or Bearer credentials. Tests of limits and lifetimes put in a fake clock, so
 * time moves only when they advance it. The count of password comparisons is read before and after
 * a request to show how much hashing it cost. Failed logins add up within one instance, so the
 * order of requests in a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/auth/jwt.h"
#include "internal/auth/login_throttle.h"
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

// The account stores the bcrypt hash, so the plain password is known only to the test.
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
  // The last row's account holds the hash of an empty password, so looking it up would let the
  // request in. Its 401 shows that emptiness is tested first. The "ann" row with the legacy
  // password shows that a single account is enough to shut that password out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardOptions o{
        .settings = [&](config::Config& s) { s.DashboardPassword = c.dashboard_password; },
        .accounts = c.accounts};
    // The raw text goes under the name of the accounts file, so a row sets either this or
    // `accounts`, not both.
    if (!c.accounts_text.empty()) {
      o.files.emplace_back(product::DefaultDashboardAccountFileName(), c.accounts_text);
    }
    // A new instance for each row starts with no failed logins, so the refusals of the table
    // cannot add up to a 429.
    Dashboard d(o);
    std::vector<std::string> headers;
    // The header is left out only when both parts are empty. The row with an empty login and the
    // legacy password still sends one, and is let in.
    if (!c.login.empty() || !c.password.empty()) headers.push_back(BasicAuth(c.login, c.password));
    auto reply = d.Do(Request("GET", "/restart", "agent.test", headers));
    EXPECT_EQ(reply.status, c.status);
    // Every refusal in the table must look the same from outside, whether the login, the password
    // or the header was wrong. Only the log tells them apart.
    if (c.status == 401) {
      EXPECT_EQ(reply.Get("WWW-Authenticate"), "Basic realm=\"Vellicor Dashboard Login\"");
      EXPECT_EQ(reply.body, "Unauthorised.\n");
    }
    // The probe goes without credentials, so its status depends on the accounts file alone: 204
    // for none or "{}", 200 for one account, even in rows whose login was refused.
    EXPECT_EQ(d.Do(Request("GET", "/api/accounts")).status, c.accounts_status);
    if (!c.log.empty()) {
      // Message and field have to be on the same line; found on two different lines they would not
      // prove that this login was logged.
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
  // Without the password in the file at the start, its absence further down would prove nothing.
  ASSERT_NE(d.FileText().find("\"DashboardPassword\""), std::string::npos);

  auto reply = d.Do(Request("GET", "/api/config", "agent.test", {BasicAuth("ann", "ann-pw")}));
  ASSERT_EQ(reply.status, 200);
  // The route answers from the record that the login check has just cleared. Had only the file
  // been changed, this very reply would still show the old hash.
  EXPECT_EQ(reply.body.find("DashboardPassword"), std::string::npos) << reply.body;
  EXPECT_EQ(d.FileText().find("DashboardPassword"), std::string::npos);
  EXPECT_TRUE(d.File().DashboardPassword.empty());
}

// The legacy password sent here is the right one. If a broken accounts file were taken for an
// empty one, it would open the dashboard; a 500 is expected instead.
TEST(Standard, DashboardAccountsFileThatIsNotJSON) {
  Dashboard d({.settings = [](config::Config& s) { s.DashboardPassword = Bcrypt("legacy-pw"); },
               .files = {{product::DefaultDashboardAccountFileName(), "not json"}}});
  // The expected text comes from reading the same file directly, so the test does not depend on
  // the parser's wording.
  auto expected = localaccounts::ReadAccounts(d.dir() / product::DefaultDashboardAccountFileName());
  ASSERT_FALSE(expected);
  for (const std::string target : {"/restart", "/api/config", "/api/logs"}) {
    SCOPED_TRACE(target);
    auto reply = d.Do(Request("GET", target, "agent.test", {BasicAuth("x", "legacy-pw")}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, expected.error().Text());
  }
  // The probe reads the accounts through the same helper, so it fails with the same status and
  // text.
  auto probe = d.Do(Request("GET", "/api/accounts"));
  EXPECT_EQ(probe.status, 500);
  EXPECT_EQ(probe.body, expected.error().Text());
  EXPECT_NE(d.served().lines().All().find("could not retrieve dashboard accounts"),
            std::string::npos);
}

TEST(Standard, DashboardUnreadableSettingsFileAnswers500WithoutBody) {
  Dashboard d;
  // The file is spoiled after the instance has started, so the 500s show that each of these routes
  // reads the settings again for its request.
  d.dir().Write(product::DefaultFileName(), "{ not json");
  for (const std::string target : {"/restart", "/api/config", "/api/accounts"}) {
    SCOPED_TRACE(target);
    auto reply = d.Do(Request("GET", target, "agent.test", {BasicAuth("x", "y")}));
    EXPECT_EQ(reply.status, 500);
    // Unlike the accounts error, whose text is sent to the client, this one is found only in the
    // log.
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_NE(d.served().lines().All().find("Could not access configuration"), std::string::npos);
}

// The log line of `message`, "" when there is none.
std::string LogLine(Dashboard& d, const std::string& message) {
  // Returns the first match. The search includes the quotes around the message, so a longer
  // message that begins or ends the same way does not match.
  for (const std::string& line : d.served().lines().Get()) {
    if (line.find("\"msg\":\"" + message + "\"") != std::string::npos) return line;
  }
  return "";
}

// An unknown login costs the one bcrypt comparison a known one does, so the time of a refusal
// does not tell which logins exist; its log line carries the client's address and at most 64
// bytes of the login.
TEST(Standard, DashboardLoginWorkIsTheSameForUnknownAndKnownNamesTable) {
  // Long, yet its Basic credentials stay within the server's 32 KiB field limit (a longer one is
  // refused 431 before any login is tried).
  const std::string huge(16000, 'n');
  // The longest row encodes 16000 bytes of login and 6 of ":guess", which is 16006 bytes or 21344
  // characters of base64, well under the limit.
  struct Case {
    std::string name;
    std::string login, password;
    int status;
    std::string log;
  } cases[] = {
      {"known, wrong password", "ann", "guess", 401, "wrong password"},
      {"unknown", "bob", "guess", 401, "account not found"},
      {"known, right password", "ann", "ann-pw", 200, ""},
      {"16 KB unknown name", huge, "guess", 401, "account not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d({.accounts = OneAccount("ann", "ann-pw")});
    // The counter is not tied to an instance and keeps growing from test to test, so only the
    // difference says anything about this request.
    const uint64_t before = localaccounts::PasswordComparisons();
    auto reply = d.Do(Request("GET", "/restart", "agent.test", {BasicAuth(c.login, c.password)}));
    EXPECT_EQ(reply.status, c.status);
    // One comparison is expected in every row, the successful one included: neither a skipped nor
    // a doubled check would pass.
    EXPECT_EQ(localaccounts::PasswordComparisons() - before, 1u);
    if (c.log.empty()) continue;
    const std::string line = LogLine(d, c.log);
    EXPECT_NE(line.find(R"("remote":"127.0.0.1:)"), std::string::npos) << line;
    // The closing quote in the pattern proves where the logged login ends: "bob" in full, the
    // 16000-byte name after exactly 64 bytes.
    EXPECT_NE(line.find("\"username\":\"" + c.login.substr(0, 64) + "\""), std::string::npos)
        << line.substr(0, 300);
    EXPECT_LT(line.size(), 1024u);
  }
}

// Five refused logins from one address within a minute: that address's further logins get 429,
// the right password too and without any hashing, until the minute since the first is over.
TEST(Standard, DashboardLoginsRefused429AfterFiveFailuresForTheRestOfTheMinute) {
  // The service keeps a pointer to this clock, so it is declared before the Dashboard and outlives
  // it.
  mconc::FakeClock clock(mconc::TimePoint(std::chrono::seconds(1700000000)));
  Dashboard d({.accounts = OneAccount("ann", "ann-pw"),
               .service = [&clock](Config& c) { c.Clock = &clock; }});
  auto login = [&d](const std::string& password) {
    return d.Do(Request("GET", "/restart", "agent.test", {BasicAuth("ann", password)}));
  };
  // Requests without credentials (a browser's first) are no attempts.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(d.Do(Request("GET", "/restart")).status, 401);
  // Even rounds send an empty password and odd rounds a wrong one, with 5 seconds after each. The
  // failures that count fall at seconds 5 and 15, and the loop ends at second 20.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(login(i % 2 ? "wrong" : "").status, 401);
    clock.Advance(std::chrono::seconds(5));
  }
  // A success does not reset the count: the two failures before it and the three after it make
  // five.
  EXPECT_EQ(login("ann-pw").status, 200) << "an empty password is no attempt: two failures so far";
  EXPECT_EQ(login("wrong").status, 401);
  EXPECT_EQ(login("wrong").status, 401);
  EXPECT_EQ(login("wrong").status, 401) << "the fifth failure is still answered 401";
  // The warning comes with the fifth failure itself, before any request has been answered 429.
  EXPECT_NE(LogLine(d, "too many failed logins; refusing this address for the rest of the minute")
                .find(R"("remote":"127.0.0.1:)"),
            std::string::npos);

  const uint64_t before = localaccounts::PasswordComparisons();
  auto blocked = login("ann-pw");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, "Too many failed logins from this address; try again in a minute.\n");
  // The first failure was at second 5 and it is now second 20, so 15 of the 60 seconds have passed
  // and 45 remain.
  EXPECT_EQ(blocked.Get("Retry-After"), "45");  // the window began 15 s ago
  EXPECT_EQ(localaccounts::PasswordComparisons(), before) << "a refused address costs no hashing";
  // This leads to second 64, one short of the minute. One more second reaches 65, exactly 60 after
  // the first failure, and the address is free again.
  clock.Advance(std::chrono::seconds(44));
  EXPECT_EQ(login("ann-pw").status, 429);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(login("ann-pw").status, 200) << "a minute after the first failure";
  EXPECT_EQ(login("wrong").status, 401) << "a new window";
}

// Hosts are told apart by address: a host that guesses shuts out only itself, and guesses spread
// over many addresses are capped per login, except for an address that has logged in with it.
TEST(Standard, DashboardGuessesShutOutTheGuesserAndAreCappedPerLogin) {
  mconc::FakeClock clock(mconc::TimePoint(std::chrono::seconds(1700000000)));
  Dashboard d({.accounts = OneAccount("ann", "ann-pw"),
               .service = [&clock](Config& c) { c.Clock = &clock; }});
  // The first argument is the client address. Each 127.0.0.x counts as a host of its own, which
  // lets one machine play many.
  auto login = [&d](const std::string& from, const std::string& password) {
    return d.DoFrom(from, Request("GET", "/restart", "agent.test", {BasicAuth("ann", password)}));
  };
  // These failures use up the address's own limit and also count towards the budget of the login
  // "ann", which matters for the sum further down.
  for (int i = 0; i < auth::LoginThrottle::kMaxFailures; ++i) {
    EXPECT_EQ(login("127.0.0.2", "wrong").status, 401);
  }
  EXPECT_EQ(login("127.0.0.2", "ann-pw").status, 429) << "the guesser stays refused";
  EXPECT_EQ(login("127.0.0.3", "ann-pw").status, 200) << "another host, the same login";

  // Four guesses from each of many addresses: none is refused for its own failures, yet the
  // login's budget holds for all of them together.
  int checked = 0;
  std::string locked;
  // Twenty hosts stay one guess below the limit of five, which makes 80 guesses. Once the login's
  // budget is spent the replies turn from 401 to 429, and `locked` keeps the body of the last one.
  for (int host = 10; host < 30; ++host) {
    for (int i = 0; i < auth::LoginThrottle::kMaxFailures - 1; ++i) {
      auto reply = login("127.0.0." + std::to_string(host), "wrong");
      if (reply.status == 401) ++checked;
      if (reply.status == 429) locked = reply.body;
    }
  }
  // Only the guesses answered 401 were really checked. The first guesser's failures had already
  // taken their share of the login's budget, so they are subtracted.
  EXPECT_EQ(checked, auth::LoginThrottle::kMaxLoginFailures - auth::LoginThrottle::kMaxFailures);
  EXPECT_EQ(locked, "Too many failed logins for this login; try again later.\n");
  EXPECT_EQ(login("127.0.0.99", "ann-pw").status, 429) << "an address the login never used";
  EXPECT_EQ(login("127.0.0.3", "ann-pw").status, 200) << "the address that logged in before";
  // One full window without new failures is enough for an address that the login never used.
  clock.Advance(auth::LoginThrottle::kWindow);
  EXPECT_EQ(login("127.0.0.99", "ann-pw").status, 200) << "the lock is over";
}

// A test build with local accounts but no key to sign their tokens with: every login, with
// the right password too, is refused with 401, and the instance says so when it is built.
TEST(AgentJWTWithoutAKey, TheRightPasswordIsRefusedAndTheStartSaysWhy) {
  // No LocalJWTPrivateKey is set here. The password check succeeds and signing then fails, which
  // must look to the client like any other denial.
  Dashboard d(DashboardOptions{
      .service =
          [](Config& c) {
            c.Scheme = "https";
            c.TestBuild = true;
          },
      .files = {{"accounts.cfg", localaccounts::Encode(OneAccount("ci", "ci-pw"))}}});
  auto reply = d.Do(Request("GET", "/api/agent-jwt", "agent.test", {BasicAuth("ci", "ci-pw")}));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "{\"version\":\"1\",\"error\":\"Denied\"}\n");
  const std::vector<std::string> lines = d.served().lines().Get();
  // Level and text must be on one line, so that a warning about something else does not count.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("\"level\":\"warn\"") != std::string::npos &&
           l.find("agent tokens cannot be signed") != std::string::npos;
  }));
}

// The token routes: a test build's TLS instance with a local account and a signing key.
class TokenRoutes : public ::testing::Test {
 protected:
  // Prepares what the instance needs before building it: an identity service that accepts
  // "editor-token" for "org-1", a local account "ci" and a key pair. The settings name the same
  // organisation, so the bearer is accepted.
  void SetUp() override {
    identity_.AcceptBearer("editor-token", "org-1");
    localaccounts::Accounts local = OneAccount("ci", "ci-pw");
    // A rank other than the default shows that the token's claim is taken from the account.
    local.GetOrAdd("ci").Rank = 3;
    auto pair = auth::testing::NewPair(mnet::KeyKind::kRsa2048);
    // The key goes through a file because LoadKeyPEM takes a path.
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

  // Checks the signature with the public half of the key. A bad token records a test failure and
  // gives a null value, so the caller's comparisons fail instead of reading a missing result.
  nlohmann::json Claims(const std::string& token) {
    auto claims = auth::VerifyJWT(token, private_key_.Public());
    EXPECT_TRUE(claims) << claims.error().Text();
    return claims ? *claims : nlohmann::json();
  }

  fakes::IdentityServiceFake identity_;
  auth::testing::TempDir keys_dir_;
  auth::Key private_key_;
  // Standing 999 ms into a second shows that expiry times are cut to whole seconds: 1700000000.999
  // plus 7 days must give 1700604800, not one more.
  mconc::FakeClock clock_{
      mconc::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(999))};
  // Declared last and so destroyed first: the service inside still points to clock_, which has to
  // outlive it.
  std::unique_ptr<Dashboard> d_;
};

TEST_F(TokenRoutes, AgentJWTForALocalAccount) {
  auto ok = d_->Do(Request("GET", "/api/agent-jwt", "agent.test", {BasicAuth("ci", "ci-pw")}));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Get("Content-Type"), "application/json");
  // An ordered parse keeps the keys as they were sent, so the comparison below checks their order
  // too, and that header and body carry the same token.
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
  // Only two of these three refusals count as failed logins, which is below the limit of five, so
  // none of them turns into a 429.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    // The counter grows over the life of the instance, so the difference is taken. It must equal
    // the 33 bytes of the body.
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

TEST_F(TokenRoutes, AgentJWTGuessingIsSlowedAsTheDashboards) {
  auto ask = [this](const std::string& login, const std::string& password) {
    return d_->Do(Request("GET", "/api/agent-jwt", "agent.test", {BasicAuth(login, password)}));
  };
  // Three names from one address make three failures towards its limit. The login of 70 characters
  // has no account and also shows the cut in the log.
  for (const std::string& login :
       {std::string("ci"), std::string("nobody"), std::string(70, 'x')}) {
    SCOPED_TRACE(login.substr(0, 10));
    const uint64_t before = localaccounts::PasswordComparisons();
    EXPECT_EQ(ask(login, "wrong").status, 401);
    EXPECT_EQ(localaccounts::PasswordComparisons() - before, 1u) << "the same work for every name";
  }
  std::string line;
  for (const std::string& l : d_->served().lines().Get()) {
    if (l.find("no such account") != std::string::npos && l.find("xxxx") != std::string::npos) {
      line = l;
    }
  }
  // The quote right after the 64 letters shows that the other 6 were dropped.
  EXPECT_NE(line.find(R"("login":")" + std::string(64, 'x') + "\""), std::string::npos) << line;
  EXPECT_NE(line.find(R"("remote":"127.0.0.1:)"), std::string::npos) << line;

  EXPECT_EQ(ask("ci", "wrong").status, 401);
  EXPECT_EQ(ask("ci", "wrong").status, 401);  // the fifth
  auto blocked = ask("ci", "ci-pw");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, "{\"version\":\"1\",\"error\":\"Denied\"}\n");
  // The clock has not moved since the first failure, so the whole window of 60 seconds remains.
  // The body is the usual denial; only the status and this header show the block.
  EXPECT_EQ(blocked.Get("Retry-After"), "60");
  clock_.Advance(auth::LoginThrottle::kWindow);
  EXPECT_EQ(ask("ci", "ci-pw").status, 200);
}

// The scheme is sent in capitals to show that its letter case does not matter.
TEST_F(TokenRoutes, GetTokenTurnsABearerIntoAProtectedToken) {
  auto reply = d_->Do(Request("GET", "/api/v1/projects/p1/get_token", "agent.test",
                              {"Authorization: BEARER editor-token"}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = nlohmann::ordered_json::parse(reply.body);
  // The clock stands still, so both readings in the handler agree and the full 86400 seconds are
  // reported.
  EXPECT_EQ(body["expires_in"], 86400);
  EXPECT_TRUE(body["expires_in"].is_number_integer());
  const std::string token = body["protected_bearer_token"];
  ASSERT_TRUE(token.starts_with("OrvixProtectedBearer "));
  // Skips the 21 characters of the prefix, its space included, and leaves the bare JWT.
  auto claims = Claims(token.substr(21));
  // Comparing the whole object also proves that there are no further claims. The expiry is
  // 1700000000 + 86400 = 1700086400.
  EXPECT_EQ(nlohmann::ordered_json::parse(claims.dump()).dump(),
            "{\"exp\":1700086400,\"login\":\"testbuild\"}");

  // The service's own credential parser takes the protected token.
  config::Config settings;
  // The token goes in with its prefix, as a client would send it. No client is passed, so the
  // local public key has to be enough.
  auth::AuthResult parsed = auth::ParseAuthInfo(token, private_key_.Public(), settings, nullptr);
  EXPECT_FALSE(parsed.error) << parsed.error.Text();
  EXPECT_EQ(parsed.info.Expires.Unix(), 1700086400);
}

// get_token judges a bearer's expiry on the service's clock, and the lifetime the identity service
// names counts from that clock too: a lifetime of 0 still holds at the instant it is given
// (the clock stands between two whole seconds), one already spent does not.
TEST_F(TokenRoutes, GetTokenCountsABearersLifetimeOnTheServiceClock) {
  struct Case {
    std::string lifetime;
    int status;
  } cases[] = {{"3600", 200}, {"0", 200}, {"-1", 401}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime);
    // Each row registers a token of its own, so no row can be answered with the lifetime of
    // another.
    identity_.AcceptBearer("lifetime" + c.lifetime, "org-1", c.lifetime);
    auto reply = d_->Do(Request("GET", "/api/v1/projects/p1/get_token", "agent.test",
                                {"Authorization: Bearer lifetime" + c.lifetime}));
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
}

// Separates the two kinds of refusal: 400 with a hint when the header is missing or has another
// scheme, 401 with an empty body when a well-formed bearer is not accepted.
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
    // An empty value means that no Authorization header is sent at all.
    if (!c.authorization.empty()) headers.push_back("Authorization: " + c.authorization);
    auto reply = d_->Do(Request("GET", c.target, "agent.test", headers));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// The routes exist only if all three conditions hold, and each row after the first breaks just one
// of them. Missing accounts are tried both as an empty object and as no file.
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
    // The requests carry no credentials. Where the routes exist, the handlers refuse them with 401
    // and 400; a 404 therefore means that the route itself is absent, not that a login failed.
    EXPECT_EQ(d.Do(Request("GET", "/api/agent-jwt")).status, c.status);
    EXPECT_EQ(d.Do(Request("GET", "/api/v1/projects/p/get_token")).status,
              c.status == 401 ? 400 : 404);
  }
}

}  // namespace
}  // namespace vellicor::httpservice
