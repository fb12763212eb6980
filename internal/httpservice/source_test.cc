// The source download route against the fake version-control service, fake object storage and
// a real store on disk; retry sleeps on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/httpservice/tandrel_test_util.h"
#include "pkg/mconc/eventually.h"

namespace vellicor::httpservice {
namespace {

using namespace std::chrono_literals;
using fakes::VersionControlFake;
using testutil::Request;
using testutil::Served;

using testutil::UnixNow;

// The tandrel harness with the source route's requests.
class Sources : public testutil::TandrelInstance {
 public:
  using TandrelInstance::Store;
  using TandrelInstance::TandrelInstance;

  // Stores `content` under (`ns`, its MD5) as a finished entry.
  void Store(const std::string& ns, const std::string& content) {
    // The key is the content's own MD5, so a Get for that hash finds the entry.
    Store(ns, fakes::FakeMD5Hex(content), content);
  }
  testutil::RawReply Get(const std::string& project, const std::string& md5,
                         std::vector<std::string> headers = {},
                         const std::string& host = "agent.test") {
    return served().Do(Request("GET", VersionControlFake::SourcePath(project, md5), host, headers));
  }
  // The service redirects the source path to `location`.
  void Redirect(const std::string& md5, const std::string& location) {
    // The path is fixed to project "proj". The body lets a test tell a redirect that was passed on
    // from one the tap answered.
    vcs().SetAnswer("GET", VersionControlFake::SourcePath("proj", md5),
                    {.status = 302,
                     .headers = {{"Location", location}, {"Content-Type", "text/html"}},
                     .body = "<a>Found</a>"});
  }
};

// Each row sets up what the cache holds, whom the credentials name and what the service answers,
// then checks the reply, the requests made, the counters and the entry left behind.
TEST(Source, RouteTable) {
  // At 100000 bytes this exceeds the 65536-byte buffer that stream() falls back to.
  const std::string content(100000, 's');
  const std::string md5 = fakes::FakeMD5Hex(content);
  enum Service { k200, k200NoLength, kRedirect, kRedirectStorage404, k401, k206, k304 };
  struct Case {
    std::string name;
    bool cached;      // the entry exists before the request
    bool valid_auth;  // the editor's credentials name the project
    Service service;
    std::string host = "agent.test";
    int status;
    // "-" skips the body check, as in the 304 row.
    std::string body;  // "" : content
    size_t vcs_requests;
    size_t storage_requests;
    // The rows show how these combine: a redirect served from the cache is a hit and intercepted,
    // one followed to storage is a miss and intercepted, and a 206 is none of them.
    double hits, misses, intercepted;
    bool stored;  // the entry exists afterwards
    // A substring expected in the log; an empty one is not checked.
    std::string log;
    bool location = false;  // the reply carries the service's Location
  } cases[] = {
      {"valid hit", true, true, k200, "agent.test", 200, "", 0, 0, 1, 0, 0, true, ""},
      {"invalid credentials, redirect served from the cache", true, false, kRedirect, "agent.test",
       200, "", 1, 0, 1, 0, 1, true, "http.ServeContent from tap"},
      {"invalid credentials, 401 passes", true, false, k401, "agent.test", 401, "scripted", 1, 0, 0,
       0, 0, true, "authorization failure"},
      {"proxied 200 with length is stored", false, true, k200, "agent.test", 200, "", 1, 0, 0, 1, 0,
       true, ""},
      {"proxied 200 without length is stored", false, true, k200NoLength, "agent.test", 200, "", 1,
       0, 0, 1, 0, true, ""},
      {"redirect followed to storage", false, true, kRedirect, "agent.test", 200, "", 1, 1, 0, 1, 1,
       true, "cache/source response had redirect; following"},
      {"storage 404 passes the redirect", false, true, kRedirectStorage404, "agent.test", 302,
       "<a>Found</a>", 1, 1, 0, 1, 1, false,
       "server responded with 'not found'; will let client try", true},
      {"206 passes", false, true, k206, "agent.test", 206, "partial", 1, 0, 0, 0, 0, false,
       "unexpected status"},
      {"304 passes", false, true, k304, "agent.test", 304, "-", 1, 0, 0, 0, 0, false,
       "unexpected status"},
      {"host mismatch", false, true, k200, "other.test", 400,
       "Invalid Host for proxied requests. \"other.test\" != \"agent.test\"\n", 0, 0, 0, 0, 0,
       false, "unexpected status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance for each row, so the counters and request counts start at zero.
    Sources t;
    if (c.cached) t.Store("proj", content);
    t.storage().PutObject("/b/src", content);
    // "/b/none" is never put into storage, so following that link gives the 404 that makes the tap
    // pass the redirect on.
    const std::string signed_url = t.storage().SignedURL(
        "GET", c.service == kRedirectStorage404 ? "/b/none" : "/b/src", UnixNow() + 3600);
    const std::string path = VersionControlFake::SourcePath("proj", md5);
    switch (c.service) {
      case k200:
        t.vcs().SetAnswer("GET", path, {.status = 200, .body = content});
        break;
      case k200NoLength:
        // Without a declared length the tap creates the entry with size -1, and it must still be
        // stored whole.
        t.vcs().SetAnswer("GET", path, {.status = 200, .body = content, .declare_length = false});
        break;
      case kRedirect:
      case kRedirectStorage404:
        t.Redirect(md5, signed_url);
        break;
      case k401:
        t.vcs().SetAnswer("GET", path, {.status = 401, .body = "scripted"});
        break;
      case k206:
        t.vcs().SetAnswer("GET", path, {.status = 206, .body = "partial"});
        break;
      case k304:
        t.vcs().SetAnswer("GET", path, {.status = 304});
        break;
    }
    std::vector<std::string> headers;
    // Credentials for "other" keep the route from answering out of the cache directly, so the
    // request goes on to the service.
    headers.push_back(c.valid_auth ? t.Auth("proj") : t.Auth("other"));
    auto reply = t.Get("proj", md5, headers, c.host);
    EXPECT_EQ(reply.status, c.status);
    if (c.body != "-") {
      EXPECT_EQ(reply.body, c.body.empty() ? content : c.body);
    }
    EXPECT_EQ(t.vcs().count(), c.vcs_requests);
    EXPECT_EQ(t.storage().count(), c.storage_requests);
    EXPECT_EQ(t.Counter("http", "cache_hits"), c.hits);
    EXPECT_EQ(t.Counter("http", "cache_misses"), c.misses);
    EXPECT_EQ(t.Counter("requests", "intercepted"), c.intercepted);
    // Checked in both directions: a reply that was passed on, such as the 206, must leave no
    // entry.
    EXPECT_EQ(t.Cached("proj", md5).has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(t.Cached("proj", md5), content);
    }
    EXPECT_EQ(reply.Get("Location").empty(), !c.location);
    if (!c.log.empty()) {
      EXPECT_NE(t.Logs().find(c.log), std::string::npos) << t.Logs();
    }
    for (const fakes::Seen& s : t.storage().seen()) {
      EXPECT_EQ(s.header.Get("Authorization"), "") << "the editor's credential stays home";
    }
    // Only a redirect that was really followed has storage's headers and upstream bytes; with the
    // entry cached, storage is not asked.
    if (c.service == kRedirect && !c.cached) {
      EXPECT_EQ(reply.Get("Content-Length"), std::to_string(content.size())) << "storage's own";
      EXPECT_EQ(t.Counter("upstream", "bytes_in"), static_cast<double>(content.size()));
    }
  }
}

// The request carries no credentials, so the direct hit is skipped and the answer comes from the
// tap after the service's redirect.
TEST(Source, ServedFromTheCacheWithoutServiceHeaders) {
  Sources t;
  const std::string content = "cached file";
  const std::string md5 = fakes::FakeMD5Hex(content);
  t.Store("proj", content);
  // "/b/src" is never put into storage here, so the 200 can only come from the cache.
  t.Redirect(md5, t.storage().SignedURL("GET", "/b/src", UnixNow() + 3600));
  auto reply = t.Get("proj", md5, {"X-Request-Id: rid-7"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, content);
  EXPECT_EQ(reply.Get("Etag"), "\"" + md5 + "\"");
  // The request ID is among the headers the tap keeps when it clears the redirect's.
  EXPECT_EQ(reply.Get("X-Request-Id"), "rid-7");
  EXPECT_EQ(reply.Get("Content-Type"), "") << "the redirect's headers are gone";
  EXPECT_EQ(reply.Get("Location"), "");
  EXPECT_EQ(t.Counter("downstream", "cached_bytes_out"), static_cast<double>(content.size()));
}

TEST(Source, StorageFailuresRetryWithDoublingSleepsThenPassTheRedirect) {
  Sources t({.attempts = 4, .delay = mtime::Duration(1s)});
  const std::string content = "never arrives";
  const std::string md5 = fakes::FakeMD5Hex(content);
  t.storage().PutObject("/b/src", content);
  // Four failures for four attempts, so the last one fails too although the object exists.
  t.storage().FailNext(503, "busy", 4);
  t.Redirect(md5, t.storage().SignedURL("GET", "/b/src", UnixNow() + 3600));
  testutil::RawReply reply;
  // The request blocks in its retry sleeps, so it runs on its own thread while this one moves the
  // clock.
  std::thread editor([&] { reply = t.Get("proj", md5); });
  // The first attempt is made without a sleep.
  ASSERT_TRUE(mconc::Eventually([&] { return t.storage().count() == 1; }));
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // The expected delays are 1s, 2s and 4s for k = 0, 1 and 2.
    const auto d = std::chrono::nanoseconds(1s) * (1 << k);
    // The sleep must be registered before the clock moves, or the advance would not count towards
    // it.
    ASSERT_TRUE(t.clock().AwaitTimers(1));
    // Jitter keeps the sleep within 10 % of the delay.
    t.clock().Advance(d * 89 / 100);
    EXPECT_EQ(t.storage().count(), static_cast<size_t>(k + 1)) << "slept less than 90 %";
    // 89 % and 22 % add up to 111 %, just past the longest jittered sleep: for the 1s delay, 890
    // ms and then 1110 ms in all.
    t.clock().Advance(d * 22 / 100);
    ASSERT_TRUE(
        mconc::Eventually([&] { return t.storage().count() == static_cast<size_t>(k + 2); }));
  }
  editor.join();
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.body, "<a>Found</a>");
  EXPECT_FALSE(reply.Get("Location").empty());
  EXPECT_EQ(t.storage().count(), 4u);
  EXPECT_FALSE(t.Cached("proj", md5).has_value());
  // The log counts attempts made, not sleeps, of which there were three.
  EXPECT_NE(t.Logs().find("\"attempts\":4"), std::string::npos);
}

// The first two rows never enter the retry loop. The third runs through it, but each attempt fails
// before a request is built, so storage sees nothing in any row.
TEST(Source, RedirectPassesAtOnceWhenNoAttemptIsAllowedOrPossible) {
  struct Case {
    std::string name;
    int64_t attempts;
    std::string location;  // "" : a storage URL
    // For the row without a host this is the warning logged for each failed attempt, which shows
    // that the loop ran.
    std::string log;
  } cases[] = {
      {"no attempts", 0, "", "\"attempts\":0"},
      {"negative attempts", -1, "", "\"attempts\":0"},
      {"location without host", 2, "/relative/only", "defaultClient.do error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources t({.attempts = c.attempts, .delay = mtime::Duration(1ms)});
    const std::string content = "file";
    const std::string md5 = fakes::FakeMD5Hex(content);
    t.storage().PutObject("/b/src", content);
    t.Redirect(md5, c.location.empty() ? t.storage().SignedURL("GET", "/b/src", UnixNow() + 3600)
                                       : c.location);
    testutil::RawReply reply;
    // Set by the editor's thread after the reply is stored and polled by this one, hence atomic.
    std::atomic<bool> answered{false};
    std::thread editor([&] {
      reply = t.Get("proj", md5);
      answered = true;
    });
    // Sleeps between attempts run on the fake clock: let them pass.
    for (int i = 0; i < 100 && !mconc::Eventually([&] { return answered.load(); }, 20ms); ++i) {
      t.clock().Advance(1s);
    }
    editor.join();
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(t.storage().count(), 0u);
    EXPECT_FALSE(t.Cached("proj", md5).has_value());
    EXPECT_NE(t.Logs().find(c.log), std::string::npos) << t.Logs();
    EXPECT_NE(t.Logs().find("\"msg\":\"gave up\""), std::string::npos);
  }
}

TEST(Source, EditorLeavingMidStreamStillKeepsTheEntry) {
  Sources t;
  // 16 MiB, so that nearly all of the file is still to come when the editor leaves after at most
  // 4096 bytes.
  const int64_t size = 16 << 20;
  t.storage().PutGenerated("/b/big", size);
  const std::string md5 = t.storage().Get("/b/big")->md5;
  t.Redirect(md5, t.storage().SignedURL("GET", "/b/big", UnixNow() + 3600));
  {
    auto conn = mnet::Dial(t.served().addr(), 10s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->WriteString(Request("GET", VersionControlFake::SourcePath("proj", md5))));
    uint8_t buf[4096];
    // Waiting for the first bytes makes sure the reply has begun before the connection closes.
    ASSERT_TRUE((*conn)->Read(buf));
    (*conn)->Close();
  }
  // The copy goes on after the editor has left, so the test waits for the tap to count a committed
  // entry before looking into the cache.
  ASSERT_TRUE(mconc::Eventually([&] { return t.Counter("tap", "successes") == 1; }));
  auto cached = t.Cached("proj", md5);
  ASSERT_TRUE(cached.has_value());
  // The full size shows that Write kept feeding the entry after the editor's side began to fail.
  EXPECT_EQ(static_cast<int64_t>(cached->size()), size);
  EXPECT_EQ(t.Counter("tap", "failures"), 0);
}

}  // namespace
}  // namespace vellicor::httpservice
