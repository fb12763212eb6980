// The agent's settings record and everything derived from it.
//
// `Config` holds every setting of the agent; it is read from and written to the JSON settings file
// in the persist directory (`GetConfigAs`, `Save`, `SaveAs`), starts as a copy of
// `DefaultConfig()` and is brought in range by `Normalize`. The settings are public members named
// exactly like their keys in the file; the three internal fields (persist directory, file path,
// whether the file was missing) are private and never reach the file.
//
// A record is a plain value: copies share nothing. It has no lock of its own; a holder that shares
// one between threads guards it itself. Every const member may run concurrently with other const
// members on the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/derived.h"
#include "pkg/merrors/error.h"
#include "pkg/mnet/tls.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"

namespace vellicor::config {

using Duration = mtime::Duration;
using TimeOnly = mtime::TimeOnly;

// The CertPEM value that means: no certificate, serve plain HTTP and the plain cache protocol.
inline constexpr std::string_view kPlainHTTPOkay = "plain-http-okay";
// Default file names of the certificate and private key, relative to the persist directory.
inline constexpr std::string_view kDefaultCertFile = "cert.pem";
inline constexpr std::string_view kDefaultKeyFile = "key.pem";
// What `Redacted` puts in place of a secret.
inline constexpr std::string_view kRedactedText = "[redacted]";

// `url` (a proxy setting) with its user information ("user:password@" after the scheme, or at
// the start of a scheme-less "user:password@host:port") replaced by kRedactedText, so that
// neither name nor password shows.
std::string RedactProxyURL(const std::string& url);

class Config {
 public:
  // The settings, in the order of the file, the help and the restart reasons.
  std::string AgentID;
  std::string AgentName;
  std::string DashboardPassword;
  std::string EnvironmentType;
  std::string IP;
  std::string LastUsedIP;
  int64_t HTTPPort = 0;
  int64_t LastUsedHTTPPort = 0;
  int64_t ProtobufPort = 0;
  int64_t LastUsedProtobufPort = 0;
  std::string AgentAuth;
  std::string JWTPublicKey;
  std::string JWTPublicKeyFile;
  std::string LocalJWTPublicKeyFile;
  std::string LocalJWTPrivateKeyFile;
  std::string OrgID;
  std::string AgentHostName;
  std::string CertPEM;
  std::string KeyPEM;
  bool IgnoreTandrelGeneratedCert = false;
  Duration MetricReportInterval{};
  Duration ConfigQueryInterval{};
  Duration MetricsUpdateInterval{};
  Duration InfoUpdateInterval{};
  TimeOnly MaintenanceStart{};
  Duration MaintenanceDuration{};
  bool PLEXONOptIn = false;
  std::string PLEXONAgentUUID;
  bool Debug = false;
  int64_t LogUploadEventsBuffer = 0;
  std::string InstallDir;
  bool NoAutoUpdates = false;
  bool TandrelEnabled = false;
  bool KELPV2Enabled = false;
  bool LegacyEnabled = false;
  std::string BinaryDir;
  std::string LogDir;
  std::string RuntimeDir;
  std::string CacheDir;
  int64_t CacheDirSplit = 0;
  Duration CacheMonitorInterval{};
  int64_t CacheMinFreeBytes = 0;
  int64_t CacheMinFreePercent = 0;
  int64_t CacheEvictUntilFreeBytes = 0;
  int64_t CacheEvictUntilFreePercent = 0;
  int64_t CacheMaxUsedBytes = 0;
  int64_t CacheMaxUsedPercent = 0;
  int64_t CacheEvictUntilUsedBytes = 0;
  int64_t CacheEvictUntilUsedPercent = 0;
  int64_t CacheMaxPending = 0;
  bool CacheNoAccessTimes = false;
  int64_t PrefetchMaxPending = 0;
  int64_t PrefetchConcurrency = 0;
  std::string HTTPProxy;
  std::string HTTPSProxy;
  Duration DefaultHTTPTimeout{};
  Duration DefaultHTTPKeepAlive{};
  bool DefaultHTTPInsecureSkipVerify = false;
  bool DefaultHTTPAutoEnableHTTP2 = false;
  int64_t DefaultHTTPAttempts = 0;
  Duration DefaultHTTPDelay{};
  int64_t DefaultHTTPChunkSize = 0;
  std::string KSVServiceURL;
  Duration KSVServiceTimeout{};
  Duration KSVServiceKeepAlive{};
  bool KSVServiceInsecureSkipVerify = false;
  bool KSVServiceAutoEnableHTTP2 = false;
  int64_t KSVServiceAttempts = 0;
  Duration KSVServiceDelay{};
  int64_t KSVServiceChunkSize = 0;
  std::string TandrelURL;
  Duration TandrelTimeout{};
  Duration TandrelKeepAlive{};
  bool TandrelInsecureSkipVerify = false;
  bool TandrelAutoEnableHTTP2 = false;
  int64_t TandrelAttempts = 0;
  Duration TandrelDelay{};
  int64_t TandrelChunkSize = 0;
  std::string CoreURL;
  int64_t ProtobufPerStreamBuffer = 0;
  bool ProtobufTLSRequired = false;
  bool ProtobufAuthRequired = false;
  bool ProtobufBlobHashRequired = false;
  bool ProtobufBlobHashValidateGets = false;
  bool ProtobufBlobHashValidatePuts = false;
  std::string ProtobufForwardPuts;
  int64_t ProtobufForwardPutsQueue = 0;
  int64_t ProtobufForwardPutsConcurrency = 0;
  int64_t ProtobufForwardPutsErrorRateLimit = 0;
  Duration ProtobufForwardPutsErrorRateInterval{};
  Duration ProtobufForwardPutsErrorRatePunishment{};
  int64_t ProtobufGetWorkerPoolSize = 0;
  std::string ProtobufRetrieveItems;
  int64_t ProtobufRetrieveItemsConcurrency = 0;
  Duration ProtobufRetrieveItemsInterval{};
  Duration ProtobufStaleConnectionTimeout{};
  bool PolicyRequired = false;

