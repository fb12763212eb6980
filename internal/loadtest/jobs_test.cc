#include "internal/loadtest/jobs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "internal/loadtest/test_util.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/crc32.h"

namespace vellicor::loadtest {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Seen;
using testutil::Server;

std::string Ns(uint64_t k) { return ItemNamespace("lt", k); }

// The progress calls of one job, counters in the job record's order.
struct Progress {
  std::mutex mu;
  std::vector<std::vector<uint64_t>> calls;
  void Add(std::vector<uint64_t> c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

TEST(LoadJobs, CountTenOverFourWorkersTouchesKeysOneToTenOnce) {
  Server server;
  mconc::FakeClock clock;  // never advanced: no interval passes, only the final call comes
  JobEnv env{.clock = &clock, .request_clock = &mconc::RealClock()};
  struct Case {
    std::string kind;
    std::vector<uint64_t> final_counts;
  };
  const Case cases[] = {
      {"put", {10, 10, 10 * 4096, 0}},
      {"get", {10, 10, 10 * 4096, 0, 0}},
      {"delete", {10, 10, 0}},
      // The items are gone: gets miss, deletes fail.
      {"get", {10, 0, 0, 10, 0}},
      {"delete", {10, 0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Progress progress;
    StopSignal stop;
    std::atomic<int> errored{0};
    const size_t before = server.Requests().size();
    if (c.kind == "put") {
      newPutJob({.settings = {.target = server.Addr(),
                              .namespacePrefix = "lt",
                              .count = 10,
                              .concurrency = 4},
                 .progress =
                     [&](uint64_t a, uint64_t b, uint64_t d, uint64_t e) {
                       progress.Add({a, b, d, e});
                     },
                 .itemSizes = std::vector<int64_t>(10000, 4096)},
                env)
          ->run(stop);
    } else if (c.kind == "get") {
      newGetJob({.settings = {.target = server.Addr(),
                              .namespacePrefix = "lt",
                              .count = 10,
                              .concurrency = 4},
                 .progress =
                     [&](uint64_t a, uint64_t b, uint64_t d, uint64_t e, uint64_t f) {
                       progress.Add({a, b, d, e, f});
                     }},
                env)
          ->run(stop);
    } else {
      newDeleteJob({.settings = {.target = server.Addr(),
                                 .namespacePrefix = "lt",
                                 .count = 10,
                                 .concurrency = 4},
                    .progress =
                        [&](uint64_t a, uint64_t b, uint64_t d) {
                          progress.Add({a, b, d});
                        },
                    .errored = [&](auto&&...) { ++errored; }},
                   env)
          ->run(stop);
    }
    ASSERT_EQ(progress.Size(), 1u);
    EXPECT_EQ(progress.calls[0], c.final_counts);
    std::vector<Seen> seen = server.Requests();
    seen.erase(seen.begin(), seen.begin() + before);
    std::set<std::pair<std::string, std::string>> keys;
    for (const Seen& s : seen) {
      EXPECT_EQ(s.type, c.kind);
      EXPECT_EQ(s.ns, Ns(std::stoull(s.key))) << s.key;
      keys.insert({s.ns, s.key});
    }
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(keys.size(), 10u);
    EXPECT_TRUE(keys.contains({"lt-artifacts", "1"}) && keys.contains({"lt-artifacts", "10"}) &&
                keys.contains({"lt-metadata", "3"}) && keys.contains({"lt-shadercache", "2"}));
  }
}

TEST(LoadJobs, LoopCyclesKeysAndNamespacesUntilStopped) {
  StopSignal stop;
  std::atomic<int> gets{0};
  // The sixth get stops the job while it is in flight.
  Server server([&](pbfake::Session&, const Rpc::Segment&, const Seen& seen) {
    if (seen.type == "get" && ++gets == 6) {
      stop.Fire();
      return true;
    }
    return false;
  });
  auto job = newGetJob(
      {.settings = {.target = server.Addr(), .count = 3, .concurrency = 1}, .loop = true});
  job->run(stop);
  std::vector<std::pair<std::string, std::string>> order;
  for (const Seen& s : server.Requests()) order.push_back({s.ns, s.key});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"load-test-artifacts", "1"}, {"load-test-shadercache", "2"}, {"load-test-metadata", "3"},
      {"load-test-artifacts", "1"}, {"load-test-shadercache", "2"}, {"load-test-metadata", "3"}};
  EXPECT_EQ(order, want);
  EXPECT_EQ(job->getCount, 6u);
  EXPECT_EQ(job->missingCount, 5u);
  // The request in flight when the stop came was given up.
  EXPECT_EQ(job->errorCount, 1u);
}

TEST(LoadJobs, GetKeysSpreadOverConnectionsByKeyNumber) {
  Server first, second;
  JobEnv env{.dial = [&](const std::string&, size_t index) {
    return pb::NewStandardConn(index == 0 ? first.Addr() : second.Addr(), {});
  }};
  StopSignal stop;
  auto job = newGetJob({.settings = {.target = "unused", .count = 4, .concurrency = 1}}, env);
  job->run(stop);
  auto keys = [](Server& s) {
    std::vector<std::string> out;
    for (const Seen& seen : s.Requests()) out.push_back(seen.key);
    return out;
  };
  // Key 1 over the second connection, key 2 over the first.
  EXPECT_EQ(keys(second), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(keys(first), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(job->missingCount, 4u);
}

TEST(LoadJobs, ASpanOfTwoIntervalsGivesOneProgressCallAndTheFinalOne) {
  Server server;
  mconc::FakeClock clock;
  JobEnv env{.clock = &clock, .request_clock = &mconc::RealClock()};
  Progress progress;
  StopSignal stop;
  auto job = newPutJob({.settings = {.target = server.Addr(), .span = 30s, .progressInterval = 15s},
                        .progress =
                            [&](uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
                              progress.Add({a, b, c, d});
                            },
                        .itemSizes = {100}},
                       env);
  std::thread runner([&] { job->run(stop); });
  // The workers measure the span from the sender's start, so it must have begun.
  ASSERT_TRUE(Eventually([&] { return job->putCount > 0; }));
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return progress.Size() == 1; }));
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(15s);
  runner.join();
  ASSERT_EQ(progress.Size(), 2u);
  // The final call has the counts after the last worker stopped.
  EXPECT_EQ(progress.calls[1][0], job->putCount.load());
  EXPECT_EQ(progress.calls[1][1], job->successCount.load());
  EXPECT_GE(progress.calls[1][0], progress.calls[0][0]);
  EXPECT_GT(job->putCount, 0u);
}

TEST(LoadJobs, AStoppedJobEndsWithItsFinalCall) {
  Server server;
  mconc::FakeClock clock;
  JobEnv env{.clock = &clock, .request_clock = &mconc::RealClock()};
  Progress progress;
  StopSignal stop;
  auto job = newDeleteJob({.settings = {.target = server.Addr()},
                           .progress =
                               [&](uint64_t a, uint64_t b, uint64_t c) {
                                 progress.Add({a, b, c});
                               }},
                          env);
  std::thread runner([&] { job->run(stop); });
  ASSERT_TRUE(Eventually([&] { return job->deleteCount > 20; }));
  stop.Fire();
  runner.join();
  ASSERT_EQ(progress.Size(), 1u);
  EXPECT_EQ(progress.calls[0][0], job->deleteCount.load());
  EXPECT_EQ(progress.calls[0][2], job->errorCount.load());
}

TEST(LoadJobs, AStalledValueTimesOutWhileOtherGetsOnTheConnectionComplete) {
  // Key 1's value announces 200,000 bytes, sends its first piece and nothing more.
  Server server([](pbfake::Session& session, const Rpc::Segment& segment, const Seen& seen) {
    if (seen.type != "get" || seen.key != "1") return false;
    CacheServer::GetResponse response;
    response.set_nspace(seen.ns);
    response.set_key(seen.key);
    response.set_size(200000);
    response.set_value(std::string(65536, 'v'));
    response.set_checksum(pb::Crc32(response.value()));
    session.Send(segment.id(), response, true);
    return true;
  });
  server.cache().Store(Ns(2), "2", std::string(70000, 'a'));
  server.cache().Store(Ns(3), "3", "three");
  mconc::FakeClock clock;
  JobEnv env{.clock = &mconc::RealClock(), .request_clock = &clock};
  std::mutex mu;
  std::vector<std::string> errors;
  StopSignal stop;
  auto job =
      newGetJob({.settings = {.target = server.Addr(),
                              .namespacePrefix = "lt",
                              .count = 3,
                              .timeout = 5s,
                              .concurrency = 2},
                 .conns = 1,
                 .errored =
                     [&](const std::string&, const std::string& key, const merrors::Error& err) {
                       std::lock_guard lock(mu);
                       errors.push_back(key + ": " + err.Text());
                     }},
                env);
  std::thread runner([&] { job->run(stop); });
  // Both other gets finish over the same connection while key 1 waits for its next piece.
  ASSERT_TRUE(Eventually([&] { return job->successCount == 2; }));
  // Key 1's first piece has been read, so its request's own time-out is stopped and the one
  // timer left to arm is that of the read waiting for the next piece.
  ASSERT_TRUE(Eventually([&] { return job->byteCount == 65536u + 70000u + 5u; }));
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(5s);
  runner.join();
  EXPECT_EQ(job->errorCount, 1u);
  EXPECT_EQ(job->byteCount, 65536u + 70000u + 5u);
  EXPECT_EQ(errors, (std::vector<std::string>{"1: timeout"}));
}

TEST(LoadJobs, DefaultsFillUnsetSettings) {
  auto put = newPutJob({.settings = {.span = -1s}, .itemSizes = {1}});
  EXPECT_EQ(put->namespacePrefix, "load-test");
  EXPECT_EQ(put->span, Duration(1h));
  EXPECT_EQ(put->timeout, Duration(10s));
  EXPECT_EQ(put->concurrency, 1);
  EXPECT_EQ(put->progressInterval, Duration(15s));
  auto get = newGetJob({.settings = {.concurrency = 1000000}, .conns = -1});
  EXPECT_EQ(get->span, Duration(0));
  EXPECT_EQ(get->conns, 2);
  EXPECT_EQ(get->concurrency, kMaxConcurrency);
}

}  // namespace
}  // namespace vellicor::loadtest
