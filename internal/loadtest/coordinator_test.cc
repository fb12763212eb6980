/*
 * Runs the coordinator against stub load-test clients on loopback ports and checks the requests it
 * sends, the totals it adds up and the records it logs. A stub stores each posted body and streams
 * back the lines a script picks for it, while the fixture writes the settings file, builds the
 * coordinator on a fake clock and collects its log as JSON. Cases without timing call Init and Run
 * on the test's own thread. The others put Run on a second thread, wait until the coordinator has
 * reached a known state, then advance the clock or send a signal, and join that thread before
 * reading the closing records.
 */
#include "internal/loadtest/coordinator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/config/test_dir.h"
#include "internal/loadtest/logger.h"
#include "internal/loadtest/test_util.h"
#include "pkg/mhttp/test_server.h"
#include "rollcall/signal.h"

namespace vellicor::loadtest {
namespace {

using namespace std::chrono_literals;
using config::testing::TestDir;
using mhttp::testutil::LoopbackServer;
using testutil::Eventually;

// A stub load-test client: answers every job with the lines `script` gives for its body.
class Stub {
 public:
  using Script = std::function<std::vector<std::string>(const nlohmann::json& body, size_t nth)>;
  explicit Stub(Script script)
      : server_([this, script](mhttp::ResponseWriter& w, mhttp::Request&,
                               const mhttp::testutil::Seen& seen) {
          // Exceptions are switched off for this parse, so a body that is not JSON is stored as a
          // discarded value instead of throwing inside the server's handler.
          const nlohmann::json body = nlohmann::json::parse(seen.body, nullptr, false);
          size_t nth;
          {
            // The number and the stored body are taken under one lock, so two posts arriving
            // together cannot get the same `nth`. The body is stored before the script runs, which
            // lets a test see a job through Bodies() while its script still blocks, and the lock
            // is released by then so that further posts get in.
            std::lock_guard lock(mu_);
            nth = bodies_.size();
            bodies_.push_back(body);
          }
          w.Header().Set("Transfer-Encoding", "chunked");
          for (const std::string& line : script(body, nth)) {
            // The entry "400" is a switch, not a reply line: it drops the chunked header and sets
            // the status, and the entries after it become the body of the refusal. It has to come
            // first in a script, since the header leaves with the first flushed line.
            if (line == "400") {
              w.Header().Del("Transfer-Encoding");
              w.WriteHeader(400);
              continue;
            }
            // Flushing after each line hands it to the coordinator without waiting for the rest. A
            // failed write or flush, as after the coordinator closes the reply, ends the job here.
            if (!w.WriteString(line + "\n") || w.Flush()) return;
          }
        }) {}
  std::string Addr() const { return "127.0.0.1:" + server_.port(); }
  std::vector<nlohmann::json> Bodies() {
    // Returns a copy, because handlers may still be appending while a test polls.
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  // The server is declared last, so it is built after the mutex and the list its handler uses and
  // destroyed before them.
  std::mutex mu_;
  std::vector<nlohmann::json> bodies_;
  LoopbackServer server_;
};

// Builds one progress line whose numbers hang together: successes are `count` less `errors`, and
// each request stands for 10 bytes. Progress("get", 10, 1) gives get_count 10, success_count 9,
// byte_count 100 and error_count 1. `errors` must not exceed `count`, or the unsigned difference
// wraps.
std::string Progress(const std::string& kind, uint64_t count, uint64_t errors = 0) {
  nlohmann::json j = {{"msg", kind + " job progress"},
                      {kind + "_count", count},
                      {"success_count", count - errors},
                      {"byte_count", count * 10},
                      {"error_count", errors}};
  return j.dump();
}

// A job that reports `count` requests and ends.
Stub::Script Finishing(uint64_t count, uint64_t errors = 0) {
  // Captured by value, since the returned script outlives this call's parameters.
  return [=](const nlohmann::json& body, size_t) {
    const std::string kind = body.value("job", "");
    return std::vector<std::string>{"{\"msg\":\"launched " + kind + " job\"}",
                                    Progress(kind, count, errors),
                                    "{\"msg\":\"completed " + kind + " job\"}"};
  };
}

// Holds what a coordinator under test needs around it. Time stands still until a test advances
// `clock_`, and the log output appends to `log_`, so a coordinator must have finished running
// before the fixture goes away.
class Coordinator : public ::testing::Test {
 protected:
  // Writes the settings to one fixed file name, so a second call in the same test replaces the
  // first file. The file is read by Init, not here, which is why a test may build a coordinator
  // from settings that Init refuses.
  std::shared_ptr<loadtest::Test> Make(nlohmann::json cfg) {
    dir_.Write("loadtest.cfg", cfg.dump());
    auto test = NewTest(
        dir_ / "loadtest.cfg",
        mlog::Logger(
            NewSampledSink(mlog::FuncOutput([this](std::string_view l) {
                             std::lock_guard lock(mu_);
                             log_.push_back(nlohmann::json::parse(l));
                           }),
                           std::make_shared<mlog::LevelSwitch>(mlog::Level::kDebug), clock_),
            &clock_),
        {.clock = &clock_});
    return test;
  }
  // Init and Run to the end on this thread.
  void RunAll(loadtest::Test& test) {
    // An error converts to true when it holds a failure, so false means success. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_FALSE(test.Init());
    EXPECT_FALSE(test.Run(signals_));
  }
  // Gives copies of the records with exactly this message, in the order they were logged, so index
  // 0 is the earliest. Each record needs a "msg" key, because indexing a const JSON object does
  // not add a missing one.
  std::vector<nlohmann::json> Logged(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : log_) {
      if (l["msg"] == msg) out.push_back(l);
    }
    return out;
  }

