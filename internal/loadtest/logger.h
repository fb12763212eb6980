// The log of the load-test commands: JSON lines (the mlog form) with two additions. Lines at
// error level carry "stacktrace", the call stack that logged them. And lines are sampled per
// second of the clock: of the lines with the same level and message, the first 100 in a second
// are written, then every 100th, so a job whose every request fails cannot flood the terminal.
#pragma once

#include <memory>

#include "pkg/mconc/clock.h"
#include "pkg/mlog/logger.h"

namespace vellicor::loadtest {

inline constexpr int kSampleFirst = 100;
inline constexpr int kSampleThereafter = 100;

// A sink that samples as above and writes to `out` while `level` lets a line through. `clock`
// (not owned) must outlive the sink.
std::shared_ptr<mlog::Sink> NewSampledSink(std::shared_ptr<mlog::Output> out,
                                           std::shared_ptr<const mlog::LevelSwitch> level,
                                           mconc::Clock& clock);

// The commands' logger: standard error, info, or debug when `debug` is set.
mlog::Logger NewLoadTestLogger(bool debug);

}  // namespace vellicor::loadtest
