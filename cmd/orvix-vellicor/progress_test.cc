#include "cmd/orvix-vellicor/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vellicor::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ProgressTextTest, DoneOfTheWholeRateAndTimeLeft) {
  struct Case {
    ProgressUnit unit;
    int64_t done, total;
    mconc::Duration elapsed, at_least;
    std::string want;
  };
  const Case cases[] = {
      {ProgressUnit::kRequests, 0, 10000, 0s, 0s, "0 of 10,000 requests"},
      {ProgressUnit::kRequests, 2500, 10000, 5s, 0s,
       "2,500 of 10,000 requests, 500 per second, 15s left"},
      {ProgressUnit::kRequests, 10000, 10000, 20s, 0s, "10,000 of 10,000 requests, 500 per second"},
      // Past its count a run that must last a while goes on: no fraction, the time it still has.
      {ProgressUnit::kRequests, 12000, 10000, 6s, 1min,
       "12,000 requests, 1.95K per second, 54s left"},
      {ProgressUnit::kRequests, 1500, 100000, 1s, 0s,
       "1,500 of 100,000 requests, 1.46K per second, 1m6s left"},
      {ProgressUnit::kBytes, 50 << 20, 200 << 20, 5s, 0s, "50 MB of 200 MB, 10 MB/s, 15s left"},
      // A part of a second left still shows as a second.
      {ProgressUnit::kBytes, 900, 1001, 1s, 0s, "900B of 0.98 KB, 900B/s, 1s left"},
      {ProgressUnit::kBytes, 0, 0, 1s, 0s, "0B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressText(c.unit, c.done, c.total, c.elapsed, c.at_least), c.want) << c.want;
  }
}

struct Drawn {
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Writer() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// However often it is updated, the line is drawn at once and then once per interval at most.
TEST(ProgressTest, DrawnAtOnceThenAtMostOncePerInterval) {
  mconc::FakeClock clock;
  Drawn drawn;
  Progress p(
      {.unit = ProgressUnit::kRequests, .total = 1000, .clock = &clock, .write = drawn.Writer()});
  clock.Advance(1ms);
  for (int i = 0; i <= 100; ++i) {
    p.Update(i * 10);
    clock.Advance(10ms);
  }
  // Updates over one second: at 0, 250, 500, 750 and 1000 ms.
  ASSERT_EQ(drawn.lines.size(), 5u);
  // The first line, a moment after the start, has no rate yet.
  EXPECT_EQ(drawn.lines[0], "\r0 of 1,000 requests");
  EXPECT_EQ(drawn.lines[1], "\r250 of 1,000 requests, 996 per second, 1s left");
  for (const auto& l : drawn.lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
}

// Clearing blanks the widest line drawn and stops the drawing.
TEST(ProgressTest, ClearBlanksTheLineAndEndsTheDrawing) {
  mconc::FakeClock clock;
  Drawn drawn;
  Progress p({.unit = ProgressUnit::kBytes, .clock = &clock, .write = drawn.Writer()});
  p.Update(123456789);
  clock.Advance(Progress::kInterval);
  p.Update(123456790);
  ASSERT_EQ(drawn.lines.size(), 2u);
  const size_t width = std::max(drawn.lines[0].size(), drawn.lines[1].size()) - 1;
  p.Clear();
  clock.Advance(Progress::kInterval);
  p.Update(123456791);
  p.Clear();
  ASSERT_EQ(drawn.lines.size(), 3u);
  EXPECT_EQ(drawn.lines[2], "\r" + std::string(width, ' ') + "\r");
}

TEST(ProgressTest, WithoutAWriterNothingIsDrawn) {
  Progress p({.unit = ProgressUnit::kBytes, .total = 10});
  EXPECT_FALSE(p.shown());
  p.Update(5);
  p.Clear();
}

}  // namespace
}  // namespace vellicor::cmd
