/*
 * Tests the CPU monitor with scripted readings, a fake clock and a sink that stands in for the
 * ring of samples. The sampling test runs the monitor on its own thread and moves in lockstep with
 * it: wait for the timer, advance the clock, receive the sample. The other tests call Init and
 * Usage directly and compare error texts, results and log lines.
 */
#include "internal/resourcemonitor/cpu_monitor.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "pkg/mconc/chan.h"

namespace vellicor::resourcemonitor {
namespace {

using namespace std::chrono_literals;

// Hands out scripted readings (or errors) in order.
struct ScriptedCommands : sys::Commands {
  std::mutex mu;
  std::deque<merrors::Result<sys::RunTime>> script;
  // The script must hold an entry for every call, as front on an empty deque is undefined. Run
  // takes one reading before its loop and one per tick, so three ticks need four entries.
  merrors::Result<sys::RunTime> GetRunTime() override {
    std::lock_guard lock(mu);
    auto r = script.front();
    script.pop_front();
    return r;
  }
};

// Passes every sample on to the test; Average is what the test sets.
struct SampleSink : queue::Float64 {
  // The channel carries samples from the monitor's thread to the test's, so receiving one also
  // shows that the tick was handled.
  mconc::Chan<double> samples{16};
  double average = 0;
  void Add(double v) override { samples.Send(v); }
  double Average() override { return average; }
};

// Collects log lines in memory. The logger's callback holds a pointer to this object, so it must
// outlive every logger made from it; the mutex is there because Run logs from another thread.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  mlog::Logger Logger() {
    return mlog::Logger(mlog::NewWriterSink(mlog::FuncOutput([this](std::string_view l) {
                                              std::lock_guard lock(mu);
                                              lines.emplace_back(l);
                                            }),
                                            std::make_shared<mlog::LevelSwitch>()));
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string s;
    for (auto& l : lines) s += l;
    return s;
  }
};

TEST(CPUMonitor, InitChecksInOrder) {
  Lines lines;
  auto cmds = std::make_shared<ScriptedCommands>();
  auto ring = std::make_shared<SampleSink>();
  struct Case {
    bool logger, metrics, commands;
    const char* want;
  };
  // Each case supplies one dependency more than the last, so each reaches the next check in Init.
  const Case cases[] = {
      {false, false, false, "CPU Monitor: Logger is nil"},
      {true, false, false, "CPU Monitor: Load Queue is nil"},
      {true, true, false, "CPU Monitor: Undefined commands runner"},
  };
  for (const Case& c : cases) {
    CPUMonitor m(c.logger ? std::optional(lines.Logger()) : std::nullopt,
                 c.metrics ? ring : nullptr, c.commands ? cmds : nullptr, 0s);
    EXPECT_EQ(m.Init().Text(), c.want);
  }
  CPUMonitor ok(lines.Logger(), ring, cmds, 0s);
  EXPECT_TRUE(ok.Init().IsNil());
}

TEST(CPUMonitor, SamplesShareOfAllProcessors) {
  mconc::FakeClock clock;
  Lines lines;
  auto cmds = std::make_shared<ScriptedCommands>();
  const double cpus = LogicalCPUCount();
  const int64_t s = 1'000'000'000;
  cmds->script = {
      merrors::Fail(merrors::New("no process")),     // first reading fails: 0, 0
      sys::RunTime{3 * s, 1 * s},                    // 4 s of CPU in 10 s
      merrors::Fail(merrors::New("access denied")),  // full load assumed
      sys::RunTime{5 * s, 2 * s},                    // 3 s more over 20 s
  };
  auto ring = std::make_shared<SampleSink>();
  CPUMonitor m(lines.Logger(), ring, cmds, 0s, clock);
  ASSERT_TRUE(m.Init().IsNil());
  rollcall::SignalChan signals(1);
  // Starts as an error, so the nil check at the end passes only if Run has returned and
  // overwritten it.
  merrors::Error run_err = merrors::New("not returned");
  std::thread t([&] { run_err = m.Run(signals); });

  std::vector<double> got;
  for (int i = 0; i < 3; ++i) {
    // Run must have set its ticker before the clock moves; an earlier advance could come before
    // Run takes its start time, and the 10 s would be lost.
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(10s);
    // Run reads the clock before it adds the sample, so once the sample is here the next advance
    // cannot change this tick's time.
    got.push_back(*ring->samples.Recv());
  }
  signals.Send(std::make_shared<rollcall::DefaultSignal>(2));
  // The join orders the write of run_err before the read below.
  t.join();
  EXPECT_TRUE(run_err.IsNil());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_DOUBLE_EQ(got[0], 4.0 / 10 / cpus * 100);
  EXPECT_DOUBLE_EQ(got[1], 100);
  // CPU time went from 3 + 1 = 4 s to 5 + 2 = 7 s, so 3 s are spread over two intervals of 10 s.
  EXPECT_DOUBLE_EQ(got[2], 3.0 / 20 / cpus * 100);  // the failed tick kept the earlier start
  const std::string log = lines.All();
  EXPECT_NE(log.find(R"("msg":"Could not set first usage times","component":"cpu_monitor",)"
                     R"("error":"no process"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("msg":"Could not lookup usage times","component":"cpu_monitor",)"
                     R"("error":"access denied"})"),
            std::string::npos)
      << log;
}

TEST(CPUMonitor, UsageRoundsAndClamps) {
  struct Case {
    double mean;
    int64_t want;
    const char* warning;  // nullptr: no line
  };
  // Halves round away from zero: 100.5 becomes 101 and -0.5 becomes -1, and the warning shows that
  // rounded value while Usage returns the clamped one.
  const Case cases[] = {
      {100.4, 100, nullptr},
      {100.5, 100, R"("msg":"Unexpected high cpu usage","component":"cpu_monitor","cpu":101})"},
      {-0.4, 0, nullptr},
      {-0.5, 0, R"("msg":"Unexpected low cpu usage","component":"cpu_monitor","cpu":-1})"},
      {42.5, 43, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh log for each case, so the check for an empty log sees no lines of earlier cases.
    Lines lines;
    auto ring = std::make_shared<SampleSink>();
    ring->average = c.mean;
    CPUMonitor m(lines.Logger(), ring, std::make_shared<ScriptedCommands>(), 0s);
    ASSERT_TRUE(m.Init().IsNil());
    EXPECT_EQ(m.Usage(), c.want) << c.mean;
    if (c.warning) {
      EXPECT_NE(lines.All().find(c.warning), std::string::npos) << lines.All();
    } else {
      EXPECT_EQ(lines.All(), "");
    }
  }
}

}  // namespace
}  // namespace vellicor::resourcemonitor