  TestDir dir_;
  mconc::FakeClock clock_;
  rollcall::SignalChan signals_{1};
  // Guards `log_`, which the coordinator's threads append to while the test's thread polls it
  // through Logged.
  std::mutex mu_;
  std::vector<nlohmann::json> log_;
};

// Settings for one prefix list and client list. ItemCount is 10, so a job answered by
// Finishing(10) has read everything and one reporting fewer has not. The stubs never contact
// Target; it only shows up in the request bodies.
nlohmann::json Config(std::vector<std::string> clients, std::vector<std::string> prefixes,
                      int64_t get_jobs, bool skip_puts = true) {
  return {{"Name", "lt"},
          {"Clients", clients},
          {"Target", "127.0.0.1:9"},
          {"NamespacePrefixes", prefixes},
          {"ItemCount", 10},
          {"ItemSizes", {"100% 1-2"}},
          {"Span", "1h"},
          {"RequestTimeout", "2s"},
          {"SkipPuts", skip_puts},
          {"GetJobs", get_jobs},
          {"GetConcurrency", 3},
          {"PutConcurrency", 2}};
}

// A positive GetJobs is a fixed number per prefix: ten jobs for one prefix, each reporting 10 gets
// of 10 bytes, add up to 100 gets and 1000 bytes. The span written as "1h" reaches the client as
// "1h0m0s".
TEST_F(Coordinator, FixedGetJobsAllGoOutAndAreCounted) {
  Stub stub(Finishing(10));
  auto test = Make(Config({stub.Addr()}, {"p"}, 10));
  RunAll(*test);
  const auto bodies = stub.Bodies();
  ASSERT_EQ(bodies.size(), 10u);
  for (const auto& b : bodies) {
    EXPECT_EQ(b["job"], "get");
    EXPECT_EQ(b["loop"], false);
    EXPECT_EQ(b["concurrency"], 3);
    EXPECT_EQ(b["count"], 10);
    EXPECT_EQ(b["span"], "1h0m0s");
    EXPECT_EQ(b["timeout"], "2s");
  }
  EXPECT_TRUE(Logged("put jobs started").empty());
  ASSERT_EQ(Logged("get jobs started").size(), 1u);
  const auto done = Logged("get jobs complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["get_job_count"], 10);
  EXPECT_EQ(done[0]["count"], 100);
  EXPECT_EQ(done[0]["byte_count"], 1000);
  // The jobs-left field belongs to the progress records and is absent from the closing one.
  EXPECT_FALSE(done[0].contains("get_jobs_left"));
  EXPECT_EQ(done[0]["test_id"], "lt_" + test->id());
  EXPECT_TRUE(Logged("get job did not perform a complete download").empty());
}

// With clients a, b, c as 0, 1, 2 and get jobs numbered from 1, job 1 sends p0 to client 2 and p1
// to client 3 mod 3 = 0; job 2 sends p0 to 4 mod 3 = 1 and p1 to 5 mod 3 = 2.
TEST_F(Coordinator, JobsArePlacedOnClientsByPrefixAndJobNumber) {
  Stub a(Finishing(10)), b(Finishing(10)), c(Finishing(10));
  auto test = Make(Config({a.Addr(), b.Addr(), c.Addr()}, {"p0", "p1"}, 2, false));
  RunAll(*test);
  auto placed = [](Stub& s) {
    // A multiset, because the jobs of a phase run side by side and may arrive in any order.
    std::multiset<std::string> out;
    for (const auto& body : s.Bodies()) {
      out.insert(body["job"].get<std::string>() + " " +
                 body["namespace_prefix"].get<std::string>());
    }
    return out;
  };
  // Puts: prefix i on client i mod 3. Get job j, prefix i: client (i + 2j) mod 3.
  EXPECT_EQ(placed(a), (std::multiset<std::string>{"put p0", "get p1"}));
  EXPECT_EQ(placed(b), (std::multiset<std::string>{"put p1", "get p0"}));
  EXPECT_EQ(placed(c), (std::multiset<std::string>{"get p0", "get p1"}));
  for (const auto& body : a.Bodies()) {
    if (body["job"] != "put") continue;
    // Compares the whole object, so an extra or missing field fails while key order does not
    // matter. A put body has no "loop" field.
    EXPECT_EQ(body, nlohmann::json::parse(R"({"concurrency":2,"count":10,"item_sizes":["100% 1-2"],
        "job":"put","namespace_prefix":"p0","span":"1h0m0s","target":"127.0.0.1:9",
        "timeout":"2s"})"));
  }
  const auto put_done = Logged("put jobs complete");
  ASSERT_EQ(put_done.size(), 1u);
  EXPECT_EQ(put_done[0]["put_job_count"], 2);
  EXPECT_EQ(put_done[0]["count"], 20);
  // The count is per prefix: four get requests went out for the two prefixes, yet the record says
  // 2.
  EXPECT_EQ(Logged("get jobs complete")[0]["get_job_count"], 2);
}

TEST_F(Coordinator, AutoScalingAddsJobsUntilAGetErrorIsReported) {
  struct Case {
    int64_t get_jobs;
    uint64_t errors_from;  // the request (0-based) from which jobs report an error
    // One entry per 15-second step of the clock.
    std::vector<uint64_t> advances;
    uint64_t job_count;
  };
  const Case cases[] = {
      // Jobs 1-3 at once, then 5 at once, 6 after one step; job 6 reports the error.
      {-3, 4, {1, 1}, 5},
      // No initial jobs: job 2 at once; its error ends the scaling at the next step.
      {0, 0, {1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.get_jobs);
    // The checks below expect single records and read index 0, so those of the previous round have
    // to go first.
    log_.clear();
    Stub stub([&](const nlohmann::json& body, size_t nth) {
      return Finishing(10, nth >= c.errors_from ? 1 : 0)(body, nth);
    });
    auto test = Make(Config({stub.Addr()}, {"p"}, c.get_jobs));
    ASSERT_FALSE(test->Init());
    std::thread runner([&] { test->Run(signals_); });
    for (size_t step = 0; step < c.advances.size(); ++step) {
      // The reporter's and the scaler's waits.
      ASSERT_TRUE(clock_.AwaitTimers(2));
      // The clock moves only once the awaited state is reached. Before the last step the error
      // must already be in the totals, or the scaler would wake, see none and launch one more job.
      if (step + 1 == c.advances.size()) {
        ASSERT_TRUE(Eventually([&] { return test->GetErrorTotal() > 0; }));
      } else {
        // Only the first case has a step before its last: three initial jobs and the one launched
        // at once make four.
        ASSERT_TRUE(Eventually([&] { return stub.Bodies().size() == 4; }));
      }
      clock_.Advance(15s);
    }
    runner.join();
    const auto bodies = stub.Bodies();
    // Jobs loop when GetJobs is 0 or less; the fixed jobs above are sent with "loop" false.
    for (const auto& b : bodies) EXPECT_EQ(b["loop"], true);
    const auto done = Logged("auto-scaling done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["get_job_count"], c.job_count);
    EXPECT_EQ(bodies.size(), c.job_count);
    EXPECT_EQ(Logged("get jobs complete")[0]["get_job_count"], c.job_count);
    EXPECT_EQ(Logged("initial get jobs started; now auto-scaling").size(), 1u);
  }
}

// No job reports an error here, so the 30-second span alone can end the scaling. Two advances of
// 15 seconds reach it exactly, and the wake-up at 30 seconds launches nothing.
TEST_F(Coordinator, AutoScalingEndsOnceTheSpanHasPassed) {
  Stub stub(Finishing(10));
  nlohmann::json cfg = Config({stub.Addr()}, {"p"}, -1);
  cfg["Span"] = "30s";
  auto test = Make(cfg);
  ASSERT_FALSE(test->Init());
  std::thread runner([&] { test->Run(signals_); });
  for (int step = 0; step < 2; ++step) {
    ASSERT_TRUE(clock_.AwaitTimers(2));
    clock_.Advance(15s);
  }
  runner.join();
  // Job 1, then 3 at once and 4 after 15 seconds; at 30 seconds the scaling is over.
  EXPECT_EQ(stub.Bodies().size(), 3u);
  EXPECT_EQ(Logged("auto-scaling done")[0]["get_job_count"], 3);
}

TEST_F(Coordinator, ProgressReportsCountDownTheJobsLeft) {
  std::mutex mu;
  std::condition_variable cv;
  size_t released = 0;
  // Each job reports once and ends when released, in arrival order.
  Stub stub([&](const nlohmann::json&, size_t nth) {
    // A job with arrival number `nth` is held until `released` exceeds it, so released = 3 lets
    // arrivals 0, 1 and 2 finish. The 20-second limit is real time and keeps a failing test from
    // hanging.
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return released > nth; });
    return std::vector<std::string>{Progress("get", 4)};
  });
  auto test = Make(Config({stub.Addr()}, {"p0", "p1"}, 5));
  ASSERT_FALSE(test->Init());
  std::thread runner([&] { test->Run(signals_); });
  ASSERT_TRUE(Eventually([&] { return stub.Bodies().size() == 10; }));
  // Only the reporter waits on the clock, since a fixed number of jobs needs no scaler.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return Logged("get jobs progress").size() == 1; }));
  EXPECT_EQ(Logged("get jobs progress")[0]["get_jobs_left"], 10);
  {
    std::lock_guard lock(mu);
    // Three of the ten jobs end with 4 gets each, so the next report must show 7 left and a count
    // of 12.
    released = 3;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return test->GetJobsLeft() == 7; }));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return Logged("get jobs progress").size() == 2; }));
  const auto second = Logged("get jobs progress")[1];
  EXPECT_EQ(second["get_jobs_left"], 7);
  EXPECT_EQ(second["count"], 12);
  EXPECT_EQ(second["elapsed"], 120);
  // 12 successes over 120 seconds is 0.1 per second. The comparison is exact, so the logged rate
  // may not be rounded.
  EXPECT_EQ(second["count"].get<double>() / 120, second["success_count_persec"].get<double>());
  {
    std::lock_guard lock(mu);
    released = 10;
  }
  cv.notify_all();
  runner.join();
  EXPECT_EQ(Logged("get jobs complete")[0]["count"], 40);
}

