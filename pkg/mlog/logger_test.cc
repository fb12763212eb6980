/*
 * Runs loggers from field to finished line and compares the exact text that arrives, and calls the
 * time, string and float encoders directly for their edge cases. Most tests build a writer sink
 * over a Capture, derive loggers with With, log, and then read the captured lines. Where a
 * timestamp is compared, a fake clock fixes the instant and ScopedTz fixes the zone, since the
 * encoder writes local time. Those helpers must outlive the loggers that use them, so each test
 * declares them first.
 */
#include "pkg/mlog/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/encode.h"

namespace vellicor::mlog {
namespace {

using namespace std::chrono_literals;

// Sets the process's zone for one test; POSIX zone strings need no zone database.
class ScopedTz {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may not
  // survive the change. tzset then makes the C library take up the new zone, which localtime_r
  // alone need not do.
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ and an empty one mean different things to the C library, so had_ decides between
  // restoring the text and removing the variable. The zone belongs to the whole process, so no
  // other thread may be formatting local time while it changes.
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Collects the lines a logger writes.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback keeps a bare pointer to this Capture, so the Capture must outlive every logger
  // writing to it. Each line is copied, since the view is only good during the call. Tests read
  // lines without the lock, which is sound once logging has finished.
  std::shared_ptr<Output> Out() {
    return FuncOutput([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
};

// 2025-03-07T06:05:09.123456789Z
const TimePoint kT = TimePoint(1741327509123456789ns);

// Pins the whole byte form of a line: key order, number forms, and parent fields before child
// fields before the call's own. The zone is eight hours ahead, so 06:05:09 UTC is printed as
// 14:05:09 with +0800.
TEST(Logger, GoldenLines) {
  ScopedTz tz("XXX-8");
  mconc::FakeClock clock(kT);
  Capture cap;
  auto level = std::make_shared<LevelSwitch>(Level::kDebug);
  Logger root(NewWriterSink(cap.Out(), level), &clock);
  Logger agent = root.With(String("agent_id", "a1"), String("agent_name", "box"));
  Logger comp = agent.With(String("component", "cache"), Uint("subprocess_id", 3));

  comp.Info("cache opened", Int("entries", -12), Bool("ok", true), Float("ratio", 0.25),
            Duration("took", 1500ms), Time("at", kT + 1s));
  comp.Error("could not open", Err(merrors::New("open x: no such file or directory")),
             Err("cause", merrors::Error()), Json("data", R"({"a":[1,2]})"), Strings("none", {}),
             Strings("reasons", {"a \"b\"", "<c>"}));
  // A repeated key is written again and not merged: "component" appears once from the logger and
  // once from the call, and both values of "k" stay in order.
  comp.Warn("dup", String("component", "again"), String("k", "1"), String("k", "2"));
  root.Debug("plain");

  std::vector<std::string> want = {
      R"({"level":"info","ts":"2025-03-07T14:05:09.123+0800","msg":"cache opened",)"
      R"("agent_id":"a1","agent_name":"box","component":"cache","subprocess_id":3,)"
      R"("entries":-12,"ok":true,"ratio":0.25,"took":1.5,"at":"2025-03-07T14:05:10.123+0800"})"
      "\n",
      R"({"level":"error","ts":"2025-03-07T14:05:09.123+0800","msg":"could not open",)"
      R"("agent_id":"a1","agent_name":"box","component":"cache","subprocess_id":3,)"
      R"("error":"open x: no such file or directory","data":{"a":[1,2]},"none":[],)"
      R"("reasons":["a \"b\"","\u003cc\u003e"]})"
      "\n",
      R"({"level":"warn","ts":"2025-03-07T14:05:09.123+0800","msg":"dup",)"
      R"("agent_id":"a1","agent_name":"box","component":"cache","subprocess_id":3,)"
      R"("component":"again","k":"1","k":"2"})"
      "\n",
      R"({"level":"debug","ts":"2025-03-07T14:05:09.123+0800","msg":"plain"})"
      "\n",
  };
  EXPECT_EQ(cap.lines, want);
}

// A signed storage link opens its object to whoever reads it: wherever one lands in a line (the
// message, a text, a JSON value, an error, a field carried by With), its signature does not.
TEST(Logger, SigningValuesAreMaskedWhereverTheyAppear) {
  Capture cap;
  Logger root(NewWriterSink(cap.Out(), std::make_shared<LevelSwitch>(Level::kDebug)));
  // The signature value sits between two other parameters, so the test also shows that masking
  // stops at the next ampersand and leaves se=2030 readable.
  const std::string link = "https://acct.blob.example/c/o?sv=2022&sig=S3cr3t%2B1&se=2030";
  Logger log = root.With(String("origin", link));
  log.Debug("following " + link, String("target", link),
            Json("header", R"({"Location":")" + link + R"("})"),
            Err(merrors::New("get " + link + ": refused")),
            String("gcs", "/o?X-Goog-Signature=abc123&X-Amz-Security-Token=tok9"));
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::string& line = cap.lines[0];
  for (const char* secret : {"S3cr3t", "abc123", "tok9"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
  // Counting the masked form guards against a line that passes merely because the text was
  // dropped. Searching on from at + 1 finds every occurrence.
  size_t masked = 0;
  for (size_t at = line.find("sig=NO-SIR&se=2030"); at != std::string::npos;
       at = line.find("sig=NO-SIR&se=2030", at + 1)) {
    ++masked;
  }
  // The link goes in five times: the attached origin, the message, target, the JSON header and the
  // error text. The "gcs" text has other parameter names, so only the loop over secrets covers it.
  EXPECT_EQ(masked, 5u) << line;
}

TEST(Logger, TimeForms) {
  struct Case {
    const char* tz;
    TimePoint t;
    const char* want;
  };
  // POSIX zone strings count westward, so XXX-8 is +0800 and YYY+5:30 is -0530. Milliseconds are
  // cut, not rounded: 999999999ns gives .999. Times before the epoch round down, so -1ms is
  // 23:59:59.999 of the previous day.
  const Case cases[] = {
      {"UTC0", kT, "2025-03-07T06:05:09.123Z"},
      {"XXX-8", kT, "2025-03-07T14:05:09.123+0800"},
      {"YYY+5:30", kT, "2025-03-07T00:35:09.123-0530"},
      {"XXX-8", TimePoint(0ns), "1970-01-01T08:00:00.000+0800"},
      {"UTC0", TimePoint(999999999ns), "1970-01-01T00:00:00.999Z"},
      {"UTC0", TimePoint(-1ms), "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    std::string out;
    AppendTime(out, c.t);
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

TEST(Logger, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain <b>&amp;", R"("plain <b>&amp;")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("nul\0x\x1f\x7f", 7), "\"nul\\u0000x\\u001f\x7f\""},
      {"h\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \\u2028 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Logger, Floats) {
  struct Case {
    double v;
    const char* want;
  };
  // Very large and very small values must come out in full digits, never as 1e21 or 1e-7. Negative
  // zero keeps its sign, 0.1 + 0.2 needs all its digits to read back the same, and the non-finite
  // values are quoted because JSON has no number for them.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2000, "2000"},
      {std::numeric_limits<double>::quiet_NaN(), "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "\"+Inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-Inf\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendFloat(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Logger, LevelSwitchAndTee) {
  ScopedTz tz("UTC0");
  mconc::FakeClock clock(kT);
  Capture out, ring;
  auto level = std::make_shared<LevelSwitch>(Level::kInfo);
  // The switch sits in the inner sink and the tee has its own fixed threshold of info, so the two
  // filters can be told apart. The copy callback takes no lock because this test logs from one
  // thread.
  Logger log(NewTeeSink(NewWriterSink(out.Out(), level), Level::kInfo,
                        [&](std::string_view l) { ring.lines.emplace_back(l); }),
             &clock);
  log.Debug("d1");
  log.Info("i1");
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  // The logger already exists, so this shows that a change of the shared switch reaches it without
  // rebuilding anything.
  level->Set(Level::kDebug);
  EXPECT_TRUE(log.Enabled(Level::kDebug));
  log.Debug("d2");
  log.Warn("w1");
  level->Set(Level::kInfo);
  log.Debug("d3");

  auto msgs = [](const std::vector<std::string>& lines) {
    std::vector<std::string> m;
    for (const auto& l : lines) {
      // The 7 is the length of "msg":" with its quotes and colon, so at lands on the first
      // character of the message. The cut ends at the next quote, which works because these
      // messages contain none.
      auto at = l.find("\"msg\":\"") + 7;
      m.push_back(l.substr(at, l.find('"', at) - at));
    }
    return m;
  };
  EXPECT_EQ(msgs(out.lines), (std::vector<std::string>{"i1", "d2", "w1"}));
  // d1 and d3 are stopped by the inner sink, so neither place sees them. d2 passes the inner sink
  // while debug is on but lies below the tee's threshold, so only the output has it.
  EXPECT_EQ(msgs(ring.lines), (std::vector<std::string>{"i1", "w1"}));
  EXPECT_EQ(out.lines[0], ring.lines[0]);  // the ring gets the very bytes of the output
}

TEST(Logger, DiscardWritesNothingAndWithOnDiscardIsDiscard) {
  Logger d;
  EXPECT_FALSE(d.Enabled(Level::kError));
  // Deriving from a logger without a sink must give another silent one, so callers can attach
  // fields without checking first.
  Logger child = Discard().With(String("a", "b"));
  EXPECT_FALSE(child.Enabled(Level::kError));
  child.Error("nothing");  // must not crash
}

TEST(Logger, FieldsFromTemporariesOwnTheirText) {
  ScopedTz tz("UTC0");
  mconc::FakeClock clock(kT);
  Capture cap;
  Logger log(NewWriterSink(cap.Out(), std::make_shared<LevelSwitch>()), &clock);
  std::vector<Field> kept;
  kept.push_back(String("k", std::string(40, 'x')));  // longer than any small-string buffer
  kept.push_back(Json("j", std::string("[1]")));
  Logger child = log.WithFields(kept);
  // Destroys the strings that own the field text before the line is logged. The child can only
  // print them if WithFields encoded them when it was called.
  kept.clear();
  child.Info("m");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("\"k\":\"" + std::string(40, 'x') + "\",\"j\":[1]}"),
            std::string::npos);
}

// However the fields were attached (a number alone is kept beside the logger until a line is
// written), a line carries them in the order of attachment, before the call's own.
TEST(Logger, AttachedFieldsKeepTheirOrder) {
  using Step = std::function<Logger(const Logger&)>;
  struct Case {
    const char* name;
    // Applied in turn, each to the logger returned by the one before.
    std::vector<Step> steps;
    std::string fields;  // what follows "msg" in the line
  };
  // The cases mix fields that can be kept beside the logger with ones that must be encoded at
  // once. A later With has to place the kept field ahead of its own, so u:1 followed by a:2 and
  // b:y keeps that order. The largest uint64 shows the kept bits are not read back as signed, and
  // the nil error must neither print nor lose the field kept before it.
  const std::vector<Case> cases = {
      {"one uint",
       {[](const Logger& l) { return l.With(Uint("segment_id", 7)); }},
       R"("segment_id":7,"call":1)"},
      {"int then string",
       {[](const Logger& l) { return l.With(Int("i", -3)); },
        [](const Logger& l) { return l.With(String("s", "x")); }},
       R"("i":-3,"s":"x","call":1)"},
      {"bool then uint",
       {[](const Logger& l) { return l.With(Bool("b", true)); },
        [](const Logger& l) { return l.With(Uint("u", 18446744073709551615u)); }},
       R"("b":true,"u":18446744073709551615,"call":1)"},
      {"string then bool",
       {[](const Logger& l) { return l.With(String("s", "x")); },
        [](const Logger& l) { return l.With(Bool("b", false)); }},
       R"("s":"x","b":false,"call":1)"},
      {"uint then two at once",
       {[](const Logger& l) { return l.With(Uint("u", 1)); },
        [](const Logger& l) { return l.With(Int("a", 2), String("b", "y")); }},
       R"("u":1,"a":2,"b":"y","call":1)"},
      {"uint then a list",
       {[](const Logger& l) { return l.With(Uint("u", 1)); },
        [](const Logger& l) { return l.WithFields(std::vector<Field>{Int("a", 2)}); }},
       R"("u":1,"a":2,"call":1)"},
      {"an error-free Err after a uint",
       {[](const Logger& l) { return l.With(Uint("u", 1)); },
        [](const Logger& l) { return l.With(Err(merrors::Error())); },
        [](const Logger& l) { return l.With(Int("a", 2)); }},
       R"("u":1,"a":2,"call":1)"},
  };
  ScopedTz tz("UTC0");
  mconc::FakeClock clock(kT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    // Starts from a string field, so every case also checks that earlier encoded fields stay in
    // front of the steps' fields.
    Logger log = Logger(NewWriterSink(cap.Out(), std::make_shared<LevelSwitch>()), &clock)
                     .With(String("conn", "c"));
    for (const Step& step : c.steps) log = step(log);
    log.Info("m", Int("call", 1));
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], R"({"level":"info","ts":"2025-03-07T06:05:09.123Z","msg":"m",)"
                            R"("conn":"c",)" +
                                c.fields + "}\n");
  }
}

// Loggers made from one parent are independent values, whichever field each keeps beside.
TEST(Logger, SiblingsDoNotShareAttachedFields) {
  ScopedTz tz("UTC0");
  mconc::FakeClock clock(kT);
  Capture cap;
  Logger parent(NewWriterSink(cap.Out(), std::make_shared<LevelSwitch>()), &clock);
  Logger a = parent.With(Uint("id", 1));
  Logger b = parent.With(Uint("id", 2));
  // Deriving from a has to carry its kept id along while leaving a unchanged: a still prints only
  // id 1, and a2 prints id 1 and then n 3.
  Logger a2 = a.With(Uint("n", 3));
  Logger copy = b;
  a.Info("a");
  b.Info("b");
  a2.Info("a2");
  copy.Info("copy");
  parent.Info("p");
  ASSERT_EQ(cap.lines.size(), 5u);
  const std::string head = R"({"level":"info","ts":"2025-03-07T06:05:09.123Z","msg":)";
  EXPECT_EQ(cap.lines[0], head + R"("a","id":1})" + "\n");
  EXPECT_EQ(cap.lines[1], head + R"("b","id":2})" + "\n");
  EXPECT_EQ(cap.lines[2], head + R"("a2","id":1,"n":3})" + "\n");
  EXPECT_EQ(cap.lines[3], head + R"("copy","id":2})" + "\n");
  EXPECT_EQ(cap.lines[4], head + R"("p"})" + "\n");
}

TEST(Logger, ConcurrentLinesStayWhole) {
  Capture cap;
  Logger log(NewWriterSink(cap.Out(), std::make_shared<LevelSwitch>()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // All threads derive from the one shared logger at the same moment, so making loggers is
    // exercised concurrently as well as writing. The index t is captured by value, as the loop
    // goes on changing it.
    threads.emplace_back([&, t] {
      Logger mine = log.With(Int("thread", t));
      for (int i = 0; i < 500; ++i) mine.Info("line", Int("i", i));
    });
  }
  // Joining first makes it sound to read the lines without the mutex. Four threads of 500 lines
  // give 2000, and their order across threads is left unchecked.
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap.lines.size(), 2000u);
  for (const auto& l : cap.lines) {
    ASSERT_EQ(l.front(), '{');
    ASSERT_EQ(l.substr(l.size() - 2), "}\n");
  }
}

}  // namespace
}  // namespace vellicor::mlog
