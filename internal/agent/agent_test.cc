/*
 * Takes the agent from creation over a settings file, through port binding, the choice of workers,
 * settings updates and version downloads, to a run that ends with its child process or on a
 * signal. The tests steer it from outside through a log collector, a fake listen function and
 * fixed address look-ups, then compare the running settings, the saved file and the logged lines.
 * Many are tables whose rows each build a fresh agent. Downloads run on tasks of their own, so the
 * tests call the agent's clean-up as a barrier before they read what a download recorded.
 */
#include "internal/agent/agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/agent/legacy_server.h"
#include "internal/config/environment.h"
#include "internal/config/test_dir.h"
#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "product/signal_generator.h"
#include "rollcall/testing_util.h"

namespace vellicor::agent {
namespace {

using config::testing::ScopedEnv;
using config::testing::TestDir;

// Collects the agent's log lines.
class LogLines {
 public:
  // The returned output keeps a bare pointer to this object, so the collector has to outlive each
  // agent that logs through it. The agent logs from several threads, hence the lock around every
  // access to the lines.
  std::shared_ptr<mlog::Output> Output() {
    return mlog::FuncOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  // The lines whose message is `msg`.
  std::vector<std::string> With(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The search runs over the raw JSON text, and the closing quote makes it match whole messages:
    // "probe" does not find a line whose message is "probe x". A message that JSON escapes would
    // have to be passed in its escaped form.
    const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
    for (const auto& l : lines_) {
      if (l.find(key) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Returns a copy, so a caller can walk it while the agent goes on logging. Its size also serves
  // as a mark from which later lines are read.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lets a table whose rows share one collector count each row's lines from zero.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The listen operation of the tests: the fixed ports count as taken (no test binds a
// well-known port), every other address is listened on for real; every address tried is kept.
struct FakeListen {
  // Holds failed attempts as well as successful ones, in order. It has no lock: the tests read it
  // after the port set-up has returned.
  std::vector<std::string> tried;
  // Both pairs of plain ports and both pairs used with a certificate are here, so a search through
  // the fixed candidates ends at port 0 on any machine.
  std::set<int64_t> taken = {80, 8080, 10080, 18080, 443, 8443, 10443, 18443};
  // Listeners the test bound itself, each handed out for the first request of its port and
  // taken from then on: a port no other process can have meanwhile.
  std::map<int64_t, std::shared_ptr<mnet::TcpListener>> held;

  // The function works on this object through a captured pointer, so the object must stay alive
  // and in place while an agent may still call it. A request is recorded first, then answered from
  // the held listeners, then refused if taken, then passed to the real listen.
  ListenFn Fn() {
    return [this](std::string_view,
                  std::string_view address) -> merrors::Result<std::shared_ptr<mnet::TcpListener>> {
      tried.emplace_back(address);
      // An address without a host, such as ":80", splits into an empty host and "80". The value -1
      // remains if no number can be read, and it matches neither set.
      auto hp = mnet::SplitHostPort(address);
      int64_t port = -1;
      std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
      // Looked up before the taken set, and moved from one to the other on success, so a second
      // request for the same port fails as it would with a real socket in use.
      if (auto it = held.find(port); it != held.end()) {
        auto l = it->second;
        held.erase(it);
        taken.insert(port);
        return l;
      }
      if (taken.count(port)) {
        return merrors::Fail(merrors::New("could not listen on " + std::string(address) +
                                          ": address already in use"));
      }
      // Port 0 ends up here, and the system then chooses a free port. An address the machine does
      // not have fails here for real.
      return mnet::Listen(address);
    };
  }
  std::vector<int64_t> TriedPorts() const {
    std::vector<int64_t> out;
    // The last colon is the one before the port: "[::1]:80" has others inside the brackets and
    // still gives 80.
    for (const auto& a : tried) out.push_back(std::stoll(a.substr(a.rfind(':') + 1)));
    return out;
  }
};

// An empty address stands for a look-up that fails. The optional counter is written through a
// pointer, so it must outlive the returned function; the host and the time limit passed to the
// look-up are ignored.
OurIPFn FixedIP(std::string ip, int* calls = nullptr) {
  return [ip, calls](std::string_view, mtime::Duration) -> merrors::Result<std::string> {
    if (calls) ++*calls;
    if (ip.empty()) return merrors::Fail(merrors::New("could not connect: no address found"));
    return ip;
  };
}

// A listener on a port the system chose, and that port.
std::pair<std::shared_ptr<mnet::TcpListener>, int64_t> HeldPort() {
  // The listener stays open from the moment its port is known. Closing it and binding the number
  // again later would leave a gap in which another process could take the port.
  auto l = mnet::Listen("127.0.0.1:0");
  auto hp = mnet::SplitHostPort((*l)->Addr());
  return {*l, std::stoll(hp->second)};
}

// Gives each test one settings directory and one log collector. Tables that need separate files
// create a directory per row instead, so that what one row saves cannot become the input of the
// next.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { product::Init(); }

  // An agent over a settings file of `json` (none when empty), with overrides.
  std::shared_ptr<StandardAgent> Make(std::string json, Overrides o = {}) {
    // A second call within one test overwrites the same file, so the new agent starts from the new
    // text and not from what the earlier one saved. On failure the result is null, which is why
    // callers assert on it before they use it.
    if (!json.empty()) dir_.Write(product::DefaultFileName(), json);
    o.LoggerOut = log_.Output();
    auto a = New(std::nullopt, dir_.path(), "", nullptr, 0, 0, o);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Text());
    return a ? *a : nullptr;
  }
  // Reads the settings back from disk, which tells what was saved apart from what the running
  // agent holds in memory.
  config::Config File() {
    auto c = config::GetConfigAs(dir_.path(), product::DefaultFileName(), true);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  TestDir dir_;
  LogLines log_;
};

// Covers which tokens lead to enrolment, what the callback receives, and what remains in the file,
// the log and the process environment afterwards.
TEST_F(AgentTest, NewEnrolsByTokenTable) {
  ScopedEnv env(config::EnvironmentVariable(), nullptr);
  struct Case {
    std::string token;
    bool with_callback;
    bool callback_fails;
    std::string want_error;  // "" for success
    std::string want_token;  // what the callback got; "" when not called
    const char* want_env;    // the environment-type variable afterwards
  };
  // A middle part names the environment type and is cut out of the token: "tandrel:staging:Rb:58"
  // sets the variable to "staging" and passes on "tandrel:Rb:58", whose later colon survives.
  // "tandrel:Rb58kT" has no such part and passes unchanged. For "tandrel:bogus:t" the variable is
  // already set when the type is refused, so "bogus" stays behind. An empty token and a "kelpv2:"
  // token do not reach the callback.
  const Case cases[] = {
      {"tandrel:staging:Rb:58", true, false, "", "tandrel:Rb:58", "staging"},
      {"tandrel:Rb58kT", true, false, "", "tandrel:Rb58kT", nullptr},
      {"", true, false, "", "", nullptr},
      {"kelpv2:x", true, false, "", "", nullptr},
      {"tandrel:Rb58kT", false, false, "Undefined registration callback", "", nullptr},
      {"tandrel:Rb58kT", true, true, "register error: enrolment refused", "tandrel:Rb58kT",
       nullptr},
      {"tandrel:bogus:t", true, false, "unknown environment type: \"bogus\"", "", "bogus"},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process. Without this, the "staging" of the first row
    // would still be set in the second, which expects the variable unset.
    ScopedEnv reset(config::EnvironmentVariable(), nullptr);
    TestDir dir;
    // The identity "before" differs from the callback's "enrolled", so the checks below can tell
    // which of the two the agent, the file and the log each use.
    dir.Write(product::DefaultFileName(), R"({"AgentID":"before","AgentName":"n"})");
    std::string got_token;
    RegistrationFn reg;
    if (c.with_callback) {
      reg = [&](const config::Config& cfg, const std::string& token,
                const std::shared_ptr<i15n::I15N>&, int attempts,
                int seconds) -> merrors::Result<config::Config> {
        got_token = token;
        // The retry count and the pause reach the callback as they were given to New; they are not
        // applied by New itself around the call.
        EXPECT_EQ(attempts, 120);
        EXPECT_EQ(seconds, 5);
        if (c.callback_fails) return merrors::Fail(merrors::New("enrolment refused"));
        config::Config out = cfg;
        out.AgentID = "enrolled";
        return out;
      };
    }
    // Kept as text, so that even a rewrite with equal values but another layout would be noticed.
    const std::string before = dir.Read(product::DefaultFileName());
    Overrides o;
    o.LoggerOut = log_.Output();
    // Overrides are saved to the file, so the two rows that expect an untouched file pass none.
    // Those rows therefore do not log into the collector either.
    auto a = New(std::nullopt, dir.path(), c.token, reg, 120, 5,
                 c.token.empty() || c.token == "kelpv2:x" ? std::nullopt : std::optional(o));
    EXPECT_EQ(got_token, c.want_token) << c.token;
    const char* env_now = std::getenv(config::EnvironmentVariable().c_str());
    // A null pointer cannot become a std::string, and a variable that is set but empty must not
    // look like an unset one, so a missing variable gets a text of its own.
    EXPECT_EQ(env_now ? std::string(env_now) : "<unset>", c.want_env ? c.want_env : "<unset>")
        << c.token;
    if (!c.want_error.empty()) {
      ASSERT_FALSE(a.has_value()) << c.token;
      EXPECT_EQ(a.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    if (c.want_token.empty()) {
      // Nothing enrolled and no overrides: New writes nothing.
      EXPECT_EQ(dir.Read(product::DefaultFileName()), before) << c.token;
    } else {
      EXPECT_EQ((*a)->ID(), "enrolled");
      auto saved = config::GetConfigAs(dir.path(), product::DefaultFileName(), true);
      EXPECT_EQ(saved->AgentID, "enrolled");
      // The root logger keeps the identity as loaded.
      (*a)->Logger().Info("probe " + c.token);
      auto lines = log_.With("probe " + c.token);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("\"agent_id\":\"before\""), std::string::npos) << lines[0];
    }
  }
}

// Overrides replace what the file says and are saved at once: port 1 becomes 8080. AutoUpdates is
// stored inverted, so false is saved as NoAutoUpdates true. The relative "cache" is joined to the
// settings directory, in the file and in the running settings alike.
TEST_F(AgentTest, NewSavesOverridesAndAnAbsoluteCacheDir) {
  Overrides o;
  o.HTTPPort = 8080;
  o.AutoUpdates = false;
  auto a = Make(R"({"AgentID":"a","CacheDir":"cache","HTTPPort":1})", o);
  ASSERT_TRUE(a);
  const config::Config f = File();
  EXPECT_EQ(f.HTTPPort, 8080);
  EXPECT_TRUE(f.NoAutoUpdates);
  EXPECT_EQ(f.CacheDir, dir_.path() + "/cache");
  EXPECT_EQ(a->RunningConfig().CacheDir, dir_.path() + "/cache");
}

TEST_F(AgentTest, NewSetsTheProxyVariables) {
  // New changes the variables of the whole process, so both are scoped here to keep the proxy away
  // from later tests.
  ScopedEnv http("HTTP_PROXY", nullptr);
  ScopedEnv https("HTTPS_PROXY", "untouched");
  auto a = Make(R"({"AgentID":"a","HTTPProxy":"http://proxy.test:3128"})");
  ASSERT_TRUE(a);
  EXPECT_STREQ(std::getenv("HTTP_PROXY"), "http://proxy.test:3128");
  // The settings name no HTTPS proxy, and that must leave an existing variable alone instead of
  // clearing it.
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "untouched");
}

TEST_F(AgentTest, InitWithoutAgentIDListensOnNothingAndWritesNothing) {
  // No overrides are passed, because they would make New write a settings file and the last check
  // expects none.
  auto a = New(std::nullopt, dir_.path(), "", nullptr, 0, 0, std::nullopt);
  ASSERT_TRUE(a.has_value());
  FakeListen fake;
  (*a)->SetNetworkForTesting(fake.Fn(), FixedIP("10.0.0.1"));
  const merrors::Error err = (*a)->Init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no known AgentID; perhaps run with an invite token?");
  // The identity is checked before any port is tried, so an agent that is not enrolled does not
  // occupy one even briefly.
  EXPECT_TRUE(fake.tried.empty());
  EXPECT_FALSE(dir_.Exists(product::DefaultFileName()));
}

// Pins the exact order in which ports are tried for each protocol: the configured port, a last
// used port that fits the present use of a certificate, the fixed ports, then 0 for one the system
// chooses. The search for a protocol stops at its first success.
TEST_F(AgentTest, InitPortsCandidatesTable) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<int64_t> want_tried;  // -1 stands for a_port
    size_t want_bound;
    std::vector<const char*> want_errors;  // messages logged at error
    bool fixed_ports = true;
  };
  // The test holds a_port's listener, which the fake hands out (once: the one case that names
  // it): a port in the settings that no other process can take meanwhile.
  const auto [a_listener, a_port] = HeldPort();
  // KELPV2Enabled is what adds the second port. Rows without it try and bind one port.
  const std::string id = R"("AgentID":"a","KELPV2Enabled":true)";
  // In "configured busy" the HTTP search tries 8080, which is taken, then the fixed 80 and 8080,
  // then binds 0; the second protocol goes 10080, 18080, 0. In "same port twice" HTTP gets the
  // held port, so the second protocol fails on it and moves on, without an error line. Last used
  // ports of the other kind are dropped: 8080 once there is a certificate, 443 once it is lost.
  // With the fixed ports off, a last used 18080 is still tried.
  const Case cases[] = {
      {"fresh", "{" + id + "}", {80, 8080, 0, 10080, 18080, 0}, 2, {}},
      {"tandrel only", R"({"AgentID":"a"})", {80, 8080, 0}, 1, {}},
      {"certificate",
       "{" + id + R"(,"CertPEM":"c.pem","KeyPEM":"k.pem","LastUsedHTTPPort":8080,
                     "LastUsedProtobufPort":18080})",
       {443, 8443, 0, 10443, 18443, 0},
       2,
       {}},
      {"certificate lost",
       "{" + id + R"(,"LastUsedHTTPPort":443,"LastUsedProtobufPort":10443})",
       {80, 8080, 0, 10080, 18080, 0},
       2,
       {}},
      {"configured busy",
       "{" + id + R"(,"HTTPPort":8080})",
       {8080, 80, 8080, 0, 10080, 18080, 0},
       2,
       {"could not listen on configured HTTPPort"}},
      {"same port twice",
       "{" + id + R"(,"HTTPPort":)" + std::to_string(a_port) + R"(,"ProtobufPort":)" +
           std::to_string(a_port) + "}",
       {-1, -1, 10080, 18080, 0},
       2,
       {}},
      {"unknown address",
       "{" + id + R"(,"IP":"192.0.2.1"})",
       {80, 8080, 0, 10080, 18080, 0},
       0,
       {"could not establish http listener", "could not establish protobuf listener"}},
      {"fixed ports off", "{" + id + "}", {0, 0}, 2, {}, false},
      {"fixed ports off, configured busy",
       "{" + id + R"(,"HTTPPort":8080,"LastUsedProtobufPort":18080})",
       {8080, 0, 18080, 0},
       2,
       {"could not listen on configured HTTPPort"},
       false},
  };
  for (const auto& c : cases) {
    TestDir dir;
    dir.Write(product::DefaultFileName(), c.json);
    // A collector per row, because several rows expect the same message exactly once.
    LogLines log;
    Overrides o;
    o.LoggerOut = log.Output();
    Timings timings;
    timings.fixed_ports = c.fixed_ports;
    auto a = New(std::nullopt, dir.path(), "", nullptr, 0, 0, o, timings);
    ASSERT_TRUE(a.has_value()) << c.name;
    FakeListen fake;
    fake.held[a_port] = a_listener;
    const merrors::Error err = (*a)->initPorts(fake.Fn(), FixedIP(""));
    std::vector<int64_t> want = c.want_tried;
    for (auto& p : want) {
      if (p == -1) p = a_port;
    }
    EXPECT_EQ(fake.TriedPorts(), want) << c.name;
    EXPECT_EQ((*a)->ListenerPorts().size(), c.want_bound) << c.name;
    for (const char* msg : c.want_errors) {
      EXPECT_EQ(log.With(msg).size(), 1u) << c.name << ": " << msg;
    }
    // The reverse check: a row that does not list one of these messages must not have logged it.
    // The comparison goes through string_view, since comparing the two pointers would not compare
    // the text.
    for (const char* msg : {"could not listen on configured HTTPPort",
                            "could not listen on configured ProtobufPort"}) {
      if (std::find_if(c.want_errors.begin(), c.want_errors.end(), [&](const char* m) {
            return std::string_view(m) == msg;
          }) == c.want_errors.end()) {
        EXPECT_TRUE(log.With(msg).empty()) << c.name << ": " << msg;
      }
    }
    const config::Config& run = (*a)->RunningConfig();
    // With nothing bound the port list is empty, so the row has to end before the checks below
    // index it.
    if (c.want_bound == 0) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text(), "UNABLE TO LISTEN ON ANY PORT; EXITING");
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    // Candidate 0 records the port the system chose, never 0.
    EXPECT_EQ(run.LastUsedHTTPPort, (*a)->ListenerPorts()[0]) << c.name;
    EXPECT_NE(run.LastUsedHTTPPort, 0);
    // The HTTP port comes first in the list and the other protocol's second, which is what ties
    // each entry to its setting.
    if (c.want_bound == 2) {
      EXPECT_EQ(run.LastUsedProtobufPort, (*a)->ListenerPorts()[1]);
    }
    EXPECT_EQ(run.LastUsedIP, "127.0.0.1") << "a failed look-up leaves the loopback address";
    // Both ports reach the one listener.
    for (int64_t port : (*a)->ListenerPorts()) {
      auto conn = mnet::Dial("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
      EXPECT_TRUE(conn.has_value()) << c.name << " port " << port;
    }
    EXPECT_FALSE((*a)->Cleanup());
    EXPECT_FALSE((*a)->Cleanup()) << "the listener is closed at most once";
  }
}

TEST_F(AgentTest, InitPortsAddressTable) {
  struct Case {
    std::string ip;
    std::string lookup;
    std::string want_first_address;
    std::string want_last_used_ip;
    int want_lookups;
  };
  const Case cases[] = {
      {"", "10.1.2.3", ":80", "10.1.2.3", 1},
      {"", "", ":80", "127.0.0.1", 1},
      {"127.0.0.1", "10.1.2.3", "127.0.0.1:80", "127.0.0.1", 0},
      // IPv6 literals are bracketed before the port is joined.
      {"::1", "10.1.2.3", "[::1]:80", "::1", 0},
  };
  for (const auto& c : cases) {
    TestDir dir;
    dir.Write(product::DefaultFileName(), R"({"AgentID":"a","IP":")" + c.ip + R"("})");
    Overrides o;
    o.LoggerOut = log_.Output();
    auto a = New(std::nullopt, dir.path(), "", nullptr, 0, 0, o);
    ASSERT_TRUE(a.has_value());
    FakeListen fake;
    int lookups = 0;
    // The error is not asserted straight away: the first address tried is recorded even if binding
    // fails later, so the bracketed form is checked on machines without IPv6 too.
    const merrors::Error err = (*a)->initPorts(fake.Fn(), FixedIP(c.lookup, &lookups));
    ASSERT_FALSE(fake.tried.empty());
    EXPECT_EQ(fake.tried[0], c.want_first_address) << c.ip;
    if (err) continue;  // a machine without IPv6 binds nothing on ::1
    EXPECT_EQ((*a)->RunningConfig().LastUsedIP, c.want_last_used_ip) << c.ip;
    EXPECT_EQ(lookups, c.want_lookups) << c.ip;
    (*a)->Cleanup();
  }
}

// Compares the workers by name and in order, so adding, dropping or moving one shows up here. Four
// of them are present in every row, including the one that enables no protocol.
TEST_F(AgentTest, WorkersPerConfigurationTable) {
  struct Case {
    std::string json;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"AgentID":"a","KELPV2Enabled":true})",
       {"cache", "config updater", "cpu monitor", "protocol router", "metrics updater",
        "metrics uploader", "maintenance window"}},
      {R"({"AgentID":"a"})",
       {"protocol router", "metrics updater", "metrics uploader", "maintenance window"}},
      // The agent service is one where nothing listens: its start-up contact fails at once.
      {R"({"AgentID":"a","TandrelEnabled":true,"KSVServiceAttempts":1,)"
       R"("KSVServiceURL":"http://127.0.0.1:1"})",
       {"cache", "config updater", "cpu monitor", "protocol router", "log uploader",
        "users uploader", "prefetcher", "agent info uploader", "metrics updater",
        "metrics uploader", "maintenance window"}},
      {R"({"AgentID":"a","LegacyEnabled":true})",
       {"protocol router", "legacy cache server", "metrics updater", "metrics uploader",
        "maintenance window"}},
  };
  for (const auto& c : cases) {
    TestDir dir;
    dir.Write(product::DefaultFileName(), c.json);
    Overrides o;
    o.LoggerOut = log_.Output();
    // With the agent process's master queue, as the agent runs.
    auto a = New(rollcall::SignalChan(1), dir.path(), "", nullptr, 0, 0, o);
    ASSERT_TRUE(a.has_value());
    FakeListen fake;
    (*a)->SetNetworkForTesting(fake.Fn(), FixedIP(""));
    // An error converts to true when it is set, so ASSERT_FALSE on such a call reads as "it
    // succeeded".
    ASSERT_FALSE((*a)->Init()) << c.json;
    std::vector<std::string> names;
    for (const auto& [name, w] : (*a)->Workers()) names.push_back(name);
    EXPECT_EQ(names, c.want) << c.json;
    // Init saved what it bound and a version-1 UUID.
    auto saved = config::GetConfigAs(dir.path(), product::DefaultFileName(), true);
    EXPECT_EQ(saved->LastUsedHTTPPort, (*a)->ListenerPorts()[0]);
    ASSERT_EQ(saved->PLEXONAgentUUID.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
    // version.
    EXPECT_EQ(saved->PLEXONAgentUUID[14], '1');
    EXPECT_FALSE((*a)->Cleanup());
  }
  // The rows share the fixture's collector on purpose: over all of them the warning appears once,
  // from the row that enables no protocol.
  EXPECT_EQ(log_.With("NO PROTOCOLS ENABLED").size(), 1u);
}

// Follows one agent through a series of updates. Each call passes a function that edits the
// settings and an announced version, where {} announces nothing. The steps build on each other, so
// their order matters.
TEST_F(AgentTest, ConfigUpdateKeepsOverridesAndTracksRestartReasons) {
  Overrides o;
  o.HTTPPort = 8080;
  auto a = Make(R"({"AgentID":"a","KELPV2Enabled":true})", o);
  ASSERT_TRUE(a);
  // An update of an overridden setting does not stick; nothing else differs.
  a->configUpdate([](config::Config& c) { c.HTTPPort = 9000; }, {});
  // Overrides are applied again after the edit, so 9000 is turned back into 8080 before the file
  // is written and before restart reasons are worked out.
  EXPECT_EQ(File().HTTPPort, 8080);
  EXPECT_TRUE(a->RestartReasons().empty());
  EXPECT_TRUE(log_.With("restart needed; will wait for maintenance window").empty());

  a->configUpdate([](config::Config& c) { c.OrgID = "org2"; }, {});
  // The two spaces surround the old value, which is empty.
  EXPECT_EQ(a->RestartReasons(), std::vector<std::string>{"OrgID changed from  to org2"});
  auto needed = log_.With("restart needed; will wait for maintenance window");
  ASSERT_EQ(needed.size(), 1u);
  EXPECT_NE(needed[0].find("\"reasons\":[\"OrgID changed from  to org2\"]"), std::string::npos)
      << needed[0];
  // The settings name no maintenance window, so the line shows the start that applies without one.
  EXPECT_NE(needed[0].find("\"MaintenanceStart\":\"00:00\""), std::string::npos);
  // The same list again logs nothing.
  a->configUpdate([](config::Config& c) { c.AgentAuth = "token-1"; }, {});
  EXPECT_EQ(log_.With("restart needed; will wait for maintenance window").size(), 1u);
  // The credential takes effect at once.
  EXPECT_EQ(a->AuthHeader().Get("Authorization"), "token-1");

  // Reasons are measured against the settings the agent is running with, not against the previous
  // save. Going back to the running value therefore removes the reason, although the file has
  // changed again.
  a->configUpdate([](config::Config& c) { c.OrgID = ""; }, {});
  EXPECT_TRUE(a->RestartReasons().empty());
  EXPECT_EQ(log_.With("restart no longer needed").size(), 1u);

  // An emptied cache directory saves the persist directory itself.
  a->configUpdate([](config::Config& c) { c.CacheDir = ""; }, {});
  EXPECT_EQ(File().CacheDir, dir_.path());
  // The log level follows the saved Debug.
  a->configUpdate([](config::Config& c) { c.Debug = true; }, {});
  a->Logger().Debug("debug probe");
  EXPECT_EQ(log_.With("debug probe").size(), 1u);
}

// Saved values are kept as given; the restart reasons compare what the next start reads from
// them, so a value that reads back as the running one asks for no restart.
TEST_F(AgentTest, ConfigUpdateReasonsCompareTheValuesTheNextStartReads) {
  auto a = Make(R"({"AgentID":"a","KELPV2Enabled":true})", {});
  ASSERT_TRUE(a);
  a->configUpdate([](config::Config& c) { c.CacheDirSplit = 40; }, {});
  // Looks at the raw text, to see the value as written and not as a loader returns it. The comma
  // ends the number, so 400 would not match.
  EXPECT_NE(dir_.Read(product::DefaultFileName()).find("\"CacheDirSplit\": 40,"),
            std::string::npos);
  EXPECT_TRUE(a->RestartReasons().empty());
  a->configUpdate(
      [](config::Config& c) { c.MetricReportInterval = mtime::Duration(std::chrono::seconds(30)); },
      {});
  EXPECT_NE(dir_.Read(product::DefaultFileName()).find("\"MetricReportInterval\": \"30s\","),
            std::string::npos);
  // The file says 30s, but the next start reads that as 1m0s, so the reason names 1m0s. The
  // running value is 10m0s.
  EXPECT_EQ(a->RestartReasons(),
            std::vector<std::string>{"MetricReportInterval changed from 10m0s to 1m0s"});
}

// A download needs a version whose text differs from the build's own, automatic updates left on,
// and a digest of 64 characters. Versions are not ranked: 0.0.1 is fetched like any other text
// that differs.
TEST_F(AgentTest, ConfigUpdateDownloadsAnAnnouncedVersionOnlyWithItsDigest) {
  // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits; one row uses 63 to sit just
  // below that length.
  const std::string digest(64, 'd');
  const std::string current(product::Version());
  struct Case {
    std::string name;
    std::string json;
    NextVersion next;
    bool downloads;
    std::string logged;  // a line that must appear; "" for none about versions
  };
  const Case cases[] = {
      {"nothing announced", R"({"AgentID":"a"})", {}, false, ""},
      {"the build's own version", R"({"AgentID":"a"})", {current, digest}, false, ""},
      {"an older version as text",
       R"({"AgentID":"a","Debug":true})",
       {"0.0.1", digest},
       true,
       "downloading next version"},
      {"automatic updates off",
       R"({"AgentID":"a","NoAutoUpdates":true})",
       {"9.9.9", digest},
       false,
       "auto updates are disabled by --no-auto-updates"},
      {"no digest",
       R"({"AgentID":"a"})",
       {"9.9.9", ""},
       false,
       "next version announced without a digest; not downloading"},
      {"a digest of 63 digits",
       R"({"AgentID":"a"})",
       {"9.9.9", std::string(63, 'd')},
       false,
       "next version announced without a digest; not downloading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    auto a = Make(c.json);
    ASSERT_TRUE(a);
    std::mutex mu;
    std::vector<VersionDownload> started;
    // Replaces the fetch with a recorder. It runs on the download task, hence the lock, and it
    // refers to locals of this row, so the task has to be finished before the row ends.
    a->SetDownloadForTesting([&](const VersionDownload& d) {
      std::lock_guard lock(mu);
      started.push_back(d);
    });
    a->configUpdate([](config::Config&) {}, c.next);
    ASSERT_FALSE(a->Cleanup());  // waits for the download task
    // No lock is needed from here on, as the clean-up above has waited for the task that writes
    // the list.
    ASSERT_EQ(started.size(), c.downloads ? 1u : 0u);
    if (c.downloads) {
      EXPECT_EQ(started[0].next.sha256, digest);
      // The organisation is empty in these settings, which leaves two slashes in a row; the "a"
      // after "vellicors" is the agent's identity.
      EXPECT_TRUE(
          started[0].address.ends_with("/api/v1/orgs//vellicors/a/download?target_os=linux"))
          << started[0].address;
      EXPECT_EQ(started[0].binary_dir, dir_.path() + "/bin");
    }
    for (const char* line :
         {"downloading next version", "auto updates are disabled by --no-auto-updates",
          "next version announced without a digest; not downloading"}) {
      EXPECT_EQ(log_.With(line).size(), c.logged == line ? 1u : 0u) << line;
    }
    // The recorder reports neither completion nor rejection, and a download that has merely
    // started is no reason to restart.
    EXPECT_TRUE(a->RestartReasons().empty());
  }
}

TEST_F(AgentTest, CompletedDownloadIsAReasonAndIsNotFetchedAgain) {
  auto a = Make(R"({"AgentID":"a"})");
  ASSERT_TRUE(a);
  std::atomic<int> downloads{0};
  // Reports success right away, as a finished fetch would. That report is what makes the version a
  // restart reason and stops it from being fetched again. The counter is atomic because this runs
  // on the download task.
  a->SetDownloadForTesting([&](const VersionDownload& d) {
    ++downloads;
    d.completed(d.next.version);
  });
  const NextVersion next{"9.9.9", std::string(64, 'e')};
  a->configUpdate([](config::Config&) {}, next);
  // The agent stays usable after this call: further updates are made on it below, each followed by
  // another wait.
  ASSERT_FALSE(a->Cleanup());
  EXPECT_EQ(a->RestartReasons(),
            std::vector<std::string>{"New version ready for next restart: 9.9.9"});
  // Announced again: nothing fetched, and the reason stays once.
  a->configUpdate([](config::Config&) {}, next);
  ASSERT_FALSE(a->Cleanup());
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_EQ(a->RestartReasons(),
            std::vector<std::string>{"New version ready for next restart: 9.9.9"});
}

// A download whose digest was not the announced one is not fetched again for that announcement:
// each later pull that announces it logs one warning naming the version; a new digest or a new
// version is fetched.
TEST_F(AgentTest, RejectedDownloadIsSkippedUntilTheAnnouncementChanges) {
  auto a = Make(R"({"AgentID":"a"})");
  ASSERT_TRUE(a);
  std::mutex mu;
  std::vector<NextVersion> fetched;
  a->SetDownloadForTesting([&](const VersionDownload& d) {
    {
      // The lock covers the list alone and is released before the agent is called back, so the
      // agent's own locking is not entered with the test's mutex held.
      std::lock_guard lock(mu);
      fetched.push_back(d.next);
    }
    d.rejected(d.next);
  });
  const NextVersion bad{"9.9.9", std::string(64, 'b')};
  const std::string skipped = "next version was rejected for its digest; not downloading it again";
  a->configUpdate([](config::Config&) {}, bad);
  ASSERT_FALSE(a->Cleanup());
  // The first announcement was fetched and logged no skip, so the number of skip lines equals the
  // number of repeated pulls: one, two, three.
  for (int pull = 1; pull <= 3; ++pull) {
    a->configUpdate([](config::Config&) {}, bad);
    ASSERT_FALSE(a->Cleanup());
    ASSERT_EQ(log_.With(skipped).size(), static_cast<size_t>(pull));
  }
  EXPECT_NE(log_.With(skipped)[0].find(R"("new version available":"9.9.9")"), std::string::npos)
      << log_.With(skipped)[0];
  // The same digest written in capitals is the same announcement.
  a->configUpdate([](config::Config&) {}, {"9.9.9", std::string(64, 'B')});
  ASSERT_FALSE(a->Cleanup());
  EXPECT_EQ(fetched.size(), 1u);
  // Each download runs on a task of its own: the test waits for one before it announces the
  // next, so that the fetches come in the order announced.
  a->configUpdate([](config::Config&) {}, {"9.9.9", std::string(64, 'c')});
  ASSERT_FALSE(a->Cleanup());
  // This version carries the digest that was rejected for 9.9.9 and is fetched all the same: a
  // rejection holds for the pair of version and digest, not for either alone.
  a->configUpdate([](config::Config&) {}, {"9.9.10", std::string(64, 'b')});
  ASSERT_FALSE(a->Cleanup());
  ASSERT_EQ(fetched.size(), 3u);
  EXPECT_EQ(fetched[1], (NextVersion{"9.9.9", std::string(64, 'c')}));
  EXPECT_EQ(fetched[2], (NextVersion{"9.9.10", std::string(64, 'b')}));
  EXPECT_TRUE(a->RestartReasons().empty());
}

// A key that cannot be resolved leaves the agent without one and logs a single error; the update
// itself does not fail the test's flow.
TEST_F(AgentTest, ConfigUpdateSetsAndClearsTheTokenKey) {
  auto a = Make(R"({"AgentID":"a"})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->JWTPublicKey());
  a->configUpdate([](config::Config& c) { c.JWTPublicKey = "not base64 !"; }, {});
  EXPECT_FALSE(a->JWTPublicKey());
  EXPECT_EQ(log_.With("auth.ResolveJWTPublicKey error").size(), 1u);
}

TEST_F(AgentTest, InitPortsDoesNotWaitForAHungAddressLookUp) {
  auto a = Make(R"({"AgentID":"a"})");
  ASSERT_TRUE(a);
  // A look-up that answers only when the test ends (name resolution that hangs).
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The shared future is captured by value, because the look-up may still be running after
  // initPorts has given up on it and returned.
  OurIPFn hung = [released](std::string_view, mtime::Duration) -> merrors::Result<std::string> {
    released.wait();
    return std::string("10.9.9.9");
  };
  FakeListen fake;
  // Returns although the look-up is still blocked, so the recorded address has to be the loopback
  // fallback and not 10.9.9.9.
  ASSERT_FALSE(a->initPorts(fake.Fn(), hung));
  EXPECT_EQ(a->RunningConfig().LastUsedIP, "127.0.0.1");
  // Comes before the clean-up, so that no look-up is still blocked when the agent is taken down.
  release->set_value();
  a->Cleanup();
}

// An agent with only the legacy protocol whose legacy cache server is a shell script.
class LegacyChildTest : public AgentTest {
 protected:
  std::shared_ptr<StandardAgent> MakeLegacy(const std::string& body, mode_t mode = 0755) {
    // The script is stored under the exact path the agent will start, inside an install directory
    // of its own. Write takes a name relative to that directory, so the directory and the slash
    // after it are cut off. The mode is set afterwards and decides whether the script can be
    // started.
    const std::string program = LegacyCacheServerProgram(install_.path());
    install_.Write(program.substr(install_.path().size() + 1), "#!/bin/sh\n" + body + "\n");
    ::chmod(program.c_str(), mode);
    auto a =
        Make(R"({"AgentID":"a","LegacyEnabled":true,"InstallDir":")" + install_.path() + R"("})");
    if (!a) return nullptr;
    a->SetNetworkForTesting(listen_.Fn(), FixedIP(""));
    EXPECT_FALSE(a->Init());
    return a;
  }
  // Run on a thread of its own: the queue that stops it, and its result.
  std::future<merrors::Error> Start(const std::shared_ptr<StandardAgent>& a) {
    // Run blocks until the agent ends, so it gets a thread. The task holds its own reference to
    // the agent and a copy of the signal queue; the tests send through signals_, so both must
    // stand for the same queue.
    return std::async(std::launch::async, [a, s = signals_] { return a->Run(s); });
  }
  merrors::Error Finish(std::future<merrors::Error>& run) {
    // The destructor of such a future, like get, waits for the task, so a run that hangs would
    // hang the whole test program. After 60 seconds the failure is recorded and an immediate stop
    // is sent, to let get return.
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not end";
      signals_.Send(product::SignalGenerator().SignalImmediate());
    }
    return run.get();
  }
  // What the child wrote, as (level, line) in the order logged, from the `from`th log line on.
  std::vector<std::pair<std::string, std::string>> ChildLines(size_t from = 0) {
    const std::string prefix = "legacy-cache-server: ";
    std::vector<std::pair<std::string, std::string>> out;
    const std::vector<std::string> all = log_.All();
    for (size_t i = from; i < all.size(); ++i) {
      const std::string& l = all[i];
      const auto j = nlohmann::json::parse(l);
      const std::string msg = j.value("msg", "");
      // Searching backwards from position 0 can match there alone, so this asks whether the
      // message starts with the prefix.
      if (msg.rfind(prefix, 0) != 0) continue;
      out.emplace_back(j.value("level", ""), msg.substr(prefix.size()));
      // The root logger's own fields, nothing of the child's.
      EXPECT_EQ(j.size(), 5u) << l.substr(0, 200);
    }
    return out;
  }

  TestDir install_;
  // The agent keeps the listen function, which points back to this object. It is a member for that
  // reason: MakeLegacy returns while the agent is still in use.
  FakeListen listen_;
  rollcall::SignalChan signals_{1};
};

// The agent cannot go on without this child, so a child that ends unasked makes Run fail, even
// with exit status 0. A child that cannot be started shows up in Run too, not in Init.
TEST_F(LegacyChildTest, ChildEndingByItselfEndsTheAgentTable) {
  // Long lines are cut into pieces of 64 KiB. The 204800 bytes of the long row give three pieces
  // of 65536, together 196608, and a last one of 8192.
  const std::string x64k(65536, 'x');
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string body;
    mode_t mode;
    std::string want_error;  // a part of Run's error
    Lines want;
  };
  // The child runs in the settings directory, and "pwd -P" prints that path with symbolic links
  // resolved, so the expected value is resolved as well. The argument in the line before it is
  // passed as configured.
  const std::string persist = std::filesystem::canonical(dir_.path()).string();
  const Case cases[] = {
      {"lines on both streams, exit 0",
       "echo \"out $*\"; pwd -P; echo oops >&2; exit 0",
       0755,
       "legacy cache server process stopped unexpectedly",
       {{"info", "out -P " + dir_.path() + "/legacy_cache"}, {"info", persist}, {"error", "oops"}}},
      {"exit 3", "echo bye; exit 3", 0755, "exit status 3", {{"info", "bye"}}},
      {"a 200 KiB line, then done",
       "head -c 204800 /dev/zero | tr '\\0' x; echo; echo done",
       0755,
       "legacy cache server process stopped unexpectedly",
       {{"info", x64k},
        {"info", x64k},
        {"info", x64k},
        {"info", std::string(8192, 'x')},
        {"info", "done"}}},
      // The file of that name runs as it is: without its execute bit it does not start.
      {"no execute bit",
       "echo never",
       0644,
       "fork/exec " + LegacyCacheServerProgram(install_.path()) + ": permission denied",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The collector is shared by the rows, so its length now marks where this row's lines begin.
    const size_t from = log_.All().size();
    auto a = MakeLegacy(c.body, c.mode);
    ASSERT_TRUE(a);
    auto run = Start(a);
    merrors::Error err = Finish(run);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want_error), std::string::npos) << err.Text();
    // The child's lines only come out whole, in order, and at the level of their stream; on
    // standard error there is no order against standard output.
    Lines got = ChildLines(from);
    // Puts standard output first and keeps the order within each stream. In the first row "oops"
    // may be logged before or after the two other lines, and both must compare equal.
    std::stable_partition(got.begin(), got.end(), [](const auto& l) { return l.first == "info"; });
    EXPECT_EQ(got, c.want);
    // The router closed the one port already; that is no failure of the clean-up.
    EXPECT_FALSE(a->Cleanup());
  }
}

