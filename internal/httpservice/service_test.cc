/*
 * Checks an HTTP service instance from the outside: a test fills a Config and the settings, wraps
 * the instance in Served, sends it raw request text and compares the reply with what that instance
 * should give. Accounting and logging are checked the same way, as differences between counters
 * and log lines taken before and after a request. Most tests are tables whose rows build a new
 * instance, so no row depends on an earlier one. The two tests about construction and early stop
 * create the service directly, because they need it not to be serving. Routes that a test adds
 * must go in before the instance serves, since requests read the table without a lock.
 */
#include "internal/httpservice/service.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/httpservice/test_util.h"
#include "internal/resourcemonitor/cpu_monitor.h"
#include "pkg/mhttp/server.h"
#include "product/product.h"

namespace vellicor::httpservice {

// Lets a test add a route of its own to an instance's table before the instance serves.
struct StandardTestPeer {
  // Gives the mutable table, where the public router() is const. A route added here goes straight
  // to the router: it gets no row in routes() and no access rule is applied to it.
  static PathRouter& Router(Standard& s) { return s.router_; }
};

namespace {

using testutil::Request;
using testutil::Served;

// The scheme and certificate combinations that lead to different route tables. Traces print the
// enumerator's number, so 0 is the plain instance with a certificate and 2 the TLS one.
enum class Instance { kPlainWithCert, kPlainWithoutCert, kTLS };

// The ports are what the instance believes the shared listener has, and they serve to build URLs.
// They need not match the port a test really listens on, which is why a row may name 443 without
// binding it.
Config ConfigOf(Instance kind, std::vector<int64_t> ports = {10080}) {
  Config c;
  c.Scheme = kind == Instance::kTLS ? "https" : "http";
  // True for the TLS instance as well, because the agent builds both instances from one Config and
  // changes the scheme.
  c.RedirectHTTPToHTTPS = kind != Instance::kPlainWithoutCert;
  c.Ports = std::move(ports);
  return c;
}

// The two sources of the agent host name. The name wins when both are given; with neither, Serve
// takes the host from the listener's address.
config::Config Settings(std::string agent_host_name, std::string last_used_ip = "") {
  config::Config s;
  s.AgentHostName = std::move(agent_host_name);
  s.LastUsedIP = std::move(last_used_ip);
  return s;
}

// On the plain instance with a certificate, an unmatched path is redirected whatever its method,
// so POST /restart gives 301, while a known path with a wrong method still gives 405. The HTTPS
// redirect takes the port of the Host header (h:8443 gives 8443) and otherwise falls back to the
// instance's ports. The redirects that correct a path ignore that port: /metrics/ asked of h:1
// leads to port 10080.
TEST(Standard, StandardRoutesEachConfiguration) {
  struct Case {
    Instance instance;
    std::string method, target, host;
    int status;
    std::string location;
    std::string allow;
  } cases[] = {
      {Instance::kPlainWithCert, "GET", "/api/agent-health", "h", 200, "", ""},
      {Instance::kPlainWithCert, "GET", "/metrics", "h", 200, "", ""},
      {Instance::kPlainWithCert, "GET", "/", "h:8443", 301, "https://agent.example:8443/", ""},
      {Instance::kPlainWithCert, "POST", "/restart", "h", 301,
       "https://agent.example:10080/restart", ""},
      {Instance::kPlainWithCert, "POST", "/metrics", "h", 405, "", "GET, OPTIONS"},
      {Instance::kPlainWithoutCert, "GET", "/", "h", 302, "/dashboard/", ""},
      {Instance::kPlainWithoutCert, "GET", "/no/such/route", "h", 404, "", ""},
      {Instance::kPlainWithoutCert, "POST", "/metrics", "h", 405, "", "GET, OPTIONS"},
      {Instance::kPlainWithoutCert, "GET", "/metrics/", "h:1", 301,
       "http://agent.example:10080/metrics", ""},
      {Instance::kTLS, "GET", "/", "h", 302, "/dashboard/", ""},
      {Instance::kTLS, "GET", "/no/such/route", "h", 404, "", ""},
      {Instance::kTLS, "GET", "/API/Agent-Health?x=1", "h", 301,
       "https://agent.example:10080/api/agent-health?x=1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " on instance " +
                 std::to_string(static_cast<int>(c.instance)));
    Served s(ConfigOf(c.instance), Settings("agent.example"));
    auto reply = s.Do(Request(c.method, c.target, c.host));
    EXPECT_EQ(reply.status, c.status);
    // Rows with an empty string here also check that a reply which is no redirect, or no 405,
    // brings neither header along.
    EXPECT_EQ(reply.Get("Location"), c.location);
    EXPECT_EQ(reply.Get("Allow"), c.allow);
    if (c.status == 302) {
      EXPECT_EQ(reply.body, "");
    }
  }
}

// Whatever the route and outcome (a page, a refusal, a redirect, no such route), no reply may be
// framed by another site, and an HTTPS instance's replies ask the browser to keep to HTTPS.
TEST(Standard, EveryReplyRefusesFramingAndHTTPSRepliesKeepToHTTPS) {
  // The requests carry no credentials, so the list mixes pages, refusals and misses, and the same
  // entry may end differently on each instance. The status is left unchecked because the headers
  // must be there regardless.
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "/"},
      {"GET", "/dashboard/"},
      {"GET", "/dashboard/missing.js"},
      {"GET", "/restart"},
      {"POST", "/api/config"},
      {"POST", "/metrics"},
      {"GET", "/no/such/route"},
      {"GET", "/api/agent-health"},
  };
  for (Instance instance :
       {Instance::kPlainWithoutCert, Instance::kPlainWithCert, Instance::kTLS}) {
    Served s(ConfigOf(instance), Settings("agent.example"));
    for (const auto& [method, target] : requests) {
      SCOPED_TRACE(method + " " + target + " on instance " +
                   std::to_string(static_cast<int>(instance)));
      auto reply = s.Do(Request(method, target, "h"));
      EXPECT_EQ(reply.Get("X-Frame-Options"), "DENY");
      EXPECT_EQ(reply.Get("Content-Security-Policy"), "frame-ancestors 'none'");
      // A plain instance must leave the header out, hence the empty string for both of them.
      EXPECT_EQ(reply.Get("Strict-Transport-Security"),
                instance == Instance::kTLS ? "max-age=31536000" : "");
    }
  }
}

