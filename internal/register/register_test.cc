/*
 * Runs Handle against a fake agent service, a temporary directory and a fake clock, then checks
 * the returned copy, the requests the service saw and the files on disk. A test adjusts the
 * harness's service and configuration first, then calls Enrol, which blocks until Handle returns.
 * The counters and recorded requests are read after that, when the enrolling thread has been
 * joined.
 */
#include "internal/register/register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/test_dir.h"
#include "internal/metrics/help.h"
#include "pkg/i15n/i15n.h"
#include "pkg/i15n/test_util.h"
#include "product/product.h"
#include "tests/fakes/agent_service/agent_service.h"

namespace vellicor::reg {
namespace {

using fakes::agentsvc::FakeAgentService;
using fakes::agentsvc::Route;
using namespace std::chrono_literals;

// An enrolment of a fresh persist directory against the fake agent service, on a fake clock
// that moves on whenever Handle waits between pulls.
class Harness {
 public:
  // The port is set to a non-zero value so that a test can see Handle reset it. Three service
  // attempts are what the retry cases count on: two failures still succeed, while a longer run of
  // them gives up.
  Harness() {
    auto loaded = config::GetConfigAs(dir.path(), product::DefaultFileName(), false);
    EXPECT_TRUE(loaded.has_value());
    cfg = std::move(*loaded);
    cfg.KSVServiceURL = fake.URL();
    cfg.KSVServiceAttempts = 3;
    cfg.KSVServiceDelay = {};
    cfg.LastUsedHTTPPort = 8080;
    instrm = i15n::New("ksv_agent", lines.Logger(), "test", "", metrics::HelpMap());
  }

  // Handle sleeps on the fake clock, so it needs a thread of its own while this one moves the time
  // forward. Each advance adds to waits, whether the timer belonged to a pause between pulls or to
  // a client retry.
  merrors::Result<config::Config> Enrol(const std::string& token, int attempts, int seconds = 5) {
    std::atomic<bool> done{false};
    std::optional<merrors::Result<config::Config>> out;
    std::thread t([&] {
      out.emplace(Handle(cfg, token, instrm, attempts, seconds, &clock));
      done = true;
    });
    for (int i = 0; i < 10000 && !done; ++i) {
      if (clock.AwaitTimers(1, 2ms)) {
        clock.Advance(1h);  // past any wait: between pulls and between retries
        ++waits;
      }
    }
    // The join comes before out is read, since out itself has no lock and is written by the other
    // thread.
    t.join();
    return std::move(*out);
  }

  std::string Authorization(Route r, size_t i) {
    return std::string(fake.Requests(r).at(i).headers.Get("Authorization"));
  }

  config::testing::TestDir dir;
  FakeAgentService fake;
  // Declared ahead of instrm, which is built on its logger, so it is destroyed after it.
  i15n::testutil::Lines lines;
  config::Config cfg;
  std::shared_ptr<i15n::I15N> instrm;
  mconc::FakeClock clock;
  int waits = 0;
};

// The single scripted 404 makes the first pull apply settings without a certificate, so Handle
// saves, waits once and pulls again. The second pull brings the certificate and ends the loop
// before another wait, far below the 120 attempts allowed.
TEST(RegisterTest, EnrolsPullsUntilTheCertificateArrivesAndSavesEachPull) {
  Harness h;
  h.fake.SetInvite("INV1");
  h.fake.PatchConfiguration({{"hostname", "localhost"}});
  h.fake.Fail(Route::kCertificate, 1, 404, "not issued yet");
  auto r = h.Enrol("tandrel:INV1", 120);
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  // Identity and credential from the registration, settings from the pulls.
  EXPECT_TRUE(r->TandrelEnabled);
  EXPECT_EQ(r->AgentID, "fake-agent-id");
  EXPECT_EQ(r->AgentName, "fake-agent");
  EXPECT_EQ(r->OrgID, "fake-org");
  EXPECT_EQ(r->AgentAuth, "fake-org-token-1");
  EXPECT_EQ(r->AgentHostName, "localhost");
  EXPECT_EQ(r->LastUsedHTTPPort, 0);
  // The fields hold file names, not PEM text; the content of the certificate file is compared
  // separately below.
  EXPECT_EQ(r->CertPEM, "cert.pem");
  EXPECT_EQ(r->KeyPEM, "key.pem");

  // The invitation goes with the registration only; every pull carries the credential.
  ASSERT_EQ(h.fake.Count(Route::kRegister), 1u);
  EXPECT_EQ(h.Authorization(Route::kRegister, 0), "OrvixInviteToken INV1");
  ASSERT_EQ(h.fake.Count(Route::kConfiguration), 2u);
  ASSERT_EQ(h.fake.Count(Route::kCertificate), 2u);
  // One client serves the whole enrolment. Its header function reads the shared copy on each
  // request, so the credential replaces the invitation as soon as Handle stores it.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(h.Authorization(Route::kConfiguration, i), "fake-org-token-1");
    EXPECT_EQ(h.Authorization(Route::kCertificate, i), "fake-org-token-1");
  }
  EXPECT_EQ(h.waits, 1);
  EXPECT_THAT(h.fake.Violations(), testing::IsEmpty());

  // Two saves: the file before the last one had no certificate yet.
  auto saved = config::GetConfigAs(h.dir.path(), product::DefaultFileName(), true);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->CertPEM, "cert.pem");
  EXPECT_EQ(saved->AgentAuth, "fake-org-token-1");
  // The second save keeps the first one's content under this name. It has the identity but no
  // certificate, which proves that the first pull was written before the second arrived.
  const std::string previous = h.dir.Read(product::DefaultFileName() + ".previous");
  EXPECT_NE(previous.find("fake-agent-id"), std::string::npos);
  EXPECT_EQ(previous.find("cert.pem"), std::string::npos) << previous;
  EXPECT_EQ(h.dir.Mode("key.pem"), 0600u);
  EXPECT_EQ(h.dir.Read("cert.pem"), h.fake.LeafPem());
  // The outer result reports a failure to load the pair, the inner one whether a pair is
  // configured at all, so both are checked.
  auto pair = saved->Certificate();
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_TRUE(pair->has_value());

