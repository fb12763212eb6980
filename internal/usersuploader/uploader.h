// The users uploader: records who uses the agent's HTTP service and reports it.
//
// The HTTP service calls RecordAuthInfo for every request; it keeps the latest sighting per
// editor (the sighting key: client host, forwarding header and the credentials' three ids).
// Each Run is one pass: the sightings collected since the last pass are posted to the agent
// service as a JSON array, oldest "seen" first, and, once a day when the organisation has opted
// in, the number of distinct editors seen goes to the analytics service. A failed upload keeps
// its sightings for the next pass (a newer sighting of the same editor wins); a rejected
// credential (401) also starts a configuration pull in a task of its own.
//
// Both tables hold at most kMaxKeys distinct keys until the next upload or count: the keys of
// the sightings come from the requests (the "X-Forwarded-For" header is chosen by the client),
// so without a bound one client could fill the memory. Further new keys are dropped and their
// number is logged at the next pass.
//
// Thread-safety: RecordAuthInfo runs on every request task at once and holds one mutex only to
// store one sighting and one key. Run runs on one task at a time (the periodic runner's) and
// holds the mutex only to swap a table out or to merge a failed batch back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"
#include "internal/httpservice/service.h"
#include "pkg/mconc/clock.h"
#include "pkg/mtime/time.h"
#include "rollcall/worker.h"

namespace vellicor::config {
class Config;
}
namespace vellicor::i15n {
class I15N;
}
namespace vellicor::mhttp {
class Client;
}
namespace vellicor::mjson {
class Writer;
}

namespace vellicor::usersuploader {

// The most distinct keys each table holds between two uploads (sightings) or counts (editors).
inline constexpr size_t kMaxKeys = 100000;
// The least time between two editor counts.
inline constexpr mconc::Duration kEditorCountPeriod = std::chrono::hours(24);

struct Config {
  std::shared_ptr<i15n::I15N> Instrm;  // required
  // The agent's client of the agent service: its base URL, the service credential as
  // "Authorization" of every attempt, and the agent service's attempts and delays. Required.
  std::shared_ptr<mhttp::Client> ServiceClient;
  // Starts a configuration pull; may be empty.
  std::function<bool()> UpdateConfig;
  // The running settings: OrgID, AgentID, PLEXONOptIn, PLEXONAgentUUID, EnvironmentType.
  std::shared_ptr<const config::Config> AgentCfg;  // required
  // The analytics ingestion service's base URL, which the editor count goes to.
  std::string PLEXONURL;  // empty: plexoncli::kIngestionURL
  // Stamps the sightings and the events and runs the 24-hour schedule; null: the real clock.
  mconc::Clock* Clock = nullptr;
};

class UsersUploader : public httpservice::UsersUploader, public rollcall::Worker {
 public:
  // Does nothing but wait for a configuration pull still running.
  merrors::Error Cleanup() override = 0;
  merrors::Error Init() override = 0;
  void RecordAuthInfo(std::string_view remote_addr, std::string_view forwarded_for,
                      const auth::Info& info) override = 0;
  // One pass; always returns no error and never reads `signals`.
  merrors::Error Run(rollcall::SignalChan signals) override = 0;
};

std::shared_ptr<UsersUploader> NewStandardUsersUploader(Config config);

// The 128-bit FNV-1 digest, most significant byte first, of the remote address's host part
// (empty when the address has no port), the forwarding header and the three ids, each followed
// by a 0x00 byte.
using SightingKey = std::array<uint8_t, 16>;
SightingKey SightingKeyOf(std::string_view remote_addr, std::string_view forwarded_for,
                          std::string_view org_id, std::string_view project_id,
                          std::string_view user_id);

// One sighting as it is uploaded.
struct userSighting {
  std::string RemoteAddr;     // "remote_addr", left out when empty
  std::string XForwardedFor;  // "x_forwarded_for", left out when empty
  std::string OrgID;          // "org_id", left out when empty
  std::string ProjectID;      // "project_id", left out when empty
  std::string UserID;         // "user_id", left out when empty
  mtime::TimePoint Seen;      // "seen": RFC 3339 in local time, up to nine fraction digits

  std::string JSON() const;
  void Write(mjson::Writer& w) const;
};

}  // namespace vellicor::usersuploader
