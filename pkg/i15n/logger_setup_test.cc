/*
 * Tests how the level switch and the starting level together decide which lines reach the output
 * and which reach the rings. Each test collects the output in an Out, logs through what
 * NewLoggerSetup returns, reads the rings back with Ring, and compares whole lines or just the
 * messages that Msgs cuts out.
 */
#include "pkg/i15n/logger_setup.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vellicor::i15n {
namespace {

using Lines = std::vector<std::string>;

struct Out {
  std::mutex mu;
  Lines lines;
  // The returned function holds `this`, so the Out must stay in place and outlive each logger
  // writing to it; the tests declare it before the setup for that reason.
  std::shared_ptr<mlog::Output> Output() {
    return mlog::FuncOutput([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
};

Lines Ring(queue::RingQueue& ring) {
  Lines out;
  queue::RingWriterFunc w([&](std::string_view l) -> merrors::Result<size_t> {
    out.emplace_back(l);
    return l.size();
  });
  ring.Messages(w, false);
  return out;
}

// The messages of `lines`, in order.
Lines Msgs(const Lines& lines) {
  Lines m;
  for (const auto& l : lines) {
    // The 7 skips the key, its colon and the opening quote. The cut ends at the next quote, so the
    // messages logged here must contain none.
    const size_t at = l.find("\"msg\":\"") + 7;
    m.push_back(l.substr(at, l.find('"', at) - at));
  }
  return m;
}

void LogAll(const mlog::Logger& log, const char* tag) {
  const std::string t(tag);
  log.Debug(t + "-debug");
  log.Info(t + "-info");
  log.Error(t + "-error");
}

TEST(LoggerSetup, StartedAtInfoNeverCopiesDebugIntoRings) {
  Out out;
  auto ring = queue::NewStringRingQueue(10);
  auto setup = NewLoggerSetup(false, {ring}, out.Output());
  EXPECT_EQ(setup.level->Get(), mlog::Level::kInfo);
  LogAll(setup.logger, "a");
  // From here the switch admits debug lines, but the rings keep the starting level: b-debug shows
  // up in the output alone.
  setup.level->Set(mlog::Level::kDebug);
  LogAll(setup.logger, "b");
  EXPECT_EQ(Msgs(out.lines), (Lines{"a-info", "a-error", "b-debug", "b-info", "b-error"}));
  EXPECT_EQ(Msgs(Ring(*ring)), (Lines{"a-info", "a-error", "b-info", "b-error"}));
}

TEST(LoggerSetup, StartedAtDebugFollowsTheSwitch) {
  Out out;
  auto ring = queue::NewStringRingQueue(10);
  auto setup = NewLoggerSetup(true, {ring}, out.Output());
  EXPECT_EQ(setup.level->Get(), mlog::Level::kDebug);
  LogAll(setup.logger, "a");
  setup.level->Set(mlog::Level::kInfo);
  LogAll(setup.logger.With(mlog::String("component", "x")), "b");  // children share the switch
  const Lines want = {"a-debug", "a-info", "a-error", "b-info", "b-error"};
  EXPECT_EQ(Msgs(out.lines), want);
  EXPECT_EQ(Msgs(Ring(*ring)), want);
  EXPECT_EQ(out.lines, Ring(*ring));  // the rings hold the very lines of the output
}

TEST(LoggerSetup, ChildLineKeyOrderAndEveryRing) {
  Out out;
  auto r1 = queue::NewStringRingQueue(10);
  auto r2 = queue::NewStringRingQueue(10);
  auto setup = NewLoggerSetup(false, {r1, r2}, out.Output());
  auto root = setup.logger.With(mlog::String("agent_id", "id-1"), mlog::String("agent_name", "n"));
  root.With(mlog::String("component", "cache"), mlog::Uint("subprocess_id", 4))
      .Info("opened", mlog::Int("entries", 2));
  // Stops the test here if nothing was written, since the next step reads the first element.
  ASSERT_EQ(out.lines.size(), 1u);
  const std::string& l = out.lines[0];
  // The timestamp changes from run to run, so the line is checked in two pieces around it: the
  // first 24 characters, ending in the century's "20", and the rest from the timestamp's closing
  // quote.
  const size_t ts_end = l.find("\",\"msg\"");
  ASSERT_EQ(l.substr(0, 24), R"({"level":"info","ts":"20)");
  EXPECT_EQ(l.substr(ts_end),
            R"(","msg":"opened","agent_id":"id-1","agent_name":"n","component":"cache",)"
            R"("subprocess_id":4,"entries":2})"
            "\n");
  EXPECT_EQ(Ring(*r1), out.lines);
  EXPECT_EQ(Ring(*r2), out.lines);
}

TEST(LoggerSetup, NoRingsStillWritesTheOutput) {
  Out out;
  auto setup = NewLoggerSetup(false, {}, out.Output());
  setup.logger.Warn("w");
  EXPECT_EQ(Msgs(out.lines), Lines{"w"});
}

}  // namespace
}  // namespace vellicor::i15n
