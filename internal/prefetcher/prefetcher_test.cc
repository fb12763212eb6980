// The prefetcher against the fake version-control service and a real store on disk; waits
// between attempts on a fake clock.
#include "internal/prefetcher/prefetcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "internal/config/config.h"
#include "internal/httpservice/test_util.h"
#include "internal/metrics/help.h"
#include "pkg/i15n/i15n.h"
#include "pkg/i15n/test_util.h"
#include "pkg/mcache/cache.h"
#include "pkg/mconc/eventually.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "product/agent_http.h"
#include "product/product.h"
#include "rollcall/signal.h"
#include "tests/fakes/object_storage.h"
#include "tests/fakes/version_control.h"

namespace vellicor::prefetcher {
namespace {

using namespace std::chrono_literals;
using fakes::VersionControlFake;

// A running prefetcher with one worker, its store, and the service it fetches from.
class Running {
 public:
  // The store and the context come before NewStandardPrefetcher, which takes them, and the thread
  // starts last, since its body reads prefetcher_.
  explicit Running(int64_t attempts = 5) {
    instrm_ = i15n::New("ksv_agent", lines_.Logger(), "test", "", metrics::HelpMap());
    disk_ = std::make_unique<httpservice::testutil::DiskStore>(instrm_);
    // The client hands this context back to fetch, which takes from it the base URL, the uniform
    // that builds requests, and the function it calls for the credential header on each attempt.
    mctx::Context ctx = mhttp::ContextWithURL(mctx::Context::Background(), vcs_.URL());
    ctx = product::WithAgentUniform(ctx);
    ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [] {
      mhttp::Header h;
      h.Set("Authorization", "Bearer agent-credential");
      return h;
    });
    mhttp::ClientConfig tc{.Delay = mtime::Duration(1s), .Attempts = attempts};
    config::Config settings;
    settings.PrefetchMaxPending = 10;
    settings.PrefetchConcurrency = 1;
    prefetcher_ =
        NewStandardPrefetcher({.Instrm = instrm_,
                               .Cache = httpservice::NewMCacheView(&disk_->store()),
                               .TandrelClient = mhttp::NewClient(ctx, &tc),
                               .AgentCfg = std::make_shared<const config::Config>(settings),
                               .Clock = &clock_});
    run_ = std::thread([this] { prefetcher_->Run(signals_); });
  }
  ~Running() {
    // Run returns only after a signal, so the join would hang without this. It also ends a worker
    // that is waiting on the fake clock.
    signals_.Send(std::make_shared<rollcall::DefaultSignal>(2));
    run_.join();
  }

  VersionControlFake& vcs() { return vcs_; }
  mconc::FakeClock& clock() { return clock_; }
  Prefetcher& prefetcher() { return *prefetcher_; }
  std::string Logs() { return lines_.All(); }
  double Counter(const std::string& name) { return instrm_->Counter("prefetcher", name)->Read(); }
  bool Stored(const std::string& ns, const std::string& key) {
    return disk_->Cached(ns, key).has_value();
  }
  // Files the content under its MD5, the key that a download path for it names, so the prefetcher
  // finds the entry present.
  void Store(const std::string& ns, const std::string& content) {
    disk_->Store(ns, fakes::FakeMD5Hex(content), content);
  }

