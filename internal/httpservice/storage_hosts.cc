#include "internal/httpservice/storage_hosts.h"

#include <algorithm>

#include "internal/httpservice/service.h"
#include "pkg/mhttp/message.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::httpservice {

const merrors::Error ErrTargetNotPermitted = merrors::New("storage target not permitted");

std::string StorageOrigin(std::string_view scheme, std::string_view host) {
  const std::string s = mstrings::ToLower(scheme);
  if (s != "http" && s != "https") return {};
  const std::string name = mstrings::ToLower(HostHeaderHost(host));
  if (name.empty()) return {};
  std::string port = HostHeaderPort(host);
  if (port.empty()) port = s == "https" ? "443" : "80";
  return s + "://" + URLHost(name, port);
}

void StorageHosts::Learn(std::string_view url) {
  auto req = mhttp::NewRequest("GET", url, nullptr);
  if (!req) return;
  std::string origin = StorageOrigin(req->scheme, req->host);
  if (origin.empty()) return;
  std::lock_guard lock(mu_);
  origins_[std::move(origin)] = next_++;
  if (origins_.size() <= kMaxOrigins) return;
  auto oldest = std::min_element(origins_.begin(), origins_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  origins_.erase(oldest);
}

bool StorageHosts::Permits(std::string_view scheme, std::string_view host) const {
  const std::string origin = StorageOrigin(scheme, host);
  if (origin.empty()) return false;
  std::lock_guard lock(mu_);
  return origins_.contains(origin);
}

bool StorageHosts::PermitsURL(std::string_view url) const {
  auto req = mhttp::NewRequest("GET", url, nullptr);
  return req && Permits(req->scheme, req->host);
}

}  // namespace vellicor::httpservice
