// The log uploader: the worker that sends the agent's recent log lines to the agent service.
//
// The root logger copies its lines into a bounded ring; each Run is one pass that empties the
// ring, oldest line first, and posts its lines as one plain text. Lines of a failed upload are
// not put back, only counted (`ksv_agent_loguploader_lines_failed`); lines the logger writes
// during a pass wait in the ring for the next one. A rejected credential (the 401 text) starts
// one configuration pull in a task of its own; Cleanup waits for pulls still running. No pass
// fails.
//
// Thread-safety: Init, Run and Cleanup follow the worker life cycle (one task at a time); the
// ring guards itself, and taking its lines holds its lock only for the copy.
#pragma once

#include <functional>
#include <memory>

#include "internal/configupdater/upload_failures.h"
#include "pkg/mlog/logger.h"
#include "rollcall/worker.h"

namespace vellicor::config {
class Config;
}
namespace vellicor::i15n {
class Counter;
class I15N;
}  // namespace vellicor::i15n
namespace vellicor::mhttp {
class Client;
}
namespace vellicor::queue {
class RingQueue;
}

namespace vellicor::loguploader {

struct Config {
  std::shared_ptr<i15n::I15N> Instrm;              // required
  std::shared_ptr<const config::Config> AgentCfg;  // OrgID, AgentID; required
  // The agent-service client with the agent's credential on every attempt; required.
  std::shared_ptr<mhttp::Client> ServiceClient;
  // One configuration pull; empty: nothing happens on a 401.
  std::function<bool()> UpdateConfig;
};

class StandardLogUploader : public rollcall::Worker {
 public:
  StandardLogUploader(Config config, std::shared_ptr<queue::RingQueue> ring);
  ~StandardLogUploader() override;

  merrors::Error Cleanup() override;
  merrors::Error Init() override { return {}; }
  // One pass; always returns no error and never reads `signals`.
  merrors::Error Run(rollcall::SignalChan signals) override;

 private:
  const std::shared_ptr<const config::Config> agent_cfg_;
  const mlog::Logger logger_;
  const std::shared_ptr<mhttp::Client> service_client_;
  const std::shared_ptr<i15n::Counter> metric_lines_, metric_lines_failed_;
  const std::shared_ptr<queue::RingQueue> queue_;
  // The configuration pulls a refused upload started; waited for before the uploader goes.
  configupdater::UploadFailures failures_;
};

std::shared_ptr<StandardLogUploader> NewStandardLogUploader(Config config,
                                                            std::shared_ptr<queue::RingQueue> ring);

}  // namespace vellicor::loguploader
