// Init's contact with the agent service, against the fake agent service: the start-up pass and
// pull of a tandrel agent without a usable certificate, the background key pull of a kelpv2
// agent, and the workers that come with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/agent.h"
#include "internal/config/test_dir.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "product/product.h"
#include "rollcall/testing_util.h"
#include "tests/fakes/agent_service/agent_service.h"

namespace vellicor::agent {
namespace {

using fakes::agentsvc::FakeAgentService;
using fakes::agentsvc::Route;
using rollcall::testing::Eventually;

// A persist directory whose settings file points at the fake agent service.
class ServiceContactTest : public ::testing::Test {
 protected:
  void SetUp() override { product::Init(); }

  // The settings of an enrolled agent of the fake, with `extra` JSON members added.
  std::shared_ptr<StandardAgent> Make(const std::string& extra) {
    std::string json = R"({"AgentID":"fake-agent-id","AgentName":"fake-agent","OrgID":"fake-org",)"
                       R"("AgentAuth":"fake-org-token-1","KSVServiceAttempts":1,)"
                       R"("KSVServiceDelay":"1ms","KSVServiceURL":")" +
                       fake_.URL() + "\"";
    // The object is closed only after extra is added. Extra comes last so that a member repeated
    // there replaces the one above: the key tests raise KSVServiceAttempts from 1 to 10 or 100
    // this way.
    if (!extra.empty()) json += "," + extra;
    dir_.Write(product::DefaultFileName(), json + "}");
    Overrides o;
    // The agent's threads may log while a test reads, hence the lock. The callback uses the
    // fixture, so an agent must be gone before the fixture is; the tests keep theirs in local
    // variables.
    o.LoggerOut = mlog::FuncOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += l;
    });
    // Straight to a free port: no fixed one, and none probed that another process may take.
    Timings timings;
    timings.fixed_ports = false;
    auto a = New(std::nullopt, dir_.path(), "", nullptr, 0, 0, o, timings);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Text());
    return a ? *a : nullptr;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Gives the names in the order Workers() adds them, which the ElementsAre checks below compare.
  // The workers are built but not run.
  static std::vector<std::string> Names(StandardAgent& a) {
    std::vector<std::string> names;
    for (const auto& [name, w] : a.Workers()) names.push_back(name);
    return names;
  }
  // Runs the protocol router of an initialised agent, completes one TLS handshake on its port
  // trusting only the fake's CA, and stops the router.
  merrors::Error HandshakeWithTheFakesCA(StandardAgent& a) {
    std::shared_ptr<rollcall::Worker> router;
    for (const auto& [name, w] : a.Workers()) {
      if (name == "protocol router") router = w;
    }
    if (!router) return merrors::New("no protocol router");
    rollcall::SignalChan signals(1);
    merrors::Error run_err;
    std::thread t([&] { run_err = router->Run(signals); });
    auto roots = std::make_shared<mnet::CertPool>();
    merrors::Error err = roots->AppendPem(fake_.CAPem());
    if (!err) {
      mnet::TlsConfig tc;
      tc.root_cas = roots;
      tc.server_name = "localhost";
      // Needs at least one bound port, so Init must have succeeded first.
      auto raw =
          mnet::Dial("127.0.0.1:" + std::to_string(a.ListenerPorts()[0]), std::chrono::seconds(10));
      if (!raw) {
        err = raw.error();
      } else {
        (*raw)->SetDeadline(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now()) +
                            std::chrono::seconds(30));
        // The deadline set above bounds the handshake, so a router that does not answer gives an
        // error instead of a hung test.
        auto conn = mnet::TlsConn::Client(*raw, *mnet::TlsContext::NewClient(tc), "localhost");
        err = conn ? (*conn)->Handshake() : conn.error();
        if (conn) (*conn)->Close();
      }
    }
    // The failures above are only kept in err, so this point is reached after them too. Returning
    // early would destroy a thread that is still joinable, which ends the process.
    signals.Send(rollcall::testing::Graceful());
    t.join();
    return err;
  }

  FakeAgentService fake_;
  config::testing::TestDir dir_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(ServiceContactTest, TandrelAgentWithoutCertificatePullsOneAtStartAndServesIt) {
  auto a = Make(R"("TandrelEnabled":true)");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Init());
  EXPECT_EQ(fake_.Count(Route::kAgentInfo), 1u);
  EXPECT_EQ(fake_.Count(Route::kConfiguration), 1u);
  EXPECT_EQ(fake_.Count(Route::kCertificate), 1u);
  // The total shows that nothing else was asked for, the token key included.
  EXPECT_EQ(fake_.Requests().size(), 3u);
  EXPECT_THAT(fake_.Violations(), testing::IsEmpty());
  EXPECT_EQ(a->RunningConfig().CertPEM, "cert.pem");
  EXPECT_EQ(dir_.Read("cert.pem"), fake_.LeafPem());
  // No IP is configured, so this comes from initPorts, either its look-up or its loopback
  // fallback.
  EXPECT_EQ(a->SavedConfig().LastUsedIP, "127.0.0.1");
  EXPECT_FALSE(HandshakeWithTheFakesCA(*a));
  EXPECT_EQ(Log().find(fake_.TokenPublicKeyText().substr(0, 40)), std::string::npos);
  // No maintenance window appears, because Workers() adds one only when master_shutdown_ is set.
  EXPECT_THAT(Names(*a),
              testing::ElementsAre("cache", "config updater", "cpu monitor", "protocol router",
                                   "log uploader", "users uploader", "prefetcher",
                                   "agent info uploader", "metrics updater", "metrics uploader"));
  // The router has already closed the shared port at the end of the handshake step; Cleanup does
  // not count that closed error as a failure.
  EXPECT_FALSE(a->Cleanup());
}

