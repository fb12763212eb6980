#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace vellicor::config {
namespace {

using mtime::kHour;
using mtime::kMinute;
using mtime::kSecond;

const Setting& S(std::string_view name) {
  const Setting* s = FindSetting(name);
  EXPECT_NE(s, nullptr) << name;
  return *s;
}

// Every setting with its default in the text form of the file.
TEST(DefaultConfigTest, EverySettingHasItsDefault) {
  const std::vector<std::pair<std::string_view, std::string_view>> kDefaults = {
      {"AgentID", ""},
      {"AgentName", ""},
      {"DashboardPassword", ""},
      {"EnvironmentType", "production"},
      {"IP", ""},
      {"LastUsedIP", ""},
      {"HTTPPort", "0"},
      {"LastUsedHTTPPort", "0"},
      {"ProtobufPort", "0"},
      {"LastUsedProtobufPort", "0"},
      {"AgentAuth", ""},
      {"JWTPublicKey", ""},
      {"JWTPublicKeyFile", ""},
      {"LocalJWTPublicKeyFile", ""},
      {"LocalJWTPrivateKeyFile", ""},
      {"OrgID", ""},
      {"AgentHostName", ""},
      {"CertPEM", ""},
      {"KeyPEM", ""},
      {"IgnoreTandrelGeneratedCert", "false"},
      {"MetricReportInterval", "10m0s"},
      {"ConfigQueryInterval", "24h0m0s"},
      {"MetricsUpdateInterval", "1m0s"},
      {"InfoUpdateInterval", "10m0s"},
      {"MaintenanceStart", "00:00"},
      {"MaintenanceDuration", "1h0m0s"},
      {"PLEXONOptIn", "false"},
      {"PLEXONAgentUUID", ""},
      {"Debug", "false"},
      {"LogUploadEventsBuffer", "100"},
      {"InstallDir", ""},
      {"NoAutoUpdates", "false"},
      {"TandrelEnabled", "false"},
      {"KELPV2Enabled", "false"},
      {"LegacyEnabled", "false"},
      {"BinaryDir", "."},
      {"LogDir", "."},
      {"RuntimeDir", "."},
      {"CacheDir", ""},
      {"CacheDirSplit", "2"},
      {"CacheMonitorInterval", "1m0s"},
      {"CacheMinFreeBytes", "1073741824"},
      {"CacheMinFreePercent", "-1"},
      {"CacheEvictUntilFreeBytes", "5368709120"},
      {"CacheEvictUntilFreePercent", "-1"},
      {"CacheMaxUsedBytes", "-1"},
      {"CacheMaxUsedPercent", "-1"},
      {"CacheEvictUntilUsedBytes", "-1"},
      {"CacheEvictUntilUsedPercent", "-1"},
      {"CacheMaxPending", "100"},
      {"CacheNoAccessTimes", "false"},
      {"PrefetchMaxPending", "10000"},
      {"PrefetchConcurrency", "4"},
      {"HTTPProxy", ""},
      {"HTTPSProxy", ""},
      {"DefaultHTTPTimeout", "10s"},
      {"DefaultHTTPKeepAlive", "10s"},
      {"DefaultHTTPInsecureSkipVerify", "false"},
      {"DefaultHTTPAutoEnableHTTP2", "false"},
      {"DefaultHTTPAttempts", "5"},
      {"DefaultHTTPDelay", "1s"},
      {"DefaultHTTPChunkSize", "65536"},
      {"KSVServiceURL", "https://agent.production.pellimar-vellicor.invalid"},
      {"KSVServiceTimeout", "10s"},
      {"KSVServiceKeepAlive", "10s"},
      {"KSVServiceInsecureSkipVerify", "false"},
      {"KSVServiceAutoEnableHTTP2", "false"},
      {"KSVServiceAttempts", "5"},
      {"KSVServiceDelay", "1s"},
      {"KSVServiceChunkSize", "65536"},
      {"TandrelURL", "https://tandrel.production.pellimar-vellicor.invalid"},
      {"TandrelTimeout", "10m0s"},
      {"TandrelKeepAlive", "10s"},
      {"TandrelInsecureSkipVerify", "false"},
      {"TandrelAutoEnableHTTP2", "false"},
      {"TandrelAttempts", "5"},
      {"TandrelDelay", "1s"},
      {"TandrelChunkSize", "65536"},
      {"CoreURL", "https://identity.production.pellimar-vellicor.invalid/v1/core"},
      {"ProtobufPerStreamBuffer", "16"},
      {"ProtobufTLSRequired", "false"},
      {"ProtobufAuthRequired", "false"},
      {"ProtobufBlobHashRequired", "false"},
      {"ProtobufBlobHashValidateGets", "false"},
      {"ProtobufBlobHashValidatePuts", "false"},
      {"ProtobufForwardPuts", ""},
      {"ProtobufForwardPutsQueue", "100000"},
      {"ProtobufForwardPutsConcurrency", "100"},
      {"ProtobufForwardPutsErrorRateLimit", "60"},
      {"ProtobufForwardPutsErrorRateInterval", "1m0s"},
      {"ProtobufForwardPutsErrorRatePunishment", "1h0m0s"},
      {"ProtobufGetWorkerPoolSize", "64"},
      {"ProtobufRetrieveItems", ""},
      {"ProtobufRetrieveItemsConcurrency", "100"},
      {"ProtobufRetrieveItemsInterval", "10m0s"},
      {"ProtobufStaleConnectionTimeout", "24h0m0s"},
      {"PolicyRequired", "false"},
  };
  ASSERT_EQ(kDefaults.size(), 97u);
  ASSERT_EQ(Settings().size(), kDefaults.size());
  for (size_t i = 0; i < kDefaults.size(); ++i) {
    const Setting& s = Settings()[i];
    EXPECT_EQ(s.name, kDefaults[i].first) << "position " << i + 1;
    EXPECT_EQ(ValueText(DefaultConfig(), s), kDefaults[i].second) << s.name;
  }
  EXPECT_TRUE(DefaultConfig().MaintenanceStart.IsZero());
  EXPECT_FALSE(DefaultConfig().IsNew());
  EXPECT_EQ(DefaultConfig().Path(), "");
  EXPECT_EQ(DefaultConfig().PersistPath(), "");
}

TEST(SettingsTest, FlagsMatchTheTable) {
  std::vector<std::string_view> redacted, omitted;
  size_t restart = 0;
  for (const Setting& s : Settings()) {
    if (s.restart) ++restart;
    if (s.redacted) redacted.push_back(s.name);
    if (s.omit_empty) omitted.push_back(s.name);
  }
  EXPECT_EQ(restart, 84u);
  EXPECT_EQ(redacted,
            (std::vector<std::string_view>{"AgentName", "DashboardPassword", "IP", "LastUsedIP",
                                           "AgentAuth", "AgentHostName", "PLEXONAgentUUID"}));
  EXPECT_EQ(omitted, (std::vector<std::string_view>{"DashboardPassword", "PolicyRequired"}));
}

TEST(SettingsTest, FindSettingPrefersExactThenIgnoresCase) {
  EXPECT_EQ(FindSetting("Debug")->name, "Debug");
  EXPECT_EQ(FindSetting("debug")->name, "Debug");
  EXPECT_EQ(FindSetting("KSVSERVICEURL")->name, "KSVServiceURL");
  EXPECT_EQ(FindSetting("persistPath"), nullptr);
  EXPECT_EQ(FindSetting("Debu"), nullptr);
}

// A record as GetConfigAs would start it, changed by `edit`, then normalised.
template <class F>
Config Normalized(F edit) {
  Config c = DefaultConfig();
  edit(c);
  c.Normalize();
  return c;
}

TEST(NormalizeTest, DefaultsStayDefaults) {
  Config c = Normalized([](Config&) {});
  for (const Setting& s : Settings()) {
    if (s.name == "InstallDir") continue;
    EXPECT_EQ(ValueText(c, s), ValueText(DefaultConfig(), s)) << s.name;
  }
  // No protocol is on by default, so no plain-serving marker either.
  EXPECT_EQ(c.CertPEM, "");
  EXPECT_FALSE(c.InstallDir.empty());
}

struct NormalizeCase {
  std::string_view name;
  std::map<std::string_view, std::string_view> set;     // setting -> value before
  std::map<std::string_view, std::string_view> expect;  // setting -> value after
};

void Assign(Config& c, const Setting& s, std::string_view text) {
  struct Visitor {
    Config& c;
    std::string_view text;
    void operator()(std::string Config::*m) const { c.*m = text; }
    void operator()(int64_t Config::*m) const { c.*m = std::stoll(std::string(text)); }
    void operator()(bool Config::*m) const { c.*m = text == "true"; }
    void operator()(Duration Config::*m) const { c.*m = *mtime::ParseDuration(text); }
    void operator()(TimeOnly Config::*m) const {
      c.*m = *TimeOnly::Parse(text, std::chrono::system_clock::now());
    }
  };
  std::visit(Visitor{c, text}, s.field);
}

// Cases that set one setting and read one back: the same one unless `read` names another.
struct OneSettingCase {
  std::string_view name;
  std::string_view setting;
  std::string_view before;
  std::string_view after;
  std::string_view read = {};
};

void ExpectNormalized(std::string_view name,
                      const std::map<std::string_view, std::string_view>& set,
                      const std::map<std::string_view, std::string_view>& expect) {
  Config c = Normalized([&](Config& c) {
    for (const auto& [setting, value] : set) Assign(c, S(setting), value);
  });
  for (const auto& [setting, value] : expect) {
    EXPECT_EQ(ValueText(c, S(setting)), value) << name << ": " << setting;
  }
}

TEST(NormalizeTest, OneSettingTable) {
  const OneSettingCase kCases[] = {
      {"environment other case", "EnvironmentType", "Staging", "production"},
      {"environment unittest", "EnvironmentType", "unittest", "production"},
      {"environment staging", "EnvironmentType", "staging", "staging"},
      {"environment development", "EnvironmentType", "development", "development"},
      {"interval below a minute", "MetricReportInterval", "30s", "1m0s"},
      {"interval zero", "MetricReportInterval", "0s", "10m0s"},
      {"interval negative", "MetricReportInterval", "-5m", "10m0s"},
      {"interval kept", "MetricReportInterval", "2m", "2m0s"},
      {"maintenance 59s", "MaintenanceDuration", "59s", "1h0m0s"},
      {"maintenance 0", "MaintenanceDuration", "0s", "1h0m0s"},
      {"maintenance 1m", "MaintenanceDuration", "1m", "1m0s"},
      {"maintenance start kept", "MaintenanceStart", "7:05PM", "19:05"},
      {"log buffer", "LogUploadEventsBuffer", "-3", "100"},
      {"install dir kept", "InstallDir", "/opt/x", "/opt/x"},
      {"empty cache dir stays empty", "CacheDir", "", ""},
      {"split 0", "CacheDirSplit", "0", "2"},
      {"split 32", "CacheDirSplit", "32", "2"},
      {"split 31", "CacheDirSplit", "31", "31"},
      {"monitor", "CacheMonitorInterval", "5s", "1m0s"},
      {"monitor zero", "CacheMonitorInterval", "0s", "1m0s"},
      {"min free bytes", "CacheMinFreeBytes", "0", "1073741824"},
      {"min free percent 0", "CacheMinFreePercent", "0", "-1"},
      {"min free percent 100", "CacheMinFreePercent", "100", "-1"},
      {"min free percent -7", "CacheMinFreePercent", "-7", "-1"},
      {"min free percent 99", "CacheMinFreePercent", "99", "99"},
      {"evict free bytes zero", "CacheEvictUntilFreeBytes", "0", "5368709120"},
      {"evict free percent out of range", "CacheEvictUntilFreePercent", "100", "-1"},
      {"max used bytes 0", "CacheMaxUsedBytes", "0", "-1"},
      {"max used bytes -5", "CacheMaxUsedBytes", "-5", "-5"},
      {"max used percent 0", "CacheMaxUsedPercent", "0", "-1"},
      {"max used percent 150", "CacheMaxUsedPercent", "150", "-1"},
      {"max used percent 80", "CacheMaxUsedPercent", "80", "80"},
      {"max used percent -3", "CacheMaxUsedPercent", "-3", "-3"},
      {"max pending", "CacheMaxPending", "0", "100"},
      {"max pending negative", "CacheMaxPending", "-2", "-2"},
      {"tandrel url empty", "TandrelURL", "",
       "https://tandrel.production.pellimar-vellicor.invalid"},
      {"core url", "CoreURL", "https://c.example/v1/core/", "https://c.example/v1/core"},
      {"plain marker for kelpv2", "KELPV2Enabled", "true", "plain-http-okay", "CertPEM"},
      {"plain marker for legacy", "LegacyEnabled", "true", "plain-http-okay", "CertPEM"},
      {"evict free bytes doubled", "CacheMinFreeBytes", "10737418240", "21474836480",
       "CacheEvictUntilFreeBytes"},
      {"evict free percent doubled", "CacheMinFreePercent", "20", "40",
       "CacheEvictUntilFreePercent"},
      // Doubling 60 % asks for 120 % of the disk free, a target the store's eviction passes
      // over; capping it just below the disk would evict nearly everything.
      {"evict free percent doubled past the disk", "CacheMinFreePercent", "60", "120",
       "CacheEvictUntilFreePercent"},
      {"evict free percent 50 doubled to the disk", "CacheMinFreePercent", "50", "100",
       "CacheEvictUntilFreePercent"},
  };
  for (const OneSettingCase& tc : kCases) {
    ExpectNormalized(tc.name, {{tc.setting, tc.before}},
                     {{tc.read.empty() ? tc.setting : tc.read, tc.after}});
  }
}

TEST(NormalizeTest, Table) {
  const NormalizeCase kCases[] = {
      {"no marker with tandrel",
       {{"KELPV2Enabled", "true"}, {"TandrelEnabled", "true"}},
       {{"CertPEM", ""}}},
      {"no marker over a certificate",
       {{"KELPV2Enabled", "true"}, {"CertPEM", "my.pem"}},
       {{"CertPEM", "my.pem"}}},
      {"other intervals",
       {{"ConfigQueryInterval", "0s"},
        {"MetricsUpdateInterval", "1s"},
        {"InfoUpdateInterval", "-1s"}},
       {{"ConfigQueryInterval", "24h0m0s"},
        {"MetricsUpdateInterval", "1m0s"},
        {"InfoUpdateInterval", "10m0s"}}},
      {"dirs cleaned",
       {{"BinaryDir", ""},
        {"LogDir", "a//b/./c/../"},
        {"RuntimeDir", "/r/../s"},
        {"CacheDir", "c/./d/"}},
       {{"BinaryDir", "."}, {"LogDir", "a/b"}, {"RuntimeDir", "/s"}, {"CacheDir", "c/d"}}},
      {"evict free percent kept",
       {{"CacheMinFreePercent", "60"}, {"CacheEvictUntilFreePercent", "70"}},
       {{"CacheEvictUntilFreePercent", "70"}}},
      {"evict used",
       {{"CacheEvictUntilUsedBytes", "0"}, {"CacheEvictUntilUsedPercent", "100"}},
       {{"CacheEvictUntilUsedBytes", "-1"}, {"CacheEvictUntilUsedPercent", "-1"}}},
      {"prefetch",
       {{"PrefetchMaxPending", "0"}, {"PrefetchConcurrency", "-1"}},
       {{"PrefetchMaxPending", "10000"}, {"PrefetchConcurrency", "4"}}},
      {"default client",
       {{"DefaultHTTPTimeout", "0s"},
        {"DefaultHTTPKeepAlive", "-1s"},
        {"DefaultHTTPAttempts", "0"},
        {"DefaultHTTPDelay", "0s"},
        {"DefaultHTTPChunkSize", "-1"},
        {"DefaultHTTPInsecureSkipVerify", "true"}},
       {{"DefaultHTTPTimeout", "10s"},
        {"DefaultHTTPKeepAlive", "10s"},
        {"DefaultHTTPAttempts", "5"},
        {"DefaultHTTPDelay", "1s"},
        {"DefaultHTTPChunkSize", "65536"},
        {"DefaultHTTPInsecureSkipVerify", "true"}}},
      {"service client",
       {{"KSVServiceURL", ""}, {"KSVServiceTimeout", "0s"}, {"KSVServiceAttempts", "-1"}},
       {{"KSVServiceURL", "https://agent.production.pellimar-vellicor.invalid"},
        {"KSVServiceTimeout", "10s"},
        {"KSVServiceAttempts", "5"}}},
      {"tandrel url slashes",
       {{"TandrelURL", "https://t.example//"}, {"TandrelTimeout", "0s"}, {"TandrelChunkSize", "0"}},
       {{"TandrelURL", "https://t.example"},
        {"TandrelTimeout", "10m0s"},
        {"TandrelChunkSize", "65536"}}},
      {"protobuf zeros",
       {{"ProtobufPerStreamBuffer", "0"},
        {"ProtobufForwardPutsQueue", "0"},
        {"ProtobufForwardPutsConcurrency", "0"},
        {"ProtobufForwardPutsErrorRateLimit", "0"},
        {"ProtobufForwardPutsErrorRateInterval", "0s"},
        {"ProtobufForwardPutsErrorRatePunishment", "0s"},
        {"ProtobufGetWorkerPoolSize", "0"},
        {"ProtobufRetrieveItemsConcurrency", "0"},
        {"ProtobufRetrieveItemsInterval", "0s"},
        {"ProtobufStaleConnectionTimeout", "0s"}},
       {{"ProtobufPerStreamBuffer", "16"},
        {"ProtobufForwardPutsQueue", "100000"},
        {"ProtobufForwardPutsConcurrency", "100"},
        {"ProtobufForwardPutsErrorRateLimit", "60"},
        {"ProtobufForwardPutsErrorRateInterval", "1m0s"},
        {"ProtobufForwardPutsErrorRatePunishment", "1h0m0s"},
        {"ProtobufGetWorkerPoolSize", "64"},
        {"ProtobufRetrieveItemsConcurrency", "100"},
        {"ProtobufRetrieveItemsInterval", "10m0s"},
        {"ProtobufStaleConnectionTimeout", "24h0m0s"}}},
      {"protobuf negatives kept",
       {{"ProtobufPerStreamBuffer", "-1"},
        {"ProtobufForwardPutsConcurrency", "-1"},
        {"ProtobufForwardPutsErrorRateInterval", "-1s"},
        {"ProtobufRetrieveItemsInterval", "-1s"},
        {"ProtobufGetWorkerPoolSize", "-1"},
        {"ProtobufStaleConnectionTimeout", "-1s"}},
       {{"ProtobufPerStreamBuffer", "-1"},
        {"ProtobufForwardPutsConcurrency", "-1"},
        {"ProtobufForwardPutsErrorRateInterval", "-1s"},
        {"ProtobufRetrieveItemsInterval", "-1s"},
        {"ProtobufGetWorkerPoolSize", "64"},
        {"ProtobufStaleConnectionTimeout", "24h0m0s"}}},
      {"untouched settings",
       {{"HTTPPort", "-4"}, {"HTTPProxy", "x//"}, {"AgentAuth", " a "}, {"PolicyRequired", "true"}},
       {{"HTTPPort", "-4"},
        {"HTTPProxy", "x//"},
        {"AgentAuth", " a "},
        {"PolicyRequired", "true"}}},
  };
  for (const NormalizeCase& tc : kCases) ExpectNormalized(tc.name, tc.set, tc.expect);
}

TEST(NormalizeTest, IsIdempotent) {
  Config c = Normalized([](Config& c) {
    c.CacheMinFreePercent = 60;
    c.KELPV2Enabled = true;
    c.TandrelURL = "https://x//";
    c.LogDir = "a/../b/";
  });
  Config again = c;
  again.Normalize();
  EXPECT_TRUE(again.RestartReasons(c).empty());
  for (const Setting& s : Settings()) EXPECT_EQ(ValueText(again, s), ValueText(c, s)) << s.name;
}

TEST(CloneTest, IsDeep) {
  Config a = DefaultConfig();
  a.PretendPath("/p/q.cfg");
  a.AgentAuth = "secret";
  a.HTTPPort = 8080;
  Config b = a.Clone();
  EXPECT_EQ(b.Path(), "/p/q.cfg");
  EXPECT_EQ(b.PersistPath(), "/p");
  b.AgentAuth[0] = 'S';
  b.AgentAuth += "-more";
  b.HTTPPort = 1;
  b.MetricReportInterval = kSecond;
  b.PretendPath("/other/x.cfg");
  EXPECT_EQ(a.AgentAuth, "secret");
  EXPECT_EQ(a.HTTPPort, 8080);
  EXPECT_EQ(a.MetricReportInterval, kMinute * 10);
  EXPECT_EQ(a.Path(), "/p/q.cfg");
}

TEST(RedactedTest, BlanksExactlyTheSecrets) {
  Config c = DefaultConfig();
  // Every text setting gets a value, so a blanked public setting would show.
  for (const Setting& s : Settings()) {
    if (s.kind() == Kind::kText) Assign(c, s, std::string("value-of-") + std::string(s.name));
  }
  c.HTTPProxy = "http://proxy.example:3128";
  Config r = c.Redacted();
  for (const Setting& s : Settings()) {
    if (s.redacted) {
      EXPECT_EQ(ValueText(r, s), "[redacted]") << s.name;
    } else {
      EXPECT_EQ(ValueText(r, s), ValueText(c, s)) << s.name;
    }
  }
  EXPECT_EQ(c.AgentAuth, "value-of-AgentAuth") << "the original is left alone";

  Config empty = DefaultConfig();
  empty.AgentAuth = "token";
  Config re = empty.Redacted();
  EXPECT_EQ(re.IP, "");
  EXPECT_EQ(re.AgentAuth, "[redacted]");
}

TEST(RedactedTest, ProxyCredentials) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", ""},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://user:pw@proxy.example:3128", "http://[redacted]@proxy.example:3128"},
      {"https://user@proxy.example/path@x", "https://[redacted]@proxy.example/path@x"},
      {"http://u:p@ss@proxy.example", "http://[redacted]@proxy.example"},
      {"user:pw@proxy.example:8080", "[redacted]@proxy.example:8080"},
      {"proxy.example:8080", "proxy.example:8080"},
  };
  for (const auto& [in, want] : kCases) {
    Config c = DefaultConfig();
    c.HTTPProxy = in;
    c.HTTPSProxy = in;
    Config r = c.Redacted();
    EXPECT_EQ(r.HTTPProxy, want) << in;
    EXPECT_EQ(r.HTTPSProxy, want) << in;
  }
}