TEST_F(Coordinator, OddRepliesAreLoggedAndCountedAsRead) {
  Stub stub([](const nlohmann::json& body, size_t nth) -> std::vector<std::string> {
    // The first arrival is refused with status 400 and a plain-text body, which the coordinator
    // reads like any other reply and logs as a line that is not JSON.
    if (nth == 0) return {"400", "unknown job type \"get\""};
    if (nth == 1) {
      return {
          "{\"msg\":\"get job progress\",\"get_count\":4,\"success_count\":\"many\","
          "\"byte_count\":9}",
          "{\"msg\":\"completed get job\"}"};
    }
    if (nth == 2) return Finishing(10)(body, nth);
    // A report that falls back lowers the total.
    return {Progress("get", 8), Progress("get", 3), "{\"msg\":\"completed get job\"}"};
  });
  auto test = Make(Config({stub.Addr()}, {"p"}, 4));
  RunAll(*test);
  ASSERT_EQ(Logged("received non-json response line").size(), 1u);
  EXPECT_EQ(Logged("received non-json response line")[0]["line"], "unknown job type \"get\"");
  EXPECT_TRUE(Logged("received non-json response line")[0].contains("stacktrace"));
  ASSERT_EQ(Logged("received weird json response line").size(), 1u);
  // Job 2 read 4 gets and nothing after the bad count; job 4 stands at 3.
  const auto done = Logged("get jobs complete")[0];
  // The refused job adds nothing. The last one reported 8 and then 3, and since a total is the sum
  // of latest reports, it counts as 3 and not 11.
  EXPECT_EQ(done["count"], 4 + 10 + 3);
  EXPECT_EQ(done["byte_count"], 0 + 100 + 30);
  // Two jobs ended short of the item count; the job that read all ten did not warn.
  const auto warned = Logged("get job did not perform a complete download");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["item_count"], 10);
  EXPECT_EQ(Logged("get job msg").size(), 1u);  // the launched line of job 3
}

