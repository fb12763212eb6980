/*
 * Cuts the bytes of a descriptor into lines. Each pass checks the stop event, polls, reads one
 * block into a carry-over buffer and emits what is complete there; the unfinished tail waits for
 * the next pass and is emitted when the loop ends.
 */
#include "rollcall/workercmd/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

namespace vellicor::rollcall::workercmd {

void CopyLines(int fd, const std::function<void(std::string_view)>& emit,
               const mconc::Event* stop) {
  std::string pending;
  char buf[16 * 1024];
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  for (;;) {
    if (stop != nullptr && stop->IsSet()) {
      const auto now = std::chrono::steady_clock::now();
      if (!stopped_at) stopped_at = now;
      // A writer that never pauses gets this long to be drained, no more.
      if (now - *stopped_at >= kStoppedDrainLimit) break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (stop != nullptr && stop->IsSet()) break;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t from = 0;
    for (;;) {
      const size_t nl = pending.find('\n', from);
      if (nl == std::string::npos) {
        // A tail this long is emitted without waiting for its line end: of 70000 bytes, 65536 go
        // out and 4464 stay pending.
        if (pending.size() - from < kMaxLinePiece) break;
        emit(std::string_view(pending).substr(from, kMaxLinePiece));
        from += kMaxLinePiece;
        continue;
      }
      std::string_view line = std::string_view(pending).substr(from, nl - from);
      while (line.size() > kMaxLinePiece) {
        emit(line.substr(0, kMaxLinePiece));
        line.remove_prefix(kMaxLinePiece);
      }
      emit(line);
      from = nl + 1;
    }
    // Erased once per read, after the inner loop, because the views given to emit point into this
    // buffer.
    pending.erase(0, from);
  }
  if (!pending.empty()) emit(pending);
}

}  // namespace vellicor::rollcall::workercmd
