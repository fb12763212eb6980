/*
 * Each pull GETs JSON from the agent service, decodes it into local values and packs them into a
 * closure that the callback may run on a configuration record. `Get` picks a `Decode` overload by
 * the type it has to fill; the overloads use the `Read` functions, which look their keys up
 * through `Member`. A request or decoding error ends a settings or key pull before the callback is
 * called, while a failed certificate request is logged and the settings still go out. Values are
 * written only when the closure runs, and it normalises the record after assigning them.
 */
#include "internal/configupdater/updater.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/config/config.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mlog/logger.h"
#include "pkg/mstrings/strings.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"

namespace vellicor::configupdater {

namespace {

using nlohmann::json;

// The settings a Tandrel agent's configuration reply carries. Keys that are missing or null
// leave their field at its zero value.
struct ConfigReply {
  bool enabled = false;
  std::string org_token;
  std::string jwt_public_key;
  std::string cache_directory;
  std::string upstream_tandrel_endpoint;
  mtime::Duration metric_report_interval{};
  mtime::Duration config_query_interval{};
  std::string hostname;
  std::string certificate;
  std::string csr_private_key;
  std::string latest_version;
  std::string latest_version_sha256;
  std::string ip_address;
  int64_t port = 0;
  int64_t port_protobuf = 0;
  mtime::TimeOnly maintenance_start{};
  mtime::Duration maintenance_duration{};
};

// Handed on undecoded to `SaveBase64Certificate`. Both members empty stands for "no certificate",
// the state `TandrelPull` restores after a failed request.
struct CertificateReply {
  std::vector<std::string> certificate_bytes;
  std::string csr_private_key;
};

// The member of `obj` named `key`: the exact name, else the first that matches without regard
// to case. Null counts as missing.
const json* Member(const json& obj, std::string_view key) {
  // The exact name wins even when its value is null: for {"port":null,"Port":80} the search
  // ignoring case never runs and the key counts as missing.
  auto it = obj.find(key);
  if (it == obj.end()) {
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (mstrings::EqualFold(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string_view KindOf(const json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Names the kind of the value, never the value itself, because callers log this text and the field
// may hold a credential or a private key.
merrors::Error Mismatch(const json& v, std::string_view key, std::string_view type) {
  return merrors::Errorf("json.Unmarshal error: cannot unmarshal {} into field \"{}\" of type {}",
                         KindOf(v), key, type);
}

// Readers of one field each; they leave the field alone for a missing key.
merrors::Error Read(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Mismatch(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

merrors::Error Read(const json& obj, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return Mismatch(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

merrors::Error Read(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  // JSON integers above INT64_MAX are held as unsigned, and `is_number_integer` accepts those too.
  // Without this check first, 9223372036854775808 would pass and turn negative in the conversion
  // below.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return Mismatch(*v, key, "int");
  }
  // A number written with a fraction, such as 8080.0, is held as floating point and is refused
  // here.
  if (!v->is_number_integer()) return Mismatch(*v, key, "int");
  out = v->get<int64_t>();
  return {};
}

merrors::Error Read(const json& obj, std::string_view key, mtime::Duration& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  // `FromJSON` takes text as well as a count of nanoseconds: "5m" and 300000000000 both give 5m0s.
  auto d = mtime::Duration::FromJSON(*v);
  if (!d) return merrors::Wrap(d.error(), "json.Unmarshal error");
  out = *d;
  return {};
}

merrors::Error Read(const json& obj, std::string_view key, mtime::TimeOnly& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  auto t = mtime::TimeOnly::FromJSON(*v);
  if (!t) return merrors::Wrap(t.error(), "json.Unmarshal error");
  out = *t;
  return {};
}

merrors::Error Read(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_array()) return Mismatch(*v, key, "[]string");
  // Collected aside, so an item of the wrong type leaves `out` as it was.
  std::vector<std::string> list;
  for (const json& item : *v) {
    // A null item becomes an empty string instead of being dropped, which keeps the later items at
    // their positions.
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return Mismatch(item, key, "string");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

merrors::Error NotAnObject(const json& v) {
  return merrors::Errorf("json.Unmarshal error: cannot unmarshal {} into a reply object",
                         KindOf(v));
}

merrors::Error Decode(const json& j, ConfigReply& r) {
  if (!j.is_object()) return NotAnObject(j);
  // The braced list is built before the loop starts, so every field is read even when an early one
  // fails, and the first error in list order is returned. On an error `r` may therefore be partly
  // filled and must not be used.
  for (merrors::Error err : {
           Read(j, "enabled", r.enabled),
           Read(j, "org_token", r.org_token),
           Read(j, "jwt_public_key", r.jwt_public_key),
           Read(j, "cache_directory", r.cache_directory),
           Read(j, "upstream_tandrel_endpoint", r.upstream_tandrel_endpoint),
           Read(j, "metric_report_interval", r.metric_report_interval),
           Read(j, "config_query_interval", r.config_query_interval),
           Read(j, "hostname", r.hostname),
           Read(j, "certificate", r.certificate),
           Read(j, "csr_private_key", r.csr_private_key),
           Read(j, "latest_version", r.latest_version),
           Read(j, "latest_version_sha256", r.latest_version_sha256),
           Read(j, "ip_address", r.ip_address),
           Read(j, "port", r.port),
           Read(j, "port_protobuf", r.port_protobuf),
       }) {
    if (err) return err;
  }
  // Without this object both maintenance values stay zero; they reach the configuration that way,
  // and `Normalize` then sees them.
  if (const json* m = Member(j, "maintenance_period")) {
    if (!m->is_object()) return Mismatch(*m, "maintenance_period", "object");
    if (auto err = Read(*m, "utc_start_time", r.maintenance_start)) return err;
    if (auto err = Read(*m, "duration_ns", r.maintenance_duration)) return err;
  }
  return {};
}

merrors::Error Decode(const json& j, CertificateReply& r) {
  if (!j.is_object()) return NotAnObject(j);
  if (auto err = Read(j, "certificate_bytes", r.certificate_bytes)) return err;
  return Read(j, "csr_private_key", r.csr_private_key);
}

// Overload for the key pull, whose whole result is one string. Other keys in the reply are
// ignored, and a missing key leaves the string as it was.
merrors::Error Decode(const json& j, std::string& jwt_public_key) {
  if (!j.is_object()) return NotAnObject(j);
  return Read(j, "jwt_public_key", jwt_public_key);
}

class Standard : public ConfigUpdater {
 public:
  // `Instrm` and `ServiceClient` are dereferenced here, so neither may be null. The client is
  // wrapped with a context that carries this updater's logger, which ties its log lines to the
  // same component and subprocess id.
  explicit Standard(Config c)
      : agent_cfg_(std::move(c.AgentCfg)),
        logger_(c.Instrm->Logger().With(mlog::String("component", "standardconfigupdater"),
                                        mlog::Uint("subprocess_id", i15n::NewID()))),
        service_client_(mhttp::NewContextualClient(
            mhttp::ContextWithLogger(c.ServiceClient->DefaultContext(), logger_), c.ServiceClient)),
        callback_(std::move(c.DefaultCallback)),
        agent_type_(c.Type) {}

  merrors::Error Cleanup() override { return {}; }
  merrors::Error Init() override { return {}; }
  merrors::Error Run(rollcall::SignalChan) override {
    // The result is dropped on purpose: `Update` has already logged a failure, and an error
    // returned from here would reach the periodic runner.
    Update();
    return {};
  }
  bool Update() override { return UpdateWithSpecificCallback(callback_); }

  bool UpdateWithSpecificCallback(const Callback& callback) override {
    switch (agent_type_) {
      case AgentType::kTandrel:
        return TandrelPull(callback);
      case AgentType::kKELPV2:
        return KELPV2Pull(callback);
      default:
        logger_.Warn("agent type for config updater does not exist",
                     mlog::Int("agentType", static_cast<int>(agent_type_)));
        return false;
    }
  }

 private:
  // GETs `path` and decodes the reply into `out`. The body is parsed here rather than by the
  // client so that no decoding error quotes a piece of it: the replies carry secrets.
  template <typename T>
  merrors::Error Get(const std::string& path, bool require_auth, T& out) {
    auto body = service_client_->Attempt(service_client_->DefaultContext(), "GET", path,
                                         "application/json", std::nullopt, require_auth,
                                         /*debug=*/false);
    if (!body) return body.error();
    json j;
    try {
      j = json::parse(*body);
    } catch (const json::parse_error& e) {
      // Only the byte position is passed on, since the exception's own text quotes the input it
      // last read.
      return merrors::Errorf("json.Unmarshal error: invalid JSON at byte {}", e.byte);
    }
    return Decode(j, out);
  }

  // With OrgID "org-1", AgentID "agent-1" and "configuration" this gives
  // /api/v1/orgs/org-1/vellicors/agent-1/configuration.
  std::string AgentPath(const config::Config& c, std::string_view what) const {
    return fmt::format("/api/v1/orgs/{}/vellicors/{}/{}", c.OrgID, c.AgentID, what);
  }

  bool TandrelPull(const Callback& callback) {
    const config::Config& cfg = *agent_cfg_;
    ConfigReply reply;
    if (merrors::Error err = Get(AgentPath(cfg, "configuration"), true, reply)) {
      logger_.Warn("could not retrieve updated config", mlog::Err(err));
      return false;
    }
    // Read once, so that the closure follows the same choice as the request below even if the
    // setting changes before the closure runs.
    const bool ignore_cert = cfg.IgnoreTandrelGeneratedCert;
    CertificateReply cert;
    if (!ignore_cert) {
      if (merrors::Error err = Get(AgentPath(cfg, "certificate"), true, cert)) {
        logger_.Error("could not retrieve certificate from service", mlog::Err(err));
        // Decoding can fail after the certificate list was filled, for example on a key of the
        // wrong type. The reset drops such a half pair, so a certificate is never saved without
        // its key.
        cert = CertificateReply();
      }
    }
    // The closure holds copies of the logger and the replies rather than `this`, so a callback may
    // keep it and run it after the updater is gone.
    const mlog::Logger log = logger_;
    // Must come before the closure below, which moves `reply` away.
    const NextVersion next{reply.latest_version, reply.latest_version_sha256};
    UpdateFn update = [reply = std::move(reply), cert = std::move(cert), ignore_cert,
                       log](config::Config& c) {
      // Every field is assigned, also those the reply left out: a missing key overwrites the
      // earlier setting with zero or empty text.
      c.TandrelEnabled = reply.enabled;
      c.AgentAuth = reply.org_token;
      c.JWTPublicKey = reply.jwt_public_key;
      c.CacheDir = reply.cache_directory;
      c.TandrelURL = reply.upstream_tandrel_endpoint;
      c.MetricReportInterval = reply.metric_report_interval;
      c.ConfigQueryInterval = reply.config_query_interval;
      c.AgentHostName = reply.hostname;
      c.IP = reply.ip_address;
      c.HTTPPort = reply.port;
      c.ProtobufPort = reply.port_protobuf;
      c.MaintenanceStart = reply.maintenance_start;
      c.MaintenanceDuration = reply.maintenance_duration;
      if (!ignore_cert) {
        // After a failed request this is called with empty values and returns an error. It is
        // logged only, so the settings assigned above stay in force.
        if (merrors::Error err =
                c.SaveBase64Certificate(cert.certificate_bytes, cert.csr_private_key)) {
          log.Error("could not save updated certificate to disk", mlog::Err(err));
        }
      }
      // Runs after all assignments to turn zero values into defaults, such as a metric interval of
      // 10m0s, and before the warning below, which prints the query interval.
      c.Normalize();
      if (c.CertPEM.empty()) {
        log.Warn(fmt::format("no certificate [yet]; will repoll service for certificate in {}",
                             c.ConfigQueryInterval.String()));
      }
    };
    // An empty callback is skipped, and the pull still counts as successful.
    if (callback) callback(update, next);
    return true;
  }

  bool KELPV2Pull(const Callback& callback) {
    std::string key;
    // Sent without requiring authorisation, unlike the two Tandrel requests.
    if (merrors::Error err = Get("/api/v1/vellicor/jwt_public_key", false, key)) {
      logger_.Warn("could not retrieve JWT public key", mlog::Err(err));
      return false;
    }
    UpdateFn update = [key = std::move(key)](config::Config& c) {
      c.JWTPublicKey = key;
      c.Normalize();
    };
    // The empty version tells the callback that nothing is announced.
    if (callback) callback(update, {});
    return true;
  }

  const std::shared_ptr<const config::Config> agent_cfg_;
  // Must stay declared before `service_client_`: members are initialised in declaration order, and
  // the client's context is built from this logger.
  const mlog::Logger logger_;
  const std::shared_ptr<mhttp::Client> service_client_;
  const Callback callback_;
  const AgentType agent_type_;
};

}  // namespace

std::shared_ptr<ConfigUpdater> NewStandardConfigUpdater(Config config) {
  return std::make_shared<Standard>(std::move(config));
}

}  // namespace vellicor::configupdater
