// The users route of the agent-service fake.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "tests/fakes/services.h"

namespace vellicor::fakes {

namespace {

// A slash is outside pchars, so "a/b" becomes "a%2Fb" and an organisation or agent name stays one
// segment of the route.
std::string Segment(const std::string& s) { return boost::urls::encode(s, boost::urls::pchars); }

std::string_view UsersReplyBody(int status) {
  switch (status) {
    case 200:
      return "";
    case 401:
      return "credential rejected";
    case 404:
      return "no such agent";
    default:
      return "server error";
  }
}

}  // namespace

void AgentServiceFake::AddUsersRoute(const std::string& org, const std::string& agent) {
  http_.Route("POST",
              prefix_ + "/api/v1/orgs/" + Segment(org) + "/vellicors/" + Segment(agent) + "/users",
              [this](const Seen& s) { return Users(s); });
}

void AgentServiceFake::SetUsersStatuses(std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  // An empty list turns into one 200, because Users reads front() unconditionally and relies on at
  // least one status being there.
  users_statuses_ = statuses.empty() ? std::vector<int>{200} : std::move(statuses);
}

std::vector<AgentServiceFake::UsersUpload> AgentServiceFake::UsersUploads() const {
  std::lock_guard lock(mu_);
  return users_uploads_;
}

Reply AgentServiceFake::Users(const Seen& s) {
  // One lock covers choosing the status and recording the upload, so the order of users_uploads_
  // matches the order in which statuses were used up. With {500, 200} the first upload gets 500,
  // and the second and later ones get 200, since the last entry is not erased.
  std::lock_guard lock(mu_);
  const int status = users_statuses_.front();
  if (users_statuses_.size() > 1) users_statuses_.erase(users_statuses_.begin());
  users_uploads_.push_back({s.body, std::string(s.header.Get("Authorization")), status});
  return Reply{.status = status, .body = std::string(UsersReplyBody(status))};
}

}  // namespace vellicor::fakes