// A settings form shows proxies redacted; what it sends back unchanged keeps the saved password.
TEST(RedactedTest, KeepRedactedProxiesTable) {
  struct Case {
    std::string before, posted, want;
  } cases[] = {
      {"http://u:pw@p.example:1", "http://[redacted]@p.example:1", "http://u:pw@p.example:1"},
      {"u:pw@p.example:1", "[redacted]@p.example:1", "u:pw@p.example:1"},
      {"http://u:pw@p.example:1", "http://v:new@p.example:1", "http://v:new@p.example:1"},
      {"http://u:pw@p.example:1", "", ""},
      {"http://u:pw@p.example:1", "http://[redacted]@q.example:1", "http://[redacted]@q.example:1"},
      {"", "http://[redacted]@p.example:1", "http://[redacted]@p.example:1"},
      {"http://p.example:1", "http://p.example:2", "http://p.example:2"},
  };
  for (const Case& c : cases) {
    Config before = DefaultConfig();
    before.HTTPProxy = c.before;
    before.HTTPSProxy = c.before;
    Config updated = before.Clone();
    updated.HTTPProxy = c.posted;
    updated.HTTPSProxy = c.posted;
    KeepRedactedProxies(updated, before);
    EXPECT_EQ(updated.HTTPProxy, c.want) << c.before << " <- " << c.posted;
    EXPECT_EQ(updated.HTTPSProxy, c.want) << c.before << " <- " << c.posted;
  }
}

