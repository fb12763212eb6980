// tool perf: its tests run in this process against the scripted fake server; the whole command
// runs as the test executable, whose statsd address comes from VELLICOR_TEST_TIMINGS.
#include "cmd/orvix-vellicor/tool_perf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <numeric>

#include "cmd/orvix-vellicor/perf_test_keys.h"
#include "cmd/orvix-vellicor/test_run.h"
#include "fmt/format.h"
#include "internal/config/test_dir.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/codec.h"
#include "product/product.h"
#include "tests/pbfake/fake_server.h"

namespace vellicor::cmd {
namespace {

using config::testing::TestDir;

// A UDP socket on a free loopback port that collects datagrams.
class StatsdSink {
 public:
  // Port 0, left by the zeroed address, lets the kernel choose a free port; getsockname reads the
  // choice back so that Addr can name it.
  StatsdSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Bounds the wait in recv, so a missing datagram leads to a failed expectation instead of a
    // test that hangs.
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~StatsdSink() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Up to `n` datagrams; fewer when none comes for ten seconds.
  std::vector<std::string> Receive(size_t n) {
    std::vector<std::string> out;
    char buf[2048];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      // A timeout also ends up here, and what has arrived so far is returned.
      if (got < 0) break;
      out.emplace_back(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Gives each test a fresh fake server backed by a memory cache, two connections to it, and a
// session whose summary lines and log entries land in strings.
class ToolPerfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::Init();
    auto s = pbfake::FakeServer::Start({}, cache_.AsHandler());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    cache_.set_server(server_.get());
    for (int i = 0; i < 2; ++i) conns_.push_back(pb::NewStandardConn(server_->Addr(), {}));
    // Needs no lock, because testPutGet writes its summary on the calling thread after the workers
    // have ended. The logger below does need one, as the workers call it.
    session_.out = [this](std::string_view line) { lines_ += line; };
    session_.log = BenchLogger(false, [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }

  // A single worker makes the operations run in the order of the key list, so a test can tell
  // which key was put and which was read.
  perfFlags Flags(int64_t count, int64_t size = 10) {
    return perfFlags{.size = size, .count = count, .concurrency = 1, .connections = 2};
  }

  // Returns the first record of that name, and marks the test as failed when there is none.
  const perfLog* Record(const std::string& name) {
    for (const auto& r : session_.perfLogs) {
      if (r.Name == name) return &r;
    }
    ADD_FAILURE() << "no record " << name;
    return nullptr;
  }

  // Members are destroyed in reverse order, so the connections go before the server, and the
  // server before the cache whose handler it was started with.
  pbfake::MemoryCache cache_;
  std::unique_ptr<pbfake::FakeServer> server_;
  PerfConns conns_;
  PerfSession session_;
  std::string lines_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(ToolPerfTest, PutShareOfTheOperations) {
  struct Case {
    uint64_t percent;
    std::vector<std::string> puts;
  };
  // The keys that must be put, out of eight operations. For 75 percent the running total
  // floor(75*(n+1)/100) is 0, 1, 2, 3, 3, 4, 5, 6; it does not rise at operations 0 and 4, so
  // those two are gets.
  const std::vector<Case> cases = {{0, {}},
                                   {25, {"3", "7"}},
                                   {50, {"1", "3", "5", "7"}},
                                   {75, {"1", "2", "3", "5", "6", "7"}},
                                   {100, {"0", "1", "2", "3", "4", "5", "6", "7"}}};
  std::vector<int64_t> keys(8);
  // Ascending and not shuffled, so that a key is also the number of its operation.
  std::iota(keys.begin(), keys.end(), 0);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.percent);
    // Drops the requests of the previous case, which would otherwise be counted again.
    server_->ClearReceived();
    // Neither cleared nor warmed, so the server receives only the requests of the timed phase.
    // Whether the gets hit does not matter here.
    testPutGet(session_, "mix", conns_, keys, Flags(8), tc.percent, std::string(10, 'v'), false,
               false);
    EXPECT_EQ(testing::KeysOf<CacheServer::PutRequest>(*server_, "CacheServer.PutRequest"),
              tc.puts);
    EXPECT_EQ(testing::KeysOf<CacheServer::GetRequest>(*server_, "CacheServer.GetRequest").size(),
              8 - tc.puts.size());
    EXPECT_EQ(session_.perfLogs.back().PutPercent, tc.percent);
    EXPECT_EQ(session_.perfLogs.back().GetPercent, 100 - tc.percent);
  }
}

TEST_F(ToolPerfTest, KeyListsAndValues) {
  struct Case {
    int64_t count, seed, first;
  };
  // The eviction suite's two key sets for --count 100.
  for (const Case& tc : {Case{100, 0, 0}, Case{100, 10, 1000}, Case{1, 0, 0}}) {
    auto keys = getLinearKeyList(tc.count, tc.seed);
    // Sorting undoes the shuffle, which leaves the range itself to compare: 0..99 for seed 0 and
    // 1000..1099 for seed 10.
    std::sort(keys.begin(), keys.end());
    std::vector<int64_t> want(static_cast<size_t>(tc.count));
    std::iota(want.begin(), want.end(), tc.first);
    EXPECT_EQ(keys, want) << tc.seed;
  }
  EXPECT_NE(getLinearKeyList(100, 0), getLinearKeyList(100, 0));  // 1 in 100! to fail

  EXPECT_EQ(generateValue(1000, 10), generateValue(1000, 10));
  EXPECT_NE(generateValue(1000, 10), generateValue(1000, 0));
  // Thirteen bytes end inside the second 8-byte word; the cut must not change the bytes before it.
  EXPECT_EQ(generateValue(13, 0), generateValue(16, 0).substr(0, 13));
  EXPECT_EQ(generateValue(0, 0), "");
}

TEST_F(ToolPerfTest, DefaultSuiteCountsAndBandwidthOfWhatMoved) {
  // The size in the flags equals the length of the value, as Operate announces the former and
  // sends the latter.
  runDefaultSuite(session_, conns_, getLinearKeyList(5, 0), generateValue(100, 0), Flags(5, 100));
  ASSERT_EQ(session_.perfLogs.size(), 7u);
  const std::vector<std::string> names = {"Insertion",    "Override",      "Missed Reads",
                                          "Hit Reads",    "Mixed 25% Put", "Mixed 50% Put",
                                          "Mixed 75% Put"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(session_.perfLogs[i].Name, names[i]);

  const perfLog* missed = Record("Missed Reads");
  EXPECT_EQ(missed->Misses, 5u);
  EXPECT_EQ(missed->Hits + missed->GetErr + missed->PutErr, 0u);
  // Nothing moved, so no bandwidth.
  EXPECT_EQ(missed->Bandwidth, 0);
  const perfLog* hits = Record("Hit Reads");
  EXPECT_EQ(hits->Hits, 5u);
  EXPECT_GT(hits->Bandwidth, 0);
  // Five hits of 100 bytes are 500 bytes, divided by the same elapsed time that the record holds,
  // so the comparison does not depend on the speed of the machine.
  EXPECT_DOUBLE_EQ(hits->Bandwidth, 500 / hits->Elapsed);
  const perfLog* insertion = Record("Insertion");
  EXPECT_DOUBLE_EQ(insertion->Bandwidth, 500 / insertion->Elapsed);
  EXPECT_DOUBLE_EQ(insertion->IOPS, 5 / insertion->Elapsed);
  // The timed puts after a warm-up write the seed-10 content: the last test ("Mixed 75% Put")
  // puts at operations 1, 2 and 3; operations 0 and 4 read the warm-up's seed-0 content.
  int timed = 0;
  // The key list is shuffled, so it is unknown which keys were put last. The loop therefore only
  // counts the keys with the new content and checks that the others still hold the warm-up's.
  for (int64_t k = 0; k < 5; ++k) {
    const auto v = cache_.Value("perf", std::to_string(k));
    timed += v == generateValue(100, 10);
    EXPECT_TRUE(v == generateValue(100, 10) || v == generateValue(100, 0)) << k;
  }
  EXPECT_EQ(timed, 3);
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), '\n'), 7);
  // The first line belongs to Insertion, the first test of the suite.
  EXPECT_TRUE(lines_.starts_with("5 ops of 100% put and 0% get with 100 bytes each, ")) << lines_;
  EXPECT_NE(lines_.find("5 ops of 0% put and 100% get with 100 bytes each, "), std::string::npos);
  EXPECT_NE(lines_.find(" 0 hits, 5 misses, 0 put errors, 0 get errors\n"), std::string::npos);
}

TEST_F(ToolPerfTest, RefusedPutsMoveNothingAndAreLoggedWithDebug) {
  // From here on the fake server answers puts with code 1, which the client reports as an error.
  cache_.SetCode("CacheServer.PutRequest", 1);
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    // Both passes share the fixture, so the log of the first must not count for the second.
    log_.clear();
    session_.log = BenchLogger(debug, [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
    testPutGet(session_, "Insertion", conns_, getLinearKeyList(4, 0), Flags(4), 100,
               generateValue(10, 0), true, false);
    // Reads keys that were just deleted and that no put could store, so the three gets are misses
    // and not errors.
    testPutGet(session_, "Missed Reads", conns_, getLinearKeyList(3, 0), Flags(3), 0,
               generateValue(10, 0), true, false);
    // The records of both passes pile up in the session, so the put test is found by counting from
    // the end.
    const perfLog& puts = session_.perfLogs[session_.perfLogs.size() - 2];
    EXPECT_EQ(puts.PutErr, 4u);
    EXPECT_EQ(puts.Bandwidth, 0);
    // Stays empty without debug, when nothing may be written. The put errors come before the
    // misses because the first test has ended when the second starts.
    std::string want;
    if (debug) {
      for (int i = 0; i < 4; ++i) {
        want += "{\"level\":\"error\",\"msg\":\"unexpected return code 1; expected OK 0\"}\n";
      }
      // Misses appear in the log at error level too, although the record counts them apart from
      // GetErr.
      for (int i = 0; i < 3; ++i) want += "{\"level\":\"error\",\"msg\":\"key not found\"}\n";
    }
    EXPECT_EQ(log_, want);
  }
}

TEST_F(ToolPerfTest, EvictionSuiteUsesTheSecondKeySetAfterTheFirstTest) {
  // With a count of 10 the first key set is 0..9 and the second, from seed 10, is 100..109.
  runEvictionSuite(session_, conns_, getLinearKeyList(10, 0), generateValue(10, 0), Flags(10));
  ASSERT_EQ(session_.perfLogs.size(), 3u);
  EXPECT_EQ(session_.perfLogs[0].Name, "Cold cache Put");
  EXPECT_EQ(session_.perfLogs[1].Name, "Eviction");
  EXPECT_EQ(session_.perfLogs[2].Name, "Mixed Put/Get");
  for (int k = 0; k < 10; ++k) {
    // The first set keeps its seed-0 value, which shows that the later tests touched only the
    // second set.
    EXPECT_EQ(cache_.Value("perf", std::to_string(k)), generateValue(10, 0));
    // Holds whatever share of puts the mixed test drew, because it writes the same seed-10 value
    // that the Eviction test stored.
    EXPECT_EQ(cache_.Value("perf", std::to_string(100 + k)), generateValue(10, 10));
  }
  // Only the first test clears its keys.
  EXPECT_EQ(
      testing::KeysOf<CacheServer::DeleteRequest>(*server_, "CacheServer.DeleteRequest").size(),
      10u);
  // The share is random but at most 99.
  EXPECT_LT(session_.perfLogs[2].PutPercent, 100u);
}

TEST_F(ToolPerfTest, StatsFileIsRewrittenWhole) {
  TestDir dir;
  const std::string path = dir / "stats.csv";
  // Longer than the new content, so a missing truncation would show as a tail of x characters.
  std::ofstream(path) << std::string(5000, 'x') << "\n";
  perfLog a{.Name = "Hit Reads",
            .NumOps = 10,
            .PutPercent = 0,
            .GetPercent = 100,
            .Bytes = 4,
            .Elapsed = 0.5,
            .IOPS = 20,
            .Bandwidth = 80,
            .Hits = 10};
  perfLog b = a;
  // Covers the reasons for quoting in one name: a leading blank, a comma and double quotes.
  b.Name = " odd, \"name\"";
  b.Misses = 3;
  b.PutErr = 2;
  b.GetErr = 1;
  ASSERT_FALSE(saveStat({a, b}, path));
  EXPECT_EQ(testing::Slurp(path),
            "name,NumOps,PutPercent,GetPercent,bytes,Elapsed,IOPS,Bandwidth,Hits,Misses,PutErr,"
            "GetErr\n"
            "Hit Reads,10,0,100,4,0.500000,20.000000,80.000000,10,0,0,0\n"
            "\" odd, \"\"name\"\"\",10,0,100,4,0.500000,20.000000,80.000000,10,3,2,1\n");
  // Without records the header must still be written, and the rows of the previous call must be
  // gone.
  ASSERT_FALSE(saveStat({}, path));
  EXPECT_EQ(testing::Slurp(path),
            "name,NumOps,PutPercent,GetPercent,bytes,Elapsed,IOPS,Bandwidth,Hits,Misses,PutErr,"
            "GetErr\n");
  // The open creates a missing file but not a missing directory, so this has to return an error.
  EXPECT_TRUE(saveStat({a}, dir / "missing/stats.csv"));
}

TEST_F(ToolPerfTest, TenGaugesPerTest) {
  StatsdSink sink;
  // The fractions in Elapsed, IOPS and Bandwidth show that gauges are cut and not rounded: 1.9
  // becomes 1, 812.7 becomes 812.
  perfLog a{.Name = "Hit Reads",
            .NumOps = 10,
            .PutPercent = 25,
            .GetPercent = 75,
            .Bytes = 4,
            .Elapsed = 1.9,
            .IOPS = 812.7,
            .Bandwidth = 3250.99,
            .Hits = 9,
            .Misses = 1,
            .PutErr = 2,
            .GetErr = 3};
  perfLog b = a;
  b.Name = "Insertion";
  // Works without the mutex, as sendMetricsToStatsD logs from the thread that calls it.
  session_.log = BenchLogger(true, [this](std::string_view line) { log_ += line; });
  ASSERT_FALSE(sendMetricsToStatsD(sink.Addr(), {a, b}, session_.log));
  // Two records of ten gauges each. The sink was bound before the call, so the datagrams wait in
  // its socket until they are read here.
  const auto got = sink.Receive(20);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 10),
            (std::vector<std::string>{
                "vellicor.Hit Reads.PutPercent:25|g", "vellicor.Hit Reads.GetPercent:75|g",
                "vellicor.Hit Reads.Bytes:4|g", "vellicor.Hit Reads.Elapsed:1|g",
                "vellicor.Hit Reads.IOPS:812|g", "vellicor.Hit Reads.Bandwidth:3250|g",
                "vellicor.Hit Reads.Hits:9|g", "vellicor.Hit Reads.Misses:1|g",
                "vellicor.Hit Reads.PutErr:2|g", "vellicor.Hit Reads.GetErr:3|g"}));
  EXPECT_EQ(got[10], "vellicor.Insertion.PutPercent:25|g");
  // Exactly one entry: the connection message carries the logger's name, and no send error follows
  // it.
  EXPECT_EQ(log_, "{\"level\":\"info\",\"logger\":\"Statsd\",\"msg\":\"Connected to '" +
                      sink.Addr() + "'\"}\n");
  // The .invalid domain is reserved and does not resolve, so the lookup fails before a socket is
  // made.
  EXPECT_TRUE(sendMetricsToStatsD("no-such-host.invalid:8125", {a}, session_.log));
}

// The whole command: the statsd address from the test executable's timings, stats.csv in the
// working directory, one line per test on standard output.
TEST_F(ToolPerfTest, CommandEndToEnd) {
  StatsdSink sink;
  TestDir dir;
  // The scratch directory is also the working directory, which is where the command puts stats.csv
  // under its relative default path.
  const testing::Outcome o = testing::RunProgram(
      {VELLICOR_TEST_AGENT_BINARY, "tool", "perf", server_->Addr(), "--count", "4", "--concurrency",
       "2", "--connections", "2", "--size", "1000"},
      dir.path(), dir.path(), {"VELLICOR_TEST_TIMINGS=statsd_addr=" + sink.Addr()});
  EXPECT_EQ(o.code, 0) << o.err;
  // One line for each of the seven tests in the default suite; the file below has one more for its
  // header.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 7) << o.out;
  const std::string csv = dir.Read("stats.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 8) << csv;
  // A row of 4 operations with 0 percent puts, 100 percent gets and 1000 bytes each, which shows
  // that the options reached the test.
  EXPECT_NE(csv.find("\nMissed Reads,4,0,100,1000,"), std::string::npos) << csv;
  // Seven tests with ten gauges each.
  EXPECT_EQ(sink.Receive(70).size(), 70u);

  // Without a server address perfFunc returns 1, and the help text goes to standard output.
  const testing::Outcome usage =
      testing::RunProgram({VELLICOR_TEST_AGENT_BINARY, "tool", "perf"}, dir.path(), dir.path());
  EXPECT_EQ(usage.code, 1);
  EXPECT_NE(usage.out.find("Performance tester for the KELPV2 endpoint."), std::string::npos);
}

}  // namespace
}  // namespace vellicor::cmd
