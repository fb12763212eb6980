/*
 * Plays the identity service and the agent service on top of HTTPFake. Tests register bearer
 * tokens, users and project tokens; these go into maps under a mutex, and the route handlers look
 * them up when a request comes in, so later registrations take effect at once. The agent service
 * can also sign its own RS256 project tokens, whose key a client gets from PublicKeyText.
 */
#include "tests/fakes/services.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <nlohmann/json.hpp>

#include "pkg/mjson/writer.h"

namespace vellicor::fakes {

namespace {

Reply Unauthorized() { return Reply{.status = 401, .body = "unauthorized"}; }

Reply JSONReply(int status, std::string_view member, std::string_view value) {
  mjson::Writer w;
  w.BeginObject().Key(member).String(value).EndObject();
  return Reply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = w.Take()};
}

// The token of an "Authorization: Bearer <token>" header, or none.
std::optional<std::string> BearerToken(const Seen& s) {
  const std::string value(s.header.Get("Authorization"));
  // The scheme is matched with its exact case and one space, 7 characters in all: "Bearer good"
  // gives "good", and "Bearer " gives an empty token rather than none.
  if (!value.starts_with("Bearer ")) return std::nullopt;
  return value.substr(7);
}

std::string Base64(std::string_view bytes, bool url) {
  // Four characters for every three bytes begun, and one more for the NUL that EVP_EncodeBlock
  // writes: 2 bytes need 4 + 1 = 5. The returned count leaves the NUL out, so the resize below
  // drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  if (!url) return out;
  while (!out.empty() && out.back() == '=') out.pop_back();
  // With the padding gone, these two swaps give the base64url form that JWTs use.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace

struct AgentServiceFake::SigningKey {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey{EVP_RSA_gen(2048), EVP_PKEY_free};
};

// Generates the key on first use, so a fake that signs nothing does not pay for it. call_once
// keeps threads asking together from making two keys, which would leave tokens that the published
// key does not verify.
AgentServiceFake::SigningKey& AgentServiceFake::Key() {
  std::call_once(key_once_, [this] { key_ = std::make_shared<SigningKey>(); });
  return *key_;
}

std::string AgentServiceFake::PublicKeyText() {
  unsigned char* der = nullptr;
  // With a null `der` OpenSSL allocates the buffer itself, hence the OPENSSL_free once the text is
  // made. For an RSA key the bytes are the bare PKCS#1 public key, and the text is their base64
  // without PEM lines.
  const int n = i2d_PublicKey(Key().pkey.get(), &der);
  std::string text =
      Base64(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)), false);
  OPENSSL_free(der);
  return text;
}

// `exp` is raw JSON text, so a caller can pass a number or some other JSON value to try out odd
// claims.
std::string AgentServiceFake::IssueToken(const std::string& project, const std::string& exp,
                                         const std::string& org, const std::string& user) {
  nlohmann::json claims = {
      {"project_id", project}, {"org_id", org}, {"user_id", user}, {"name", "editor"}};
  const std::string payload = claims.dump();
  // Drops the closing brace and adds the claim: {"a":1} with exp 5 would become {"a":1,"exp":5}.
  // The comma is right because the claims are not empty.
  const std::string body = payload.substr(0, payload.size() - 1) + ",\"exp\":" + exp + "}";
  const std::string signing_input =
      Base64(R"({"alg":"RS256","typ":"JWT"})", true) + "." + Base64(body, true);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, Key().pkey.get());
  size_t len = 0;
  // With no output buffer this call only reports the largest signature size; the second one signs
  // and sets the real length.
  EVP_DigestSign(ctx.get(), nullptr, &len,
                 reinterpret_cast<const unsigned char*>(signing_input.data()),
                 signing_input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(signing_input.data()),
                 signing_input.size());
  sig.resize(len);
  return signing_input + "." + Base64(sig, true);
}

// Signs a token and registers it too, so get_token hands it out for `access_token`.
std::string AgentServiceFake::IssueProjectToken(const std::string& access_token,
                                                const std::string& project, int64_t expires) {
  std::string token = IssueToken(project, std::to_string(expires));
  AddProjectToken(access_token, project, token);
  return token;
}