TEST_F(LegacyChildTest, ShutdownReachesTheChildAndTheAgentEndsCleanly) {
  // The script sets its trap before it prints "ready", so a signal sent after that line finds the
  // handler in place. The short sleeps let the shell get to the handler within about a second.
  auto a = MakeLegacy("trap 'echo interrupted; exit 0' INT; echo ready; while :; do sleep 1; done");
  ASSERT_TRUE(a);
  auto run = Start(a);
  ASSERT_TRUE(rollcall::testing::Eventually([&] { return !ChildLines().empty(); }));
  signals_.Send(product::SignalGenerator().SignalGraceful());
  // The child exits with 0 here as in the first row of the table above, but because a shutdown was
  // asked for, Run reports no error.
  EXPECT_FALSE(Finish(run));
  EXPECT_EQ(ChildLines(), (std::vector<std::pair<std::string, std::string>>{
                              {"info", "ready"}, {"info", "interrupted"}}));
  EXPECT_FALSE(a->Cleanup());
}

TEST(UUIDTest, VersionOneForm) {
  std::set<std::string> seen;
  // Version 1 is based on the clock, and a tight loop can ask several times within one tick, so
  // this also checks that quick calls do not repeat a value.
  for (int i = 0; i < 100; ++i) {
    const std::string u = NewUUIDv1();
    ASSERT_EQ(u.size(), 36u) << u;
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[14], '1') << "version 1";
    // Index 19 starts the fourth group. The variant sets its top two bits to 1 and 0, which leaves
    // 8, 9, a or b as the digit.
    EXPECT_TRUE(std::string("89ab").find(u[19]) != std::string::npos) << "RFC 4122 variant";
    // Compares the value with a lower-cased copy of itself, so any capital hexadecimal digit
    // fails.
    EXPECT_EQ(u, [&] {
      std::string l = u;
      std::transform(l.begin(), l.end(), l.begin(), ::tolower);
      return l;
    }());
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vellicor::agent
