/*
 * Drives Resolve from end to end against fake services on loopback, one test per concern. Services
 * holds the identity, agent and user-given-base fakes plus an agent-token route; its Options point
 * the environments at the fakes and supply a client that trusts their certificates. The table
 * walks each login form and compares the credential or the exact error text, while the later tests
 * cover a base with surplus slashes, certificate checks at the built-in hosts, a failing prompt
 * and an unreachable endpoint.
 */
#include "pkg/mauth/resolve.h"

#include <gtest/gtest.h>

#include "pkg/mbase64/base64.h"
#include "pkg/mhttp/client.h"
#include "pkg/mnet/tls.h"
#include "tests/fakes/services.h"

namespace vellicor::mauth {
namespace {

using fakes::AgentServiceFake;
using fakes::HTTPFake;
using fakes::IdentityServiceFake;
using fakes::Reply;

// One environment's services on loopback HTTPS, and the agent-token route of an agent.
struct Services {
  IdentityServiceFake identity{true};
  AgentServiceFake agent{true};
  AgentServiceFake own_base{true, "/prefix"};  // a user-given base
  HTTPFake agent_route;                        // GET /api/agent-jwt, HTTP Basic

  Services() {
    identity.AddUser("ann", "pw", "access-ann");
    identity.AddUser("bob", "pw", "access-bob");  // no project token
    // The password holds a control byte, a quote, a backslash and a line break, so the login
    // succeeds only if the request body escapes them and the service reads back the same bytes.
    identity.AddUser("esc", "a\x01\"b\\c\n", "access-esc");
    agent.AddProjectToken("access-ann", "proj", "protected-builtin");
    agent.AddProjectToken("access-ann", "a b?c", "protected-escaped");
    own_base.AddProjectToken("access-ann", "proj", "protected-own");
    agent_route.Route("GET", "/api/agent-jwt", [](const fakes::Seen& s) {
      // The expected password contains "%25" and a colon: it must be sent as typed, not
      // percent-decoded, and everything after the first colon belongs to the password.
      if (s.header.Get("Authorization") != "Basic " + mbase64::EncodeStd("ann:p%25w:x")) {
        return Reply{.status = 401};
      }
      return Reply{.headers = {{"X-Agent-Jwt", "agent-token"}}};
    });
    // A success status other than 200 must still be refused; the next route answers without the
    // token header, which the table expects to give a bare "jwt:".
    agent_route.Route("GET", "/created", Reply{.status = 201});
    agent_route.Route("GET", "/no-header", Reply{});
  }

