#include "internal/configupdater/upload_failures.h"

#include "pkg/mconc/spawn.h"

namespace vellicor::configupdater {

UploadFailures::UploadFailures(std::function<bool()> update_config)
    : update_config_(std::move(update_config)) {}

void UploadFailures::Report(const mlog::Logger& logger, const merrors::Error& err) {
  if (!err.Text().starts_with(k401Prefix)) {
    logger.Error("uploader.serviceClient.Attempt error", mlog::Err(err));
    return;
  }
  logger.Error("uploader.serviceClient.Attempt error; 401, so calling updateConfig",
               mlog::Err(err));
  if (!update_config_) return;
  pulls_.Add();
  mconc::Spawn([this] {
    update_config_();
    pulls_.Done();
  });
}

void UploadFailures::Wait() { pulls_.Wait(); }

}  // namespace vellicor::configupdater