TEST_F(ServiceContactTest, TandrelAgentWithAWorkingCertificateMakesNoRequestAtStart) {
  // The pair is the fake's own leaf, so the handshake below can succeed against its CA without a
  // pull.
  dir_.Write("own.pem", fake_.LeafPem());
  dir_.Write("own.key", fake_.LeafKeyPem());
  auto a = Make(R"("TandrelEnabled":true,"CertPEM":"own.pem","KeyPEM":"own.key")");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Init());
  EXPECT_EQ(fake_.Requests().size(), 0u);
  EXPECT_FALSE(HandshakeWithTheFakesCA(*a));
  EXPECT_FALSE(a->Cleanup());
}

// A pair that does not load is replaced by the start-up pull; without a certificate from the
// service Init still fails on it.
TEST_F(ServiceContactTest, BrokenCertificatePairIsRepairedAtStart) {
  struct Case {
    std::string name;
    bool service_issues;
  };
  for (const Case& tc : {Case{"repaired", true}, Case{"still broken", false}}) {
    SCOPED_TRACE(tc.name);
    // Both rounds expect exactly one request to each route, so the counts must start again from
    // zero.
    fake_.Clear();
    // One 404 is enough, as Make allows a single attempt.
    if (!tc.service_issues) fake_.Fail(Route::kCertificate, 1, 404, "none");
    // Written anew in each round, because the repaired round leaves a working cert.pem behind. The
    // key is a real one, so the certificate alone is broken.
    dir_.Write("cert.pem", "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
    dir_.Write("key.pem", fake_.LeafKeyPem());
    auto a = Make(R"("TandrelEnabled":true,"CertPEM":"cert.pem","KeyPEM":"key.pem")");
    ASSERT_TRUE(a);
    merrors::Error err = a->Init();
    EXPECT_EQ(fake_.Count(Route::kConfiguration), 1u);
    EXPECT_EQ(fake_.Count(Route::kCertificate), 1u);
    EXPECT_NE(Log().find("certificate does not load"), std::string::npos);
    if (tc.service_issues) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(dir_.Read("cert.pem"), fake_.LeafPem());
      EXPECT_FALSE(HandshakeWithTheFakesCA(*a));
      EXPECT_FALSE(a->Cleanup());
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Text().starts_with("could not load key pair")) << err.Text();
    }
  }
}

