/*
 * Runs the fakes against the project's own HTTP client over loopback connections, so that tests
 * built on them can rely on how they answer. Send makes one exchange and flattens it into a Got; a
 * test scripts a fake, sends requests and compares the replies with the script and, in places,
 * with what the fake recorded. Order matters within a test, because requests use up scripts and
 * add to the records. Where a refused or broken connection is expected, the client is called
 * directly, since Send counts a failed exchange as a test failure.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/mhttp/client.h"
#include "pkg/mio/bytes_reader.h"
#include "tests/fakes/http_fake.h"
#include "tests/fakes/object_storage.h"
#include "tests/fakes/services.h"
#include "tests/fakes/version_control.h"

namespace vellicor::fakes {
namespace {

struct Got {
  // Stays 0 when no response came, which equals none of the statuses the tests expect.
  int status = 0;
  std::string body;
  mhttp::Header header;
};

// An empty `auth` or `body` leaves the header or the body out. A failed exchange is reported here
// and gives a default Got, so the caller goes on to its own checks instead of touching a missing
// response.
Got Send(mhttp::Client& client, const std::string& method, const std::string& url,
         std::string auth = "", std::string body = "") {
  auto req = mhttp::NewRequest(method, url,
                               body.empty() ? nullptr : std::make_shared<mio::BytesReader>(body));
  EXPECT_TRUE(req) << url;
  if (!req) return {};
  if (!body.empty()) {
    req->content_length = static_cast<int64_t>(body.size());
    // The identity fake's login answers 400 to any other type, and the echo test expects this one
    // back.
    req->header.Set("Content-Type", "application/json");
  }
  if (!auth.empty()) req->header.Set("Authorization", auth);
  auto resp = client.Do(std::move(*req));
  EXPECT_TRUE(resp) << url << ": " << (resp ? "" : resp.error().Text());
  if (!resp) return {};
  Got g{resp->status_code, "", resp->header};
  // The loop stops at the first Read without a value, so a body that breaks off shows up as
  // shorter text, not as a failure here.
  std::array<uint8_t, 4096> buf;
  while (auto n = resp->body->Read(buf)) g.body.append(reinterpret_cast<char*>(buf.data()), *n);
  resp->body->Close();
  return g;
}

// One attempt, so that a scripted 503 reaches the test and uses up one scripted request; retries
// would upset the counts checked below.
std::shared_ptr<mhttp::Client> PlainClient() {
  mhttp::ClientConfig cc{.Attempts = 1, .Timeout = std::chrono::seconds(10)};
  return mhttp::NewClient(std::nullopt, &cc);
}

TEST(HTTPFakeTest, RoutesAnswerInOrderAndRecordRequests) {
  HTTPFake fake;
  fake.Route("GET", "/a", Reply{.status = 201, .headers = {{"X-One", "1"}}, .body = "first"});
  // Shadowed by the route above: the search stops at the first match, so "second" must not come
  // back.
  fake.Route("GET", "/a", Reply{.body = "second"});
  fake.Route("*", "/any", [](const Seen& s) { return Reply{.body = s.method + ":" + s.body}; });
  auto client = PlainClient();
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/a?q=1", "", 201, "first"},
      {"POST", "/a", "{}", 404, "no route"},
      {"PUT", "/any", "{\"x\":1}", 200, "PUT:{\"x\":1}"},
      {"GET", "/missing", "", 404, "no route"},
  };
  // The query of "/a?q=1" plays no part in the match, and POST on "/a" gets 404 rather than 405
  // because a route matches on method and path together.
  for (const Case& c : cases) {
    Got g = Send(*client, c.method, fake.URL() + c.path, "", c.body);
    EXPECT_EQ(g.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(g.body, c.reply) << c.method << " " << c.path;
  }
  // All four requests count, the two without a route included.
  ASSERT_EQ(fake.count(), 4u);
  EXPECT_EQ(fake.seen()[0].target, "/a?q=1");
  // Sent after the count was checked, as it adds a fifth record.
  EXPECT_EQ(Send(*client, "GET", fake.URL() + "/a").header.Get("X-One"), "1");
}

TEST(HTTPFakeTest, HTTPSFakeIsTrustedThroughItsRoots) {
  HTTPFake fake(true);
  fake.Route("GET", "/", Reply{.body = "ok"});
  mhttp::ClientConfig cc{.Attempts = 1, .Timeout = std::chrono::seconds(10)};
  // The fake's certificate is self-signed, so this client has to be given it as a root.
  auto trusting = mhttp::NewClient(std::nullopt, &cc, {.root_cas = fake.Roots()});
  EXPECT_EQ(Send(*trusting, "GET", fake.URL("localhost") + "/").body, "ok");
  // The address is among the certificate's default hosts, so the refusal comes from the missing
  // root and not from a name mismatch.
  auto req = mhttp::NewRequest("GET", fake.URL() + "/", nullptr);
  EXPECT_FALSE(PlainClient()->Do(std::move(*req))) << "an untrusted certificate is refused";
}

TEST(HTTPFakeTest, UnreachableURLRefusesConnections) {
  auto req = mhttp::NewRequest("GET", UnreachableURL() + "/", nullptr);
  EXPECT_FALSE(PlainClient()->Do(std::move(*req)));
}

TEST(ServiceFakesTest, IdentityAndAgentServices) {
  IdentityServiceFake identity;
  identity.AcceptBearer("good", "org-1");
  // No expiry: the token is accepted, but the reply leaves out the sc-token-expires-in header,
  // which "good" gets with the default of 3600.
  identity.AcceptBearer("nohdr", "org-1", std::nullopt);
  identity.AddUser("ann", "pw", "access-1");
  AgentServiceFake agent(false, "/prefix");
  agent.AddProjectToken("access-1", "proj", "protected-1");
  auto client = PlainClient();
  const std::string orgs = identity.CoreURL() + "/api/orgs/";

  Got ok = Send(*client, "GET", orgs + "org-1", "Bearer good");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header.Get("sc-token-expires-in"), "3600");
  Got nohdr = Send(*client, "GET", orgs + "org-1", "Bearer nohdr");
  EXPECT_EQ(nohdr.status, 200);
  EXPECT_EQ(nohdr.header.Get("sc-token-expires-in"), "");
  // The 404 comes from routing, since no token was accepted for org-2 and so it has no route. The
  // 401 below comes from the handler: org-1 has a route but does not know the token.
  EXPECT_EQ(Send(*client, "GET", orgs + "org-2", "Bearer good").status, 404);
  EXPECT_EQ(Send(*client, "GET", orgs + "org-1", "Bearer bad").status, 401);

  const std::string login = identity.CoreURL() + "/api/login";
  Got token = Send(*client, "POST", login, "",
                   R"({"grant_type":"password","username":"ann","password":"pw"})");
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(nlohmann::json::parse(token.body)["access_token"], "access-1");
  EXPECT_EQ(Send(*client, "POST", login, "",
                 R"({"grant_type":"password","username":"ann","password":"no"})")
                .status,
            401);
  // Changes the status of a successful login; a wrong password would still get 401.
  identity.SetLoginStatus(201);
  EXPECT_EQ(Send(*client, "POST", login, "",
                 R"({"grant_type":"password","username":"ann","password":"pw"})")
                .status,
            201);

  const std::string get_token = agent.BaseURL() + "/api/v1/projects/proj/get_token";
  Got pbt = Send(*client, "GET", get_token, "Bearer access-1");
  EXPECT_EQ(nlohmann::json::parse(pbt.body)["protected_bearer_token"], "protected-1");
  // The project's route exists, but the pair of this access token and "proj" does not.
  EXPECT_EQ(Send(*client, "GET", get_token, "Bearer access-2").status, 401);
}

TEST(VersionControlFakeTest, ScriptsTakeRequestsInOrderThenEcho) {
  VersionControlFake vcs;
  // Scripts are queued: two 503s, then two closed connections, and after those the fake echoes.
  vcs.FailNext(503, 2);
  // Two: the client sends a body-less request once more when a kept connection closes on it.
  vcs.CloseNext(2);
  auto client = PlainClient();
  EXPECT_EQ(Send(*client, "GET", vcs.URL() + "/a").status, 503);
  EXPECT_EQ(Send(*client, "GET", vcs.URL() + "/a").body, "scripted 503\n");
  // This one call uses up both scripted closes, through the client's second send.
  auto req = mhttp::NewRequest("GET", vcs.URL() + "/closed", nullptr);
  EXPECT_FALSE(client->Do(std::move(*req))) << "closed without a reply";
  Got echo = Send(*client, "PUT", vcs.URL() + "/p?q=1", "", "{\"k\":1}");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "{\"k\":1}");
  EXPECT_EQ(echo.header.Get("X-Echo-Target"), "/p?q=1");
  EXPECT_EQ(echo.header.Get("X-Echo-Method"), "PUT");
  EXPECT_EQ(echo.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(Send(*client, "GET", vcs.URL() + "/bytes/40").body, EchoBytes(40));
  // Two 503s, two closes, the echo and the bytes make 2 + 2 + 1 + 1 = 6.
  EXPECT_EQ(vcs.count(), 6u);
}

TEST(ObjectStorageFakeTest, SignedURLsGuardEveryRequest) {
  ObjectStorageFake storage;
  storage.PutObject("/b/o", "content");
  // Whole seconds since the epoch, the unit and clock the fake compares X-Expires with.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto client = PlainClient();
  // The URLs are signed while the table is built. For "another path" the four characters after the
  // base URL, "/b/o", become "/b/x" while the query keeps the old signature. "expired" carries a
  // valid signature, so it gets past that check and fails on the time alone.
  struct Case {
    std::string name, method, url, body;
    int status;
    std::string reply;
  } cases[] = {
      {"get", "GET", storage.SignedURL("GET", "/b/o", now + 60), "", 200, "content"},
      {"signed for another method", "GET", storage.SignedURL("PUT", "/b/o", now + 60), "", 403,
       "<Error><Code>SignatureDoesNotMatch</Code></Error>"},
      {"another path", "GET",
       storage.SignedURL("GET", "/b/o", now + 60).replace(storage.URL().size(), 4, "/b/x"), "", 403,
       "<Error><Code>SignatureDoesNotMatch</Code></Error>"},
      {"expired", "GET", storage.SignedURL("GET", "/b/o", now - 1), "", 403,
       "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>"},
      {"missing", "GET", storage.SignedURL("GET", "/b/none", now + 60), "", 404,
       "<Error><Code>NoSuchKey</Code></Error>"},
      {"put", "PUT", storage.SignedURL("PUT", "/b/new", now + 60), "{\"new\":1}", 200, ""},
  };
  for (const Case& c : cases) {
    Got g = Send(*client, c.method, c.url, "", c.body);
    EXPECT_EQ(g.status, c.status) << c.name;
    EXPECT_EQ(g.body, c.reply) << c.name;
  }
  // An assertion that ends the test, because the next lines dereference the result.
  ASSERT_TRUE(storage.Get("/b/new"));
  EXPECT_EQ(storage.Get("/b/new")->content, "{\"new\":1}");
  EXPECT_EQ(storage.Get("/b/new")->md5, FakeMD5Hex("{\"new\":1}"));
  // A pending script is answered before the signature or the stored objects are looked at.
  storage.FailNext(500, "refused");
  EXPECT_EQ(Send(*client, "PUT", storage.SignedURL("PUT", "/b/r", now + 60), "", "x").status, 500);
  EXPECT_FALSE(storage.Get("/b/r")) << "a scripted refusal stores nothing";
  EXPECT_EQ(storage.seen().back().body, "x") << "but the body was read whole first";
}

TEST(AgentServiceFakeTest, IssuesSignedProjectTokens) {
  AgentServiceFake agent;
  const std::string token = agent.IssueProjectToken("access", "proj", 2000000000);
  // Two dots part a JWT into header, payload and signature.
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  // Takes what lies between the first and last dot: in "aa.bbb.cc" they are at 2 and 6, so 3
  // characters from index 3, "bbb".
  const std::string payload =
      token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
  EXPECT_FALSE(payload.empty());
  EXPECT_FALSE(agent.PublicKeyText().empty());
  // Issuing the token also registered it for this access token and project, so the endpoint must
  // return the same text.
  Got pbt = Send(*PlainClient(), "GET", agent.BaseURL() + "/api/v1/projects/proj/get_token",
                 "Bearer access");
  EXPECT_EQ(nlohmann::json::parse(pbt.body)["protected_bearer_token"], token);
}

}  // namespace
}  // namespace vellicor::fakes
