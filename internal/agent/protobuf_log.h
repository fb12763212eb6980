// The protobuf library's own messages (a malformed message from a peer, say) would go to
// standard error in a form of their own, at every level; the agent's handler writes each to the
// agent's log instead, at debug level as one JSON record, at most kProtobufLinesPerSecond.
#pragma once

#include "pkg/mconc/clock.h"
#include "pkg/mlog/logger.h"

namespace vellicor::agent {

inline constexpr int kProtobufLinesPerSecond = 10;

// Routes the protobuf library's messages to `logger` from now on (the latest call wins). Call it
// before other threads use the library: the library's handler switch is not thread-safe.
// `clock` times the rate limit and must outlive the process's use of the library.
void InstallProtobufLogHandler(const mlog::Logger& logger,
                               mconc::Clock& clock = mconc::RealClock());

}  // namespace vellicor::agent
