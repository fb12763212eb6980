#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpservice/admin_test_util.h"
#include "pkg/mcache/cache.h"
#include "pkg/mconc/clock.h"
#include "pkg/mnet/tcp.h"
#include "pkg/queue/ring.h"

namespace vellicor::httpservice {
namespace {

using testutil::BasicAuth;
using testutil::Bcrypt;
using testutil::Dashboard;
using testutil::DashboardOptions;
using testutil::Request;
using testutil::RequestWithBody;

const std::string kLogin = BasicAuth("admin", "pw");
const std::string kNoReasons =
    "{\"message\":\"\",\"restartReasons\":null,\"restartRequired\":false}\n";

DashboardOptions WithLegacyPassword(DashboardOptions o = {}) {
  auto more = o.settings;
  o.settings = [more](config::Config& s) {
    s.DashboardPassword = Bcrypt("pw");
    if (more) more(s);
  };
  return o;
}

int64_t PortOf(const std::string& addr) { return std::stoll(addr.substr(addr.rfind(':') + 1)); }

std::string PostConfig(Dashboard& d, const std::string& body,
                       std::vector<std::string> headers = {kLogin}, int* status = nullptr) {
  auto reply = d.Do(RequestWithBody("POST", "/api/config", headers, body));
  if (status) *status = reply.status;
  return reply.body;
}

TEST(Standard, AdminGetConfigIsTheCompactFileWithoutTheServiceCredential) {
  Dashboard d(WithLegacyPassword({.settings = [](config::Config& s) {
    s.AgentAuth = "secret-credential";
    s.CacheDir = "rel-cache";
    s.AgentName = "a<b>&c";
  }}));
  auto reply = d.Do(Request("GET", "/api/config", "agent.test", {kLogin}));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.Get("Content-Length"), std::to_string(reply.body.size()));
  ASSERT_EQ(reply.body.back(), '\n');
  EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1) << "compact: one line";
  EXPECT_EQ(reply.body.find("AgentAuth"), std::string::npos);
  EXPECT_NE(reply.body.find(R"("AgentName":"a\u003cb\u003e\u0026c")"), std::string::npos);
  auto json = nlohmann::ordered_json::parse(reply.body);
  const std::string cache_dir = json["CacheDir"];
  EXPECT_EQ(cache_dir,
            std::filesystem::absolute(d.dir() / "rel-cache").lexically_normal().string());
  // Key order is the file's.
  auto file = nlohmann::ordered_json::parse(d.FileText());
  file.erase("AgentAuth");
  std::vector<std::string> file_keys, reply_keys;
  for (auto& [k, v] : file.items()) file_keys.push_back(k);
  for (auto& [k, v] : json.items()) reply_keys.push_back(k);
  EXPECT_EQ(reply_keys, file_keys);
}