// The host in the Location comes from the settings and not from the request: [::1]:8443 leads to
// agent.example:8443. Without a port in Host, 443 wins wherever it stands in the list, so {10080,
// 443} gives a URL with no port, and {10080} alone gives :10080. The query is passed on as it
// came, including a key without a value.
TEST(Standard, StandardRedirectsPlainRequestsToHTTPSOnTheRightPort) {
  struct Case {
    std::string agent_host_name, last_used_ip;
    std::vector<int64_t> ports;
    std::string host, target;
    std::string location;
  } cases[] = {
      {"agent.example",
       "",
       {10080},
       "h:8443",
       "/dashboard/",
       "https://agent.example:8443/dashboard/"},
      {"agent.example", "", {443, 10080}, "h", "/dashboard/", "https://agent.example/dashboard/"},
      {"agent.example", "", {10080, 443}, "h", "/dashboard/", "https://agent.example/dashboard/"},
      {"agent.example",
       "",
       {10080},
       "h",
       "/dashboard/?a=b&c",
       "https://agent.example:10080/dashboard/?a=b&c"},
      {"agent.example", "", {10080}, "[::1]:8443", "/x", "https://agent.example:8443/x"},
      // An IPv6 agent address goes in brackets, and so does its port test.
      {"", "fe80::1", {10080}, "[fe80::1]:8443", "/x", "https://[fe80::1]:8443/x"},
      {"", "fe80::1", {10080}, "[fe80::1]", "/x", "https://[fe80::1]:10080/x"},
      {"", "fe80::1", {443}, "[fe80::1]", "/x", "https://[fe80::1]/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + c.target);
    Served s(ConfigOf(Instance::kPlainWithCert, c.ports),
             Settings(c.agent_host_name, c.last_used_ip));
    auto reply = s.Do(Request("GET", c.target, c.host));
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.Get("Location"), c.location);
  }
}

