/*
 * The tests run real pulls over HTTP against a scripted service and then check three things: the
 * configuration the update function changed, the requests the service saw and the lines that were
 * logged. `Harness` ties these together; a test scripts the replies for the paths it expects,
 * calls the updater once and reads the results from the harness members. Routes have to be
 * scripted before the pull starts. Several tests also search the log for secrets from the replies,
 * so a change in error texts or logging can fail them.
 */
#include "internal/configupdater/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/config/config.h"
#include "internal/config/test_dir.h"
#include "internal/configupdater/test_util.h"
#include "internal/metrics/help.h"
#include "pkg/i15n/i15n.h"
#include "pkg/i15n/test_util.h"
#include "pkg/mnet/tls.h"
#include "product/product.h"

namespace vellicor::configupdater {
namespace {

using testutil::JSONReply;

// The organisation and agent in these paths are the IDs `Harness` sets. `SeenAt` compares the
// whole request target, so both places must change together.
constexpr std::string_view kConfigPath = "/api/v1/orgs/org-1/vellicors/agent-1/configuration";
constexpr std::string_view kCertPath = "/api/v1/orgs/org-1/vellicors/agent-1/certificate";
constexpr std::string_view kKeyPath = "/api/v1/vellicor/jwt_public_key";

// Mixes the accepted forms of a duration on purpose: "5m" as text, and 7200000000000 nanoseconds,
// which are 7200 seconds and so 2h0m0s.
constexpr std::string_view kFullReply = R"({
  "enabled": true, "org_token": "secret-credential", "jwt_public_key": "KEYTEXT",
  "cache_directory": "/srv/cache", "upstream_tandrel_endpoint": "https://vc.example",
  "metric_report_interval": "5m", "config_query_interval": 7200000000000,
  "hostname": "agent.example", "certificate": "c", "csr_private_key": "k",
  "latest_version": "9.9.9",
  "latest_version_sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
  "ip_address": "10.0.0.7", "port": 8443, "port_protobuf": 9443,
  "maintenance_period": {"utc_start_time": "03:30", "duration_ns": "2h"}})";

// An updater of one kind against a scripted service, with a configuration in a scratch persist
// directory and the pulled update functions applied to it by the default callback.
class Harness {
 public:
  // `ignore_cert` true suits tests that look only at the settings: no certificate is requested, so
  // the configuration route is the only one to script.
  explicit Harness(AgentType type = AgentType::kTandrel, bool ignore_cert = false) {
    // Set for the whole process, so the clock times the tests expect do not depend on the zone of
    // the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    auto loaded = config::GetConfigAs(dir.path(), product::DefaultFileName(), false);
    EXPECT_TRUE(loaded.has_value());
    cfg = std::make_shared<config::Config>(std::move(*loaded));
    cfg->OrgID = "org-1";
    cfg->AgentID = "agent-1";
    cfg->IgnoreTandrelGeneratedCert = ignore_cert;
    instrm = i15n::New("ksv_agent", lines.Logger(), "test", "", metrics::HelpMap());
    Config c;
    c.Instrm = instrm;
    c.AgentCfg = cfg;
    // Three tries without delay; `ServerErrorsAreTriedAgainUpToTheClientsAttempts` relies on this
    // number.
    c.ServiceClient = testutil::ServiceClient(service.URL(), 3);
    // Applies the update to the same record the updater reads its IDs from. That is allowed
    // because the callback runs on the pulling thread, after the pull has read them. An entry in
    // `versions` also proves that the callback ran, and failure tests check that it stays empty.
    c.DefaultCallback = [this](const UpdateFn& fn, const NextVersion& next) {
      fn(*cfg);
      versions.push_back(next);
    };
    c.Type = type;
    updater = NewStandardConfigUpdater(std::move(c));
  }

  config::testing::TestDir dir;
  i15n::testutil::Lines lines;
  testutil::ScriptedService service;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<i15n::I15N> instrm;
  std::vector<NextVersion> versions;
  // Declared last and so destroyed first, while the members its callback reaches through `this`
  // still exist.
  std::shared_ptr<ConfigUpdater> updater;
};

// Makes a fresh pair on each call, so no private key has to be stored with the tests.
mnet::PemPair Pair() {
  auto p = mnet::GenerateSelfSigned({.key = mnet::KeyKind::kRsa2048});
  EXPECT_TRUE(p.has_value());
  return *p;
}

