// A child's output read line by line, so one stream can be logged record by record.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "pkg/mconc/event.h"

namespace vellicor::rollcall::workercmd {

// The longest piece of a line handed on at once: a longer line comes out in pieces of this size,
// so a writer that never ends its line cannot stop the pipe from draining.
inline constexpr size_t kMaxLinePiece = 64 * 1024;

// How long a reader that has been told to stop goes on reading a pipe that keeps bringing data.
inline constexpr std::chrono::seconds kStoppedDrainLimit{1};

// Reads `fd` until end of file and calls `emit` for each line (without its line end) or piece of
// a long line; a last line without line end is emitted too. Once `stop` is set, it also returns
// when nothing has arrived for a tenth of a second, and at the latest kStoppedDrainLimit later:
// a grandchild may keep the pipe open, and may go on writing. Does not close `fd`.
void CopyLines(int fd, const std::function<void(std::string_view)>& emit, const mconc::Event* stop);

}  // namespace vellicor::rollcall::workercmd
