// The agent information uploader: finds the local address by which the agent reaches the agent
// service and, whenever it changes, reports it to the agent (the callback) and, for a tandrel
// agent, uploads the agent's version, address and ports to the agent service.
//
// Each Run is one pass and returns its failure: the periodic runner then ends, and with it the
// agent, which its supervisor starts again. The address last found is kept so that a later pass
// with the same address sends nothing; it is recorded before the upload, so a failed upload is
// not repeated by this process.
//
// Thread-safety: passes run one after another on one task; nothing else touches the uploader.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/mlog/logger.h"
#include "rollcall/worker.h"

namespace vellicor::config {
class Config;
}
namespace vellicor::mhttp {
class Client;
}

namespace vellicor::agentinfo {

// Receives the newly found address.
using AddressCallback = std::function<void(const std::string& ip)>;

class Uploader : public rollcall::Worker {
 public:
  // `logger` is used as given (the caller adds "component"); `client` is the agent service's
  // client, whose default context gives the base URL and whose Timeout limits the address
  // look-up; `cfg` is the running configuration (TandrelEnabled, OrgID, AgentID and the ports
  // in use); `callback` may be empty.
  Uploader(mlog::Logger logger, std::shared_ptr<mhttp::Client> client, std::string version,
           std::shared_ptr<const config::Config> cfg, AddressCallback callback);

  merrors::Error Cleanup() override { return {}; }
  merrors::Error Init() override { return {}; }
  // Exactly one pass; `signals` is not read.
  merrors::Error Run(rollcall::SignalChan signals) override;

 private:
  const mlog::Logger logger_;
  const std::shared_ptr<mhttp::Client> client_;
  const std::string version_;
  const AddressCallback callback_;
  const std::shared_ptr<const config::Config> cfg_;
  std::string sent_ip_;
};

std::shared_ptr<Uploader> NewUploader(mlog::Logger logger, std::shared_ptr<mhttp::Client> client,
                                      std::string version,
                                      std::shared_ptr<const config::Config> cfg,
                                      AddressCallback callback);

// The upload body: {"current_version":%q,"ip_address":%q,"port":%d,"port_protobuf":%d}.
std::string InfoBody(std::string_view version, std::string_view ip, int64_t port,
                     int64_t port_protobuf);

}  // namespace vellicor::agentinfo