TEST(ConfigUpdaterTest, TandrelPullSetsEveryFieldWritesTheCertificateAndHandsOverTheVersion) {
  Harness h;
  const mnet::PemPair pair = Pair();
  h.service.Script("GET", std::string(kConfigPath), {JSONReply(std::string(kFullReply))});
  h.service.Script("GET", std::string(kCertPath), {JSONReply(testutil::CertificateReply(pair))});
  ASSERT_TRUE(h.updater->Update());

  const config::Config& c = *h.cfg;
  EXPECT_TRUE(c.TandrelEnabled);
  EXPECT_EQ(c.AgentAuth, "secret-credential");
  EXPECT_EQ(c.JWTPublicKey, "KEYTEXT");
  EXPECT_EQ(c.CacheDir, "/srv/cache");
  EXPECT_EQ(c.TandrelURL, "https://vc.example");
  EXPECT_EQ(c.MetricReportInterval.String(), "5m0s");
  EXPECT_EQ(c.ConfigQueryInterval.String(), "2h0m0s");
  EXPECT_EQ(c.AgentHostName, "agent.example");
  EXPECT_EQ(c.IP, "10.0.0.7");
  EXPECT_EQ(c.HTTPPort, 8443);
  EXPECT_EQ(c.ProtobufPort, 9443);
  EXPECT_EQ(c.MaintenanceStart.String(), "03:30");
  EXPECT_EQ(c.MaintenanceDuration.String(), "2h0m0s");
  // Exactly one entry: the callback ran once, with the version and checksum taken from the
  // settings reply.
  EXPECT_EQ(h.versions, (std::vector<NextVersion>{{"9.9.9", std::string(64, 'c')}}));

  // The certificate files are written under the default names and load as a TLS pair.
  EXPECT_EQ(c.CertPEM, "cert.pem");
  // Neither name is in the reply; saving the certificate put both into the configuration.
  EXPECT_EQ(c.KeyPEM, "key.pem");
  EXPECT_EQ(h.dir.Mode("key.pem"), 0600u);
  auto loaded = c.Certificate();
  // The outer value says that loading met no error, the inner one that a certificate is configured
  // at all, so both are checked.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_TRUE(loaded->has_value());

  // Both requests carried the credential; the secrets of the replies never reach the log.
  for (auto path : {kConfigPath, kCertPath}) {
    auto seen = h.service.SeenAt(std::string(path));
    // One request for each path shows that the first attempt was enough.
    ASSERT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen[0].header.Get("Authorization"), "agent-token");
  }
  const std::string log = h.lines.All();
  EXPECT_EQ(log.find("secret-credential"), std::string::npos) << log;
  // Forty characters lie within the first base64 line of the key, so the text searched for holds
  // no line break and would match the reply's form, where the breaks are stripped.
  EXPECT_EQ(log.find(testutil::PemBody(pair.key_pem).substr(0, 40)), std::string::npos);
}

