/*
 * Plays the server side of agent enrolment for tests: it answers HTTP requests from in-memory
 * state, keeps a record of them and notes where they depart from the expected form. A request
 * arrives in Serve, which classifies its path, then in one locked step numbers it, checks it and
 * picks the reply, and stores the record before writing that reply. Paths under /_fake/ go to
 * Control instead, leave no record, and change the same state that in-process tests change through
 * the setters. The setters lock mu_ themselves, so they must be called without it. Key material is
 * shared between the instances of one process unless an instance asks for fresh keys.
 */
#include "tests/fakes/agent_service/agent_service.h"

#include <cstdio>
#include <utility>

#include "tests/fakes/agent_service/pki.h"

namespace vellicor::fakes::agentsvc {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kVersionHeader = "X-Pellimar-Vellicor";
constexpr std::string_view kUserAgentPrefix = "Pellimar Vellicor ";
constexpr std::string_view kInvitePrefix = "OrvixInviteToken ";

// Indexed by the numeric value of Route, so the order must match the enum; RouteByName casts an
// index straight back to a Route. The names also appear in record lines and in the control paths,
// where tests compare them.
constexpr std::string_view kRouteNames[kRouteCount] = {
    "register", "configuration", "certificate", "token_key", "agent_info",
    "metrics",  "logs",          "users",       "download",  "unknown"};

// The method each route answers, by Route.
constexpr std::string_view kMethods[kRouteCount] = {"PUT",  "GET",  "GET",  "GET", "PUT",
                                                    "POST", "POST", "POST", "GET", ""};

pki::KeyForm Form(LeafKey k) {
  switch (k) {
    case LeafKey::kPkcs1:
      return pki::KeyForm::kPkcs1RSA;
    case LeafKey::kSec1:
      return pki::KeyForm::kSec1EC;
    default:
      return pki::KeyForm::kPkcs8RSA;
  }
}

Reply JSONReply(int status, const json& j) {
  return Reply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = j.dump()};
}

Reply Text(int status, std::string body) {
  return Reply{
      .status = status, .headers = {{"Content-Type", "text/plain"}}, .body = std::move(body)};
}

