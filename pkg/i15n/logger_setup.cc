/*
 * Builds the root logger: lines go to the output and, when rings are given, to each ring.
 */
#include "pkg/i15n/logger_setup.h"

namespace vellicor::i15n {

LoggerSetup NewLoggerSetup(bool debug, std::vector<std::shared_ptr<queue::RingQueue>> rings,
                           std::shared_ptr<mlog::Output> out) {
  auto level = std::make_shared<mlog::LevelSwitch>(mlog::Level::kInfo);
  if (debug) level->Set(mlog::Level::kDebug);
  std::function<void(std::string_view)> copy;
  if (!rings.empty()) {
    copy = [rings = std::move(rings)](std::string_view line) {
      for (const auto& ring : rings) ring->Add(line);
    };
  }
  // The tee takes the level's value now, so `debug` must be applied first; the writer shares the
  // switch.
  auto sink =
      mlog::NewTeeSink(mlog::NewWriterSink(std::move(out), level), level->Get(), std::move(copy));
  return LoggerSetup{mlog::Logger(std::move(sink)), level};
}

}  // namespace vellicor::i15n