// A value of the setting's kind that differs from the default.
void Change(Config& c, const Setting& s) {
  struct Visitor {
    Config& c;
    void operator()(std::string Config::*m) const { c.*m += "-changed"; }
    void operator()(int64_t Config::*m) const { c.*m += 7; }
    void operator()(bool Config::*m) const { c.*m = !(c.*m); }
    void operator()(Duration Config::*m) const { c.*m += kSecond; }
    void operator()(TimeOnly Config::*m) const {
      c.*m = *TimeOnly::Parse("03:30", std::chrono::system_clock::now());
    }
  };
  std::visit(Visitor{c}, s.field);
}

TEST(RestartReasonsTest, EqualRecordsGiveNone) {
  EXPECT_TRUE(DefaultConfig().RestartReasons(DefaultConfig()).empty());
}

TEST(RestartReasonsTest, OneReasonPerRestartSettingAndNoneForTheOthers) {
  const std::vector<std::string_view> kExcluded = {
      "DashboardPassword", "LastUsedIP",   "LastUsedHTTPPort", "LastUsedProtobufPort",
      "AgentAuth",         "JWTPublicKey", "JWTPublicKeyFile", "Debug",
      "BinaryDir",         "LogDir",       "RuntimeDir",       "CacheMaxPending",
      "CacheNoAccessTimes"};
  std::vector<std::string_view> excluded;
  for (const Setting& s : Settings()) {
    Config newer = DefaultConfig();
    Change(newer, s);
    auto reasons = DefaultConfig().RestartReasons(newer);
    if (!s.restart) {
      excluded.push_back(s.name);
      EXPECT_TRUE(reasons.empty()) << s.name;
      continue;
    }
    ASSERT_EQ(reasons.size(), 1u) << s.name;
    EXPECT_EQ(reasons[0], std::string(s.name) + " changed from " + ValueText(DefaultConfig(), s) +
                              " to " + ValueText(newer, s));
  }
  EXPECT_EQ(excluded, kExcluded);
}

