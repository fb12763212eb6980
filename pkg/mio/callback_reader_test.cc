/*
 * Runs CallbackReader over a scripted reader and compares what the caller receives with what the
 * callback saw. The script gives up one step per read, so the expectations follow its entries in
 * order.
 */
#include "pkg/mio/callback_reader.h"

#include <gtest/gtest.h>

#include <deque>

namespace vellicor::mio {
namespace {

// One scripted read: `n` bytes, or `err` when set.
struct Step {
  size_t n = 0;
  merrors::Error err;
};

// Returns the scripted results in order, then EOF.
class ScriptedReader : public Reader {
 public:
  explicit ScriptedReader(std::deque<Step> script) : script_(std::move(script)) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (script_.empty()) return merrors::Fail(merrors::ErrEOF);
    Step step = script_.front();
    script_.pop_front();
    if (step.err) return merrors::Fail(step.err);
    // step.n is not clamped to the buffer, so a script must not ask for more than the caller
    // offers.
    std::fill_n(buf.begin(), step.n, uint8_t{'x'});
    return step.n;
  }

 private:
  std::deque<Step> script_;
};

TEST(CallbackReaderTest, ReportsEveryReadAndPassesResultsUnchanged) {
  const merrors::Error boom = merrors::New("boom");
  // An empty success and a failure both report 0. The fifth read finds the script used up and adds
  // the last 0, giving 3, 0, 0, 5, 0.
  ScriptedReader inner({{3}, {0}, {0, boom}, {5}});
  std::vector<size_t> seen;
  CallbackReader reader(inner, [&](size_t n) { seen.push_back(n); });
  uint8_t buf[8];
  EXPECT_EQ(*reader.Read(buf), 3u);
  EXPECT_EQ(*reader.Read(buf), 0u);
  auto failed = reader.Read(buf);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), boom);
  EXPECT_EQ(*reader.Read(buf), 5u);
  auto end = reader.Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(merrors::Is(end.error(), merrors::ErrEOF));
  EXPECT_EQ(seen, (std::vector<size_t>{3, 0, 0, 5, 0}));
}

TEST(CallbackReaderTest, WithoutCallback) {
  ScriptedReader inner(std::deque<Step>{Step{2}});
  CallbackReader reader(inner, nullptr);
  uint8_t buf[4];
  EXPECT_EQ(*reader.Read(buf), 2u);
  EXPECT_FALSE(reader.Read(buf).has_value());
}

}  // namespace
}  // namespace vellicor::mio