IdentityServiceFake::IdentityServiceFake(bool tls, std::vector<std::string> hosts)
    : http_(tls, std::move(hosts)) {
  http_.Route("POST", std::string(kBasePath) + "/api/login",
              [this](const Seen& s) { return Login(s); });
}

void IdentityServiceFake::AcceptBearer(const std::string& token, const std::string& org,
                                       std::optional<std::string> expires_in) {
  bool new_org = true;
  {
    std::lock_guard lock(mu_);
    // An org that already has a bearer has its route, and that route looks tokens up on each
    // request, so a second one would be of no use.
    for (const auto& [key, v] : bearers_) new_org = new_org && key.first != org;
    bearers_[{org, token}] = std::move(expires_in);
  }
  if (new_org) {
    // Added after the token is stored and mu_ is released; a request that reaches the new route
    // finds its token.
    http_.Route("GET", std::string(kBasePath) + "/api/orgs/" + org,
                [this, org](const Seen& s) { return Bearer(org, s); });
  }
}

void IdentityServiceFake::AddUser(const std::string& user, const std::string& password,
                                  const std::string& access_token) {
  std::lock_guard lock(mu_);
  users_[user] = {password, access_token};
}

void IdentityServiceFake::SetLoginStatus(int status) {
  std::lock_guard lock(mu_);
  login_status_ = status;
}

Reply IdentityServiceFake::Bearer(const std::string& org, const Seen& s) {
  const auto token = BearerToken(s);
  std::lock_guard lock(mu_);
  // The key is the pair, so a token accepted for one org gets 401 at another, as does a missing
  // header.
  auto it = token ? bearers_.find({org, *token}) : bearers_.end();
  if (it == bearers_.end()) return Unauthorized();
  Reply r{.body = "{}"};
  if (it->second) r.headers.push_back({"sc-token-expires-in", *it->second});
  return r;
}

Reply IdentityServiceFake::Login(const Seen& s) {
  // With exceptions off, malformed JSON gives a discarded value, which is_object() turns into a
  // 400.
  const nlohmann::json body = nlohmann::json::parse(s.body, nullptr, false);
  if (s.header.Get("Content-Type") != "application/json" || !body.is_object() ||
      body.value("grant_type", "") != "password" || !body["username"].is_string() ||
      !body["password"].is_string()) {
    return Reply{.status = 400, .body = "bad login request"};
  }
  std::lock_guard lock(mu_);
  auto it = users_.find(body["username"].get<std::string>());
  // An unknown user and a wrong password get the same 401.
  if (it == users_.end() || it->second.first != body["password"].get<std::string>()) {
    return Unauthorized();
  }
  return JSONReply(login_status_, "access_token", it->second.second);
}

AgentServiceFake::AgentServiceFake(bool tls, std::string prefix, std::vector<std::string> hosts)
    : http_(tls, std::move(hosts)), prefix_(std::move(prefix)) {}

void AgentServiceFake::AddProjectToken(const std::string& access_token, const std::string& project,
                                       const std::string& protected_token) {
  {
    std::lock_guard lock(mu_);
    // Adding the same pair again replaces the token; the earlier route then serves the new one, as
    // it reads the map on each request.
    tokens_[{access_token, project}] = protected_token;
  }
  // Routes match the path as on the wire: the project id escaped as one segment.
  http_.Route("GET",
              prefix_ + "/api/v1/projects/" + boost::urls::encode(project, boost::urls::pchars) +
                  "/get_token",
              [this, project](const Seen& s) {
                // The lookup uses the project id as given, while the route holds it escaped: "a
                // b/c" is matched as "a%20b%2Fc" but looked up as "a b/c".
                const auto token = BearerToken(s);
                std::lock_guard lock(mu_);
                auto it = token ? tokens_.find({*token, project}) : tokens_.end();
                if (it == tokens_.end()) return Unauthorized();
                return JSONReply(200, "protected_bearer_token", it->second);
              });
}

}  // namespace vellicor::fakes