TEST(RestartReasonsTest, ValueForms) {
  using std::chrono::hours;
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string_view name;
    void (*edit)(Config& running, Config& newer);
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"empty text prints nothing",
       [](Config&, Config& n) { n.OrgID = "abc"; },
       {"OrgID changed from  to abc"}},
      {"number",
       [](Config&, Config& n) { n.HTTPPort = 8080; },
       {"HTTPPort changed from 0 to 8080"}},
      {"boolean",
       [](Config&, Config& n) { n.TandrelEnabled = true; },
       {"TandrelEnabled changed from false to true"}},
      {"duration",
       [](Config&, Config& n) { n.MetricReportInterval = kMinute * 20; },
       {"MetricReportInterval changed from 10m0s to 20m0s"}},
      {"only restart settings, in order",
       [](Config&, Config& n) {
         n.Debug = true;
         n.AgentAuth = "x";
         n.JWTPublicKey = "k";
         n.CacheMaxPending = 5;
         n.PolicyRequired = true;
         n.AgentID = "a";
       },
       {"AgentID changed from  to a", "PolicyRequired changed from false to true"}},
  };
  for (const Case& tc : kCases) {
    Config running = DefaultConfig(), newer = DefaultConfig();
    tc.edit(running, newer);
    EXPECT_EQ(running.RestartReasons(newer), tc.want) << tc.name;
  }

  // Clock times compare by hour and minute, whatever day they were read on.
  Config running = DefaultConfig(), newer = DefaultConfig();
  running.MaintenanceStart = *TimeOnly::Parse("02:00", now);
  newer.MaintenanceStart = *TimeOnly::Parse("02:00", now + hours(24 * 3));
  EXPECT_TRUE(running.RestartReasons(newer).empty());
  newer.MaintenanceStart = *TimeOnly::Parse("03:30", now);
  EXPECT_EQ(running.RestartReasons(newer),
            std::vector<std::string>{"MaintenanceStart changed from 02:00 to 03:30"});
}

TEST(RestartReasonsTest, AllAtOnce) {
  Config newer = DefaultConfig();
  for (const Setting& s : Settings()) Change(newer, s);
  auto reasons = DefaultConfig().RestartReasons(newer);
  ASSERT_EQ(reasons.size(), 84u);
  EXPECT_TRUE(reasons.front().starts_with("AgentID changed from"));
  EXPECT_TRUE(reasons.back().starts_with("PolicyRequired changed from"));
}

}  // namespace
}  // namespace vellicor::config
