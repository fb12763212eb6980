// cache perf runs in this process against the scripted fake server, on a fake clock that times
// the run and the requests' deadlines.
#include "cmd/orvix-vellicor/cache_perf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "cmd/orvix-vellicor/perf_test_keys.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mconc/clock.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/crc32.h"
#include "product/product.h"
#include "tests/pbfake/fake_server.h"

namespace vellicor::cmd {
namespace {

using namespace std::chrono_literals;

// Holds one fake server, the cache behind it and the clock handed to each run. A test calls Start,
// then Params, then Run. The cache outlives a repeated Start, so values stored for one case are
// still there for the next.
class CachePerfTest : public ::testing::Test {
 protected:
  void SetUp() override { product::Init(); }

  // A server whose every segment first goes to `hook` (which may answer it itself and return
  // true), else to the in-memory cache.
  void Start(std::function<bool(pbfake::Session&, const Rpc::Segment&)> hook = nullptr) {
    // Kept in a member because the server's callback reads it through `this` for each segment,
    // long after Start has returned.
    hook_ = std::move(hook);
    auto s = pbfake::FakeServer::Start({}, [this](pbfake::Session& s, const Rpc::Segment& seg) {
      if (hook_ && hook_(s, seg)) return;
      cache_.Handle(s, seg);
    });
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    cache_.set_server(server_.get());
  }

  // Needs a started server, whose address it takes. One worker on one connection gives a fixed
  // order of requests, which the tests comparing key lists or error lines rely on.
  PerfRunParams Params(std::string op) {
    PerfRunParams p;
    p.op = std::move(op);
    p.addr = server_->Addr();
    p.namespace_ = "ns";
    p.concurrency = 1;
    p.connections = 1;
    p.count = 3;
    p.timeout = 1h;  // far beyond every clock step of these tests
    return p;
  }

  // Runs and returns what the run printed.
  std::string Run(const PerfRunParams& p) {
    // The lock allows the sink to be called from more than one thread; `out` is returned only
    // after perfRun has come back.
    std::string out;
    std::mutex mu;
    PerfRunEnv env;
    env.clock = &clock_;
    env.out = [&](std::string_view text) {
      std::lock_guard lock(mu);
      out += text;
    };
    // Failed requests do not change the exit code, so tests of failures have to look at the
    // printed text.
    EXPECT_EQ(perfRun(p, env), 0);
    return out;
  }