 private:
  // Members are destroyed from the bottom up: the prefetcher goes before the clock it refers to
  // and the store it fills, and the store goes before the metrics and log lines.
  i15n::testutil::Lines lines_;
  std::shared_ptr<i15n::I15N> instrm_;
  mconc::FakeClock clock_;
  std::unique_ptr<httpservice::testutil::DiskStore> disk_;
  VersionControlFake vcs_;
  rollcall::SignalChan signals_{1};
  std::shared_ptr<Prefetcher> prefetcher_;
  std::thread run_;
};

TEST(Prefetcher, PathTable) {
  const std::string content = "the file's bytes";
  const std::string md5 = fakes::FakeMD5Hex(content);
  const std::string src = VersionControlFake::SourcePath("p1", md5);
  // The counters are those expected after this one path. A service_status of 0 answers 200 with
  // the right content, while 200 answers with other bytes, so the MD5 cannot match. The two
  // segment rows split into 8 and 6 parts instead of 7.
  struct Case {
    std::string name;
    std::string path;
    bool cached_before;
    int service_status;  // 0: the content
    double fetches, skips, failures;
    size_t requests;
    bool stored;
    std::string log;
  } cases[] = {
      {"stored under project and hash", src + "?x=1", false, 0, 1, 0, 0, 1, true, "prefetched"},
      {"one segment more", src + "/more?x=1", false, 0, 0, 0, 1, 0, false,
       "skip due to path parse failure"},
      {"one segment less", "/api/projects/p1/source/" + md5 + "?x=1", false, 0, 0, 0, 1, 0, false,
       "skip due to path parse failure"},
      {"empty md5", "/api/projects/p1/cache/source/?x=1", false, 0, 0, 0, 1, 0, false,
       "skip due to hash parse failure"},
      {"empty project", "/api/projects//cache/source/" + md5, false, 0, 0, 0, 1, 0, false,
       "skip due to project_id parse failure"},
      {"already cached", src + "?x=1", true, 0, 0, 1, 0, 0, true, ""},
      {"404 ends at once", src + "?x=1", false, 404, 1, 0, 0, 1, false,
       "server responded with 'not found'"},
      {"content that does not match", src, false, 200, 1, 0, 0, 1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running t;
    // The stored file and the service's answer must both be in place before Prefetch, since the
    // worker is already running.
    if (c.cached_before) t.Store("p1", content);
    t.vcs().SetAnswer("GET", src,
                      {.status = c.service_status == 0 ? 200 : c.service_status,
                       .body = c.service_status == 0 ? content : std::string("other bytes")});
    t.prefetcher().Prefetch(c.path);
    // A fetched path is done once its last line is logged, or without one once its reply's
    // bytes are recorded, after the entry closed.
    ASSERT_TRUE(mconc::Eventually([&] {
      // fetch logs a path it cannot parse before counting it, so once the counter moves, the log
      // line checked below is there too.
      if (c.requests == 0) return t.Counter("skips") + t.Counter("failures") >= 1;
      if (!c.log.empty()) return t.Logs().find(c.log) != std::string::npos;
      return t.Counter("bytes_in") > 0;
    })) << t.Logs();
    if (!c.log.empty()) {
      EXPECT_NE(t.Logs().find(c.log), std::string::npos) << t.Logs();
    }
    EXPECT_EQ(t.Counter("fetches"), c.fetches);
    EXPECT_EQ(t.Counter("skips"), c.skips);
    EXPECT_EQ(t.Counter("failures"), c.failures);
    EXPECT_EQ(t.vcs().count(), c.requests);
    EXPECT_EQ(t.Stored("p1", md5), c.stored);
    if (c.requests == 1) {
      const fakes::Seen seen = t.vcs().seen()[0];
      // The query is cut off only for the cache key; the service gets the path whole.
      EXPECT_EQ(seen.target, c.path);
      EXPECT_EQ(seen.header.Get("X-Prefetch"), "yes");
      EXPECT_EQ(seen.header.Get("Authorization"), "Bearer agent-credential");
      EXPECT_FALSE(seen.header.Get("X-Request-Id").empty());
    }
  }
}

TEST(Prefetcher, FailingDownloadsAreTriedFiveTimesWithDoublingWaits) {
  Running t;
  const std::string md5 = fakes::FakeMD5Hex("x");
  t.vcs().FailNext(503, 5);
  t.prefetcher().Prefetch(VersionControlFake::SourcePath("p1", md5));
  ASSERT_TRUE(mconc::Eventually([&] { return t.vcs().count() == 1; }));
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const auto d = std::chrono::nanoseconds(1s) * (1 << k);
    // Waits until the worker is parked on the clock; time moved before that would not count
    // towards its wait.
    ASSERT_TRUE(t.clock().AwaitTimers(1));
    // A wait may differ from d by a tenth, so nothing may be sent at 0.89 d, and the request must
    // follow by 0.89 + 0.22 = 1.11 d. For k = 3, d is 8 s and the two steps reach 7.12 s and 8.88
    // s.
    t.clock().Advance(d * 89 / 100);
    EXPECT_EQ(t.vcs().count(), static_cast<size_t>(k + 1)) << "waited less than 90 %";
    t.clock().Advance(d * 22 / 100);
    // The first request came before the loop, so round k ends with k + 2 requests, from 2 up to 5.
    ASSERT_TRUE(mconc::Eventually([&] { return t.vcs().count() == static_cast<size_t>(k + 2); }));
  }
  // The last attempt warns too, only without a retry delay, so five requests give five lines.
  ASSERT_TRUE(mconc::Eventually([&] {
    const std::string logs = t.Logs();
    size_t n = 0;
    for (size_t at = logs.find("received server error status"); at != std::string::npos;
         at = logs.find("received server error status", at + 1)) {
      ++n;
    }
    return n == 5;
  })) << t.Logs();
  EXPECT_EQ(t.clock().PendingTimers(), 0u);
  EXPECT_EQ(t.vcs().count(), 5u);
  EXPECT_EQ(t.Counter("fetches"), 1);
  EXPECT_EQ(t.Counter("failures"), 0) << "failed downloads show in the logs only";
  // The last warning is logged before the worker lets go of the entry it created; until then an
  // open follows that writer, so wait for the entry without content to be discarded.
  EXPECT_TRUE(mconc::Eventually([&] { return !t.Stored("p1", md5); }));
}

TEST(Prefetcher, RunEndsOnTheFirstSignalDuringAWait) {
  // Held by pointer so that the test chooses when the destructor runs.
  auto t = std::make_unique<Running>();
  t->vcs().FailNext(503, 5);
  t->prefetcher().Prefetch(VersionControlFake::SourcePath("p1", fakes::FakeMD5Hex("x")));
  // The clock is never advanced, so from here only the signal can end the wait; if it did not, the
  // reset below would hang in join.
  ASSERT_TRUE(t->clock().AwaitTimers(1));
  t.reset();  // signals and joins Run; must not wait for the clock
}

}  // namespace
}  // namespace vellicor::prefetcher
