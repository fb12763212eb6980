#include "internal/config/config.h"

#include <unistd.h>

#include <array>
#include <climits>

#include "fmt/format.h"
#include "internal/config/client_family.h"
#include "internal/config/environment.h"
#include "internal/config/paths.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::config {
namespace {

using mtime::kHour;
using mtime::kMinute;
using mtime::kSecond;

constexpr bool kRestart = true;
constexpr bool kNoRestart = false;
constexpr bool kSecret = true;
constexpr bool kPublic = false;

#define VELLICOR_SETTING(name, restart, redacted) \
  Setting { #name, &Config::name, restart, redacted, false }
#define VELLICOR_SETTING_OMIT_EMPTY(name, restart, redacted) \
  Setting { #name, &Config::name, restart, redacted, true }

const std::array kSettings = {
    VELLICOR_SETTING(AgentID, kRestart, kPublic),
    VELLICOR_SETTING(AgentName, kRestart, kSecret),
    VELLICOR_SETTING_OMIT_EMPTY(DashboardPassword, kNoRestart, kSecret),
    VELLICOR_SETTING(EnvironmentType, kRestart, kPublic),
    VELLICOR_SETTING(IP, kRestart, kSecret),
    VELLICOR_SETTING(LastUsedIP, kNoRestart, kSecret),
    VELLICOR_SETTING(HTTPPort, kRestart, kPublic),
    VELLICOR_SETTING(LastUsedHTTPPort, kNoRestart, kPublic),
    VELLICOR_SETTING(ProtobufPort, kRestart, kPublic),
    VELLICOR_SETTING(LastUsedProtobufPort, kNoRestart, kPublic),
    VELLICOR_SETTING(AgentAuth, kNoRestart, kSecret),
    VELLICOR_SETTING(JWTPublicKey, kNoRestart, kPublic),
    VELLICOR_SETTING(JWTPublicKeyFile, kNoRestart, kPublic),
    VELLICOR_SETTING(LocalJWTPublicKeyFile, kRestart, kPublic),
    VELLICOR_SETTING(LocalJWTPrivateKeyFile, kRestart, kPublic),
    VELLICOR_SETTING(OrgID, kRestart, kPublic),
    VELLICOR_SETTING(AgentHostName, kRestart, kSecret),
    VELLICOR_SETTING(CertPEM, kRestart, kPublic),
    VELLICOR_SETTING(KeyPEM, kRestart, kPublic),
    VELLICOR_SETTING(IgnoreTandrelGeneratedCert, kRestart, kPublic),
    VELLICOR_SETTING(MetricReportInterval, kRestart, kPublic),
    VELLICOR_SETTING(ConfigQueryInterval, kRestart, kPublic),
    VELLICOR_SETTING(MetricsUpdateInterval, kRestart, kPublic),
    VELLICOR_SETTING(InfoUpdateInterval, kRestart, kPublic),
    VELLICOR_SETTING(MaintenanceStart, kRestart, kPublic),
    VELLICOR_SETTING(MaintenanceDuration, kRestart, kPublic),
    VELLICOR_SETTING(PLEXONOptIn, kRestart, kPublic),
    VELLICOR_SETTING(PLEXONAgentUUID, kRestart, kSecret),
    VELLICOR_SETTING(Debug, kNoRestart, kPublic),
    VELLICOR_SETTING(LogUploadEventsBuffer, kRestart, kPublic),
    VELLICOR_SETTING(InstallDir, kRestart, kPublic),
    VELLICOR_SETTING(NoAutoUpdates, kRestart, kPublic),
    VELLICOR_SETTING(TandrelEnabled, kRestart, kPublic),
    VELLICOR_SETTING(KELPV2Enabled, kRestart, kPublic),
    VELLICOR_SETTING(LegacyEnabled, kRestart, kPublic),
    VELLICOR_SETTING(BinaryDir, kNoRestart, kPublic),
    VELLICOR_SETTING(LogDir, kNoRestart, kPublic),
    VELLICOR_SETTING(RuntimeDir, kNoRestart, kPublic),
    VELLICOR_SETTING(CacheDir, kRestart, kPublic),
    VELLICOR_SETTING(CacheDirSplit, kRestart, kPublic),
    VELLICOR_SETTING(CacheMonitorInterval, kRestart, kPublic),
    VELLICOR_SETTING(CacheMinFreeBytes, kRestart, kPublic),
    VELLICOR_SETTING(CacheMinFreePercent, kRestart, kPublic),
    VELLICOR_SETTING(CacheEvictUntilFreeBytes, kRestart, kPublic),
    VELLICOR_SETTING(CacheEvictUntilFreePercent, kRestart, kPublic),
    VELLICOR_SETTING(CacheMaxUsedBytes, kRestart, kPublic),
    VELLICOR_SETTING(CacheMaxUsedPercent, kRestart, kPublic),
    VELLICOR_SETTING(CacheEvictUntilUsedBytes, kRestart, kPublic),
    VELLICOR_SETTING(CacheEvictUntilUsedPercent, kRestart, kPublic),
    VELLICOR_SETTING(CacheMaxPending, kNoRestart, kPublic),
    VELLICOR_SETTING(CacheNoAccessTimes, kNoRestart, kPublic),
    VELLICOR_SETTING(PrefetchMaxPending, kRestart, kPublic),
    VELLICOR_SETTING(PrefetchConcurrency, kRestart, kPublic),
    VELLICOR_SETTING(HTTPProxy, kRestart, kPublic),
    VELLICOR_SETTING(HTTPSProxy, kRestart, kPublic),
    VELLICOR_SETTING(DefaultHTTPTimeout, kRestart, kPublic),
    VELLICOR_SETTING(DefaultHTTPKeepAlive, kRestart, kPublic),
    VELLICOR_SETTING(DefaultHTTPInsecureSkipVerify, kRestart, kPublic),
    VELLICOR_SETTING(DefaultHTTPAutoEnableHTTP2, kRestart, kPublic),
    VELLICOR_SETTING(DefaultHTTPAttempts, kRestart, kPublic),
    VELLICOR_SETTING(DefaultHTTPDelay, kRestart, kPublic),
    VELLICOR_SETTING(DefaultHTTPChunkSize, kRestart, kPublic),
    VELLICOR_SETTING(KSVServiceURL, kRestart, kPublic),
    VELLICOR_SETTING(KSVServiceTimeout, kRestart, kPublic),
    VELLICOR_SETTING(KSVServiceKeepAlive, kRestart, kPublic),
    VELLICOR_SETTING(KSVServiceInsecureSkipVerify, kRestart, kPublic),
    VELLICOR_SETTING(KSVServiceAutoEnableHTTP2, kRestart, kPublic),
    VELLICOR_SETTING(KSVServiceAttempts, kRestart, kPublic),
    VELLICOR_SETTING(KSVServiceDelay, kRestart, kPublic),
    VELLICOR_SETTING(KSVServiceChunkSize, kRestart, kPublic),
    VELLICOR_SETTING(TandrelURL, kRestart, kPublic),
    VELLICOR_SETTING(TandrelTimeout, kRestart, kPublic),
    VELLICOR_SETTING(TandrelKeepAlive, kRestart, kPublic),
    VELLICOR_SETTING(TandrelInsecureSkipVerify, kRestart, kPublic),
    VELLICOR_SETTING(TandrelAutoEnableHTTP2, kRestart, kPublic),
    VELLICOR_SETTING(TandrelAttempts, kRestart, kPublic),
    VELLICOR_SETTING(TandrelDelay, kRestart, kPublic),
    VELLICOR_SETTING(TandrelChunkSize, kRestart, kPublic),
    VELLICOR_SETTING(CoreURL, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufPerStreamBuffer, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufTLSRequired, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufAuthRequired, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufBlobHashRequired, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufBlobHashValidateGets, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufBlobHashValidatePuts, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufForwardPuts, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufForwardPutsQueue, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufForwardPutsConcurrency, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufForwardPutsErrorRateLimit, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufForwardPutsErrorRateInterval, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufForwardPutsErrorRatePunishment, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufGetWorkerPoolSize, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufRetrieveItems, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufRetrieveItemsConcurrency, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufRetrieveItemsInterval, kRestart, kPublic),
    VELLICOR_SETTING(ProtobufStaleConnectionTimeout, kRestart, kPublic),
    VELLICOR_SETTING_OMIT_EMPTY(PolicyRequired, kRestart, kPublic),
};

#undef VELLICOR_SETTING
#undef VELLICOR_SETTING_OMIT_EMPTY

std::string_view StripEnd(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

Config MakeDefault() {
  Config c;
  const EndpointSet& production = ProductionEndpoints();
  c.EnvironmentType = production.environment_type;
  c.MetricReportInterval = kMinute * 10;
  c.ConfigQueryInterval = kHour * 24;
  c.MetricsUpdateInterval = kMinute;
  c.InfoUpdateInterval = kMinute * 10;
  c.MaintenanceDuration = kHour;
  c.LogUploadEventsBuffer = 100;
  c.BinaryDir = ".";
  c.LogDir = ".";
  c.RuntimeDir = ".";
  c.CacheDirSplit = 2;
  c.CacheMonitorInterval = kMinute;
  c.CacheMinFreeBytes = int64_t{1} << 30;
  c.CacheMinFreePercent = -1;
  c.CacheEvictUntilFreeBytes = int64_t{5} << 30;
  c.CacheEvictUntilFreePercent = -1;
  c.CacheMaxUsedBytes = -1;
  c.CacheMaxUsedPercent = -1;
  c.CacheEvictUntilUsedBytes = -1;
  c.CacheEvictUntilUsedPercent = -1;
  c.CacheMaxPending = 100;
  c.PrefetchMaxPending = 10000;
  c.PrefetchConcurrency = 4;
  for (const internal::ClientFamily* f :
       {&internal::kDefaultHTTPFamily, &internal::kServiceFamily, &internal::kTandrelFamily}) {
    c.*f->timeout = kSecond * 10;
    c.*f->keep_alive = kSecond * 10;
    c.*f->attempts = 5;
    c.*f->delay = kSecond;
    c.*f->chunk_size = 65536;
  }
  c.TandrelTimeout = kMinute * 10;
  c.KSVServiceURL = StripEnd(production.ksv_service_url, '/');
  c.TandrelURL = StripEnd(production.tandrel_url, '/');
  c.CoreURL = StripEnd(production.core_url, '/');
  c.ProtobufPerStreamBuffer = 16;
  c.ProtobufForwardPutsQueue = 100000;
  c.ProtobufForwardPutsConcurrency = 100;
  c.ProtobufForwardPutsErrorRateLimit = 60;
  c.ProtobufForwardPutsErrorRateInterval = kMinute;
  c.ProtobufForwardPutsErrorRatePunishment = kHour;
  c.ProtobufGetWorkerPoolSize = 64;
  c.ProtobufRetrieveItemsConcurrency = 100;
  c.ProtobufRetrieveItemsInterval = kMinute * 10;
  c.ProtobufStaleConnectionTimeout = kHour * 24;
  return c;
}

// The directory of the running executable, empty when it cannot be determined.
std::string ExecutableDir() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  return internal::Dir(buf);
}

}  // namespace

std::span<const Setting> Settings() { return kSettings; }

std::string RedactProxyURL(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + std::string(kRedactedText) + url.substr(at);
}

void KeepRedactedProxies(Config& updated, const Config& before) {
  for (auto m : {&Config::HTTPProxy, &Config::HTTPSProxy}) {
    const std::string shown = RedactProxyURL(before.*m);
    if (updated.*m != before.*m && shown != before.*m && updated.*m == shown) {
      updated.*m = before.*m;
    }
  }
}

const Setting* FindSetting(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.name == name) return &s;
  }
  for (const Setting& s : kSettings) {
    if (mstrings::EqualFold(s.name, name)) return &s;
  }
  return nullptr;
}