// How one reply's values reach the configuration, or fail the whole pull.
TEST(ConfigUpdaterTest, ReplyValueForms) {
  // For a successful pull the three texts are compared with the configuration afterwards. For a
  // failing one they are unused, and `error_part` has to appear in the log.
  struct Case {
    std::string name;
    std::string reply;
    bool ok;
    std::string metric_interval;  // MetricReportInterval afterwards
    std::string start;            // MaintenanceStart afterwards
    std::string duration;         // MaintenanceDuration afterwards
    std::string error_part;       // in the warning when the pull fails
  };
  // 1700000000 seconds are 19675 whole days and 80000 seconds, which is 22:13:20 and shows as
  // 22:13. The expected "port" text contains backslashes because the quotes of the error message
  // are escaped in the log line.
  const std::vector<Case> cases = {
      {"duration as text", R"({"metric_report_interval":"5m"})", true, "5m0s", "00:00", "1h0m0s"},
      {"duration as nanoseconds", R"({"metric_report_interval":300000000000})", true, "5m0s",
       "00:00", "1h0m0s"},
      {"duration nonsense", R"({"metric_report_interval":"soon"})", false, "", "", "",
       "invalid duration"},
      {"duration of the wrong type", R"({"metric_report_interval":true})", false, "", "", "",
       "as duration"},
      {"start on the 24-hour clock",
       R"({"maintenance_period":{"utc_start_time":"03:00","duration_ns":"30m"}})", true, "10m0s",
       "03:00", "30m0s"},
      {"start with AM", R"({"maintenance_period":{"utc_start_time":"3:00AM"}})", true, "10m0s",
       "03:00", "1h0m0s"},
      {"start with PM", R"({"maintenance_period":{"utc_start_time":"3:15PM"}})", true, "10m0s",
       "15:15", "1h0m0s"},
      {"start as nanoseconds since 1970",
       R"({"maintenance_period":{"utc_start_time":1700000000000000000}})", true, "10m0s", "22:13",
       "1h0m0s"},
      {"start nonsense", R"({"maintenance_period":{"utc_start_time":"teatime"}})", false, "", "",
       "", "json.Unmarshal error"},
      // Missing keys become zero values before normalisation puts its defaults in.
      {"no maintenance period", R"({})", true, "10m0s", "00:00", "1h0m0s"},
      {"port of the wrong type", R"({"port":"80"})", false, "", "", "", "\\\"port\\\""},
      {"not JSON", R"({"org_token":"secret-credential")", false, "", "", "",
       "json.Unmarshal error: invalid JSON"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new harness for each case, so that neither the log nor the configuration of one case can
    // satisfy the checks of the next.
    Harness h(AgentType::kTandrel, /*ignore_cert=*/true);
    // Start values that match no expected result: if a pull left them alone, 05:00 and 3h0m0s
    // would show up in place of, say, the defaults 00:00 and 1h0m0s.
    h.cfg->MaintenanceStart = *mtime::TimeOnly::Parse("05:00", mconc::RealClock().Now());
    h.cfg->MaintenanceDuration = std::chrono::hours(3);
    h.service.Script("GET", std::string(kConfigPath), {JSONReply(tc.reply)});
    EXPECT_EQ(h.updater->Update(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(h.cfg->MetricReportInterval.String(), tc.metric_interval);
      EXPECT_EQ(h.cfg->MaintenanceStart.String(), tc.start);
      EXPECT_EQ(h.cfg->MaintenanceDuration.String(), tc.duration);
    } else {
      EXPECT_TRUE(h.versions.empty());
      const std::string log = h.lines.All();
      EXPECT_NE(log.find("could not retrieve updated config"), std::string::npos) << log;
      EXPECT_NE(log.find(tc.error_part), std::string::npos) << log;
      // Matters for the "not JSON" case, whose cut-off body contains this credential: the parse
      // error must not quote it.
      EXPECT_EQ(log.find("secret-credential"), std::string::npos) << log;
    }
  }
}

TEST(ConfigUpdaterTest, IgnoringTheGeneratedCertificateAsksForNoneAndKeepsTheFiles) {
  Harness h(AgentType::kTandrel, /*ignore_cert=*/true);
  h.dir.Write("own.pem", "operator's certificate");
  h.cfg->CertPEM = "own.pem";
  h.cfg->KeyPEM = "own.key";
  h.service.Script("GET", std::string(kConfigPath), {JSONReply(R"({"enabled":true})")});
  ASSERT_TRUE(h.updater->Update());
  // Checks the request itself and not just the files, since a reply that was fetched and then
  // thrown away would leave the files unchanged too.
  EXPECT_TRUE(h.service.SeenAt(std::string(kCertPath)).empty());
  EXPECT_EQ(h.cfg->CertPEM, "own.pem");
  EXPECT_EQ(h.cfg->KeyPEM, "own.key");
  EXPECT_EQ(h.dir.Read("own.pem"), "operator's certificate");
  // "cert.pem" is the name a saved certificate gets by default, so its absence shows that nothing
  // was saved under another name than the operator's.
  EXPECT_FALSE(h.dir.Exists("cert.pem"));
}

TEST(ConfigUpdaterTest, FailingCertificateRequestStillHandsTheConfigurationOver) {
  Harness h;
  h.service.Script("GET", std::string(kConfigPath),
                   {JSONReply(R"({"enabled":true,"config_query_interval":"2h"})")});
  // The 403 sets off a chain: the request error is logged, the emptied pair makes saving fail,
  // CertPEM stays empty, and the closing warning prints the query interval of 2h from this same
  // reply. The texts below cover each step.
  h.service.Script("GET", std::string(kCertPath), {JSONReply("not yet", 403)});
  ASSERT_TRUE(h.updater->Update());
  EXPECT_TRUE(h.cfg->TandrelEnabled);
  EXPECT_TRUE(h.cfg->CertPEM.empty());
  EXPECT_FALSE(h.dir.Exists("cert.pem"));
  const std::string log = h.lines.All();
  for (std::string_view want :
       {"could not retrieve certificate from service", "server gave unexpected response status 403",
        "could not save updated certificate to disk", "certificate or certKey is empty",
        "no certificate [yet]; will repoll service for certificate in 2h0m0s"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
}

TEST(ConfigUpdaterTest, RejectedCredentialFailsThePullWithTheStatusText) {
  Harness h;
  h.service.Script("GET", std::string(kConfigPath), {JSONReply("bad credential", 401)});
  EXPECT_FALSE(h.updater->Update());
  EXPECT_TRUE(h.versions.empty());
  // The settings request comes first, and its failure ends the pull before a certificate is asked
  // for.
  EXPECT_TRUE(h.service.SeenAt(std::string(kCertPath)).empty());
  const std::string log = h.lines.All();
  EXPECT_NE(log.find("could not retrieve updated config"), std::string::npos) << log;
  EXPECT_NE(log.find("server gave unexpected response status 401:"), std::string::npos) << log;
  EXPECT_NE(log.find("\"component\":\"standardconfigupdater\""), std::string::npos) << log;
}

TEST(ConfigUpdaterTest, ServerErrorsAreTriedAgainUpToTheClientsAttempts) {
  Harness h;
  // The two 503 replies use up two of the three attempts and the last one succeeds. One more 503
  // in front would fail the pull.
  h.service.Script("GET", std::string(kConfigPath),
                   {JSONReply("busy", 503), JSONReply("busy", 503), JSONReply(R"({"port":81})")});
  // The missing certificate does not affect the result, which depends on the settings reply alone.
  h.service.Script("GET", std::string(kCertPath), {JSONReply("none", 404)});
  ASSERT_TRUE(h.updater->Update());
  EXPECT_EQ(h.cfg->HTTPPort, 81);
  EXPECT_EQ(h.service.SeenAt(std::string(kConfigPath)).size(), 3u);
}

TEST(ConfigUpdaterTest, UnknownAgentTypeSendsNothing) {
  Harness h(AgentType::kNone);
  bool called = false;
  EXPECT_FALSE(h.updater->UpdateWithSpecificCallback(
      [&](const UpdateFn&, const NextVersion&) { called = true; }));
  EXPECT_FALSE(called);
  // Counts requests to any path, so a pull of either kind would be noticed.
  EXPECT_EQ(h.service.http().count(), 0u);
  const std::string log = h.lines.All();
  EXPECT_NE(log.find("agent type for config updater does not exist"), std::string::npos);
  EXPECT_NE(log.find("\"agentType\":0"), std::string::npos) << log;
}

TEST(ConfigUpdaterTest, KELPV2PullSetsOnlyTheKeyAndSendsNoVersion) {
  Harness h(AgentType::kKELPV2);
  h.cfg->HTTPPort = 1234;
  h.service.Script("GET", std::string(kKeyPath),
                   {JSONReply(R"({"jwt_public_key":"PUBKEY","port":99})")});
  // Starts with text that is not empty, so the comparison with an empty `NextVersion` below holds
  // only if the callback really received one.
  NextVersion version{"unset", "unset"};
  ASSERT_TRUE(
      h.updater->UpdateWithSpecificCallback([&](const UpdateFn& fn, const NextVersion& next) {
        fn(*h.cfg);
        version = next;
      }));
  EXPECT_EQ(h.cfg->JWTPublicKey, "PUBKEY");
  EXPECT_EQ(h.cfg->HTTPPort, 1234);
  EXPECT_EQ(version, NextVersion{});
  EXPECT_TRUE(h.versions.empty());  // the default callback was not used

  // A failed key pull hands nothing over and Run still reports no error.
  Harness failing(AgentType::kKELPV2);
  failing.service.Script("GET", std::string(kKeyPath), {JSONReply("gone", 410)});
  // False here means that the returned error is empty, although the pull itself failed with status
  // 410.
  EXPECT_FALSE(failing.updater->Run(rollcall::SignalChan(1)));
  EXPECT_TRUE(failing.versions.empty());
  EXPECT_NE(failing.lines.All().find("could not retrieve JWT public key"), std::string::npos);
}

}  // namespace
}  // namespace vellicor::configupdater