TEST_F(ServiceContactTest, KELPV2AgentWithoutKeyHasNoneUntilTheServiceAnswers) {
  // Three failures fit within the ten attempts, so the fourth request brings the key, which gives
  // the count of 4 below.
  fake_.Fail(Route::kTokenKey, 3, 503);
  auto a = Make(R"("KELPV2Enabled":true,"KSVServiceAttempts":10)");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Init());
  // The key arrives in the background, after the failures.
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(a->JWTPublicKey()); })) << Log();
  EXPECT_EQ(fake_.Count(Route::kTokenKey), 4u);
  EXPECT_EQ(a->SavedConfig().JWTPublicKey, fake_.TokenPublicKeyText());
  // The file needs no wait of its own: startKeyPull's callback saves the configuration before it
  // sets the key, and the key has been seen.
  auto file = config::GetConfigAs(dir_.path(), product::DefaultFileName(), true);
  EXPECT_EQ(file->JWTPublicKey, fake_.TokenPublicKeyText());
  // TandrelEnabled is off, so Workers() leaves out the users uploader, the prefetcher and the
  // agent info uploader.
  EXPECT_THAT(Names(*a),
              testing::ElementsAre("cache", "config updater", "cpu monitor", "protocol router",
                                   "metrics updater", "metrics uploader"));
  EXPECT_FALSE(a->Cleanup());
}

TEST_F(ServiceContactTest, KELPV2KeyPullStartsAfterAFailedInitAndEndsWithTheAgent) {
  // As many failures as attempts, so no key arrives and the pull can still be retrying when the
  // agent goes. The missing certificate files make Init fail.
  fake_.Fail(Route::kTokenKey, 100, 503);
  auto a = Make(R"("KELPV2Enabled":true,"KSVServiceAttempts":100,"CertPEM":"missing.pem",)"
                R"("KeyPEM":"missing.key")");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Init());
  EXPECT_FALSE(a->JWTPublicKey());
  ASSERT_TRUE(Eventually([&] { return fake_.Count(Route::kTokenKey) >= 2; }));
  // Destroying the agent cancels the pull in its retries and waits for it.
  a.reset();
  // The thread has been joined, so the count is final. With a retry delay of 1ms, a pull still
  // alive would show itself within the 50ms.
  const size_t after = fake_.Count(Route::kTokenKey);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fake_.Count(Route::kTokenKey), after);
}

TEST_F(ServiceContactTest, KELPV2AgentWithTandrelPullsNoKeyInTheBackground) {
  dir_.Write("own.pem", fake_.LeafPem());
  dir_.Write("own.key", fake_.LeafKeyPem());
  // The strings are raw, so the JSON parser, not the compiler, turns \t\n into a tab and a newline
  // between the two forwarding addresses.
  auto a =
      Make(R"("KELPV2Enabled":true,"TandrelEnabled":true,"CertPEM":"own.pem","KeyPEM":"own.key",)"
           R"("ProtobufForwardPuts":"protobuf://127.0.0.1:1 \t\n protobuf://127.0.0.1:2",)"
           R"("ProtobufRetrieveItems":"protobuf://127.0.0.1:3")");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Init());
  EXPECT_EQ(fake_.Count(Route::kTokenKey), 0u);
  EXPECT_THAT(Names(*a),
              testing::ElementsAre("cache", "config updater", "cpu monitor", "protocol router",
                                   "log uploader", "users uploader", "prefetcher",
                                   "agent info uploader", "put forwarder", "item retriever",
                                   "metrics updater", "metrics uploader"));
  EXPECT_FALSE(a->Cleanup());
  // Checked again after Cleanup, which joins a key pull if there is one, so a late request would
  // be counted.
  EXPECT_EQ(fake_.Count(Route::kTokenKey), 0u);
}

TEST_F(ServiceContactTest, UpdateConfigIsOnePullWithTheAgentsCallback) {
  auto a = Make(R"("TandrelEnabled":true,"IgnoreTandrelGeneratedCert":true,"CertPEM":"x")");
  ASSERT_TRUE(a);
  fake_.PatchConfiguration({{"org_token", "T2"}, {"hostname", "agent.example"}});
  // Init has not run, so the config updater must already exist once New returns.
  EXPECT_TRUE(a->UpdateConfig());
  EXPECT_EQ(a->AuthHeader().Get("Authorization"), "T2");
  EXPECT_EQ(a->SavedConfig().AgentHostName, "agent.example");
  EXPECT_EQ(fake_.Count(Route::kCertificate), 0u);

  // Without a protocol there is no config updater.
  auto none = Make(R"("TandrelEnabled":false)");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->UpdateConfig());
}

}  // namespace
}  // namespace vellicor::agent