  // --- record ---

  // Brings every setting in range, in place. Never fails.
  void Normalize();
  // A record equal to this one in every field, the internal ones included.
  Config Clone() const { return *this; }
  // A copy whose secrets (and the credentials inside the proxy URLs) read "[redacted]"; empty
  // values stay empty.
  Config Redacted() const;

  // --- file and persist directory ---

  // Writes the record to its own file path (`SaveAs(Path())`).
  merrors::Error Save() const;
  // Writes the record to `path` so that a reader sees the old or the new file, never a partial
  // one or none; the file replaced is kept as `path` + ".previous". Both carry mode 0600.
  merrors::Error SaveAs(const std::string& path) const;
  // Sets EnvironmentType and the three endpoint URLs from PELLIMAR_VELLICOR_ENVIRONMENT_TYPE.
  merrors::Error UpdateEnvironment();
  bool IsNew() const { return is_new_; }
  const std::string& Path() const { return path_; }
  const std::string& PersistPath() const { return persist_path_; }
  // Saves to, and resolves relative paths against, another place: the file path becomes `path`
  // and the persist directory its directory part.
  void PretendPath(const std::string& path);
  // `path` cleaned; a relative one joined to the persist directory.
  std::string JoinPath(std::string_view path) const;

  // --- derived settings ---

  // The restart reasons: "<Setting> changed from <running> to <newer>" for every restart-relevant
  // setting that differs between this (running) record and `newer`, in settings order.
  std::vector<std::string> RestartReasons(const Config& newer) const;
  bool HasCertificate() const;
  // The TLS key pair of the HTTPS and TLS listeners, or none when no certificate is configured.
  merrors::Result<std::optional<mnet::Certificate>> Certificate() const;
  // Writes the certificate chain (base64 DER texts) and the private key (base64) as PEM files,
  // choosing the default file names for CertPEM and KeyPEM when they are empty. Both files are
  // replaced by renames, the key first, so that neither is ever half-written.
  merrors::Error SaveBase64Certificate(const std::vector<std::string>& certificates,
                                       std::string_view key);
  MCacheSettings NewMCacheConfig(std::shared_ptr<i15n::I15N> instrumentation) const;
  ClientConfig NewServiceClientConfig() const;
  ClientConfig NewDefaultClientConfig() const;
  ClientConfig NewTandrelClientConfig() const;
  // One or two dashboard addresses; `port` 0 means the last used one.
  std::vector<std::string> DashboardURLs(int64_t port) const;

