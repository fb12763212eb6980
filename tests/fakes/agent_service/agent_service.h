// FakeAgentService: a loopback stand-in for the maker's agent service (enrolment, configuration,
// certificate, token key, agent information, metrics, logs, users and next-version download),
// for in-process tests (this library) and end-to-end runs (the `fake-agent-service` binary).
//
// Usage in-process (link `agent_service_fake`):
//   agentsvc::FakeAgentService fake;            // 127.0.0.1, port 0, plain HTTP
//   cfg.KSVServiceURL = fake.URL();             // the routes below hang off this base
//   fake.Fail(Route::kConfiguration, 2, 503);   // the next two configuration pulls get 503
//   fake.RequireCredential(Route::kMetrics, "T2");  // metrics answer 401 until "T2" is sent
//   fake.PatchConfiguration({{"latest_version", "9.9.9"}});
//   fake.SetDownload("new executable bytes");
//   ... run the agent ...
//   fake.Requests(Route::kRegister)             // what arrived, in order (also RecordLines())
//   EXPECT_THAT(fake.Violations(), IsEmpty());  // header checks, see below
//   fake.CAPem(), fake.LeafKeyPem(), fake.TokenPrivateKeyPem(), fake.SignToken(claims)
//   fake.CutReplies(Route::kDownload, 100);     // the body stops after 100 bytes
// The CA, leaves and token key are made once per process and shared by its fakes (RSA keys are
// slow to make); Options::fresh_keys gives a fake its own.
//
// Usage as a binary (target `fake-agent-service`; main.cc lists every option):
//   fake-agent-service --port-file P [--record R] [--ca-file F] [--token-key-file F]
//       [--leaf-key pkcs8|pkcs1|sec1] [--invite I] [--org-id ..] [--agent-id ..]
//       [--agent-name ..] [--org-token ..] [--expect-version V] [--tls]
//   It writes the CA, the token private key and then the port (the port file appears last),
//   appends every request to R as one JSON line, and serves until SIGINT/SIGTERM. The same
//   programming is reachable over HTTP under /_fake/ (never recorded, never checked):
//     GET  /_fake/requests      every record, one JSON line each (also ?route=<name>)
//     GET  /_fake/violations    every header violation, one JSON line each
//     POST /_fake/clear         forgets records, violations and request ids
//     POST /_fake/route/<name>  {"fail":{"count":2,"status":503,"body":".."},
//                                "script":[{"status":..,"headers":{..},"body":".."}, ..],
//                                "reply":{..} | null, "credential":"T2" | null,
//                                "cut_after":<bytes> | null, "reset":true}
//     POST /_fake/state         {"org_id","agent_id","agent_name","org_token","invite",
//                                "accept":[credentials..],"configuration":{merge patch},
//                                "download":"text" | "download_base64":"..","leaf_key":
//                                "pkcs8"|"pkcs1"|"sec1","chain_with_ca":bool,
//                                "expect_version":".."}
//     GET  /_fake/ca.pem, /_fake/leaf.pem, /_fake/leaf-key.pem, /_fake/token-key.pem,
//          /_fake/configuration (the reply a pull would get now)
//   Route names: register, configuration, certificate, token_key, agent_info, metrics, logs,
//   users, download.
//
// Routes (base URL() ; <org>/<agent> must be the fake's org_id/agent_id, else 404):
//   PUT  /api/v1/vellicor/register          "Authorization: OrvixInviteToken <invite>" (any
//        invite unless one is set) -> {"uuid","agent_name","org_id","org_token"}; else 401.
//   GET  /api/v1/orgs/<org>/vellicors/<agent>/configuration -> the configuration object:
//        defaults {"enabled":true,"org_token":<org token>,"jwt_public_key":<token key>} with
//        PatchConfiguration applied on top (null removes a key), e.g. "latest_version",
//        "latest_version_sha256", "maintenance_period", "config_query_interval".
//   GET  .../certificate -> {"certificate_bytes":[base64 DER of the leaf (, CA)],
//        "csr_private_key": base64 DER of the leaf key (PKCS #8 unless set otherwise)}.
//   GET  /api/v1/vellicor/jwt_public_key -> {"jwt_public_key": base64 PKCS #1 DER public key}.
//   PUT  /api/v1/orgs/<org>/vellicors/<agent>  (agent information) -> 200, empty.
//   POST .../metrics, .../logs, .../users -> 200, empty.
//   GET  .../download?target_os=linux -> 200 with the programmed bytes.
//   Every route but register and token_key needs an accepted credential as "Authorization"
//   (the org token handed out, plus any Accept()ed one; RequireCredential narrows one route to a
//   single value), else 401 "credential rejected".
// A request is answered by, in this order: its route's script (one reply per request), the
// invitation / agent path / credential checks, the route's fixed reply when one is set, the
// built reply above; CutReplies then shortens whatever went out.
//
// Checks: every recorded request must carry "X-Pellimar-Vellicor" (equal to the expected version
// when one is set), a User-Agent ("Pellimar Vellicor <version>" when a version is expected,
// else beginning "Pellimar Vellicor "), and an "X-Request-Id" in UUID form not seen before on
// this fake (a retry is a new attempt and needs a new id). A miss is a Violation, not an error
// reply, so that a test sees every one at the end. A wrong method, an unknown path (anything
// outside /_fake/ that no route takes) and a download without "?target_os=linux" are
// violations too (answered 405, 404 and as usual).
//
// Thread-safety: every operation may be called from any thread while the fake serves. The
// destructor stops the server and joins its threads; nothing is left behind.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mhttp/header.h"
#include "tests/fakes/beast_server.h"
#include "tests/fakes/http_fake.h"

