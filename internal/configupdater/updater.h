// The remote configuration updater: pulls the agent's configuration from the agent service and
// hands it to a callback as an update function.
//
// A Tandrel agent (kind 1) pulls its service-managed settings, with the certificate the service
// issues for it and the version it should run; a KELPV2 agent (kind 2) pulls only the public key
// that verifies incoming tokens. The updater changes no configuration itself: the callback
// applies the update function where it belongs. `Run` is one pull with the default callback and
// never fails, so a periodic runner goes on whatever a pull met; `Update` lets the uploaders ask
// for an extra pull after the service rejected the agent's credential.
//
// No reply body of these pulls is ever logged: the configuration carries the credential and the
// certificate reply the private key.
//
// Thread-safety: pulls may run at once from several tasks; the updater holds no lock and shares
// nothing writable between pulls. `AgentCfg` is read by every pull (OrgID, AgentID,
// IgnoreTandrelGeneratedCert) and must not change while one runs unless the change happens on
// the pulling task itself (inside the callback).
#pragma once

#include <functional>
#include <memory>
#include <string>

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

namespace vellicor::configupdater {

// Changes a configuration record as a pull found it.
using UpdateFn = std::function<void(config::Config&)>;
// The version the service announces for this agent, with the SHA-256 (hexadecimal) of the
// executable its download address serves; both empty when nothing is announced.
struct NextVersion {
  std::string version;
  std::string sha256;
  bool operator==(const NextVersion&) const = default;
};

// Receives one pull's update function and the version the service announces.
using Callback = std::function<void(const UpdateFn& update, const NextVersion& next)>;

enum class AgentType : int { kNone = 0, kTandrel = 1, kKELPV2 = 2 };

struct Config {
  std::shared_ptr<i15n::I15N> Instrm;  // required
  // The configuration whose OrgID, AgentID and IgnoreTandrelGeneratedCert each pull reads.
  std::shared_ptr<const config::Config> AgentCfg;  // required
  // The agent service's client: base URL, credential header, attempts and delays. Required.
  std::shared_ptr<mhttp::Client> ServiceClient;
  Callback DefaultCallback;  // may be empty: Run and Update then hand nothing over
  AgentType Type = AgentType::kNone;
};

class ConfigUpdater : public rollcall::Worker {
 public:
  merrors::Error Cleanup() override = 0;
  merrors::Error Init() override = 0;
  // One pull with the default callback; always returns no error.
  merrors::Error Run(rollcall::SignalChan signals) override = 0;
  // One pull with the default callback; true when a reply was read and handed over.
  virtual bool Update() = 0;
  // One pull whose update goes to `callback`; true when a reply was read and handed over.
  virtual bool UpdateWithSpecificCallback(const Callback& callback) = 0;
};

std::shared_ptr<ConfigUpdater> NewStandardConfigUpdater(Config config);

}  // namespace vellicor::configupdater