  ResolveOptions Options() {
    auto roots = std::make_shared<mnet::CertPool>();
    // Only the identity and agent certificates become roots. The one of own_base is left out, so a
    // user-given base is reachable only through the caller's client, which skips the checks.
    roots->AppendPem(identity.http().CertPem());
    roots->AppendPem(agent.http().CertPem());
    mhttp::ClientConfig cc{.Timeout = std::chrono::seconds(10)};
    ResolveOptions o;
    const EnvironmentHosts hosts{identity.http().HostPort(), agent.http().HostPort()};
    // Both names lead to the same hosts, so the table shows that a name is accepted, not that each
    // has hosts of its own. Any other name is unknown under these options.
    o.environments = {{"production", hosts}, {"staging", hosts}};
    o.verifying_client = mhttp::NewClient(std::nullopt, &cc, {.root_cas = roots});
    return o;
  }
};

// A client that skips certificate checks, as the command line's option asks.
std::shared_ptr<mhttp::Client> InsecureClient() {
  mhttp::ClientConfig cc{.Timeout = std::chrono::seconds(10), .InsecureSkipVerify = true};
  return mhttp::NewClient(std::nullopt, &cc);
}

TEST(ResolveTest, Table) {
  Services s;
  const std::string route = s.agent_route.URL();
  struct Case {
    std::string name, login, endpoint, password;
    std::string want;  // the credential, or the error when `error`
    bool error = false;
    // Whether the prompt must have run. It is false where no password is needed or the login is
    // refused for its form or environment, so a user is not asked in vain.
    bool prompted = true;
  } cases[] = {
      {"agent token", "ann", route + "/api/agent-jwt", "p%25w:x", "jwt:agent-token"},
      {"agent token, wrong password", "ann", route + "/api/agent-jwt", "nope",
       "unexpected status obtaining jwt: 401 Unauthorized", true},
      {"agent token route answering 201", "ann", route + "/created", "",
       "unexpected status obtaining jwt: 201 Created", true},
      {"agent token route without the header", "ann", route + "/no-header", "", "jwt:"},
      {"basic", "ann", "", "pw", "basic:ann:pw"},
      {"basic with an empty password", "ann", "", "", "basic:ann:"},
      {"nothing", "", "", "x", "", false, false},
      {"access token", "staging/ann//", "", "pw", "Bearer access-ann"},
      {"environment in any case", "STAGING/ann//", "", "pw", "Bearer access-ann"},
      {"empty environment and base: production hosts", "/ann/proj/", "", "pw", "protected-builtin"},
      {"project id stays one path segment", "/ann/a b?c/", "", "pw", "protected-escaped"},
      {"user-given base, trimmed of slashes", "production/ann/proj/" + s.own_base.BaseURL() + "/",
       "", "pw", "protected-own"},
      {"control characters in the login body", "/esc//", "", "a\x01\"b\\c\n", "Bearer access-esc"},
      {"wrong password at the identity service", "/ann//", "", "nope",
       "unexpected status code from auth service 401", true},
      {"no token for the project", "/bob/proj/", "", "pw",
       "unexpected status code 401 from vellicor service", true},
      {"three parts", "a/b/c", "", "", "invalid format \"a/b/c\"", true, false},
      {"unknown environment", "Moon/ann/p/", "", "", "unknown environment \"moon\"", true, false},
  };
  for (const Case& c : cases) {
    int prompts = 0;
    PasswordPrompt prompt = [&]() -> merrors::Result<std::string> {
      ++prompts;
      return c.password;
    };
    auto got = Resolve(c.login, c.endpoint, prompt, InsecureClient(), s.Options());
    if (c.error) {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
    // An exact count, so asking twice fails a case just as not asking does.
    EXPECT_EQ(prompts, c.prompted ? 1 : 0) << c.name;
  }
}

// Only the first three slashes separate parts. The fourth part here starts with one surplus slash
// and ends with two, and all of them must be trimmed while those inside the address stay.
TEST(ResolveTest, LoginOfAFiveSlashBaseKeepsItsRest) {
  Services s;
  // "production/ann/proj/<base with its own slashes>": the fourth part keeps them.
  auto got = Resolve(
      "production/ann/proj//" + s.own_base.BaseURL() + "//", "",
      [] { return merrors::Result<std::string>("pw"); }, InsecureClient(), s.Options());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "protected-own");
}

TEST(ResolveTest, BuiltinHostsAreVerifiedWhateverTheCallersClientSkips) {
  Services s;
  ResolveOptions o = s.Options();
  o.verifying_client = nullptr;  // the system's roots: the fakes' certificates are not among them
  auto got = Resolve(
      "/ann//", "", [] { return merrors::Result<std::string>("pw"); }, InsecureClient(), o);
  EXPECT_FALSE(got);
  // The failure alone could have come from a rejected login; the zero request count shows that the
  // connection was refused before the password was sent.
  EXPECT_EQ(s.identity.http().count(), 0u) << "no login reached an unverified host";
}

// The prompt's own error must come back with its text unchanged. The null client does no harm,
// since a default one stands in for it.
TEST(ResolveTest, AFailedPromptIsTheResult) {
  Services s;
  auto got = Resolve(
      "ann", "",
      [] { return merrors::Result<std::string>(merrors::Fail(merrors::New("no terminal"))); },
      nullptr, s.Options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no terminal");
}

TEST(ResolveTest, UnreachableEndpointIsATransportError) {
  // Null prompt and null client together: the password is empty and a default client makes the
  // request. Only the failure is checked, not its text.
  auto got = Resolve("ann", fakes::UnreachableURL() + "/api/agent-jwt", nullptr, nullptr);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace vellicor::mauth
