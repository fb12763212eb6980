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
// Every request is recorded (http().seen()). Safe to script from any thread while serving.
#pragma once

#include <map>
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

  // URL() followed by the prefix.
  std::string BaseURL() const { return http_.URL() + prefix_; }
  HTTPFake& http() { return http_; }

 private:
  Reply Users(const Seen& s);

  HTTPFake http_;
  const std::string prefix_;
  mutable std::mutex mu_;  // guards tokens_ and the users fields
  std::map<std::pair<std::string, std::string>, std::string> tokens_;  // (access, project)
  std::vector<int> users_statuses_{200};
  std::vector<UsersUpload> users_uploads_;
};

}  // namespace vellicor::fakes