TEST_F(Coordinator, AnUnreachableClientEndsItsJobOnly) {
  // Port 0 lets the system pick a free port; closing the listener leaves an address where
  // connecting fails.
  auto gone = mnet::Listen("127.0.0.1:0");
  const std::string addr = (*gone)->Addr();
  (*gone)->Close();
  Stub stub(Finishing(10));
  auto test = Make(Config({addr, stub.Addr()}, {"p"}, 2));
  RunAll(*test);
  const auto errors = Logged("get job error");
  ASSERT_EQ(errors.size(), 1u);
  // The two jobs fall on one client each, so one fails and is logged with its client and full
  // request body, while the other still brings in its 10 gets and Run returns without an error.
  EXPECT_EQ(errors[0]["client"], addr);
  EXPECT_TRUE(errors[0]["request body"].get<std::string>().starts_with("{\n"));
  EXPECT_EQ(Logged("get jobs complete")[0]["count"], 10);
}

// The put job is held after its launched line until the coordinator has seen the signal. Its later
// lines then find the test stopped, and the get phase that follows meets the stop at its first
// line.
TEST_F(Coordinator, AnInterruptEndsBothPhasesAtTheirNextLines) {
  std::atomic<bool> interrupted{false};
  Stub stub([&](const nlohmann::json& body, size_t) {
    const std::string kind = body.value("job", "");
    std::vector<std::string> lines = {"{\"msg\":\"launched " + kind + " job\"}"};
    if (kind == "put") {
      // The next line only comes after the interrupt.
      Eventually([&] { return interrupted.load(); });
      lines.push_back(Progress("put", 5));
      lines.push_back(Progress("put", 6));
    }
    return lines;
  });
  auto test = Make(Config({stub.Addr()}, {"p"}, 2, false));
  ASSERT_FALSE(test->Init());
  std::thread runner([&] { test->Run(signals_); });
  ASSERT_TRUE(Eventually([&] { return !Logged("put jobs started").empty(); }));
  signals_.Send(std::make_shared<rollcall::DefaultSignal>(SIGINT));
  ASSERT_TRUE(Eventually([&] { return test->Stopped(); }));
  // Set only after Stopped() is true; released earlier, the put job's progress could still be read
  // and counted.
  interrupted = true;
  runner.join();
  // The put job ended at its first line after the stop: nothing of it was counted.
  EXPECT_EQ(Logged("put jobs complete")[0]["count"], 0);
  ASSERT_EQ(Logged("get jobs complete").size(), 1u);
  // One put and two gets: the get jobs are still posted after the stop, but their replies are
  // closed before the launched line is logged.
  EXPECT_EQ(stub.Bodies().size(), 3u);
  EXPECT_TRUE(Logged("get job msg").empty());
}

