/*
 * Moves the ring's lines into one string, posts it in a single request and adds the line count to
 * one of two counters, depending on the outcome. The ring is drained before the request goes out,
 * so a failure has only the count left to record. Failures then pass to failures_, whose
 * outstanding work both Cleanup and the destructor wait for.
 */
#include "internal/loguploader/uploader.h"

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/queue/ring.h"

namespace vellicor::loguploader {

// service_client_ is built from logger_, so logger_ must stay declared before it in the class:
// members are initialised in declaration order, not in the order of this list.
StandardLogUploader::StandardLogUploader(Config c, std::shared_ptr<queue::RingQueue> ring)
    : agent_cfg_(std::move(c.AgentCfg)),
      logger_(c.Instrm->Logger().With(mlog::String("component", "loguploader"),
                                      mlog::Uint("subprocess_id", i15n::NewID()))),
      service_client_(mhttp::NewContextualClient(
          mhttp::ContextWithLogger(c.ServiceClient->DefaultContext(), logger_), c.ServiceClient)),
      metric_lines_(c.Instrm->Counter("loguploader", "lines")),
      metric_lines_failed_(c.Instrm->Counter("loguploader", "lines_failed")),
      queue_(std::move(ring)),
      failures_(std::move(c.UpdateConfig)) {}

StandardLogUploader::~StandardLogUploader() { failures_.Wait(); }

merrors::Error StandardLogUploader::Cleanup() {
  failures_.Wait();
  return {};
}

merrors::Error StandardLogUploader::Run(rollcall::SignalChan) {
  std::string text;
  // Lines are joined with nothing between them, so each must bring its own newline.
  queue::RingWriterFunc take([&text](std::string_view line) -> merrors::Result<size_t> {
    text.append(line);
    return line.size();
  });
  // A null ring is treated as an empty one.
  const int n = queue_ ? queue_->Messages(take, true) : 0;
  if (n == 0) {
    logger_.Debug("nothing to upload");
    return {};
  }
  const config::Config& cfg = *agent_cfg_;
  auto sent =
      service_client_->Attempt(service_client_->DefaultContext(), "POST",
                               "/api/v1/orgs/" + cfg.OrgID + "/vellicors/" + cfg.AgentID + "/logs",
                               "text/plain", text, true, false);
  if (sent) {
    metric_lines_->Add(n);
    return {};
  }
  metric_lines_failed_->Add(n);
  failures_.Report(logger_, sent.error());
  return {};
}

std::shared_ptr<StandardLogUploader> NewStandardLogUploader(
    Config config, std::shared_ptr<queue::RingQueue> ring) {
  return std::make_shared<StandardLogUploader>(std::move(config), std::move(ring));
}

}  // namespace vellicor::loguploader