  // Neither the credential nor the key reached the log.
  const std::string log = h.lines.All();
  EXPECT_EQ(log.find("fake-org-token-1"), std::string::npos) << log;
}

TEST(RegisterTest, RefusalsAndAttempts) {
  struct Case {
    std::string name;
    std::string token;
    int attempts;
    std::function<void(FakeAgentService&)> script;
    std::string error;  // "" for success
    size_t registers, pulls;
    std::string invite_header;  // of the first registration request
  };
  // The token splits at its first colon: "tandrel:a:b" gives the invitation "a:b", and "tandrel"
  // gives an empty one, whose header arrives without the trailing space. A 503 or 500 is retried,
  // hence three registrations, while a 401 ends after one. Until SetInvite names an invitation,
  // the fake accepts these differing ones.
  const std::vector<Case> cases = {
      {"another type is refused unsent", "kelpv2:INV1", 3, nullptr,
       "unknown registration type \"kelpv2\"", 0, 0, ""},
      {"no colon registers with an empty invitation", "tandrel", 1, nullptr, "", 1, 1,
       "OrvixInviteToken"},
      {"invitation with colons", "tandrel:a:b", 1, nullptr, "", 1, 1, "OrvixInviteToken a:b"},
      {"503, 503, 200", "tandrel:INV1", 1,
       [](FakeAgentService& f) { f.Fail(Route::kRegister, 2, 503); }, "", 3, 1,
       "OrvixInviteToken INV1"},
      {"zero attempts pull nothing", "tandrel:INV1", 0, nullptr, "", 1, 0, "OrvixInviteToken INV1"},
      {"rejected invitation", "tandrel:WRONG", 3, [](FakeAgentService& f) { f.SetInvite("INV1"); },
       "unable to register with invite: server gave unexpected response status 401: ", 1, 0,
       "OrvixInviteToken WRONG"},
      {"service down", "tandrel:INV1", 3,
       [](FakeAgentService& f) { f.Fail(Route::kRegister, 5, 500); },
       "unable to register with invite: gave up after 3 attempts", 3, 0, "OrvixInviteToken INV1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new harness for each case starts the request counts at zero and the directory without a
    // saved file.
    Harness h;
    if (tc.script) tc.script(h.fake);
    auto r = h.Enrol(tc.token, tc.attempts, 0);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->AgentID, "fake-agent-id");
    } else {
      ASSERT_FALSE(r.has_value());
      // Only the beginning is compared, as more text may follow the expected part.
      EXPECT_TRUE(r.error().Text().starts_with(tc.error)) << r.error().Text();
      EXPECT_FALSE(h.dir.Exists(product::DefaultFileName()));
    }
    EXPECT_EQ(h.fake.Count(Route::kRegister), tc.registers);
    EXPECT_EQ(h.fake.Count(Route::kConfiguration), tc.pulls);
    // A refused type sends no request, so there would be no first header to look up.
    if (tc.registers > 0) {
      EXPECT_EQ(h.Authorization(Route::kRegister, 0), tc.invite_header);
    }
    // Only an applied pull saves the file. With zero attempts the enrolment therefore succeeds and
    // returns the identity, yet nothing is on disk.
    if (tc.pulls == 0) {
      EXPECT_FALSE(h.dir.Exists(product::DefaultFileName()));
    }
    EXPECT_THAT(h.fake.Violations(), testing::IsEmpty());
  }
}

// The 1000 scripted failures outlast the four pulls. Running out of attempts is no error: Handle
// still returns the enrolled copy, with CertPEM left empty.
TEST(RegisterTest, NoCertificateEverReturnsTheEnrolledCopyAfterEveryAttempt) {
  Harness h;
  h.fake.Fail(Route::kCertificate, 1000, 404);
  auto r = h.Enrol("tandrel:INV1", 4, 5);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->TandrelEnabled);
  EXPECT_TRUE(r->CertPEM.empty());
  EXPECT_EQ(h.fake.Count(Route::kConfiguration), 4u);
  EXPECT_EQ(h.waits, 4);  // also after the last attempt
}

// With the flag set, Handle does not clear the two file names and accepts the first applied pull
// without a certificate, leaving the loop before it would sleep.
TEST(RegisterTest, KeepsTheOperatorsCertificateWhenTheGeneratedOneIsIgnored) {
  Harness h;
  h.cfg.IgnoreTandrelGeneratedCert = true;
  h.cfg.CertPEM = "own.pem";
  h.cfg.KeyPEM = "own.key";
  const config::Config given = h.cfg;
  auto r = h.Enrol("tandrel:INV1", 120);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->CertPEM, "own.pem");
  EXPECT_EQ(r->KeyPEM, "own.key");
  EXPECT_EQ(h.fake.Count(Route::kConfiguration), 1u);  // the first applied pull ends the loop
  EXPECT_EQ(h.fake.Count(Route::kCertificate), 0u);
  EXPECT_EQ(h.waits, 0);
  EXPECT_FALSE(h.dir.Exists("cert.pem"));
  // The given record is untouched.
  EXPECT_EQ(h.cfg.AgentID, given.AgentID);
  // Handle sets this flag on its clone, so a true value here would mean that the caller's record
  // had been changed.
  EXPECT_FALSE(h.cfg.TandrelEnabled);
}

}  // namespace
}  // namespace vellicor::reg