TEST(Standard, AdminUpdateConfigTable) {
  auto held = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(held) << held.error().Text();
  const int64_t held_port = PortOf((*held)->Addr());
  const std::string big = "{\"AgentName\":\"" + std::string(2 << 20, 'x') + "\"}";
  struct Case {
    std::string name;
    std::string body;
    std::vector<int64_t> own_ports;
    int status;
    std::string message;  // exact "message", or the start of it when ending in "*"
    bool saved;
    std::function<void(const config::Config&, const Dashboard&)> check;
  } cases[] = {
      {"empty object", "{}", {}, 200, "", true, nullptr},
      {"Debug",
       R"({"Debug":true})",
       {},
       200,
       "",
       true,
       [](const config::Config& f, const Dashboard&) { EXPECT_TRUE(f.Debug); }},
      {"key names in any case",
       R"({"agentname":"renamed"})",
       {},
       200,
       "",
       true,
       [](const config::Config& f, const Dashboard&) { EXPECT_EQ(f.AgentName, "renamed"); }},
      {"unknown key", R"({"NoSuchSetting":1})", {}, 200, "", true, nullptr},
      {"port held by another process",
       fmt::format(R"({{"HTTPPort":{}}})", held_port),
       {},
       409,
       fmt::format("port {} is used by another process", held_port),
       false,
       nullptr},
      // Its own port is taken back on restart: accepted without a connection attempt, which
      // would find the test's listener.
      {"own port",
       fmt::format(R"({{"HTTPPort":{}}})", held_port),
       {held_port},
       200,
       "",
       true,
       [held_port](const config::Config& f, const Dashboard&) {
         EXPECT_EQ(f.HTTPPort, held_port);
       }},
      {"port 0", R"({"HTTPPort":0})", {}, 200, "", true, nullptr},
      {"relative cache directory",
       R"({"CacheDir":"cache2"})",
       {},
       200,
       "",
       true,
       [](const config::Config& f, const Dashboard& d) {
         EXPECT_EQ(f.CacheDir, d.dir() / "cache2");
         EXPECT_TRUE(std::filesystem::is_directory(d.dir() / "cache2"));
       }},
      {"cache directory that cannot be made",
       R"({"CacheDir":"a-file/sub"})",
       {},
       409,
       "*",
       false,
       nullptr},
      {"2 MiB body", big, {}, 400, "*", false, nullptr},
      {"not an object",
       "[1]",
       {},
       400,
       "cannot unmarshal array into the settings record",
       false,
       nullptr},
      {"wrong type", R"({"Debug":"yes"})", {}, 400, "*", false, nullptr},
      {"empty body", "", {}, 400, "the body holds no JSON object of settings", false, nullptr},
      {"blank body", " \r\n", {}, 400, "the body holds no JSON object of settings", false, nullptr},
      {"port no agent can listen on",
       R"({"HTTPPort":70000})",
       {},
       400,
       R"("70000" is not a port number (0 to 65535))",
       false,
       nullptr},
      {"zero byte in a name",
       R"({"AgentName":"a\u0000b"})",
       {},
       400,
       R"("a\x00b" holds a control character)",
       false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d(WithLegacyPassword({.service =
                                        [&](Config& sc) {
                                          if (!c.own_ports.empty()) sc.Ports = c.own_ports;
                                        },
                                    .files = {{"a-file", "x"}}}));
    const std::string before = d.FileText();
    int status = 0;
    const std::string body = PostConfig(d, c.body, {kLogin}, &status);
    EXPECT_EQ(status, c.status);
    auto json = nlohmann::ordered_json::parse(body);
    ASSERT_EQ(json.size(), 3u) << body;
    const std::string message = json["message"];
    if (c.message == "*") {
      EXPECT_FALSE(message.empty());
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(d.updates(), c.saved ? 1 : 0);
    if (!c.saved) {
      EXPECT_EQ(d.FileText(), before);
    }
    if (c.check) c.check(d.File(), d);
  }
}

// An agent started with --http-port puts that port back at every save: a different port is
// refused with the reason, not answered 200 and dropped; the same port and other keys pass.
TEST(Standard, AdminUpdateOfAPortTheCommandLineGaveSaysTheCommandLineWins) {
  Dashboard d(WithLegacyPassword({.settings = [](config::Config& s) { s.HTTPPort = 8080; },
                                  .service =
                                      [](Config& sc) {
                                        // Its own port: taken back without a connection attempt.
                                        sc.Ports = {8080};
                                        sc.CommandLineHTTPPort = 8080;
                                      }}));
  const std::string before = d.FileText();
  int status = 0;
  auto reply = nlohmann::json::parse(PostConfig(d, R"({"HTTPPort":9000})", {kLogin}, &status));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(reply["message"],
            "port 9000 cannot take effect: this agent was started with --http-port 8080, and the "
            "command line's port wins over the saved setting");
  EXPECT_EQ(d.FileText(), before);
  EXPECT_EQ(d.updates(), 0);
  for (const std::string body : {R"({"HTTPPort":8080})", R"({"Debug":true})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(nlohmann::json::parse(PostConfig(d, body, {kLogin}, &status))["message"], "");
    EXPECT_EQ(status, 200);
  }
  EXPECT_EQ(d.updates(), 2);
}

// Saving a cache directory never changes the mode of one that exists (it may be any directory
// of the system); missing ones are made with the store's directory mode.
TEST(Standard, AdminCacheDirSaveLeavesExistingModesAlone) {
  namespace fs = std::filesystem;
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  Dashboard d(WithLegacyPassword({.files = {{"existing/keep", "x"}, {"outside/keep", "x"}}}));
  fs::permissions(d.dir() / "existing", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(d.dir() / "outside", fs::perms(0750), fs::perm_options::replace);
  const std::string absolute = d.dir() / "outside";
  struct Case {
    std::string name;
    std::string dir;  // as posted
    fs::path checked;
    fs::perms mode;
  } cases[] = {
      {"existing, relative", "existing", d.dir() / "existing", fs::perms::owner_all},
      {"existing, absolute", absolute, d.dir() / "outside", fs::perms(0750)},
      {"missing, two levels", "made/sub", d.dir() / "made/sub",
       fs::perms(mcache::kDirMode & ~umask_now)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    PostConfig(d, R"({"CacheDir":")" + c.dir + R"("})", {kLogin}, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(fs::status(c.checked).permissions(), c.mode);
  }
  EXPECT_EQ(fs::status(d.dir() / "made").permissions(), fs::perms(mcache::kDirMode & ~umask_now));
}

// The proxies' user information shows as "[redacted]", as in the support report, and a form that
// sends that text back keeps the saved password; a new value replaces it.
TEST(Standard, AdminConfigRedactsProxyPasswordsAndKeepsThemOnTheWayBack) {
  Dashboard d(WithLegacyPassword({.settings = [](config::Config& s) {
    s.HTTPSProxy = "http://proxyuser:PROXYPASS@proxy.test:3128";
    s.HTTPProxy = "proxyuser:OTHERPASS@proxy.test:8080";
  }}));
  auto shown = d.Do(Request("GET", "/api/config", "agent.test", {kLogin}));
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body.find("PASS"), std::string::npos) << shown.body;
  auto json = nlohmann::ordered_json::parse(shown.body);
  EXPECT_EQ(json["HTTPSProxy"], "http://[redacted]@proxy.test:3128");
  EXPECT_EQ(json["HTTPProxy"], "[redacted]@proxy.test:8080");

  // The whole form sent back as it was shown.
  int status = 0;
  PostConfig(d, shown.body, {kLogin}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(d.File().HTTPSProxy, "http://proxyuser:PROXYPASS@proxy.test:3128");
  EXPECT_EQ(d.File().HTTPProxy, "proxyuser:OTHERPASS@proxy.test:8080");

  PostConfig(d, R"({"HTTPSProxy":"http://new:NEWPASS@proxy2.test:1","HTTPProxy":""})", {kLogin},
             &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(d.File().HTTPSProxy, "http://new:NEWPASS@proxy2.test:1");
  EXPECT_EQ(d.File().HTTPProxy, "");
}

// A body that does not parse: the reply's message and the error line name where and what went
// wrong and quote at most the last 64 bytes the reader had taken, never the whole body.
TEST(Standard, AdminUpdateParseErrorQuotesAShortExcerptOnly) {
  const std::string tail = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?";
  ASSERT_EQ(tail.size(), 64u);
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // exact
  } cases[] = {
      {"long string without its closing quote",
       "{\"AgentName\": \"" + std::string(900 << 10, 'x') + tail,
       fmt::format("parse error at line 1, column {}: syntax error while parsing value - invalid "
                   "string: missing closing quote; last read: '...{}'",
                   16 + (900 << 10) + 64, tail)},
      {"long string cut by a control character",
       "{\"AgentName\": \"" + std::string(500 << 10, 'y') + tail + "\n\"}",
       fmt::format("parse error at line 2, column 0: syntax error while parsing value - invalid "
                   "string: control character U+000A (LF) must be escaped to \\u000A or \\n; "
                   "last read: '...{}<U+000A>'",
                   tail.substr(8))},
      {"short token quoted whole", "{\"Debug\": nope}",
       "parse error at line 1, column 12: syntax error while parsing value - invalid literal; "
       "last read: '\"Debug\": no'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d(WithLegacyPassword());
    int status = 0;
    const std::string body = PostConfig(d, c.body, {kLogin}, &status);
    EXPECT_EQ(status, 400);
    EXPECT_LT(body.size(), 512u);
    auto json = nlohmann::ordered_json::parse(body);
    EXPECT_EQ(json["message"], c.message);
    const std::string log = d.served().lines().All();
    EXPECT_NE(log.find("\"msg\":\"Unmarshal error\""), std::string::npos) << log;
    EXPECT_LT(log.size(), 4096u);
    EXPECT_EQ(d.updates(), 0);
  }
}

TEST(Standard, AdminUpdateReplyCarriesTheReasonsAfterTheUpdate) {
  Dashboard d(WithLegacyPassword());
  const std::string body = PostConfig(d, R"({"ProtobufPort":4242})");
  auto json = nlohmann::ordered_json::parse(body);
  ASSERT_TRUE(json["restartReasons"].is_array()) << body;
  EXPECT_EQ(json["restartRequired"], true);
  EXPECT_NE(json["restartReasons"][0].get<std::string>().find("ProtobufPort"), std::string::npos);
  // GET /restart tells the same.
  auto reasons = d.Do(Request("GET", "/restart", "agent.test", {kLogin}));
  EXPECT_EQ(reasons.body, body);
}

// A change saved between the request's read of the file and its update (here: a credential
// from a configuration pull) survives: only the posted keys are applied to the saved record.
TEST(Standard, AdminUpdateAppliesOnlyThePostedKeysToTheSavedRecord) {
  Dashboard d(WithLegacyPassword({.settings = [](config::Config& s) { s.AgentAuth = "old"; }}));
  d.BeforeUpdate([](config::Config& saved) {
    saved.AgentAuth = "pulled-credential";
    saved.JWTPublicKey = "pulled-key";
  });
  int status = 0;
  PostConfig(d, R"({"Debug":true,"AgentName":"renamed"})", {kLogin}, &status);
  ASSERT_EQ(status, 200);
  config::Config f = d.File();
  EXPECT_EQ(f.AgentAuth, "pulled-credential");
  EXPECT_EQ(f.JWTPublicKey, "pulled-key");
  EXPECT_TRUE(f.Debug);
  EXPECT_EQ(f.AgentName, "renamed");
}

// A page of another site cannot use the browser's remembered login to change the agent.
TEST(Standard, AdminChangingRoutesRefuseAnotherOrigin) {
  struct Case {
    std::string name, method, target, origin;
    int status;
  } cases[] = {
      {"config from elsewhere", "POST", "/api/config", "http://evil.example", 403},
      {"restart from elsewhere", "POST", "/restart", "https://evil.example", 403},
      {"opaque origin", "POST", "/api/config", "null", 403},
      {"same host, other port", "POST", "/api/config", "http://agent.test:1", 403},
      {"the dashboard itself", "POST", "/api/config", "http://agent.test", 200},
      {"the dashboard, host in capitals", "POST", "/api/config", "http://AGENT.test", 200},
      {"a read from elsewhere is not refused", "GET", "/api/config", "http://evil.example", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d(WithLegacyPassword());
    auto reply = d.Do(RequestWithBody(c.method, c.target, {kLogin, "Origin: " + c.origin},
                                      c.method == "POST" ? R"({"Debug":true})" : ""));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(d.updates(), 0);
      EXPECT_FALSE(d.File().Debug);
    }
  }
}

TEST(Standard, AdminRestartSendsOneGracefulSignalAfterAnswering) {
  rollcall::SignalChan master(1);
  Dashboard d(WithLegacyPassword({.service = [&](Config& sc) { sc.MasterShutdownChan = master; }}));
  auto asked = d.Do(Request("GET", "/restart", "agent.test", {kLogin}));
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, kNoReasons);
  EXPECT_EQ(master.Len(), 0u);

  auto reply = d.Do(RequestWithBody("POST", "/restart", {kLogin}, ""));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  auto sig = master.TryRecv();
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE((*sig)->GracefulSignal());
  EXPECT_FALSE((*sig)->HupSignal());
  EXPECT_FALSE(master.TryRecv().has_value());
}

TEST(Standard, AdminRestartRefusedWhileTheSavedPortIsHeld) {
  auto held = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(held) << held.error().Text();
  const int64_t port = PortOf((*held)->Addr());
  rollcall::SignalChan master(1);
  Dashboard d(WithLegacyPassword({.settings = [&](config::Config& s) { s.HTTPPort = port; },
                                  .service = [&](Config& sc) { sc.MasterShutdownChan = master; }}));
  auto reply = d.Do(RequestWithBody("POST", "/restart", {kLogin}, ""));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            fmt::format("{{\"message\":\"Cannot restart. Port {} is used by another "
                        "process\",\"restartReasons\":null,\"restartRequired\":false}}\n",
                        port));
  EXPECT_EQ(master.Len(), 0u);
  EXPECT_NE(d.served().lines().All().find("Port conflict."), std::string::npos);
}

TEST(Standard, AdminPortCheck) {
  auto held = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  const int64_t port = PortOf((*held)->Addr());
  auto used = isPortFree(port);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Text(), fmt::format("port {} is used by another process", port));
  (*held)->Close();
  auto freed = isPortFree(port);
  ASSERT_TRUE(freed) << freed.error().Text();
  EXPECT_TRUE(*freed);
}

TEST(Standard, AdminLogsFromTheRingAndFromTheFile) {
  auto ring = std::make_shared<queue::StringRingQueue>(10);
  ring->Add(R"({"msg":"one"})");
  ring->Add(R"({"msg":"two"})");
  Dashboard from_ring(WithLegacyPassword({.service = [&](Config& sc) { sc.MemLogQueue = ring; }}));
  auto reply = from_ring.Do(Request("GET", "/api/logs", "agent.test", {kLogin}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Get("Content-Type"), "text/plain");
  EXPECT_EQ(reply.body,
            "{\"msg\":\"These logs are only since the last restart as the vellicor is running with "
            "--log-stdout enabled. Older logs will be available if stdout logging is being "
            "persisted via some other method, such as docker logging stdout.\"}\n"
            "{\"msg\":\"one\"}\n{\"msg\":\"two\"}\n");
  // The ring is read, not emptied.
  EXPECT_EQ(from_ring.Do(Request("GET", "/api/logs", "agent.test", {kLogin})).body, reply.body);

  const std::string log = "line 1\nline 2 without end";
  Dashboard from_file(WithLegacyPassword({.settings = [](config::Config& s) { s.LogDir = "logs"; },
                                          .files = {{"logs/pellimar-vellicor.log", log}}}));
  auto file_reply = from_file.Do(Request("GET", "/api/logs", "agent.test", {kLogin}));
  EXPECT_EQ(file_reply.status, 200);
  EXPECT_EQ(file_reply.body, log);

  Dashboard no_file(WithLegacyPassword({.settings = [](config::Config& s) { s.LogDir = "none"; }}));
  auto missing = no_file.Do(Request("GET", "/api/logs", "agent.test", {kLogin}));
  EXPECT_EQ(missing.status, 500);
  auto json = nlohmann::ordered_json::parse(missing.body);
  EXPECT_NE(json["message"].get<std::string>().find("pellimar-vellicor.log"), std::string::npos);
  EXPECT_EQ(json["restartReasons"], nullptr);
}

TEST(Standard, AdminProfilingRoutes) {
  Dashboard d;
  struct Case {
    std::string target;
    int status;
    std::string content_type;
    std::string body_start;  // the body begins with this
  } cases[] = {
      {"/debug/pprof/", 200, "text/html; charset=utf-8", "<html>"},
      {"/debug/pprof/heap?debug=1", 200, "text/plain; charset=utf-8", "<malloc version="},
      {"/debug/pprof/heap", 200, "application/octet-stream", "<malloc version="},
      {"/debug/pprof/allocs?debug=1", 200, "text/plain; charset=utf-8", "<malloc version="},
      {"/debug/pprof/allocs", 200, "application/octet-stream", "<malloc version="},
      {"/debug/pprof/threads?debug=1", 200, "text/plain; charset=utf-8", "threads profile: total "},
      {"/debug/pprof/nosuch", 404, "text/plain; charset=utf-8", "Unknown profile\n"},
      {"/debug/pprof/trace", 501, "text/plain; charset=utf-8", "execution trace is not available"},
      {"/debug/pprof/symbol", 200, "text/plain; charset=utf-8", "num_symbols: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const double meta_before = d.served().Counter("meta", "bytes_out");
    auto reply = d.Do(Request("GET", c.target));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Get("Content-Type"), c.content_type);
    EXPECT_TRUE(reply.body.starts_with(c.body_start)) << reply.body.substr(0, 200);
    EXPECT_EQ(d.served().Counter("meta", "bytes_out") - meta_before, reply.body.size());
  }
  auto index = d.Do(Request("GET", "/debug/pprof/"));
  for (const std::string link :
       {"href=\"cmdline\"", "href=\"profile\"", "[will download profile data]", "href=\"symbol\"",
        "href=\"trace\"", "[will download trace data]",
        "profiles:", "<a href=\"heap?debug=1\">heap</a>", "href=\"threads?debug=2\""}) {
    EXPECT_NE(index.body.find(link), std::string::npos) << link;
  }
  auto cmdline = d.Do(Request("GET", "/debug/pprof/cmdline"));
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("httpservice_test"), std::string::npos);
}

TEST(Standard, AdminCPUProfileLastsTheQuerysSecondsOnTheServicesClock) {
  mconc::FakeClock clock;
  Dashboard d({.service = [&](Config& sc) { sc.Clock = &clock; }});
  testutil::RawReply reply;
  std::thread client([&] { reply = d.Do(Request("GET", "/debug/pprof/profile?seconds=3")); });
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::seconds(2));
  // Not done after 2 of its 3 seconds: its timer is still pending.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::seconds(1));
  client.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Get("Content-Disposition"), "attachment; filename=\"profile\"");
}

}  // namespace
}  // namespace vellicor::httpservice