std::string ValueText(const Config& c, const Setting& s) {
  struct Visitor {
    const Config& c;
    std::string operator()(std::string Config::*m) const { return c.*m; }
    std::string operator()(int64_t Config::*m) const { return fmt::format("{}", c.*m); }
    std::string operator()(bool Config::*m) const { return c.*m ? "true" : "false"; }
    std::string operator()(Duration Config::*m) const { return (c.*m).String(); }
    std::string operator()(TimeOnly Config::*m) const { return (c.*m).String(); }
  };
  return std::visit(Visitor{c}, s.field);
}

const Config& DefaultConfig() {
  static const Config kDefault = MakeDefault();
  return kDefault;
}

void Config::Normalize() {
  const Config& d = DefaultConfig();
  auto positive_or_default = [&]<class T>(T Config::*m) {
    if (this->*m <= T{}) this->*m = d.*m;
  };
  auto nonzero_or_default = [&]<class T>(T Config::*m) {
    if (this->*m == T{}) this->*m = d.*m;
  };
  auto interval = [&](Duration Config::*m) {
    positive_or_default(m);
    if (this->*m < kMinute) this->*m = kMinute;
  };
  auto percent_or_default = [&](int64_t Config::*m) {
    if (this->*m < 1 || this->*m > 99) this->*m = d.*m;
  };
  auto used_percent_or_default = [&](int64_t Config::*m) {
    if (this->*m == 0 || this->*m >= 100) this->*m = d.*m;
  };
  auto url = [&](std::string Config::*m) {
    if ((this->*m).empty()) this->*m = d.*m;
    this->*m = std::string(StripEnd(this->*m, '/'));
  };

  if (EnvironmentType != "production" && EnvironmentType != "staging" &&
      EnvironmentType != "development") {
    EnvironmentType = d.EnvironmentType;
  }
  if (!TandrelEnabled && CertPEM.empty() && (LegacyEnabled || KELPV2Enabled)) {
    CertPEM = kPlainHTTPOkay;
  }
  for (auto m : {&Config::MetricReportInterval, &Config::ConfigQueryInterval,
                 &Config::MetricsUpdateInterval, &Config::InfoUpdateInterval}) {
    interval(m);
  }
  if (MaintenanceDuration < kMinute) MaintenanceDuration = kHour;
  positive_or_default(&Config::LogUploadEventsBuffer);
  if (InstallDir.empty()) InstallDir = ExecutableDir();
  for (auto m : {&Config::BinaryDir, &Config::LogDir, &Config::RuntimeDir}) {
    this->*m = mfilepath::Clean(this->*m);
  }
  if (!CacheDir.empty()) CacheDir = mfilepath::Clean(CacheDir);
  if (CacheDirSplit < 1 || CacheDirSplit > 31) CacheDirSplit = d.CacheDirSplit;
  interval(&Config::CacheMonitorInterval);
  positive_or_default(&Config::CacheMinFreeBytes);
  percent_or_default(&Config::CacheMinFreePercent);
  positive_or_default(&Config::CacheEvictUntilFreeBytes);
  if (CacheEvictUntilFreeBytes < CacheMinFreeBytes)
    CacheEvictUntilFreeBytes = 2 * CacheMinFreeBytes;
  percent_or_default(&Config::CacheEvictUntilFreePercent);
  if (CacheEvictUntilFreePercent < CacheMinFreePercent) {
    // Not limited to 99: a doubled target beyond the whole disk is one the store's eviction
    // passes over for its other targets, where a target just below the disk would empty it.
    CacheEvictUntilFreePercent = 2 * CacheMinFreePercent;
  }
  nonzero_or_default(&Config::CacheMaxUsedBytes);
  used_percent_or_default(&Config::CacheMaxUsedPercent);
  nonzero_or_default(&Config::CacheEvictUntilUsedBytes);
  used_percent_or_default(&Config::CacheEvictUntilUsedPercent);
  nonzero_or_default(&Config::CacheMaxPending);
  positive_or_default(&Config::PrefetchMaxPending);
  positive_or_default(&Config::PrefetchConcurrency);

  for (const internal::ClientFamily* f :
       {&internal::kDefaultHTTPFamily, &internal::kServiceFamily, &internal::kTandrelFamily}) {
    if (f->url != nullptr) url(f->url);
    for (auto m : {f->timeout, f->keep_alive, f->delay}) positive_or_default(m);
    positive_or_default(f->attempts);
    positive_or_default(f->chunk_size);
  }
  url(&Config::CoreURL);

  for (auto m :
       {&Config::ProtobufPerStreamBuffer, &Config::ProtobufForwardPutsQueue,
        &Config::ProtobufForwardPutsConcurrency, &Config::ProtobufForwardPutsErrorRateLimit,
        &Config::ProtobufRetrieveItemsConcurrency}) {
    nonzero_or_default(m);
  }
  for (auto m :
       {&Config::ProtobufForwardPutsErrorRateInterval,
        &Config::ProtobufForwardPutsErrorRatePunishment, &Config::ProtobufRetrieveItemsInterval}) {
    nonzero_or_default(m);
  }
  positive_or_default(&Config::ProtobufGetWorkerPoolSize);
  positive_or_default(&Config::ProtobufStaleConnectionTimeout);
}

Config Config::Redacted() const {
  Config out = *this;
  for (const Setting& s : kSettings) {
    if (!s.redacted) continue;
    std::string& value = out.*std::get<std::string Config::*>(s.field);
    if (!value.empty()) value = kRedactedText;
  }
  for (auto m : {&Config::HTTPProxy, &Config::HTTPSProxy}) out.*m = RedactProxyURL(out.*m);
  return out;
}

std::vector<std::string> Config::RestartReasons(const Config& newer) const {
  std::vector<std::string> reasons;
  for (const Setting& s : kSettings) {
    if (!s.restart) continue;
    // Values compare in the form the file and the reason hold: a clock time by hour and minute,
    // whatever day it was read on.
    std::string before = ValueText(*this, s);
    std::string after = ValueText(newer, s);
    if (before != after) {
      reasons.push_back(fmt::format("{} changed from {} to {}", s.name, before, after));
    }
  }
  return reasons;
}

}  // namespace vellicor::config
