// A long command's progress on a terminal: one line on standard error, drawn over itself, with
// what is done of the whole (requests or bytes), the rate so far and the time left. It is drawn
// at the first update and then at most once per Progress::kInterval however often it is
// updated, and cleared before the command prints its result, so that standard output never
// holds any of it. Without a terminal on standard error nothing is drawn at all.
//
// Thread-safety: Update may be called from any number of threads at once; Clear once the
// updates have ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/mconc/clock.h"

namespace vellicor::cmd {

enum class ProgressUnit { kRequests, kBytes };

// The line: "1,234 of 10,000 requests, 812 per second, 11s left" or "52 MB of 200 MB, 10.5 MB/s,
// 15s left". A total of 0 (or one passed already) shows no fraction; the time left is what the
// rate so far needs for the rest, or `at_least` less `elapsed` when that is longer; none is shown
// before anything is done.
std::string ProgressText(ProgressUnit unit, int64_t done, int64_t total, mconc::Duration elapsed,
                         mconc::Duration at_least = {});

// True when standard error is a terminal, where a progress line may go.
bool ProgressTerminal();

class Progress {
 public:
  // Redraws at most four times a second: often enough to see a transfer move, rarely enough
  // that the drawing costs nothing beside it.
  static constexpr mconc::Duration kInterval = std::chrono::milliseconds(250);

  struct Options {
    ProgressUnit unit = ProgressUnit::kRequests;
    int64_t total = 0;
    mconc::Duration at_least{};
    mconc::Clock* clock = &mconc::RealClock();
    // Where the line goes; none draws nothing. ForTerminal gives standard error when it is a
    // terminal.
    std::function<void(std::string_view)> write;
  };
  // The writer to standard error when it is a terminal, else none.
  static std::function<void(std::string_view)> ForTerminal();

  explicit Progress(Options options);
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool shown() const { return static_cast<bool>(o_.write); }
  // `done` so far; drawn when nothing was drawn yet or kInterval has passed since the last draw.
  // The rate and the time left show from the first interval on.
  void Update(int64_t done);
  // Blanks the line and leaves the cursor at its start; no further updates are drawn.
  void Clear();

 private:
  Options o_;
  const mconc::TimePoint start_;
  // Nanoseconds since start_ of the next draw; below 0 once cleared.
  std::atomic<int64_t> next_draw_{0};
  std::mutex mu_;     // one draw at a time
  size_t drawn_ = 0;  // the width of the line on the terminal, under mu_
};

}  // namespace vellicor::cmd
