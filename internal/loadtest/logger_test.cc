/*
 * Checks the sampling and the stack traces by logging through a real logger into memory. A fake
 * clock drives both the sink and the logger, so a second passes only when the test advances it.
 * The captured lines are then parsed as JSON and counted or inspected.
 */
#include "internal/loadtest/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vellicor::loadtest {
namespace {

using namespace std::chrono_literals;

// Output's callback keeps a pointer to this object, so it must outlive the sinks that write to it;
// the tests declare it before the logger for that reason.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<mlog::Output> Output() {
    return mlog::FuncOutput([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  size_t Count(std::string_view msg) {
    std::lock_guard lock(mu);
    size_t n = 0;
    // The comparison adds 1 for each line whose decoded message equals msg.
    for (const auto& l : lines) n += nlohmann::json::parse(l)["msg"] == msg;
    return n;
  }
};

TEST(LoadTestLogger, SamplesEachLevelAndMessagePerSecond) {
  mconc::FakeClock clock;
  Captured out;
  auto level = std::make_shared<mlog::LevelSwitch>(mlog::Level::kDebug);
  mlog::Logger log(NewSampledSink(out.Output(), level, clock), &clock);
  // 250 in one second: the first 100, then the 200th.
  for (int i = 0; i < 250; ++i) log.Debug("put job error", mlog::Int("i", i));
  EXPECT_EQ(out.Count("put job error"), 101u);
  // Another message and another level keep counts of their own.
  for (int i = 0; i < 150; ++i) log.Debug("get job error");
  for (int i = 0; i < 150; ++i) log.Info("put job error");
  EXPECT_EQ(out.Count("get job error"), 100u);
  // The 101 debug lines from before plus the first 100 of the 150 info lines.
  EXPECT_EQ(out.Count("put job error"), 201u);
  // A new second starts over.
  clock.Advance(1s);
  for (int i = 0; i < 100; ++i) log.Debug("put job error");
  EXPECT_EQ(out.Count("put job error"), 301u);
  // The written lines are the first hundred and the 200th of the first second.
  EXPECT_EQ(nlohmann::json::parse(out.lines[99])["i"], 99);
  // Index 100 is the 101st line written, and i counts from 0, so the 200th call carries 199.
  EXPECT_EQ(nlohmann::json::parse(out.lines[100])["i"], 199);
}

TEST(LoadTestLogger, ErrorLinesCarryTheStack) {
  mconc::FakeClock clock;
  Captured out;
  mlog::Logger log(NewSampledSink(out.Output(), std::make_shared<mlog::LevelSwitch>(), clock),
                   &clock);
  log.Error("json decode error", mlog::String("error", "EOF"));
  log.Info("load test client ready", mlog::String("addr", "127.0.0.1:1"));
  log.Debug("hidden at info");
  // Stops the test on a wrong count, since the lines are indexed below; the debug line must have
  // been held back by the default level.
  ASSERT_EQ(out.lines.size(), 2u);
  const auto error = nlohmann::json::parse(out.lines[0]);
  EXPECT_EQ(error["level"], "error");
  EXPECT_EQ(error["error"], "EOF");
  ASSERT_TRUE(error.contains("stacktrace"));
  EXPECT_FALSE(error["stacktrace"].get<std::string>().empty());
  EXPECT_TRUE(out.lines[0].ends_with("}\n"));
  EXPECT_FALSE(nlohmann::json::parse(out.lines[1]).contains("stacktrace"));
}

}  // namespace
}  // namespace vellicor::loadtest
