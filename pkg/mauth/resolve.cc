/*
 * Turns a login, an optional endpoint and a prompted password into one credential string. Resolve
 * chooses the way: a login with a slash goes to the identity host of its environment and, if it
 * names a project, on to a second request for a project token; a plain login with an endpoint is
 * traded for a jwt; a plain login alone becomes a basic credential without any request. Exchange
 * carries the HTTP calls and Member takes the tokens out of JSON replies. The first failure ends
 * the flow and is returned.
 */
#include "pkg/mauth/resolve.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "pkg/mbase64/base64.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mhttp/client.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mjson/writer.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::mauth {

namespace {

using merrors::Result;

// Replies are small JSON objects; anything longer is not read.
constexpr size_t kMaxReply = 1 << 20;

std::shared_ptr<mhttp::Client> OrDefault(std::shared_ptr<mhttp::Client> client) {
  return client ? std::move(client) : mhttp::NewClient(std::nullopt, nullptr);
}

// Having no prompt counts as an empty password, while a prompt that fails ends the whole
// resolution.
Result<std::string> Prompt(const PasswordPrompt& prompt) {
  if (!prompt) return std::string();
  return prompt();
}

// Any status counts as an answer, so callers must check `status` themselves. `body` stays empty
// unless it was asked for.
struct Answer {
  int status = 0;
  std::string status_text;
  mhttp::Header header;
  std::string body;
};

// One exchange; the body is read (up to kMaxReply) only when `read_body`, and closed either way.
Result<Answer> Exchange(mhttp::Client& client, std::string_view method, const std::string& url,
                        const std::string& authorization, const std::string* json_body,
                        bool read_body) {
  auto req = mhttp::NewRequest(
      method, url, json_body ? std::make_shared<mio::BytesReader>(*json_body) : nullptr);
  if (!req) return merrors::Fail(req.error());
  if (json_body != nullptr) {
    req->content_length = static_cast<int64_t>(json_body->size());
    req->header.Set("Content-Type", "application/json");
  }
  if (!authorization.empty()) req->header.Set("Authorization", authorization);
  auto resp = client.Do(std::move(*req));
  if (!resp) return merrors::Fail(resp.error());
  Answer a{resp->status_code, resp->status, resp->header, ""};
  // A read error is kept until after the Close below, so that the body is closed on this path too.
  // The end of the stream is the normal way out and no error.
  merrors::Error read_err;
  if (read_body && resp->body) {
    std::array<uint8_t, 16384> buf;
    while (a.body.size() < kMaxReply) {
      auto n = resp->body->Read(buf);
      if (!n) {
        if (n.error() != merrors::ErrEOF) read_err = n.error();
        break;
      }
      a.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  if (resp->body) resp->body->Close();
  if (read_err) return merrors::Fail(read_err);
  return a;
}

// The text member `name` of the first JSON value of `body`; an absent or null member is empty.
Result<std::string> Member(const std::string& body, const char* name) {
  nlohmann::json j;
  try {
    // Extraction from a stream stops after the first JSON value, so text after it is ignored; an
    // empty body throws and becomes an error.
    std::istringstream in(body);
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return merrors::Fail(merrors::New(e.what()));
  }
  if (j.is_null()) return std::string();
  if (!j.is_object()) return merrors::Fail(merrors::New("reply is not a JSON object"));
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return merrors::Fail(merrors::Errorf("reply member {} is not a string", mfmt::Quote(name)));
  }
  return it->get<std::string>();
}

Result<std::string> AgentToken(std::string_view login, std::string_view endpoint,
                               const PasswordPrompt& prompt, mhttp::Client& client) {
  auto password = Prompt(prompt);
  if (!password) return password;
  // Login and password are joined by a colon and then encoded: "a" and "b" give "a:b" and so
  // "Basic YTpi".
  const std::string basic = "Basic " + mbase64::EncodeStd(std::string(login) + ":" + *password);
  // The token comes in a response header, so the body is not read.
  auto a = Exchange(client, "GET", std::string(endpoint), basic, nullptr, false);
  if (!a) return merrors::Fail(a.error());
  if (a->status != 200) {
    return merrors::Fail(merrors::Errorf("unexpected status obtaining jwt: {}", a->status_text));
  }
  return "jwt:" + std::string(a->header.Get("X-Agent-Jwt"));
}

Result<std::string> ServiceToken(std::string_view login, const PasswordPrompt& prompt,
                                 std::shared_ptr<mhttp::Client> client,
                                 const ResolveOptions& options) {
  std::vector<std::string_view> parts;
  std::string_view rest = login;
  // Cuts at the first three slashes only, so the last part may contain slashes itself: "/a/b/c/d"
  // gives "", "a", "b" and "c/d". With fewer than three slashes there are fewer than four parts,
  // and the login is refused.
  while (parts.size() < 3) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 4) {
    return merrors::Fail(merrors::Errorf("invalid format {}", mfmt::Quote(login)));
  }
  std::string env = mstrings::ToLower(parts[0]);
  // A login that starts with a slash means the production environment. The name is in lower case
  // by now, so the keys of the table must be too.
  if (env.empty()) env = "production";
  auto hosts = options.environments.find(env);
  if (hosts == options.environments.end()) {
    return merrors::Fail(merrors::Errorf("unknown environment {}", mfmt::Quote(env)));
  }
  const std::string_view user = parts[1];
  const std::string_view project = parts[2];
  // The outer slashes go because `path` brings its own leading one. A base made only of slashes
  // counts as none.
  const std::string_view base = mstrings::Trim(parts[3], "/");

  // The password is asked for only after the format and the environment have been accepted, so a
  // mistyped login fails without a prompt.
  auto password = Prompt(prompt);
  if (!password) return password;
  // The built-in hosts are always checked, whatever the caller's client skips.
  auto verifying = OrDefault(options.verifying_client);
  mjson::Writer w;
  w.BeginObject()
      .Key("grant_type")
      .String("password")
      .Key("username")
      .String(user)
      .Key("password")
      .String(*password)
      .EndObject();
  const std::string body = w.Take();
  auto login_reply =
      Exchange(*verifying, "POST", "https://" + hosts->second.identity + "/v1/core/api/login", "",
               &body, true);
  if (!login_reply) return merrors::Fail(login_reply.error());
  if (login_reply->status < 200 || login_reply->status > 299) {
    return merrors::Fail(
        merrors::Errorf("unexpected status code from auth service {}", login_reply->status));
  }
  auto access = Member(login_reply->body, "access_token");
  if (!access) return access;
  // Without a project the login's own token is the result, and `base` plays no part.
  if (project.empty()) return "Bearer " + *access;

  // The project id is a path segment, never more of the address.
  const std::string path =
      "/api/v1/projects/" + boost::urls::encode(project, boost::urls::pchars) + "/get_token";
  std::shared_ptr<mhttp::Client> via = verifying;
  std::string target = "https://" + hosts->second.agent + path;
  // Only a base address given in the login uses the caller's client; the built-in agent host stays
  // with the verifying one.
  if (!base.empty()) {
    via = OrDefault(std::move(client));
    target = std::string(base) + path;
  }
  auto token_reply = Exchange(*via, "GET", target, "Bearer " + *access, nullptr, true);
  if (!token_reply) return merrors::Fail(token_reply.error());
  if (token_reply->status < 200 || token_reply->status > 299) {
    return merrors::Fail(
        merrors::Errorf("unexpected status code {} from vellicor service", token_reply->status));
  }
  // Returned just as the service sent it, with no "Bearer " put in front, unlike the result
  // without a project.
  return Member(token_reply->body, "protected_bearer_token");
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid.
const Environments& BuiltinEnvironments() {
  static const Environments envs = {
      {"production",
       {"identity.production.pellimar-vellicor.invalid",
        "agent.production.pellimar-vellicor.invalid"}},
      {"staging",
       {"identity.staging.pellimar-vellicor.invalid", "agent.staging.pellimar-vellicor.invalid"}},
      {"development",
       {"identity.development.pellimar-vellicor.invalid",
        "agent.development.pellimar-vellicor.invalid"}},
  };
  return envs;
}

merrors::Result<std::string> Resolve(std::string_view login, std::string_view endpoint,
                                     const PasswordPrompt& prompt,
                                     std::shared_ptr<mhttp::Client> client,
                                     const ResolveOptions& options) {
  // This test comes first, so for a login with a slash the endpoint is ignored.
  if (login.find('/') != std::string_view::npos) {
    return ServiceToken(login, prompt, std::move(client), options);
  }
  // The temporary shared pointer lives until the end of the full expression, which keeps the
  // client alive throughout the call.
  if (!endpoint.empty()) return AgentToken(login, endpoint, prompt, *OrDefault(std::move(client)));
  // With neither login nor endpoint there is nothing to prove, so the result is empty and nobody
  // is prompted.
  if (login.empty()) return std::string();
  auto password = Prompt(prompt);
  if (!password) return password;
  // Plain text, not base64: "u" and "p" give "basic:u:p".
  return "basic:" + std::string(login) + ":" + *password;
}

}  // namespace vellicor::mauth
