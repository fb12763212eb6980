#include "internal/agent/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <mutex>
#include <string>

#include "pkg/mlog/limiter.h"

namespace vellicor::agent {
namespace {

struct Target {
  mlog::Logger logger;
  mlog::Limiter limiter;
};

std::mutex mu;
// Guarded by mu; replaced by each install, never freed while the library may call.
Target* target = nullptr;

void Handle(google::protobuf::LogLevel level, const char* filename, int line,
            const std::string& message) {
  static constexpr const char* kLevels[] = {"info", "warning", "error", "fatal"};
  const char* name =
      level >= google::protobuf::LOGLEVEL_INFO && level <= google::protobuf::LOGLEVEL_FATAL
          ? kLevels[level]
          : "";
  std::lock_guard lock(mu);
  uint64_t held = 0;
  if (target == nullptr || !target->limiter.Allow(&held)) return;
  target->logger.Debug("protobuf library message", mlog::String("component", "protobuf"),
                       mlog::String("severity", name), mlog::String("file", filename),
                       mlog::Int("line", line), mlog::String("message", message),
                       mlog::Uint("held", held));
}

}  // namespace

void InstallProtobufLogHandler(const mlog::Logger& logger, mconc::Clock& clock) {
  {
    std::lock_guard lock(mu);
    // Every use of the target is under mu, so the previous one can go.
    delete target;
    target = new Target{
        logger, mlog::Limiter(std::chrono::milliseconds(1000) / kProtobufLinesPerSecond, clock)};
  }
  google::protobuf::SetLogHandler(&Handle);
}

}  // namespace vellicor::agent