  mconc::FakeClock clock_;
  pbfake::MemoryCache cache_;
  std::function<bool(pbfake::Session&, const Rpc::Segment&)> hook_;
  // Declared last and so destroyed first: the server's callback uses `hook_` and `cache_`, which
  // must still exist while it runs.
  std::unique_ptr<pbfake::FakeServer> server_;
};

TEST_F(CachePerfTest, KeySequence) {
  struct Case {
    const char* name;
    int64_t count, max_key, concurrency, connections;
    mtime::Duration at_least;
    int advance_at;  // the head request after which the clock moves on by --at-least
    std::vector<std::string> keys;
  };
  // The repeated keys follow a running number wrapped at the key limit. With a limit of 3, the
  // numbers 5, 6, 7, 8 give 2, 3, 1, 2, and 4 is the number skipped between the passes. With a max
  // key of 2, the numbers 1 to 5 give 1, 2, 1, 2, 1.
  const std::vector<Case> cases = {
      {"one pass", 3, 0, 1, 1, {}, 0, {"1", "2", "3"}},
      // A second pass begins at "2"; the number taken once the time has passed is not used.
      {"at least, stop after 5", 3, 0, 1, 1, 10s, 5, {"1", "2", "3", "2", "3"}},
      {"at least, stop after 7", 3, 0, 1, 1, 10s, 7, {"1", "2", "3", "2", "3", "1", "2"}},
      {"max key", 5, 2, 1, 1, {}, 0, {"1", "2", "1", "2", "1"}},
      {"zeros make one request from one worker", 0, 0, 0, 0, {}, 0, {"1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int heads = 0;
    Start([&](pbfake::Session&, const Rpc::Segment& seg) {
      // `heads` grows only for head requests, since the type is tested first. It is at least 1
      // when compared, so an `advance_at` of 0 leaves the clock alone. The clock moves before the
      // reply goes out, and the 10s step stays below the 1h time-out, so that request still
      // succeeds.
      if (seg.payload().type_url().ends_with("HeadRequest") && ++heads == tc.advance_at) {
        clock_.Advance(tc.at_least.chrono());
      }
      return false;
    });
    // Covers each key the cases can ask for, so that the expected failures stay at 0.
    for (const char* k : {"1", "2", "3"}) cache_.Store("ns", k, "v");
    PerfRunParams p = Params("head");
    p.count = tc.count;
    p.maxKey = tc.max_key;
    p.concurrency = tc.concurrency;
    p.connections = tc.connections;
    p.atLeast = tc.at_least;
    p.outputJSON = true;
    const std::string out = Run(p);
    EXPECT_EQ(testing::KeysOf<CacheServer::HeadRequest>(*server_, "CacheServer.HeadRequest"),
              tc.keys);
    // Holds for the case with zeros too: 0 connections still opens one.
    EXPECT_EQ(server_->Connections(), 1);
    const size_t n = tc.keys.size();
    // The fake clock stands still unless the hook moves it, so the elapsed time is exactly 0.00 or
    // 10.00. Each request counts as a success, and a head has no content bytes in its line.
    EXPECT_EQ(out, fmt::format("{{\"msg\":\"results\",\"elapsed_seconds\":{:.2f},\"requests\":{},"
                               "\"successes\":{},\"failures\":0}}\n",
                               tc.advance_at ? tc.at_least.Seconds() : 0.0, n, n));
  }
}

TEST_F(CachePerfTest, RequestsSpreadOverTheConnections) {
  Start();
  PerfRunParams p = Params("head");
  // More workers than connections, so at least two workers share one. The output is ignored; only
  // the connections and the keys received matter here.
  p.count = 20;
  p.concurrency = 4;
  p.connections = 3;
  Run(p);
  EXPECT_EQ(server_->Connections(), 3);
  // Every number is used exactly once.
  auto keys = testing::KeysOf<CacheServer::HeadRequest>(*server_, "CacheServer.HeadRequest");
  // Workers race, so the order of arrival is not fixed. The sort compares numbers because as text
  // "10" would come before "2".
  std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); });
  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(keys, want);
}

TEST_F(CachePerfTest, ResultTexts) {
  struct Case {
    std::string op;
    bool json;
    mtime::Duration elapsed;
    PerfCounts counts;
    std::string want;
  };
  // Rates come from requests, not successes: 500 in 1s is 500 per second despite one failure.
  // Sizes divide by 1024, so 1000 bytes give 0.98 KB and 8000 bits 7.81 Kbps. The form after "or"
  // keeps four significant digits: 1 request in 65.25s is 0.02, or 0.01533rps. Head cases carry a
  // byte count of 77 or 9 to show that it is left out.
  const std::vector<Case> cases = {
      {"put",
       false,
       1s,
       {500, 499, 1, 1000},
       "1.00 seconds elapsed\n500 requests sent\n499 successes\n1 failures\n"
       "1000 content bytes sent, or 0.98 KB\n\n500 requests per second\n"
       "8000 bits per second, or 7.81 Kbps\n"},
      {"get",
       false,
       60s,
       {10000, 9000, 1000, 1023},
       "60.00 seconds elapsed, or 1m0s\n10000 requests sent, or 10,000\n9000 successes, or 9,000\n"
       "1000 failures, or 1,000\n1023 content bytes received, or 1 KB\n\n"
       "166.67 requests per second, or 166.7rps\n136.40 bits per second, or 136.4bps\n"},
      {"head",
       false,
       2s,
       {1625, 1625, 999, 77},
       "2.00 seconds elapsed\n1625 requests sent, or 1,625\n1625 successes, or 1,625\n"
       "999 failures\n\n812.50 requests per second, or 812.5rps\n"},
      {"head",
       false,
       65250ms,
       {1, 1, 0, 0},
       "65.25 seconds elapsed, or 1m5.25s\n1 requests sent\n1 successes\n0 failures\n\n"
       "0.02 requests per second, or 0.01533rps\n"},
      {"get",
       true,
       1500ms,
       {3, 3, 0, 6},
       "{\"msg\":\"results\",\"elapsed_seconds\":1.50,\"requests\":3,\"successes\":3,"
       "\"failures\":0,\"content_bytes_received\":6}\n"},
      {"put",
       true,
       1s,
       {3, 2, 1, 0},
       "{\"msg\":\"results\",\"elapsed_seconds\":1.00,\"requests\":3,\"successes\":2,"
       "\"failures\":1,\"content_bytes_sent\":0}\n"},
      {"head",
       true,
       1s,
       {3, 2, 1, 9},
       "{\"msg\":\"results\",\"elapsed_seconds\":1.00,\"requests\":3,\"successes\":2,"
       "\"failures\":1}\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(PerfResults(tc.op, tc.json, tc.elapsed, tc.counts), tc.want);
  }
}

TEST_F(CachePerfTest, PutsStreamTheSharedValueWithItsBlobHash) {
  struct Case {
    int64_t size;
    size_t pieces;
  };
  // A piece holds up to 65536 bytes: 131072 fills exactly two, 200000 needs three full ones and a
  // rest of 3392, and an empty value still takes one segment.
  for (const Case& tc : {Case{131072, 2}, Case{65536, 1}, Case{200000, 4}, Case{0, 1}}) {
    SCOPED_TRACE(tc.size);
    Start();
    PerfRunParams p = Params("put");
    p.size = tc.size;
    p.concurrency = 2;
    p.outputJSON = true;
    const std::string out = Run(p);
    // Bytes are summed over the three puts, so a size of 131072 reports 393216.
    EXPECT_EQ(out, fmt::format("{{\"msg\":\"results\",\"elapsed_seconds\":0.00,\"requests\":3,"
                               "\"successes\":3,\"failures\":0,\"content_bytes_sent\":{}}}\n",
                               3 * tc.size));
    const auto value = cache_.Value("ns", "1");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->size(), static_cast<size_t>(tc.size));
    for (const char* k : {"2", "3"}) EXPECT_EQ(cache_.Value("ns", k), value) << k;
    // The hash that goes with the value is the hash of what was sent.
    EXPECT_EQ(cache_.BlobHash("ns", "1"), mcache::ModifiedXXH64(*value));
    // The value must not be all zero bytes. Size 0 is left out because two empty strings are equal
    // and the check would fail.
    if (tc.size > 0) {
      EXPECT_NE(*value, std::string(static_cast<size_t>(tc.size), '\0'));
    }
    size_t segments = 0;
    // Segments with id 0 are not counted. Each case has its own server, so the list holds this run
    // only: 3 puts of 200000 bytes make 12 segments.
    for (const auto& r : server_->ReceivedSegments()) segments += r.segment.id() != 0;
    EXPECT_EQ(segments, 3 * tc.pieces);
  }
}

TEST_F(CachePerfTest, FailuresAreCountedAndPrintedWithErrors) {
  // Key "2" is missing; key "3" announces more bytes than it sends.
  Start([](pbfake::Session& s, const Rpc::Segment& seg) {
    if (!seg.payload().type_url().ends_with("GetRequest")) return false;
    CacheServer::GetRequest req;
    EXPECT_FALSE(pb::UnpackPayload(seg, &req));
    if (req.key() != "3") return false;
    CacheServer::GetResponse resp;
    // The checksum matches the three bytes sent, which leaves the announced size of 10 as the only
    // thing wrong with this reply.
    resp.set_size(10);
    resp.set_value("abc");
    resp.set_checksum(pb::Crc32(resp.value()));
    EXPECT_FALSE(s.Send(seg.id(), resp));
    return true;
  });
  // One byte for key "1" and three for the short value of key "3" make the 4 content bytes
  // expected below.
  cache_.Store("ns", "1", "x");
  struct Case {
    bool errors, json;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {false, false, ""},
      {true, false,
       "error with get \"ns\" \"2\": key not found\n"
       "error reading from get \"ns\" \"3\": mismatched expected size 10 with actual size read "
       "3\n"},
      {true, true,
       "{\"msg\":\"error with get\",\"namespace\":\"ns\",\"key\":\"2\",\"error\":\"key not "
       "found\"}\n"
       "{\"msg\":\"error reading from get\",\"namespace\":\"ns\",\"key\":\"3\",\"error\":"
       "\"mismatched expected size 10 with actual size read 3\"}\n"},
  };
  // The three runs share one server. The hook keeps no state, so each run sees the same success
  // and the same two failures.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.lines);
    PerfRunParams p = Params("get");
    p.outputErrors = tc.errors;
    p.outputJSON = tc.json;
    const std::string out = Run(p);
    // The short value's bytes count as received, though the request failed.
    const std::string results =
        tc.json ? "{\"msg\":\"results\",\"elapsed_seconds\":0.00,\"requests\":3,\"successes\":1,"
                  "\"failures\":2,\"content_bytes_received\":4}\n"
                : "";
    EXPECT_TRUE(out.starts_with(tc.lines)) << out;
    // In JSON the error lines and the results must make up the whole output. In text only the part
    // with the counts is looked up.
    if (tc.json) {
      EXPECT_EQ(out.substr(tc.lines.size()), results);
    } else {
      EXPECT_NE(out.find("\n1 successes\n2 failures\n4 content bytes"), std::string::npos) << out;
    }
  }
}