namespace vellicor::fakes::agentsvc {

enum class Route {
  kRegister,
  kConfiguration,
  kCertificate,
  kTokenKey,
  kAgentInfo,
  kMetrics,
  kLogs,
  kUsers,
  kDownload,
  kUnknown,  // a request under /api/ that no route takes
};
inline constexpr int kRouteCount = static_cast<int>(Route::kUnknown) + 1;

// "register", "configuration", "certificate", "token_key", "agent_info", "metrics", "logs",
// "users", "download", "unknown".
std::string_view RouteName(Route r);
std::optional<Route> RouteByName(std::string_view name);

// How the leaf's private key goes out in the certificate reply.
enum class LeafKey {
  kPkcs8,  // RSA key, PKCS #8 DER
  kPkcs1,  // RSA key, PKCS #1 DER
  kSec1,   // EC P-256 key, SEC 1 DER
};

// One request as the fake received it.
struct Record {
  int64_t n = 0;  // 1, 2, ... in order of arrival
  Route route = Route::kUnknown;
  std::string method;
  std::string target;     // as on the wire, query included
  mhttp::Header headers;  // "Host" included
  std::string body;
  int status = 0;  // the status answered
  // The record as one JSON line (no line feed): {"n","route","method","target","headers":
  // {name: value, values joined by ", "},"body" (or "body_base64" when not UTF-8),"status"}.
  std::string JSONLine() const;
};

struct Violation {
  int64_t n = 0;  // the record's number
  std::string method, target;
  std::string problem;
  std::string JSONLine() const;
};

struct Options {
  std::string org_id = "fake-org";
  std::string agent_id = "fake-agent-id";
  std::string agent_name = "fake-agent";
  std::string org_token = "fake-org-token-1";
  LeafKey leaf_key = LeafKey::kPkcs8;
  // Version the version header and the User-Agent must name; empty accepts any.
  std::string expect_version;
  // Appends every record to this file as one JSON line, flushed at once.
  std::string record_file;
  // Serves HTTPS with BeastServer's own self-signed certificate (not the test CA).
  bool tls = false;
  // A CA, leaves and token key of this fake's own; by default the fakes of one process share
  // one set (made at the first fake), which keeps tests quick.
  bool fresh_keys = false;
};

class FakeAgentService {
 public:
  explicit FakeAgentService(Options options = {});
  ~FakeAgentService();
  FakeAgentService(const FakeAgentService&) = delete;
  FakeAgentService& operator=(const FakeAgentService&) = delete;

  // "http://127.0.0.1:<port>" (https with tls): the agent's KSVServiceURL.
  std::string URL() const;
  std::string Port() const;