TEST_F(Coordinator, TheGetBodyKeepsItsLayoutAndIsJsonForAnyPrefix) {
  Stub stub(Finishing(10));
  auto test = Make(Config({stub.Addr()}, {"a\x01\"b<"}, 1));
  ASSERT_FALSE(test->Init());
  const std::string body = test->GetJobBody("a\x01\"b<");
  EXPECT_EQ(body,
            "{\n"
            "                    \"job\": \"get\",\n"
            "                    \"target\": \"127.0.0.1:9\",\n"
            "                    \"namespace_prefix\": \"a\\u0001\\\"b\\u003c\",\n"
            "                    \"count\": 10,\n"
            "                    \"span\": \"1h0m0s\",\n"
            "                    \"timeout\": \"2s\",\n"
            "                    \"concurrency\": 3,\n"
            "                    \"loop\": false\n"
            "                }");
  // Parsing the body gives the raw prefix back, so the escapes change only its spelling.
  EXPECT_EQ(nlohmann::json::parse(body)["namespace_prefix"], "a\x01\"b<");
}

// Each case has one thing wrong: the first has valid sizes but an empty client list, the second
// has a client but sizes that fill only half the list.
TEST_F(Coordinator, InitRefusals) {
  struct Case {
    nlohmann::json cfg;
    std::string error;
  };
  const Case cases[] = {
      {{{"Clients", nlohmann::json::array()}, {"ItemSizes", {"100% 1-2"}}},
       "no load-test clients in " + (dir_ / "loadtest.cfg") +
           ": \"Clients\" must list at least one"},
      {{{"Clients", {"c:1"}}, {"ItemSizes", {"50% 1-2"}}},
       "unable to parse; percentages don't add up to 100%"},
  };
  for (const Case& c : cases) {
    auto test = Make(c.cfg);
    EXPECT_EQ(test->Init().Text(), c.error);
  }
}

}  // namespace
}  // namespace vellicor::loadtest
