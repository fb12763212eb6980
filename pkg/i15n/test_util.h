// Helpers shared by this package's tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/mlog/logger.h"

namespace vellicor::i15n::testutil {

// Collects the lines of a debug-level logger.
class Lines {
 public:
  // The sink captures `this`, so the collector must outlive every logger made here and must not be
  // moved.
  mlog::Logger Logger() {
    return mlog::Logger(
        mlog::NewWriterSink(mlog::FuncOutput([this](std::string_view l) {
                              std::lock_guard lock(mu_);
                              lines_.emplace_back(l);
                            }),
                            std::make_shared<mlog::LevelSwitch>(mlog::Level::kDebug)));
  }
  // Returns a copy, so callers can go through the lines without holding the lock while others log.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Adds no separator; the lines bring their own newlines.
  std::string All() {
    std::string s;
    for (const auto& l : Get()) s += l;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vellicor::i15n::testutil