// A Host whose port part is not a port never reaches a Location: "x:@evil.example" would send
// the client to another host.
TEST(Standard, StandardRefusesToRedirectAHostWhosePortIsNoPort) {
  for (const std::string host : {"x:@evil.example", "x:", "x:65536", "x:8443x", "[::1]:@e"}) {
    SCOPED_TRACE(host);
    Served s(ConfigOf(Instance::kPlainWithCert, {10080}), Settings("agent.example", ""));
    auto reply = s.Do(Request("GET", "/dashboard/", host));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.Get("Location"), "");
    // The error text must not echo the Host value either.
    EXPECT_EQ(reply.body.find("evil"), std::string::npos) << reply.body;
  }
}

TEST(Standard, StandardServeSettlesHostAndURL) {
  struct Case {
    std::string scheme;
    std::vector<int64_t> ports;
    std::string agent_host_name, last_used_ip, listen;
    std::string host, url;
  } cases[] = {
      {"http", {80, 10080}, "", "", "[::]:0", "127.0.0.1", "http://127.0.0.1"},
      {"http", {8080, 10080}, "", "", "[::]:0", "127.0.0.1", "http://127.0.0.1:8080"},
      {"http", {8080}, "", "", "0.0.0.0:0", "127.0.0.1", "http://127.0.0.1:8080"},
      {"http", {8080}, "", "", "127.0.0.1:0", "127.0.0.1", "http://127.0.0.1:8080"},
      {"http", {8080}, "", "", "[::1]:0", "::1", "http://[::1]:8080"},
      {"https", {443}, "", "10.1.2.3", "127.0.0.1:0", "10.1.2.3", "https://10.1.2.3"},
      {"https", {80}, "", "10.1.2.3", "127.0.0.1:0", "10.1.2.3", "https://10.1.2.3:80"},
      {"https", {8443}, "", "fe80::2", "127.0.0.1:0", "fe80::2", "https://[fe80::2]:8443"},
      {"https",
       {8443},
       "agent.example",
       "10.1.2.3",
       "127.0.0.1:0",
       "agent.example",
       "https://agent.example:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Config config;
    config.Scheme = c.scheme;
    config.Ports = c.ports;
    // The last argument is the address to listen on. Its port 0 lets the system choose a free one,
    // and the expected URLs show that this chosen port does not leak into them.
    Served s(std::move(config), Settings(c.agent_host_name, c.last_used_ip), c.listen);
    EXPECT_EQ(s.service().agentHostName(), c.host);
    EXPECT_EQ(s.service().url(), c.url);
  }
}

// Markers a client sends are gone before routing and do not make its request count as proxied
// or cached; a handler's own marker decides.
TEST(Standard, StandardStripsClientMarkersAndAccountsByTheHandlersMarker) {
  Served s(ConfigOf(Instance::kPlainWithoutCert));
  // Spelled in other capitals than kStreamHeader and kCachedHeader, which are matched on equal
  // bytes, so the test also covers names that a client writes in its own way.
  const std::vector<std::string> markers = {"X-KSVA-Stream: proxied", "X-KSVA-Cached: cached"};
  auto before = [&](const char* c, const char* n) { return s.Counter(c, n); };
  const double down_out = before("downstream", "bytes_out");
  const double cached_out = before("downstream", "cached_bytes_out");
  const double up_in = before("upstream", "bytes_in");
  const double meta_out = before("meta", "bytes_out");

  auto not_found = s.Do(Request("GET", "/no/such/route", "h", markers));
  ASSERT_EQ(not_found.status, 404);
  // A 404 has no marker from a handler, so its body counts as plain downstream traffic. Had the
  // client's markers survived, the cached and upstream counters below would have moved too.
  EXPECT_EQ(s.Counter("downstream", "bytes_out") - down_out, not_found.body.size());
  EXPECT_EQ(s.Counter("downstream", "cached_bytes_out"), cached_out);
  EXPECT_EQ(s.Counter("upstream", "bytes_in"), up_in);
  EXPECT_EQ(s.Counter("meta", "bytes_out"), meta_out);

  auto health = s.Do(Request("GET", "/api/agent-health", "h", {"X-KSVA-Cached: cached"}));
  ASSERT_EQ(health.status, 200);
  // The health handler marks its request as meta, so these bytes go to the meta counter and the
  // downstream difference stays at the size of the earlier 404 body.
  EXPECT_EQ(s.Counter("meta", "bytes_out") - meta_out, health.body.size());
  EXPECT_EQ(s.Counter("downstream", "bytes_out") - down_out, not_found.body.size());
  EXPECT_EQ(s.Counter("downstream", "cached_bytes_out"), cached_out);

  std::string in_line, meta_line;
  for (const std::string& line : s.lines().Get()) {
    if (line.find("/no/such/route") != std::string::npos) in_line = line;
    if (line.find("\"msg\":\"meta in request\"") != std::string::npos) meta_line = line;
  }
  EXPECT_NE(in_line.find("\"msg\":\"in request\""), std::string::npos) << in_line;
  EXPECT_EQ(in_line.find("from_cache"), std::string::npos) << in_line;
  // The markers must be missing from the logged request headers as well. The search uses the
  // capitals in which the header table keeps the name.
  EXPECT_EQ(in_line.find("Ksva"), std::string::npos) << in_line;
  EXPECT_EQ(meta_line.find("from_cache"), std::string::npos) << meta_line;
}

// Each traffic kind lands in its own counters and throughputs, and in its own request log.
TEST(Standard, StandardAccountsEachTrafficKind) {
  struct Marks {
    const char* stream;  // "" for none
    bool cached;
  };
  const std::vector<std::pair<std::string, Marks>> routes = {
      {"/in", {"", false}},
      {"/in-cached", {"", true}},
      {"/proxied", {"proxied", false}},
      {"/proxied-cached", {"proxied", true}},
      {"/meta-cached", {"meta", true}},
  };
  // The callback adds the routes while the instance is not yet serving. It holds the list by
  // reference, but each handler copies its own marks, as it runs later on a request.
  Served s(ConfigOf(Instance::kTLS), {}, "127.0.0.1:0", [&routes](Standard& service) {
    for (const auto& [path, marks] : routes) {
      ASSERT_FALSE(StandardTestPeer::Router(service).Handle(
          "PUT", path, [marks](mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
            uint8_t buf[256];
            // Reads the body to its end before replying, so that its 4 bytes have passed through
            // the instance when the request is accounted.
            while (r.body->Read(buf)) {
            }
            w.WriteString("0123456789");
            // Set after the reply has been written, which shows that the traffic kind is read once
            // the handler has returned and not when the reply starts.
            if (*marks.stream) r.header.Set(kStreamHeader, marks.stream);
            if (marks.cached) r.header.Set(kCachedHeader, "cached");
          }));
    }
  });
  const std::vector<std::pair<std::string, std::string>> counters = {
      {"downstream", "bytes_in"}, {"downstream", "bytes_out"}, {"downstream", "cached_bytes_out"},
      {"upstream", "bytes_in"},   {"upstream", "bytes_out"},   {"meta", "bytes_in"},
      {"meta", "bytes_out"}};
  // A proxied exchange is counted on both sides, mirrored: the 4 body bytes are downstream in and
  // upstream out, the 10 reply bytes upstream in and downstream out. The cached marker adds 10 to
  // the cached counter without taking them from the others. For meta it has no effect, on counters
  // or in the log.
  struct Case {
    std::string path;
    std::vector<double> deltas;  // in the order of `counters`, for a body of 4 and a reply of 10
    std::string msg;
    bool from_cache;
  } cases[] = {
      {"/in", {4, 10, 0, 0, 0, 0, 0}, "in request", false},
      {"/in-cached", {4, 10, 10, 0, 0, 0, 0}, "in request", true},
      {"/proxied", {4, 10, 0, 10, 4, 0, 0}, "proxied request", false},
      {"/proxied-cached", {4, 10, 10, 10, 4, 0, 0}, "proxied request", true},
      {"/meta-cached", {0, 0, 0, 0, 0, 4, 10}, "meta in request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // One instance serves all rows and its counters keep growing, so every row starts from fresh
    // readings.
    std::vector<double> before;
    for (const auto& [component, name] : counters) before.push_back(s.Counter(component, name));
    const uint64_t out_before =
        s.instrm().Throughput("downstream", "bytes_out_persec")->Read().count;
    const size_t lines_before = s.lines().Get().size();
    auto reply = s.Do(Request("PUT", c.path, "h", {"Content-Length: 4"}) + "body");
    ASSERT_EQ(reply.status, 200);
    for (size_t i = 0; i < counters.size(); ++i) {
      EXPECT_EQ(s.Counter(counters[i].first, counters[i].second) - before[i], c.deltas[i])
          << counters[i].first << " " << counters[i].second;
    }
    // The throughput must grow by the same amount as the counter of the same name, which is 0 for
    // meta traffic.
    EXPECT_EQ(s.instrm().Throughput("downstream", "bytes_out_persec")->Read().count - out_before,
              static_cast<uint64_t>(c.deltas[1]));
    std::string line;
    auto lines = s.lines().Get();
    for (size_t i = lines_before; i < lines.size(); ++i) {
      // The closing quote is part of the search, so /in does not also match the line of
      // /in-cached.
      if (lines[i].find("\"target\":\"" + c.path + "\"") != std::string::npos) line = lines[i];
    }
    EXPECT_NE(line.find("\"msg\":\"" + c.msg + "\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"from_cache\":true") != std::string::npos, c.from_cache) << line;
    EXPECT_EQ(line.find("Ksva"), std::string::npos) << line;
  }
}

TEST(Standard, StandardKeepsOrMakesTheRequestID) {
  Served s(ConfigOf(Instance::kPlainWithoutCert));
  auto kept = s.Do(Request("GET", "/metrics", "h", {"X-Request-Id: abc-123"}));
  EXPECT_EQ(kept.Get("X-Request-Id"), "abc-123");
  // Exactly one header: the reply must not carry both the client's id and a generated one.
  EXPECT_EQ(kept.Count("X-Request-Id"), 1u);
  EXPECT_EQ(kept.Get(product::GraffitiHeader()), product::Version());
  EXPECT_EQ(kept.Count(product::GraffitiHeader()), 1u);

  const size_t lines_before = s.lines().Get().size();
  auto fresh = s.Do(Request("GET", "/no/such/route"));
  const std::string id = fresh.Get("X-Request-Id");
  // The form of a random UUID, version 4: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                      "[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(fresh.Count("X-Request-Id"), 1u);
  // The request the route table saw carried the same id.
  std::string line;
  auto lines = s.lines().Get();
  for (size_t i = lines_before; i < lines.size(); ++i) {
    if (lines[i].find("/no/such/route") != std::string::npos) line = lines[i];
  }
  EXPECT_NE(line.find("\"request_header\":{"), std::string::npos) << line;
  // The closing brace followed by response_header ties the match to the end of the request's
  // headers. The reply carries the same id, so a looser search could be satisfied by the reply's
  // entry alone.
  EXPECT_NE(line.find("\"X-Request-Id\":\"" + id + "\"},\"response_header"), std::string::npos)
      << line;
}

// Access-Control-Request-Method is what makes an OPTIONS request a CORS preflight. Without it the
// reply still lists the methods in Allow but carries no CORS headers. The maximum age is in
// seconds, so 1728000 lets a browser keep the answer for up to 20 days.
TEST(Standard, StandardAnswersThePreflight) {
  Served s(ConfigOf(Instance::kTLS));
  auto pre = s.Do(Request("OPTIONS", "/metrics", "h", {"Access-Control-Request-Method: GET"}));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Get("Allow"), "GET, OPTIONS");
  EXPECT_EQ(pre.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(pre.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.Get("Access-Control-Max-Age"), "1728000");
  EXPECT_EQ(pre.Get("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-Namespace, X-Guid, X-Asset-Path, X-ArtifactIndex, "
            "X-Platform");
  EXPECT_EQ(pre.body, "");

  auto plain = s.Do(Request("OPTIONS", "/metrics"));
  EXPECT_EQ(plain.status, 204);
  EXPECT_EQ(plain.Get("Allow"), "GET, OPTIONS");
  EXPECT_EQ(plain.Count("Access-Control-Allow-Origin"), 0u);
  EXPECT_EQ(plain.Count("Access-Control-Allow-Methods"), 0u);
}

// A constant load in place of a measured one, so that the health body can be matched exactly.
class FixedLoad : public resourcemonitor::ResourceMetrics {
 public:
  int64_t Usage() override { return 42; }
};

TEST(Standard, StandardHealthReply) {
  Config config = ConfigOf(Instance::kPlainWithCert);
  config.CPUMetrics = std::make_shared<FixedLoad>();
  Served s(std::move(config));
  auto health = s.Do(Request("GET", "/api/agent-health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Get("Content-Type"), "application/json");
  EXPECT_EQ(health.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(health.Get("Content-Length"), std::to_string(health.body.size()));
  // Fixes the order of the keys and the newline at the end. The up time is left open but must be a
  // single number with one unit, as it is for an instance that started less than a minute ago.
  const std::string pattern = "\\{\"version\":\"" + std::string(product::Version()) +
                              "\",\"up\":\"[0-9.]+(ns|µs|ms|s)\",\"load\":42\\}\n";
  EXPECT_TRUE(std::regex_match(health.body, std::regex(pattern))) << health.body;
}

// "up" is read on the instance's clock, so the time since the start shows as the clock moved.
TEST(Standard, StandardHealthUpTimeFollowsTheInstancesClock) {
  // Declared before the instance so that it is destroyed after it: the service keeps a reference
  // to the clock. Its time moves when the test advances it, which makes the exact text below
  // possible.
  mconc::FakeClock clock;
  Config config = ConfigOf(Instance::kPlainWithCert);
  config.Clock = &clock;
  Served s(std::move(config));
  // 90.25 seconds in total, written as one minute and 30.25 seconds without trailing zeros.
  clock.Advance(std::chrono::seconds(90) + std::chrono::milliseconds(250));
  auto health = s.Do(Request("GET", "/api/agent-health"));
  EXPECT_NE(health.body.find("\"up\":\"1m30.25s\""), std::string::npos) << health.body;
}

TEST(Standard, StandardMetricsPassPromtool) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  Served s(ConfigOf(Instance::kPlainWithCert));
  auto metrics = s.Do(Request("GET", "/metrics"));
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Get("Cache-Control"), "no-cache");
  EXPECT_NE(metrics.body.find("ksv_agent_meta_bytes_out"), std::string::npos);
  EXPECT_NE(metrics.body.find("ksv_agent_downstream_bytes_in_persec"), std::string::npos);

  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/httpservice-metrics-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, metrics.body.data(), metrics.body.size()),
            static_cast<ssize_t>(metrics.body.size()));
  close(fd);
  // Error output is joined to standard output so that the remarks are read whichever stream they
  // come on.
  FILE* p =
      popen((std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the command to end and yields its status, so the input file is removed only
  // after the tool is done with it.
  const int status = WEXITSTATUS(pclose(p));
  unlink(path);
  // The exposition parses (a parse error exits 1). The only remarks allowed are the lint's wish
  // for a "_total" suffix on counters, which the agent's established metric names do not carry.
  EXPECT_TRUE(status == 0 || status == 3) << out;
  std::istringstream remarks(out);
  for (std::string line; std::getline(remarks, line);) {
    EXPECT_TRUE(line.ends_with("counter metrics should have \"_total\" suffix")) << line;
  }
}

// A missing file is a valid, empty set of accounts and is not logged. A file that does not parse
// gives no set at all and one logged complaint, yet the service is still built. Other builds give
// no set even when a good file is there.
TEST(Standard, StandardReadsLocalAccountsInTestBuilds) {
  char tmpl[] = "/tmp/httpservice-accounts-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  struct Case {
    const char* name;
    bool test_build;
    const char* file;  // nullptr: none
    bool accounts;
    size_t count;
    bool logged;
  } cases[] = {
      {"test build, missing file", true, nullptr, true, 0, false},
      {"test build, one account", true, R"({"ann": {"Login": "ann", "Rank": 3}})", true, 1, false},
      {"test build, unreadable file", true, "{not json", false, 0, true},
      {"other build", false, R"({"ann": {"Login": "ann"}})", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/accounts.cfg";
    // Removes what the previous row wrote; without this the rows would not start from a missing
    // file.
    unlink(path.c_str());
    // The stream is a temporary, closed at the end of this statement, so the content is on file
    // before the service reads it.
    if (c.file) std::ofstream(path) << c.file;
    i15n::testutil::Lines lines;
    Config config = ConfigOf(Instance::kTLS);
    config.TestBuild = c.test_build;
    config.PersistPath = dir;
    // Instrm and AgentCfg are filled by hand because this test does without Served: the accounts
    // are loaded during construction and nothing needs to listen. The logger writes into this
    // row's own lines.
    config.Instrm = i15n::New("ksv_agent", lines.Logger(), "test", "", {});
    config.AgentCfg = std::make_shared<const config::Config>();
    auto service = NewStandardHTTPService(std::move(config));
    ASSERT_EQ(service->localAccounts().has_value(), c.accounts);
    if (c.accounts) {
      EXPECT_EQ(service->localAccounts()->size(), c.count);
    }
    EXPECT_EQ(lines.All().find("could not load local accounts") != std::string::npos, c.logged)
        << lines.All();
  }
  // The directory must be empty before rmdir can remove it.
  unlink((dir + "/accounts.cfg").c_str());
  rmdir(dir.c_str());
}

TEST(Standard, StandardStoppedBeforeServeDoesNotServe) {
  Config config = ConfigOf(Instance::kPlainWithoutCert);
  config.Instrm = i15n::New("ksv_agent", mlog::Logger(), "test", "", {});
  config.AgentCfg = std::make_shared<const config::Config>();
  auto service = NewStandardHTTPService(std::move(config));
  // An empty error means success, so stopping an instance that has no server yet is not a failure.
  // It is remembered for the Serve below.
  EXPECT_FALSE(service->Shutdown(mctx::Context::Background()));
  auto l = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(merrors::Is(service->Serve(*l), mhttp::ErrServerClosed));
  // Serve closed the listener it was given although it served nothing. The test still holds its
  // own shared pointer to it and can therefore ask.
  EXPECT_TRUE(merrors::Is((*l)->Accept().error(), merrors::ErrClosed));
}

}  // namespace
}  // namespace vellicor::httpservice
