// The proxy chain against the fake version-control service.
#include <gtest/gtest.h>

#include <thread>

#include "internal/httpservice/test_util.h"
#include "internal/httpservice/upstream.h"
#include "pkg/mconc/clock.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "tests/fakes/http_fake.h"
#include "tests/fakes/version_control.h"

namespace vellicor::httpservice {
namespace {

using namespace std::chrono_literals;
using testutil::Request;
using testutil::Served;

// What a test may vary about the upstream client; the defaults make one attempt, so a test that
// counts requests sees no repeats from that setting.
struct Upstream {
  std::string url;
  int64_t attempts = 1;
  mtime::Duration delay = mtime::Duration(1s);
  mtime::Duration timeout = mtime::Duration(10s);
};

// A TLS instance with tandrel on, proxying to `u.url`, for agent host name "agent.test".
Config TandrelConfig(const Upstream& u) {
  Config c;
  c.Scheme = "https";
  c.RedirectHTTPToHTTPS = true;
  c.Ports = {443};
  mhttp::ClientConfig cc{.Delay = u.delay, .Attempts = u.attempts, .Timeout = u.timeout};
  // The upstream's base URL travels in the client's context, not in a field of the config.
  c.TandrelClient =
      mhttp::NewClient(mhttp::ContextWithURL(mctx::Context::Background(), u.url), &cc);
  return c;
}

config::Config TandrelSettings(std::string host = "agent.test") {
  config::Config s;
  s.AgentHostName = std::move(host);
  s.TandrelEnabled = true;
  return s;
}

// The request written out whole, with a body when given.
std::string RawRequest(const std::string& method, const std::string& target,
                       const std::string& host, const std::vector<std::string>& headers,
                       const std::optional<std::string>& body = std::nullopt) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  // An empty body is not the same as none: it writes "Content-Length: 0", which the retry table
  // uses for its POST of length 0.
  if (body) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  // Asks for the connection to be closed after the reply. A test may pass a Connection header of
  // its own, and the request then carries two.
  return r + "Connection: close\r\n\r\n" + body.value_or("");
}

TEST(Tandrel, HostCheck) {
  fakes::VersionControlFake vcs;
  // The "agent.test.evil" row shows that the names must be equal, not just begin alike. In the
  // IPv6 rows "::1" has two colons and no brackets, so HostHeaderHost returns it whole, and
  // "[::1]:8443" gives "::1" as well.
  struct Case {
    std::string agent_host;
    std::string host_header;
    int status;
    std::string body;  // for 400
  } cases[] = {
      {"agent.test", "agent.test:443", 200, ""},
      {"agent.test", "agent.test", 200, ""},
      {"agent.test", "other.test", 400,
       "Invalid Host for proxied requests. \"other.test\" != \"agent.test\"\n"},
      {"agent.test", "other.test:443", 400,
       "Invalid Host for proxied requests. \"other.test\" != \"agent.test\"\n"},
      {"agent.test", "agent.test.evil:443", 400,
       "Invalid Host for proxied requests. \"agent.test.evil\" != \"agent.test\"\n"},
      // An IPv6 host is split at its brackets, not at its first colon.
      {"::1", "[::1]:8443", 200, ""},
      {"::1", "[::1]", 200, ""},
      {"::1", "[::2]:8443", 400, "Invalid Host for proxied requests. \"::2\" != \"::1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent_host + " / " + c.host_header);
    // The fake serves all the cases, so its count is compared with the value before each request.
    const size_t before = vcs.count();
    Served s(TandrelConfig({.url = vcs.URL()}), TandrelSettings(c.agent_host));
    auto reply = s.Do(Request("GET", "/api/ping", c.host_header));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(vcs.count(), before);
      EXPECT_EQ(s.Counter("upstream", "bytes_in"), 0) << "a refused request is not proxied";
    } else {
      // Exactly one more: the request reached the upstream and was not repeated.
      EXPECT_EQ(vcs.count(), before + 1);
      EXPECT_EQ(reply.Get("X-Echo-Target"), "/api/ping");
    }
  }
}

TEST(Tandrel, RewritesHeadersAndStreamsBodies) {
  fakes::VersionControlFake vcs;
  // The base URL has both a path and a query, to show that the request's own path and query are
  // added to them, not put in their place.
  Served s(TandrelConfig({.url = vcs.URL() + "/base?fixed=1"}), TandrelSettings());
  const std::string body(300000, 'b');
  // X-Custom is dropped because the Connection header names it, the other hop-by-hop headers
  // because of what they are. X-Kept is an ordinary header and has to pass.
  auto reply = s.Do(RawRequest(
      "PUT", "/api/p/file?y=2", "agent.test",
      {"Authorization: Bearer editor", "X-Request-Id: rid-1", "Content-Type: application/x-test",
       "X-Forwarded-For: 10.0.0.1", "Connection: X-Custom", "X-Custom: drop", "Keep-Alive: 300",
       "Proxy-Authorization: Basic eA==", "Proxy-Connection: keep-alive", "TE: trailers",
       "Trailer: X-T", "Upgrade: websocket", "X-Kept: yes"},
      body));
  ASSERT_EQ(vcs.count(), 1u);
  const fakes::Seen seen = vcs.seen()[0];
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/base/api/p/file?fixed=1&y=2");
  EXPECT_EQ(seen.host, vcs.URL().substr(7));
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer editor");
  EXPECT_EQ(seen.header.Get("X-Request-Id"), "rid-1");
  EXPECT_EQ(seen.header.Get("X-Kept"), "yes");
  // The address of the connecting client is appended to the value the client sent, which is kept.
  EXPECT_EQ(seen.header.Get("X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
  // "Te" is the canonical spelling of the "TE" header sent above.
  for (const char* hop : {"X-Custom", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "Te",
                          "Trailer", "Upgrade"}) {
    EXPECT_FALSE(seen.header.Has(hop)) << hop;
  }
  EXPECT_EQ(seen.body, body);

  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body) << "the echo streams back";
  EXPECT_EQ(reply.Get("Content-Type"), "application/x-test");
  EXPECT_EQ(reply.Count("X-Hop"), 0u);
  EXPECT_EQ(reply.Get("Keep-Alive"), "");
  EXPECT_EQ(reply.Get("X-Request-Id"), "rid-1");
  EXPECT_EQ(s.Counter("upstream", "bytes_out"), static_cast<double>(body.size()));
}

TEST(Tandrel, PathJoinAndQueryTable) {
  // The paths are joined with a single slash, so "/base/" and "/a" give "/base/a". Escapes stay as
  // sent, so "%20" is not decoded, and the base's query comes before the request's, as in
  // "k=v&q=1&r=2".
  struct Case {
    std::string base_path;
    std::string target;
    std::string want;
  } cases[] = {
      {"", "/a/b", "/a/b"},
      {"/", "/a", "/a"},
      {"/base", "/a%20b?q=1", "/base/a%20b?q=1"},
      {"/base/", "/a", "/base/a"},
      {"/base?k=v", "/a", "/base/a?k=v"},
      {"/base?k=v", "/a?q=1&r=2", "/base/a?k=v&q=1&r=2"},
  };
  fakes::VersionControlFake vcs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_path + " + " + c.target);
    Served s(TandrelConfig({.url = vcs.URL() + c.base_path}), TandrelSettings());
    auto reply = s.Do(Request("GET", c.target, "agent.test"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Get("X-Echo-Target"), c.want);
  }
}

// Runs `request` on a thread while the fake clock is moved on in 10 ms steps whenever a retry
// sleeps; returns the reply and the length of each sleep.
struct Retried {
  testutil::RawReply reply;
  std::vector<mconc::Duration> sleeps;
};

Retried RunWithFakeClock(const Upstream& u, const std::string& request) {
  // Declared before the service, so it is destroyed after it: the transport set below works with
  // this clock.
  mconc::FakeClock clock;
  Served s(TandrelConfig(u), TandrelSettings(), "127.0.0.1:0", [&clock](Standard& service) {
    const auto& up = service.tandrelUpstream();
    auto* outer = dynamic_cast<upstreamTransport*>(up->getTransport().get());
    // A failed ASSERT leaves only this lambda, not the test.
    ASSERT_NE(outer, nullptr);
    // Keeps the inner round tripper and replaces just the outer layer, now with 3 attempts, a
    // first delay of 1 s and the fake clock. These values are fixed here and do not follow `u`.
    up->setTransport(std::make_shared<upstreamTransport>(
        outer->roundTripper(), 3, mtime::Duration(1s), service.logger(), clock));
  });
  Retried out;
  std::atomic<bool> done{false};
  // Do blocks until the reply is there, so it needs a thread of its own while this one moves the
  // clock. The thread writes out.reply and this one out.sleeps; the reply is read only after the
  // join.
  std::thread t([&] {
    out.reply = s.Do(request);
    done.store(true);
  });
  // Bounded: polls for at most 60 s of real time, each sleep at most 10 s of fake time. A sleep
  // ends when its timer fires, even when the retry that follows arms the next one at once.
  for (int round = 0; round < 2400 && !done.load(); ++round) {
    // Waits up to 25 ms of real time for a sleeping retry. Without one the loop goes round again
    // and looks at `done`, which is how a request that never sleeps ends it.
    if (!clock.AwaitTimers(1, std::chrono::milliseconds(25))) continue;
    mconc::Duration slept{0};
    // Noted before the clock moves: a change in this count marks the end of the sleep.
    const uint64_t fired = clock.FiredTimers();
    for (int step = 0; step < 1000 && clock.FiredTimers() == fired; ++step) {
      clock.Advance(10ms);
      // Counted in whole steps, so a measured sleep can be up to 10 ms longer than the real one.
      slept += 10ms;
    }
    out.sleeps.push_back(slept);
  }
  t.join();
  return out;
}

// Two layers retry: the inner one tries again at once, the outer one sleeps between its attempts.
// A GET that keeps failing makes 3 attempts of 2 tries, so 6 requests and 2 sleeps. A PUT with a
// body is sent once, and an empty POST is repeated by the inner layer alone, so 2 requests and no
// sleep. A refused port shows no requests at the fake but still 2 sleeps.
TEST(Tandrel, RetryTable) {
  struct Case {
    std::string name;
    std::function<void(fakes::VersionControlFake&)> script;
    std::string request;
    bool refused;  // the upstream address takes no connections
    int status;
    std::string body;
    size_t upstream_requests;
    size_t sleeps;
  };
  // A script of 100 failures outlasts every row, so those requests never recover; a script of 1
  // fails just the first try.
  const std::vector<Case> cases = {
      {"GET with 503 on every try: two tries per attempt, doubling sleeps",
       [](fakes::VersionControlFake& f) { f.FailNext(503, 100); },
       Request("GET", "/api/x", "agent.test"), false, 503, "scripted 503\n", 6, 2},
      {"PUT with a body that gets 500: one try",
       [](fakes::VersionControlFake& f) { f.FailNext(500, 100); },
       RawRequest("PUT", "/api/x", "agent.test", {}, "payload"), false, 500, "scripted 500\n", 1,
       0},
      {"POST of length 0 that gets 502: tried twice by the inner layer only",
       [](fakes::VersionControlFake& f) { f.FailNext(502, 100); },
       RawRequest("POST", "/api/x", "agent.test", {}, ""), false, 502, "scripted 502\n", 2, 0},
      {"GET that recovers on its second try",
       [](fakes::VersionControlFake& f) { f.FailNext(503, 1); },
       Request("GET", "/api/x", "agent.test"), false, 200, "", 2, 0},
      {"GET to a refused port: every attempt gives the connect text",
       [](fakes::VersionControlFake&) {}, Request("GET", "/api/x", "agent.test"), true, 502,
       "unable to connect to host", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::VersionControlFake vcs;
    c.script(vcs);
    Retried r = RunWithFakeClock(
        {.url = c.refused ? fakes::UnreachableURL() : vcs.URL(), .attempts = 3}, c.request);
    EXPECT_EQ(r.reply.status, c.status);
    EXPECT_EQ(r.reply.body, c.body);
    EXPECT_EQ(vcs.count(), c.upstream_requests);
    // Stops the case on a wrong count, since the sleeps are read by index below.
    ASSERT_EQ(r.sleeps.size(), c.sleeps);
    if (c.sleeps == 2) {
      // The limits are 10% either side of 1 s, and of 2 s for the second sleep, with 10 ms more at
      // the top for the last clock step: 1100 + 10 and 2200 + 10.
      EXPECT_GE(r.sleeps[0], 900ms);
      EXPECT_LE(r.sleeps[0], 1110ms);
      EXPECT_GE(r.sleeps[1], 1800ms);
      EXPECT_LE(r.sleeps[1], 2210ms);
    }
    // Holds for both 502 rows: the scripted reply passed on from the fake and the connect text,
    // which the proxy wrote itself as the fake saw no request.
    if (c.status == 502 && !c.body.empty()) {
      EXPECT_EQ(r.reply.Get("Content-Type"), "text/plain");
      EXPECT_EQ(r.reply.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(Tandrel, TransportFailuresBecomeReplies) {
  struct Case {
    std::string name;
    std::function<void(fakes::VersionControlFake&)> script;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"late header", [](fakes::VersionControlFake& f) { f.LateNext(10); }, 502,
       "upstream request timeout"},
      // Not one of the transport's kinds: the proxy's own empty 502.
      {"closed without a reply", [](fakes::VersionControlFake& f) { f.CloseNext(10); }, 502, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::VersionControlFake vcs;
    c.script(vcs);
    // This test runs on real time, so the timeout is cut from 10 s to 200 ms to keep the late
    // header case short.
    Served s(TandrelConfig({.url = vcs.URL(), .timeout = mtime::Duration(200ms)}),
             TandrelSettings());
    auto reply = s.Do(Request("GET", "/api/x", "agent.test"));
    vcs.Release();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // At least one request shows that the upstream was reached and the failure came after that;
    // the number of tries is left open.
    EXPECT_GE(vcs.count(), 1u);
  }
}

// A base URL that cannot be used does not stop the instance from starting: each request is
// answered with the same empty 502 as a connection closed without a reply.
TEST(Tandrel, UnusableUpstreamURLForwardsNothing) {
  Served s(TandrelConfig({.url = "::not a url"}), TandrelSettings());
  auto reply = s.Do(Request("GET", "/api/x", "agent.test"));
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "");
}

TEST(Tandrel, TransportSettingsFromTheTandrelClient) {
  // An unset timeout becomes 15 s, a set one is taken as it is. The same value applies to each of
  // the four phases checked below, while the keep-alive time is passed separately.
  struct Case {
    mtime::Duration timeout;
    mconc::Duration want;
  } cases[] = {
      {mtime::Duration(), 15s},
      {mtime::Duration(3s), 3s},
  };
  for (const Case& c : cases) {
    const mhttp::TransportOptions o =
        UpstreamTransportOptions(c.timeout, mtime::Duration(7s), true, false);
    EXPECT_EQ(o.dial_timeout, c.want);
    EXPECT_EQ(o.tls_handshake_timeout, c.want);
    EXPECT_EQ(o.response_header_timeout, c.want);
    EXPECT_EQ(o.expect_continue_timeout, c.want);
    EXPECT_EQ(o.keep_alive, mconc::Duration(7s));
    EXPECT_TRUE(o.insecure_skip_verify);
  }
}

TEST(Tandrel, NewErrorResponseIsAWholeTextReply) {
  mhttp::Request req;
  mhttp::Response r = reverseProxyRoundTripper::newErrorResponse(req, nullptr, "request canceled");
  EXPECT_EQ(r.status_code, 502);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain");
  // "request canceled" is 16 bytes long; the header and content_length must both agree with the
  // body.
  EXPECT_EQ(r.header.Get("Content-Length"), "16");
  EXPECT_EQ(r.content_length, 16);
  // Larger than the 16-byte text, so a single read has room for all of it.
  std::array<uint8_t, 64> buf;
  auto n = r.body->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "request canceled");
}

}  // namespace
}  // namespace vellicor::httpservice