TEST_F(CachePerfTest, DeadlineCoversTheRequestUpToItsReplyOnly) {
  // The first piece of a streamed value arrives, then the clock jumps past the time-out before
  // the rest: the value is read without the deadline, so the get succeeds.
  const std::string value(65536 + 100, 'v');
  Start([&](pbfake::Session& s, const Rpc::Segment& seg) {
    if (!seg.payload().type_url().ends_with("GetRequest")) return false;
    // Sending goes on outside the hook, which can return while this waits for the timer. The id is
    // copied because `seg` is only a reference passed to the hook.
    server_->Spawn([&s, &value, id = seg.id(), this] {
      CacheServer::GetResponse first;
      first.set_size(value.size());
      first.set_value(value.substr(0, 65536));
      first.set_checksum(pb::Crc32(first.value()));
      // `true` marks that more follows under this id; the last piece is sent with `false`. Each
      // piece carries the checksum of its own bytes only.
      EXPECT_FALSE(s.Send(id, first, true));
      // The deadline's timer is gone once the call has returned.
      for (int i = 0; i < 2000 && clock_.PendingTimers() > 0; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(clock_.PendingTimers(), 0u);
      // Two hours is past the 1h time-out from Params, so a deadline still in force would end the
      // get. The same step gives the 7200.00 seconds in the results.
      clock_.Advance(2h);
      Rpc::Chunk rest;
      // Continues where the first piece ended; the remaining 100 bytes bring the total to 65636.
      rest.set_offset(65536);
      rest.set_value(value.substr(65536));
      rest.set_checksum(pb::Crc32(rest.value()));
      EXPECT_FALSE(s.Send(id, rest, false));
    });
    return true;
  });
  PerfRunParams p = Params("get");
  p.count = 1;
  p.outputJSON = true;
  EXPECT_EQ(Run(p),
            "{\"msg\":\"results\",\"elapsed_seconds\":7200.00,\"requests\":1,\"successes\":1,"
            "\"failures\":0,\"content_bytes_received\":65636}\n");
}

TEST_F(CachePerfTest, UnansweredRequestFailsAtItsDeadline) {
  Start();
  cache_.Ignore("CacheServer.HeadRequest");
  PerfRunParams p = Params("head");
  p.count = 1;
  p.timeout = 10s;
  p.outputErrors = true;
  // Run blocks until the request ends, and that takes a clock step from this thread, so it needs a
  // thread of its own.
  auto running = std::async(std::launch::async, [&] { return Run(p); });
  ASSERT_TRUE(server_->AwaitReceived(1));
  // The clock may move only once the deadline's timer is set. A step taken earlier would be lost:
  // the deadline would then lie 10s after the new time, and nothing would move the clock again.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  clock_.Advance(10s);
  const std::string out = running.get();
  EXPECT_TRUE(out.starts_with("error with head \"ns\" \"1\": context deadline exceeded\n")) << out;
  // The request that timed out is counted as a failure and the run still ends with its summary.
  EXPECT_NE(out.find("\n1 failures\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vellicor::cmd