  // --- Programming (all take effect for the next request) ---
  // The next `count` requests of `r` get `status` with `body` (appended to the route's script).
  void Fail(Route r, int count, int status, std::string body = "scripted failure");
  // Appends replies to the route's script; each answers one request, in order.
  void Script(Route r, std::vector<Reply> replies);
  // A reply that replaces the built one once the script is used up; none restores the built one.
  void SetReply(Route r, std::optional<Reply> reply);
  // Only `credential` passes on this route (none: the accepted set again).
  void RequireCredential(Route r, std::optional<std::string> credential);
  // Every reply of `r` announces its whole length but the connection is closed after `after`
  // body bytes (none: whole replies again): a body that ends early.
  void CutReplies(Route r, std::optional<size_t> after);
  // Script, fixed reply, credential and cut of `r` back to their defaults.
  void ResetRoute(Route r);
  // The credential that register and configuration hand out from now on; it is accepted too
  // (earlier ones stay accepted).
  void SetOrgToken(std::string token);
  // One more accepted credential.
  void Accept(std::string credential);
  // Only "OrvixInviteToken <invite>" registers from now on (empty: any).
  void SetInvite(std::string invite);
  void SetIdentity(std::string org_id, std::string agent_id, std::string agent_name);
  // RFC 7386 merge patch over the configuration reply's fields (null removes a key, such as
  // "hostname"; "org_token" and "jwt_public_key" are always filled unless patched to a value).
  void PatchConfiguration(const nlohmann::json& patch);
  // The configuration reply as a pull would get it now.
  nlohmann::json Configuration() const;
  void SetDownload(std::string bytes);
  // The leaf (signed by the same CA) whose key goes out in `kind`, from now on.
  void SetLeafKey(LeafKey kind);
  // Adds the CA certificate after the leaf in "certificate_bytes".
  void SetChainWithCA(bool with_ca);
  void SetExpectVersion(std::string version);

  // --- Reading ---
  std::vector<Record> Requests() const;
  std::vector<Record> Requests(Route r) const;
  size_t Count(Route r) const;
  std::vector<std::string> RecordLines() const;
  std::vector<Violation> Violations() const;
  // Forgets records, violations and the request ids seen.
  void Clear();

  // --- Key material ---
  const std::string& CAPem() const;
  std::string LeafPem() const;     // the current leaf certificate
  std::string LeafKeyPem() const;  // its key in PEM, in the form it goes out
  // The token key pair: its public half is what token_key and configuration serve.
  const std::string& TokenPublicKeyText() const;  // base64 PKCS #1 DER
  const std::string& TokenPrivateKeyPem() const;  // PKCS #8 PEM
  // An RS256 token over `claims` signed with the token private key.
  std::string SignToken(const nlohmann::json& claims) const;

  // Answers one exchange; exposed for the binary's own server wiring only.
  void Serve(Exchange& x);

  struct Keys;
  struct Leaf;
  struct RouteState {
    std::deque<Reply> script;
    std::optional<Reply> reply;
    std::optional<std::string> credential;
    std::optional<size_t> cut_after;
  };

 private:
  // A built download reply leaves its body empty and hands the bytes over in `download`, shared
  // rather than copied: they may be a whole executable, and a copy under the lock held every
  // other request up, the download's own header included.
  Reply Answer(Route r, const Seen& s, const std::vector<std::string>& segments,
               std::shared_ptr<const std::string>& download);
  Reply Built(Route r, const Seen& s, std::shared_ptr<const std::string>& download);
  Reply Control(Exchange& x);
  Reply ControlRoute(Route r, const nlohmann::json& j);
  Reply ControlState(const nlohmann::json& j);
  void Check(const Record& rec, const Seen& s, std::vector<Violation>& out);
  void Store(Record rec, std::vector<Violation> violations);
  static std::shared_ptr<const Keys> MakeKeys(bool fresh);
  std::shared_ptr<const Leaf> MakeLeaf(LeafKey kind) const;

  mutable std::mutex mu_;  // guards everything below but the server; no I/O under it
  Options opt_;
  const bool opt_fresh_keys_;
  std::string invite_;
  std::set<std::string> accepted_;
  nlohmann::json configuration_;  // the patched fields
  std::shared_ptr<const std::string> download_ =
      std::make_shared<const std::string>("fake next-version executable\n");
  bool chain_with_ca_ = false;
  RouteState routes_[kRouteCount];
  std::vector<Record> records_;
  std::vector<Violation> violations_;
  std::set<std::string> request_ids_;
  int64_t next_n_ = 1;
  std::shared_ptr<const Keys> keys_;     // the CA and the token key pair, fixed at start
  std::shared_ptr<const Leaf> leaf_;     // replaced whole by SetLeafKey, under mu_
  std::mutex file_mu_;                   // orders the record file's lines
  std::unique_ptr<BeastServer> server_;  // last: stops before the state above goes
};

}  // namespace vellicor::fakes::agentsvc