// The value of one hex digit in either case, or -1 for any other character, which callers use as
// the "not hex" test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is cut short or not hex is copied through unchanged rather than refused, so "%4"
// and "%zz" stay as they are. A plus sign stays a plus sign.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text before they are read. For "%2F" the values are 2 and
    // 15, giving 2 * 16 + 15 = 47, which is '/'.
    if (s[i] == '%' && i + 2 < s.size() + 0 && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The decoded segments of a path ("/a/b%2Fc" gives "a", "b/c").
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = path.starts_with('/') ? 1 : 0;
  // The comparison is <= so that a trailing slash yields a last, empty segment: in "/a/" the
  // second round starts at 3, equal to the size, and adds "". A path with an extra slash at its
  // end therefore has one segment more and does not match its route in Classify.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    // Decoding comes after splitting, so an escaped slash stays inside its segment instead of
    // making a new one.
    out.push_back(PercentDecode(path.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// The route of a path, and for the per-agent routes the org and agent segments at 3 and 5.
Route Classify(const std::vector<std::string>& seg) {
  if (seg.size() == 4 && seg[0] == "api" && seg[1] == "v1" && seg[2] == "vellicor") {
    if (seg[3] == "register") return Route::kRegister;
    if (seg[3] == "jwt_public_key") return Route::kTokenKey;
  }
  // Six segments name the agent itself and a seventh picks one of its sub-resources:
  // "/api/v1/orgs/o1/vellicors/a1/logs" has "o1" at 3, "a1" at 5 and "logs" at 6. Answer reads
  // segments 3 and 5 without a size check and relies on this bound.
  if (seg.size() >= 6 && seg.size() <= 7 && seg[0] == "api" && seg[1] == "v1" && seg[2] == "orgs" &&
      seg[4] == "vellicors") {
    if (seg.size() == 6) return Route::kAgentInfo;
    static const std::pair<std::string_view, Route> kTails[] = {
        {"configuration", Route::kConfiguration},
        {"certificate", Route::kCertificate},
        {"metrics", Route::kMetrics},
        {"logs", Route::kLogs},
        {"users", Route::kUsers},
        {"download", Route::kDownload}};
    for (const auto& [tail, r] : kTails) {
      if (seg[6] == tail) return r;
    }
  }
  return Route::kUnknown;
}

// Checks only the 8-4-4-4-12 layout, with dashes at 8, 13, 18 and 23 and hex digits of either case
// elsewhere; the version and variant digits are not looked at.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : HexValue(s[i]) < 0) return false;
  }
  return true;
}

// Parses {"status","headers":{..},"body"} (or "body_base64"); false when malformed.
bool ParseReply(const json& j, Reply& r, std::string& why) {
  // The object test must come first: the const operator[] and value() calls below need an object,
  // and each key is looked up with contains() before it is indexed.
  if (!j.is_object()) {
    why = "a reply must be an object";
    return false;
  }
  // Starts from an empty reply so nothing the caller left in r survives. After a false return r
  // may be partly filled and must not be used.
  r = Reply{};
  if (j.contains("status") && !j["status"].is_number_integer()) {
    why = "status must be an integer";
    return false;
  }
  // A reply without a status counts as 200.
  r.status = j.value("status", 200);
  if (r.status < 100 || r.status > 999) {
    why = "status out of range";
    return false;
  }
  if (j.contains("headers")) {
    if (!j["headers"].is_object()) {
      why = "headers must be an object";
      return false;
    }
    for (const auto& [name, value] : j["headers"].items()) {
      if (!value.is_string()) {
        why = "header values must be texts";
        return false;
      }
      r.headers.emplace_back(name, value.get<std::string>());
    }
  }
  // body_base64 wins when both forms are given, and body is then not even checked. It exists
  // because a JSON text cannot carry arbitrary bytes.
  if (j.contains("body_base64")) {
    if (!j["body_base64"].is_string() ||
        !pki::DecodeBase64(j["body_base64"].get<std::string>(), r.body)) {
      why = "body_base64 is not base64";
      return false;
    }
  } else if (j.contains("body")) {
    if (!j["body"].is_string()) {
      why = "body must be a text";
      return false;
    }
    r.body = j["body"].get<std::string>();
  }
  return true;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// Held through pointers to const once made, so several instances and threads can read one set
// without a lock.
struct FakeAgentService::Keys {
  pki::Authority ca;
  pki::TokenKeys token;
};

struct FakeAgentService::Leaf {
  pki::LeafPair pair;
};

namespace {

// Key material shared by the fakes of one process that do not ask for their own: RSA keys take
// a good part of a second each, and most tests make several fakes.
struct Shared {
  std::mutex mu;
  std::shared_ptr<const FakeAgentService::Keys> keys;
  std::map<LeafKey, std::shared_ptr<const FakeAgentService::Leaf>> leaves;
};
// Allocated once and never freed, so no destructor runs at process exit while another static
// object or thread might still use the keys.
Shared& SharedKeys() {
  static Shared* s = new Shared;
  return *s;
}

std::shared_ptr<const FakeAgentService::Keys> NewKeys() {
  auto keys = std::make_shared<FakeAgentService::Keys>();
  keys->ca = pki::NewAuthority("Fake Agent Service Test CA");
  keys->token = pki::NewTokenKeys();
  return keys;
}

std::shared_ptr<const FakeAgentService::Leaf> NewLeafFor(const FakeAgentService::Keys& keys,
                                                         LeafKey kind) {
  return std::make_shared<FakeAgentService::Leaf>(
      FakeAgentService::Leaf{pki::NewLeaf(keys.ca, {"localhost", "127.0.0.1"}, Form(kind))});
}

}  // namespace

std::shared_ptr<const FakeAgentService::Keys> FakeAgentService::MakeKeys(bool fresh) {
  if (fresh) return NewKeys();
  Shared& s = SharedKeys();
  // The lock is held while the keys are generated, so instances created at the same time wait for
  // one set instead of each making their own.
  std::lock_guard lock(s.mu);
  if (!s.keys) s.keys = NewKeys();
  return s.keys;
}

// The cache holds one leaf for each key kind, signed by the shared authority. An instance with
// fresh keys has another authority and must bypass the cache, or its leaf would not verify against
// its own CAPem.
std::shared_ptr<const FakeAgentService::Leaf> FakeAgentService::MakeLeaf(LeafKey kind) const {
  if (opt_fresh_keys_) return NewLeafFor(*keys_, kind);
  Shared& s = SharedKeys();
  std::lock_guard lock(s.mu);
  auto& leaf = s.leaves[kind];
  if (!leaf) leaf = NewLeafFor(*keys_, kind);
  return leaf;
}

std::string_view RouteName(Route r) { return kRouteNames[static_cast<int>(r)]; }

// The reverse of RouteName. "unknown" is in the table too and is found like the rest, so callers
// that cannot accept it must test for it.
std::optional<Route> RouteByName(std::string_view name) {
  for (int i = 0; i < kRouteCount; ++i) {
    if (kRouteNames[i] == name) return static_cast<Route>(i);
  }
  return std::nullopt;
}

// One record as a single line of JSON; control characters, newlines included, are escaped by the
// dump, so a reader can split the record file at newlines.
std::string Record::JSONLine() const {
  ordered_json j;
  j["n"] = n;
  j["route"] = RouteName(route);
  j["method"] = method;
  j["target"] = target;
  ordered_json h = ordered_json::object();
  // Repeated headers are folded into one text: the values "a" and "b" become "a, b".
  for (const auto& [name, values] : headers) {
    std::string joined;
    for (const std::string& v : values) joined += (joined.empty() ? "" : ", ") + v;
    h[name] = joined;
  }
  j["headers"] = std::move(h);
  j["body"] = body;
  j["status"] = status;
  try {
    // A strict dump throws type_error when any text is not valid UTF-8, which a binary request
    // body can easily cause.
    return j.dump();
  } catch (const json::type_error&) {
    // Not UTF-8: the body goes as base64 instead.
    j.erase("body");
    j["body_base64"] = pki::Base64(body);
    j["status"] = status;
    // The target or a header may hold the invalid bytes instead of the body, so this second dump
    // replaces them rather than throwing again.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

std::string Violation::JSONLine() const {
  ordered_json j;
  j["n"] = n;
  j["method"] = method;
  j["target"] = target;
  j["problem"] = problem;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The order matters: MakeLeaf signs with keys_, and the configuration quotes the token key. The
// server comes last because its callback runs Serve, which uses all of this state.
FakeAgentService::FakeAgentService(Options options)
    : opt_(std::move(options)), opt_fresh_keys_(opt_.fresh_keys) {
  keys_ = MakeKeys(opt_fresh_keys_);
  leaf_ = MakeLeaf(opt_.leaf_key);
  accepted_.insert(opt_.org_token);
  configuration_ = json{{"enabled", true},
                        {"org_token", opt_.org_token},
                        {"jwt_public_key", keys_->token.public_text}};
  server_ = std::make_unique<BeastServer>([this](Exchange& x) { Serve(x); }, opt_.tls);
}

// The server is destroyed first, ahead of the members its callback reaches through the captured
// this.
FakeAgentService::~FakeAgentService() { server_.reset(); }

std::string FakeAgentService::URL() const { return server_->URL(); }
std::string FakeAgentService::Port() const { return server_->port(); }

// Queues count copies of one plain-text reply; a count of zero or less queues nothing. Like other
// scripted replies they are used up one per request, after which the route answers normally again.
void FakeAgentService::Fail(Route r, int count, int status, std::string body) {
  std::vector<Reply> replies;
  for (int i = 0; i < count; ++i) replies.push_back(Text(status, body));
  Script(r, std::move(replies));
}

// Appends to what is already queued; only ResetRoute drops replies that have not been used.
void FakeAgentService::Script(Route r, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  auto& s = routes_[static_cast<int>(r)].script;
  for (Reply& reply : replies) s.push_back(std::move(reply));
}

void FakeAgentService::SetReply(Route r, std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  routes_[static_cast<int>(r)].reply = std::move(reply);
}

// A set credential replaces the accepted_ set for this route, while nullopt goes back to that set.
// Answer does not consult it for the register and token key routes.
void FakeAgentService::RequireCredential(Route r, std::optional<std::string> credential) {
  std::lock_guard lock(mu_);
  routes_[static_cast<int>(r)].credential = std::move(credential);
}

// Unlike a script, a cut is not used up: it applies to every later reply of the route, errors
// included, until it is set to nullopt or the route is reset.
void FakeAgentService::CutReplies(Route r, std::optional<size_t> after) {
  std::lock_guard lock(mu_);
  routes_[static_cast<int>(r)].cut_after = after;
}

void FakeAgentService::ResetRoute(Route r) {
  std::lock_guard lock(mu_);
  routes_[static_cast<int>(r)] = RouteState{};
}

// The accepted set, the configuration and the registration reply change under one lock, so a
// client cannot be handed a token that is then refused. Earlier tokens stay accepted. The move
// comes last because the two lines before it still copy the token.
void FakeAgentService::SetOrgToken(std::string token) {
  std::lock_guard lock(mu_);
  accepted_.insert(token);
  configuration_["org_token"] = token;
  opt_.org_token = std::move(token);
}

void FakeAgentService::Accept(std::string credential) {
  std::lock_guard lock(mu_);
  accepted_.insert(std::move(credential));
}

void FakeAgentService::SetInvite(std::string invite) {
  std::lock_guard lock(mu_);
  invite_ = std::move(invite);
}

void FakeAgentService::SetIdentity(std::string org_id, std::string agent_id,
                                   std::string agent_name) {
  std::lock_guard lock(mu_);
  opt_.org_id = std::move(org_id);
  opt_.agent_id = std::move(agent_id);
  opt_.agent_name = std::move(agent_name);
}

// A JSON merge patch: nested objects are merged, other values are replaced and null removes a key,
// so {"enabled":null} drops "enabled". A new "org_token" patched in here is only shown to clients,
// not accepted as a credential; SetOrgToken does both.
void FakeAgentService::PatchConfiguration(const json& patch) {
  std::lock_guard lock(mu_);
  configuration_.merge_patch(patch);
}

json FakeAgentService::Configuration() const {
  std::lock_guard lock(mu_);
  return configuration_;
}

void FakeAgentService::SetDownload(std::string bytes) {
  // Replacing the pointer instead of the bytes lets a reply already being sent finish with the old
  // content, since Serve holds its own reference.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mu_);
  download_ = std::move(shared);
}

void FakeAgentService::SetLeafKey(LeafKey kind) {
  // A new key takes a while; it is made outside the lock.
  auto leaf = MakeLeaf(kind);
  std::lock_guard lock(mu_);
  opt_.leaf_key = kind;
  leaf_ = std::move(leaf);
}

void FakeAgentService::SetChainWithCA(bool with_ca) {
  std::lock_guard lock(mu_);
  chain_with_ca_ = with_ca;
}

void FakeAgentService::SetExpectVersion(std::string version) {
  std::lock_guard lock(mu_);
  opt_.expect_version = std::move(version);
}

std::vector<Record> FakeAgentService::Requests() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> FakeAgentService::Requests(Route r) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const Record& rec : records_) {
    if (rec.route == r) out.push_back(rec);
  }
  return out;
}

size_t FakeAgentService::Count(Route r) const { return Requests(r).size(); }

std::vector<std::string> FakeAgentService::RecordLines() const {
  std::vector<std::string> out;
  for (const Record& rec : Requests()) out.push_back(rec.JSONLine());
  return out;
}

std::vector<Violation> FakeAgentService::Violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

// Forgets the used request ids as well, so an id seen before may come again without a violation.
// Numbering goes on from where it was, and the record file is left alone.
void FakeAgentService::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
  violations_.clear();
  request_ids_.clear();
}

// Returns a reference without locking because keys_ is set only in the constructor. The leaf can
// be swapped by SetLeafKey, so the leaf getters lock and return copies.
const std::string& FakeAgentService::CAPem() const { return keys_->ca.cert_enc.pem; }

std::string FakeAgentService::LeafPem() const {
  std::lock_guard lock(mu_);
  return leaf_->pair.cert.pem;
}

std::string FakeAgentService::LeafKeyPem() const {
  std::lock_guard lock(mu_);
  return leaf_->pair.key.pem;
}

const std::string& FakeAgentService::TokenPublicKeyText() const { return keys_->token.public_text; }

const std::string& FakeAgentService::TokenPrivateKeyPem() const { return keys_->token.private_pem; }

// The claims are signed as they stand, with nothing such as an expiry added here, so a test can
// also produce tokens that should be refused.
std::string FakeAgentService::SignToken(const json& claims) const {
  return pki::SignRS256(keys_->token.key.get(), claims.dump());
}

// Under mu_.
void FakeAgentService::Check(const Record& rec, const Seen& s, std::vector<Violation>& out) {
  // Problems are only collected; none of them changes the reply, and one request can add several.
  auto add = [&](std::string problem) {
    out.push_back(Violation{rec.n, rec.method, rec.target, std::move(problem)});
  };
  const std::string version(s.header.Get(kVersionHeader));
  if (version.empty()) {
    add("missing " + std::string(kVersionHeader));
  } else if (!opt_.expect_version.empty() && version != opt_.expect_version) {
    add(std::string(kVersionHeader) + " is \"" + version + "\", not \"" + opt_.expect_version +
        "\"");
  }
  const std::string agent(s.header.Get("User-Agent"));
  const std::string want_agent = std::string(kUserAgentPrefix) + opt_.expect_version;
  if (agent.empty()) {
    // With no expected version the User-Agent needs only the right prefix; otherwise it must be
    // the prefix followed by exactly that version.
    add("missing User-Agent");
  } else if (opt_.expect_version.empty() ? !agent.starts_with(kUserAgentPrefix)
                                         : agent != want_agent) {
    add("User-Agent is \"" + agent + "\"");
  }
  const auto* ids = s.header.Values("X-Request-Id");
  if (!ids || ids->empty() || ids->front().empty()) {
    add("missing X-Request-Id");
  } else if (ids->size() > 1) {
    add("more than one X-Request-Id");
  } else if (!IsUUID(ids->front())) {
    // The order of this chain matters: the last test inserts the id as it looks it up, so only a
    // single, well-formed id is remembered. The comparison is by text, so the same UUID in another
    // letter case counts as new.
    add("X-Request-Id \"" + ids->front() + "\" is not a UUID");
  } else if (!request_ids_.insert(ids->front()).second) {
    add("X-Request-Id " + ids->front() + " was used before");
  }
  if (rec.route == Route::kUnknown) {
    add("no such route");
  } else if (rec.method != kMethods[static_cast<int>(rec.route)]) {
    add(std::string(RouteName(rec.route)) + " takes " +
        std::string(kMethods[static_cast<int>(rec.route)]));
  }
  if (rec.route == Route::kDownload) {
    // The whole query must equal the one expected parameter; a further parameter or none at all is
    // a violation.
    const size_t q = rec.target.find('?');
    const std::string query = q == std::string::npos ? "" : rec.target.substr(q + 1);
    if (query != "target_os=linux") add("download query is \"" + query + "\"");
  }
}

// Under mu_.
Reply FakeAgentService::Answer(Route r, const Seen& s, const std::vector<std::string>& seg,
                               std::shared_ptr<const std::string>& download) {
  if (r == Route::kUnknown) return Text(404, "no such route");
  if (s.method != kMethods[static_cast<int>(r)]) return Text(405, "method not allowed");
  RouteState& st = routes_[static_cast<int>(r)];
  // Scripted replies come before the credential check, so a request with a wrong credential still
  // uses one up. A request with a wrong method was turned away above and does not.
  if (!st.script.empty()) {
    Reply reply = std::move(st.script.front());
    st.script.pop_front();
    return reply;
  }
  const std::string auth(s.header.Get("Authorization"));
  if (r == Route::kRegister) {
    // An empty invitation reaches the fake as the bare scheme: the header's trailing blank is
    // not part of its value on the wire.
    const bool bare = auth == kInvitePrefix.substr(0, kInvitePrefix.size() - 1);
    // While no invitation is set, any value after the scheme is accepted, and so is the bare
    // scheme. Once one is set, say "INV1", only the scheme followed by exactly that text passes.
    const bool ok = (bare && invite_.empty()) ||
                    (auth.starts_with(kInvitePrefix) &&
                     (invite_.empty() || auth.substr(kInvitePrefix.size()) == invite_));
    if (!ok) return Text(401, "invitation rejected");
  } else if (r != Route::kTokenKey) {
    // The identity is tested before the credential, so another agent's path gives 404 even with a
    // valid token.
    if (seg[3] != opt_.org_id || seg[5] != opt_.agent_id) return Text(404, "no such agent");
    const bool ok = st.credential ? auth == *st.credential : accepted_.contains(auth);
    if (!ok) return Text(401, "credential rejected");
  }
  // A fixed reply replaces only the built one: the method, script and credential rules above still
  // apply, unlike with a scripted reply.
  if (st.reply) return *st.reply;
  return Built(r, s, download);
}

// Under mu_.
Reply FakeAgentService::Built(Route r, const Seen&, std::shared_ptr<const std::string>& download) {
  switch (r) {
    case Route::kRegister:
      return JSONReply(200, json{{"uuid", opt_.agent_id},
                                 {"agent_name", opt_.agent_name},
                                 {"org_id", opt_.org_id},
                                 {"org_token", opt_.org_token}});
    case Route::kConfiguration:
      return JSONReply(200, configuration_);
    case Route::kCertificate: {
      // The certificate and the key travel as base64 of their DER form, leaf first, with the CA
      // after it only when asked for.
      json chain = json::array({pki::Base64(leaf_->pair.cert.der)});
      if (chain_with_ca_) chain.push_back(pki::Base64(keys_->ca.cert_enc.der));
      return JSONReply(200, json{{"certificate_bytes", std::move(chain)},
                                 {"csr_private_key", pki::Base64(leaf_->pair.key.der)}});
    }
    case Route::kTokenKey:
      return JSONReply(200, json{{"jwt_public_key", keys_->token.public_text}});
    case Route::kDownload:
      // The bytes leave through the out parameter, not the reply, so that a large download is not
      // copied under the lock. For any other reply the pointer stays null and Serve sends the
      // reply's own body.
      download = download_;
      return Reply{.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}};
    default:
      return Reply{.status = 200};
  }
}

void FakeAgentService::Store(Record rec, std::vector<Violation> violations) {
  // The line is built before the record is moved away below.
  const std::string line = rec.JSONLine();
  std::string file;
  {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(rec));
    for (Violation& v : violations) violations_.push_back(std::move(v));
    file = opt_.record_file;
  }
  if (file.empty()) return;
  // The file's own lock keeps lines whole and in order; the state lock is not held meanwhile.
  std::lock_guard lock(file_mu_);
  // The file is opened and closed for each record, so another process can read the line before the
  // client gets its reply. If it cannot be opened, the record stays in memory only.
  if (FILE* f = std::fopen(file.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void FakeAgentService::Serve(Exchange& x) {
  const std::string path = x.path();
  // Handled before numbering and checking, so control calls neither appear among the records nor
  // count as violations.
  if (path.starts_with("/_fake/")) {
    x.ReadBody();
    const Reply reply = Control(x);
    x.Reply(reply.status, Headers(reply.headers.begin(), reply.headers.end()), reply.body);
    return;
  }
  x.ReadBody();
  const Seen& s = x.request();
  const std::vector<std::string> seg = Segments(path);
  Record rec;
  rec.method = s.method;
  rec.target = s.target;
  rec.headers = s.header;
  // The host is carried apart from the other headers, so it is put back for the record.
  if (!s.host.empty()) rec.headers.Set("Host", s.host);
  rec.body = s.body;
  rec.route = Classify(seg);
  std::vector<Violation> violations;
  Reply reply;
  std::shared_ptr<const std::string> download;
  std::optional<size_t> cut;
  {
    std::lock_guard lock(mu_);
    // The number is taken in the same locked step as the check and the answer, so n follows the
    // order in which requests used up scripts and met state changes.
    rec.n = next_n_++;
    Check(rec, s, violations);
    reply = Answer(rec.route, s, seg, download);
    cut = routes_[static_cast<int>(rec.route)].cut_after;
  }
  rec.status = reply.status;
  // Recorded before the reply goes out, so a client that has its answer finds its record.
  Store(std::move(rec), std::move(violations));
  const Headers headers(reply.headers.begin(), reply.headers.end());
  // Only a view: reply and download live to the end of this function, which keeps the bytes valid
  // while they are sent without the lock.
  const std::string_view body = download ? std::string_view(*download) : reply.body;
  if (!cut) {
    x.Reply(reply.status, headers, body);
    return;
  }
  // The head is given the full size but only the first part follows before the close. With a body
  // of 10 bytes and a cut of 4 the client is promised 10 and gets 4. A cut of 0 sends the head
  // alone, and one beyond the end sends the whole body.
  x.WriteHead(reply.status, headers, static_cast<int64_t>(body.size()));
  x.WriteBody(body.substr(0, *cut));
  x.Close();
}

Reply FakeAgentService::Control(Exchange& x) {
  const std::string path = x.path().substr(std::string_view("/_fake/").size());
  const std::string& method = x.request().method;
  if (method == "GET") {
    if (path == "requests") {
      const std::string q = x.query();
      std::optional<Route> only;
      // A query that does not start with "route=" is ignored and lists everything. "route=unknown"
      // is valid here and lists the requests that matched no route.
      if (q.starts_with("route=")) {
        only = RouteByName(q.substr(6));
        if (!only) return Text(400, "no route " + q.substr(6) + "\n");
      }
      std::vector<std::string> lines;
      for (const Record& rec : only ? Requests(*only) : Requests()) lines.push_back(rec.JSONLine());
      return Text(200, Lines(lines));
    }
    if (path == "violations") {
      std::vector<std::string> lines;
      for (const Violation& v : Violations()) lines.push_back(v.JSONLine());
      return Text(200, Lines(lines));
    }
    if (path == "ca.pem") return Text(200, CAPem());
    if (path == "leaf.pem") return Text(200, LeafPem());
    if (path == "leaf-key.pem") return Text(200, LeafKeyPem());
    if (path == "token-key.pem") return Text(200, TokenPrivateKeyPem());
    if (path == "configuration") return JSONReply(200, Configuration());
    return Text(404, "no such control route\n");
  }
  if (method != "POST") return Text(405, "control routes take GET or POST\n");
  // Handled before the body is parsed, so clearing needs no JSON body.
  if (path == "clear") {
    Clear();
    return Text(200, "");
  }
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in the same 400.
  const json j = json::parse(x.request().body, nullptr, false);
  if (!j.is_object()) return Text(400, "the body must be a JSON object\n");
  if (path.starts_with("route/")) {
    const auto r = RouteByName(path.substr(6));
    if (!r || *r == Route::kUnknown) return Text(404, "no route " + path.substr(6) + "\n");
    return ControlRoute(*r, j);
  }
  if (path == "state") return ControlState(j);
  return Text(404, "no such control route\n");
}

Reply FakeAgentService::ControlRoute(Route r, const json& j) {
  // Everything is checked before anything changes, so a bad request changes nothing.
  std::vector<Reply> script;
  std::string why;
  if (j.contains("fail")) {
    const json& f = j["fail"];
    Reply one;
    // A missing count reads as 0 and queues nothing. When the count is the problem, ParseReply has
    // not run and why is still empty, which selects the general message below.
    if (!f.is_object() || !f.value("count", json(0)).is_number_integer() ||
        !ParseReply(f, one, why)) {
      return Text(400,
                  "fail: " + (why.empty() ? std::string("needs count and status") : why) + "\n");
    }
    if (!f.contains("body")) one.body = "scripted failure";
    // {"fail":{"count":100,"status":500}} queues 100 replies with status 500. They go ahead of any
    // "script" entries in the same request.
    for (int i = 0, n = f.value("count", 0); i < n; ++i) script.push_back(one);
  }
  if (j.contains("script")) {
    if (!j["script"].is_array()) return Text(400, "script must be a list\n");
    for (const json& e : j["script"]) {
      Reply one;
      if (!ParseReply(e, one, why)) return Text(400, "script: " + why + "\n");
      script.push_back(std::move(one));
    }
  }
  // Two levels tell three cases apart: the outer one is empty when the key is absent and nothing
  // should change, the inner one is empty when the key is null and the setting should be removed.
  // emplace(nullopt) fills the outer level; assigning nullopt would empty it. credential and cut
  // work the same way.
  std::optional<std::optional<Reply>> reply;
  if (j.contains("reply")) {
    if (j["reply"].is_null()) {
      reply.emplace(std::nullopt);
    } else {
      Reply one;
      if (!ParseReply(j["reply"], one, why)) return Text(400, "reply: " + why + "\n");
      reply.emplace(std::move(one));
    }
  }
  std::optional<std::optional<std::string>> credential;
  if (j.contains("credential")) {
    if (j["credential"].is_null()) {
      credential.emplace(std::nullopt);
    } else if (j["credential"].is_string()) {
      credential.emplace(j["credential"].get<std::string>());
    } else {
      return Text(400, "credential must be a text or null\n");
    }
  }
  if (j.contains("reset") && !j["reset"].is_boolean())
    return Text(400, "reset must be true or false\n");
  std::optional<std::optional<size_t>> cut;
  if (j.contains("cut_after")) {
    if (j["cut_after"].is_null()) {
      cut.emplace(std::nullopt);
    } else if (j["cut_after"].is_number_unsigned()) {
      cut.emplace(j["cut_after"].get<size_t>());
    } else {
      return Text(400, "cut_after must be a byte count or null\n");
    }
  }
  // The reset must run first, or it would wipe the settings given in the same request. Without it
  // the script is added to what is still queued.
  if (j.value("reset", false)) ResetRoute(r);
  Script(r, std::move(script));
  if (reply) SetReply(r, std::move(*reply));
  if (credential) RequireCredential(r, std::move(*credential));
  if (cut) CutReplies(r, *cut);
  return Text(200, "");
}

Reply FakeAgentService::ControlState(const json& j) {
  // Gives nullopt for an absent key. The loop below refuses present keys of another type, so after
  // it nullopt can only mean absent.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
  };
  for (const char* key : {"org_id", "agent_id", "agent_name", "org_token", "invite", "download",
                          "download_base64", "leaf_key", "expect_version"}) {
    if (j.contains(key) && !j[key].is_string())
      return Text(400, std::string(key) + " must be a text\n");
  }
  std::optional<LeafKey> leaf;
  if (auto k = text("leaf_key")) {
    if (*k == "pkcs8")
      leaf = LeafKey::kPkcs8;
    else if (*k == "pkcs1")
      leaf = LeafKey::kPkcs1;
    else if (*k == "sec1")
      leaf = LeafKey::kSec1;
    else
      return Text(400, "leaf_key is pkcs8, pkcs1 or sec1\n");
  }
  std::string download;
  // Decoded before the lock, so bad base64 is refused while the state is still untouched.
  if (auto b = text("download_base64"); b && !pki::DecodeBase64(*b, download)) {
    return Text(400, "download_base64 is not base64\n");
  }
  if (j.contains("configuration") && !j["configuration"].is_object()) {
    return Text(400, "configuration must be an object\n");
  }
  if (j.contains("accept") && !j["accept"].is_array()) return Text(400, "accept must be a list\n");
  if (j.contains("chain_with_ca") && !j["chain_with_ca"].is_boolean()) {
    return Text(400, "chain_with_ca must be true or false\n");
  }
  {
    std::lock_guard lock(mu_);
    if (auto v = text("org_id")) opt_.org_id = *v;
    if (auto v = text("agent_id")) opt_.agent_id = *v;
    if (auto v = text("agent_name")) opt_.agent_name = *v;
    if (auto v = text("invite")) invite_ = *v;
    if (auto v = text("expect_version")) opt_.expect_version = *v;
    if (auto v = text("download")) download_ = std::make_shared<const std::string>(*v);
    // Comes after "download", so the base64 form wins when both are given.
    if (j.contains("download_base64")) {
      download_ = std::make_shared<const std::string>(std::move(download));
    }
    if (j.contains("chain_with_ca")) chain_with_ca_ = j["chain_with_ca"].get<bool>();
    if (j.contains("accept")) {
      for (const json& c : j["accept"]) {
        // Credentials are added to the accepted ones and never removed here; entries that are not
        // texts are skipped.
        if (c.is_string()) accepted_.insert(c.get<std::string>());
      }
    }
  }
  // These three take mu_ themselves, so they must run after the block above has released it. The
  // configuration patch follows the token, so an "org_token" inside it has the last word on what
  // the configuration shows.
  if (auto v = text("org_token")) SetOrgToken(*v);
  if (j.contains("configuration")) PatchConfiguration(j["configuration"]);
  if (leaf) SetLeafKey(*leaf);
  return Text(200, "");
}

}  // namespace vellicor::fakes::agentsvc