  // --- tools for people who look after an agent ---

  // The field named `name` exactly (the internal persistPath, path and isNew included) as text:
  // a duration as its count of nanoseconds, a clock time as HH:MM, a boolean as true or false.
  merrors::Result<std::string> StringValueOfField(std::string_view name) const;
  // Assigns the setting named `name` exactly from `value`, read as the settings file reads its
  // type (a duration as a duration text, a clock time as HH:MM or the 12-hour form). A value that
  // CheckUsable refuses is refused; any other is kept as given, also one that the next read
  // brings in range (30s for a one-minute floor). On an error the record is unchanged. Not saved.
  merrors::Error CLISet(std::string_view name, std::string_view value);

  // Writes persist directory / "README.txt" (created or truncated, mode 0666 less the umask):
  // what each file of the persist directory is, naming the directories in use.
  merrors::Error GenerateReadmeFile() const;
  // Creates the zip archive `file_name` with mode 0600, which must not exist yet ("%q already
  // exists"): the redacted settings and the last 10 MiB of the agent log, the run log and the
  // persisted metrics. An error after the file was created leaves the archive made so far in place.
  merrors::Error SupportReport(const std::string& file_name) const;

 private:
  friend merrors::Result<Config> GetConfigAs(const std::string& persist_path,
                                             const std::string& file_name, bool dry_run);
  merrors::Error SetupFilesystem(bool dry_run);

  std::string persist_path_;
  std::string path_;
  bool is_new_ = false;
};

// The built-in default record. Never changes while the program runs.
const Config& DefaultConfig();

// Reads the settings file `file_name` in `persist_path` (as a rule product::DefaultFileName()),
// resolves the persist layout (making missing directories unless `dry_run`) and normalises. A
// missing file gives a new record with the environment's endpoint set; nothing is written.
merrors::Result<Config> GetConfigAs(const std::string& persist_path, const std::string& file_name,
                                    bool dry_run);

// The record as one compact JSON object with the settings file's keys and values (the keys the
// file leaves out when empty left out too), without the keys named in `omit`.
std::string SettingsObjectJSON(const Config& c, std::span<const std::string_view> omit = {});
// Decodes the first JSON value of `json` onto `c` with the settings file's rules: a key replaces
// the setting of its name (matched exactly, else without regard to case), null and unknown keys
// change nothing, settings without a key keep their values. The bare reason on failure, and `c`
// may then hold some of the keys already decoded.
merrors::Error DecodeSettings(Config& c, std::string_view json);
// After a decode onto `updated`: a proxy setting that came back exactly as RedactProxyURL shows
// the one of `before` takes `before`'s value again, so that a settings form which never saw the
// password does not replace it with the mask.
void KeepRedactedProxies(Config& updated, const Config& before);

// The settings table: every setting in file order, with how it is stored and treated. The kinds
// follow the alternatives of FieldRef in order.
enum class Kind { kText, kInteger, kBool, kDuration, kTimeOnly };
using FieldRef = std::variant<std::string Config::*, int64_t Config::*, bool Config::*,
                              Duration Config::*, TimeOnly Config::*>;
struct Setting {
  std::string_view name;
  FieldRef field;
  bool restart;     // a difference between running and saved record needs a restart
  bool redacted;    // blanked in the support report
  bool omit_empty;  // left out of the file when empty / false
  Kind kind() const { return static_cast<Kind>(field.index()); }
};
std::span<const Setting> Settings();
// The setting whose name is `name` exactly, else the first that matches it without regard to
// ASCII case; nullptr when none does.
const Setting* FindSetting(std::string_view name);
// The value's text form as the restart reasons show it ("10m0s", "02:00", "true", "42").
std::string ValueText(const Config& c, const Setting& s);

// Refuses the value of `s` in `c` when no agent can use it: a port outside 0-65535, a control
// character in one of the agent's names. A value that the next read of the file would bring in
// range is no refusal: it is kept as given. The same check, and so the same message, serves the
// command line's config set and the dashboard's settings update.
merrors::Error CheckUsable(const Config& c, const Setting& s);
// CheckUsable of every setting whose value differs between `before` and `after`, in file order;
// the first refusal. Values that were there before are not refused again.
merrors::Error CheckChangedUsable(const Config& before, const Config& after);

}  // namespace vellicor::config
