/*
 * Keeps a map from storage origin to the time it was last taught and copies it to a JSON file.
 * URLs to learn, origins read from the file and hosts to check are all brought to one spelling by
 * StorageOrigin, so a lookup is an exact string match. Learn changes the map under mu_, lets that
 * lock go and then takes save_mu_ for the write, during which saveLocked takes mu_ again just to
 * copy the map out. Age is checked when the file is read, when the map is trimmed and again in
 * Permits.
 */
#include "internal/httpservice/storage_hosts.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/config/atomic_file.h"
#include "internal/httpservice/service.h"
#include "pkg/mhttp/message.h"
#include "pkg/mjson/writer.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::httpservice {

const merrors::Error ErrTargetNotPermitted = merrors::New("storage target not permitted");

namespace {

int64_t UnixSeconds(mconc::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The origin of an absolute URL as Learn and Permits see it; "" when it has none.
std::string OriginOf(std::string_view url) {
  // The request is built only for its parsed scheme and host and is never sent.
  auto req = mhttp::NewRequest("GET", url, nullptr);
  return req ? StorageOrigin(req->scheme, req->host) : std::string();
}

}  // namespace

std::string StorageOrigin(std::string_view scheme, std::string_view host) {
  const std::string s = mstrings::ToLower(scheme);
  if (s != "http" && s != "https") return {};
  const std::string name = mstrings::ToLower(HostHeaderHost(host));
  if (name.empty()) return {};
  std::string port = HostHeaderPort(host);
  if (port.empty()) port = s == "https" ? "443" : "80";
  return s + "://" + URLHost(name, port);
}

StorageHosts::StorageHosts() : clock_(mconc::RealClock()) {}

StorageHosts::StorageHosts(std::string path, mconc::Clock& clock, mlog::Logger logger)
    : path_(std::move(path)), clock_(clock), logger_(std::move(logger)) {
  if (!path_.empty()) load();
}

void StorageHosts::load() {
  auto text = config::internal::ReadFile(path_);
  if (!text) {
    // No file is the normal state before the first save, so it is not logged.
    if (!merrors::Is(text.error(), merrors::ErrNotExist)) {
      logger_.Warn("could not read the storage origins", mlog::String("path", path_),
                   mlog::Err(text.error()));
    }
    return;
  }
  // With exceptions off, malformed text gives a discarded value, which fails the is_object() test
  // below.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  const auto list = doc.is_object() ? doc.find("origins") : doc.end();
  if (!doc.is_object() || list == doc.end() || !list->is_array()) {
    logger_.Warn("ignoring a storage origins file that is not in its form",
                 mlog::String("path", path_));
    return;
  }
  const mconc::TimePoint now = clock_.Now();
  const int64_t now_s = UnixSeconds(now);
  const int64_t max_age_s = std::chrono::duration_cast<std::chrono::seconds>(kMaxAge).count();
  std::lock_guard lock(mu_);
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) continue;
    auto origin = entry.find("origin");
    auto learned = entry.find("learned");
    if (origin == entry.end() || !origin->is_string() || learned == entry.end() ||
        !learned->is_number_integer()) {
      continue;
    }
    const std::string text = origin->get<std::string>();
    // Only the exact form Learn records: anything else was never taught by a reply.
    if (text.empty() || OriginOf(text) != text) continue;
    // Compared as seconds first: a number far out of range must not overflow a time.
    const int64_t secs = learned->get<int64_t>();
    // kMaxAge is 604800 s: an entry 604799 s old is kept and one 604800 s old is dropped, the same
    // limit as in Permits.
    if (secs > now_s || secs <= now_s - max_age_s) continue;
    const mconc::TimePoint when{std::chrono::seconds(secs)};
    auto [it, added] = origins_.emplace(text, when);
    // An origin listed twice keeps its later time, whatever the order in the file.
    if (!added) it->second = std::max(it->second, when);
  }
  trimLocked(now);
}

void StorageHosts::trimLocked(mconc::TimePoint now) {
  std::erase_if(origins_, [now](const auto& o) { return now - o.second >= kMaxAge; });
  // Expired origins are gone by now, so they cannot push out live ones. Learn adds at most one
  // origin per call, so there this loop runs at most once; a long file may need many rounds.
  while (origins_.size() > kMaxOrigins) {
    origins_.erase(
        std::min_element(origins_.begin(), origins_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

void StorageHosts::Learn(std::string_view url) {
  std::string origin = OriginOf(url);
  if (origin.empty()) return;
  const mconc::TimePoint now = clock_.Now();
  std::unique_lock save(save_mu_, std::defer_lock);
  {
    std::lock_guard lock(mu_);
    auto it = origins_.find(origin);
    const bool changed =
        it == origins_.end() || now - it->second >= kRenewAfter || now < it->second;
    origins_[std::move(origin)] = now;
    trimLocked(now);
    if (!changed || path_.empty()) return;
  }
  // Taken only after mu_ is released, since saveLocked locks mu_ itself. A caller that waited here
  // writes the table as it is when its turn comes, so a later write never puts back an older
  // table.
  save.lock();
  if (merrors::Error err = saveLocked()) {
    logger_.Warn("could not save the storage origins", mlog::String("path", path_), mlog::Err(err));
  }
}

merrors::Error StorageHosts::saveLocked() {
  mjson::Writer w;
  w.BeginObject().Key("origins").BeginArray();
  {
    // Held only while the entries are copied out, so Permits does not wait for the disk.
    std::lock_guard lock(mu_);
    for (const auto& [origin, when] : origins_) {
      w.BeginObject()
          .Key("origin")
          .String(origin)
          .Key("learned")
          .Int(UnixSeconds(when))
          .EndObject();
    }
  }
  w.EndArray().EndObject();
  std::string text = w.Take();
  text += "\n";
  if (merrors::Error err =
          config::internal::MkdirAll(std::filesystem::path(path_).parent_path().string(), 0700))
    return err;
  return config::internal::WriteFileAtomic(path_, text, 0600);
}

bool StorageHosts::Permits(std::string_view scheme, std::string_view host) const {
  const std::string origin = StorageOrigin(scheme, host);
  if (origin.empty()) return false;
  const mconc::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = origins_.find(origin);
  // The age is tested here because an expired origin stays in the map until the next trim.
  return it != origins_.end() && now - it->second < kMaxAge;
}

}  // namespace vellicor::httpservice
