// Loopback fakes of the maker's identity service and agent service, on HTTPFake.
//
// Identity service, under the base path "/v1/core" (CoreURL() is the URL with it):
//   GET  /v1/core/api/orgs/<org>  with "Authorization: Bearer <token>": 200 for a token accepted
//        for that organisation (with "sc-token-expires-in" when one was given), else 401.
//   POST /v1/core/api/login  with the JSON body {"grant_type":"password","username":..,
//        "password":..}: {"access_token":..} for a known user (status LoginStatus, 200 by
//        default), else 401.
// Agent service, under an optional path prefix:
//   GET  <prefix>/api/v1/projects/<project>/get_token  with "Authorization: Bearer <access>":
//        {"protected_bearer_token":..} for a known pair, else 401.
//   POST <prefix>/api/v1/orgs/<org>/vellicors/<agent>/users  (after AddUsersRoute): keeps the
//        body and answers the next scripted status (200 by default; 401 "credential rejected",
//        500 "server error", 404 "no such agent"); the last status repeats.
//   Protected bearer tokens it issues are RS256 tokens signed with a key of the fake's own
//   (made at first use); the agent verifies them with PublicKeyText() as its JWTPublicKey.
// Every request is recorded (http().seen()). Safe to script from any thread while serving.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/fakes/http_fake.h"

namespace vellicor::fakes {

class IdentityServiceFake {
 public:
  static constexpr std::string_view kBasePath = "/v1/core";

  explicit IdentityServiceFake(bool tls = false,
                               std::vector<std::string> hosts = {"localhost", "127.0.0.1"});

  // Accepts "Bearer <token>" for `org`; `expires_in` is the lifetime header's value, none to
  // leave the header out.
  void AcceptBearer(const std::string& token, const std::string& org,
                    std::optional<std::string> expires_in = "3600");
  // A user whose password login gives `access_token`.
  void AddUser(const std::string& user, const std::string& password,
               const std::string& access_token);
  void SetLoginStatus(int status);

  // URL() followed by kBasePath.
  std::string CoreURL() const { return http_.URL() + std::string(kBasePath); }
  HTTPFake& http() { return http_; }

 private:
  Reply Bearer(const std::string& org, const Seen& s);
  Reply Login(const Seen& s);

  HTTPFake http_;
  std::mutex mu_;  // guards the tables below
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> bearers_;
  std::map<std::string, std::pair<std::string, std::string>> users_;  // user -> password, token
  int login_status_ = 200;
};

class AgentServiceFake {
 public:
  explicit AgentServiceFake(bool tls = false, std::string prefix = "",
                            std::vector<std::string> hosts = {"localhost", "127.0.0.1"});

  // "Bearer <access_token>" gets `protected_token` for `project`.
  void AddProjectToken(const std::string& access_token, const std::string& project,
                       const std::string& protected_token);

  // One users upload as the fake received it.
  struct UsersUpload {
    std::string body;
    std::string authorization;
    int status = 0;  // the answer given
  };
  void AddUsersRoute(const std::string& org, const std::string& agent);
  // The statuses of the next users uploads, in order; the last one repeats.
  void SetUsersStatuses(std::vector<int> statuses);
  std::vector<UsersUpload> UsersUploads() const;
  // A signed protected bearer token for `project` (claims "project_id", "org_id", "user_id",
  // "name" and "exp"); `exp` is the claim's JSON text: unix seconds, or a quoted time text.
  std::string IssueToken(const std::string& project, const std::string& exp,
                         const std::string& org = "org", const std::string& user = "user");
  // IssueToken for `project` valid until `expires` (unix seconds), handed out for
  // "Bearer <access_token>"; returns the token.
  std::string IssueProjectToken(const std::string& access_token, const std::string& project,
                                int64_t expires);
  // Standard base64 of the signing key's public half in PKCS #1 DER form.
  std::string PublicKeyText();

  // URL() followed by the prefix.
  std::string BaseURL() const { return http_.URL() + prefix_; }
  HTTPFake& http() { return http_; }

 private:
  Reply Users(const Seen& s);
  struct SigningKey;
  SigningKey& Key();

  HTTPFake http_;
  const std::string prefix_;
  std::once_flag key_once_;
  std::shared_ptr<SigningKey> key_;
  mutable std::mutex mu_;  // guards tokens_ and the users fields
  std::map<std::pair<std::string, std::string>, std::string> tokens_;  // (access, project)
  std::vector<int> users_statuses_{200};
  std::vector<UsersUpload> users_uploads_;
};

}  // namespace vellicor::fakes
