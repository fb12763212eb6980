#include "internal/loguploader/uploader.h"

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/go.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/queue/ring.h"

namespace vellicor::loguploader {

namespace {

constexpr std::string_view k401Prefix = "server gave unexpected response status 401:";

}  // namespace

StandardLogUploader::StandardLogUploader(Config c, std::shared_ptr<queue::RingQueue> ring)
    : agentCfg_(std::move(c.AgentCfg)),
      logger_(c.Instrm->Logger().With(mlog::String("component", "loguploader"),
                                      mlog::Uint("subprocess_id", i15n::NewID()))),
      serviceClient_(mhttp::NewContextualClient(
          mhttp::ContextWithLogger(c.ServiceClient->DefaultContext(), logger_), c.ServiceClient)),
      updateConfig_(std::move(c.UpdateConfig)),
      metricLines_(c.Instrm->Counter("loguploader", "lines")),
      metricLinesFailed_(c.Instrm->Counter("loguploader", "lines_failed")),
      queue_(std::move(ring)) {}

StandardLogUploader::~StandardLogUploader() { pulls_.Wait(); }

merrors::Error StandardLogUploader::Cleanup() {
  pulls_.Wait();
  return {};
}

merrors::Error StandardLogUploader::Run(rollcall::SignalChan) {
  std::string text;
  queue::RingWriterFunc take([&text](std::string_view line) -> merrors::Result<size_t> {
    text.append(line);
    return line.size();
  });
  const int n = queue_ ? queue_->Messages(take, true) : 0;
  if (n == 0) {
    logger_.Debug("nothing to upload");
    return {};
  }
  const config::Config& cfg = *agentCfg_;
  auto sent =
      serviceClient_->Attempt(serviceClient_->DefaultContext(), "POST",
                              "/api/v1/orgs/" + cfg.OrgID + "/vellicors/" + cfg.AgentID + "/logs",
                              "text/plain", text, true, false);
  if (sent) {
    metricLines_->Add(n);
    return {};
  }
  metricLinesFailed_->Add(n);
  const merrors::Error& err = sent.error();
  if (!err.Text().starts_with(k401Prefix)) {
    logger_.Error("uploader.serviceClient.Attempt error", mlog::Err(err));
    return {};
  }
  logger_.Error("uploader.serviceClient.Attempt error; 401, so calling updateConfig",
                mlog::Err(err));
  if (updateConfig_) {
    pulls_.Add();
    mconc::Go([this] {
      updateConfig_();
      pulls_.Done();
    });
  }
  return {};
}

std::shared_ptr<StandardLogUploader> NewStandardLogUploader(
    Config config, std::shared_ptr<queue::RingQueue> ring) {
  return std::make_shared<StandardLogUploader>(std::move(config), std::move(ring));
}

}  // namespace vellicor::loguploader
