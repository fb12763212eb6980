// The agent process end to end: `register kelpv2`, then `tool wrun` on the two free ports it
// binds and names, talked to over both, stopped with SIGINT and started again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/clinstaller/install.h"
#include "internal/config/config.h"
#include "internal/config/test_dir.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mctx/context.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mnet/poller.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/conn.h"
#include "product/product.h"
#include "tests/agent/test_agent.h"
#include "tests/testchild/child.h"
#include "tests/testchild/served.h"

namespace vellicor::agenttest {
namespace {

using namespace std::chrono_literals;
using config::testing::TestDir;

using testchild::Child;

// The stop deadline and restart tick of the agent processes the tests start, which bind a free
// port where they are given none (never 80, 8080, 10080 or 18080) and say which.
const std::string kTestTimings = "graceful_deadline=20s,supervisor_tick=1s,fixed_ports=off";

// Starts `args` with standard output and error in `out_file`, the given test timings and none of
// the settings of the test's own environment.
bool Start(Child& child, std::vector<std::string> args, const std::string& out_file,
           const std::string& timings = kTestTimings) {
  return child.Start(
      {.args = std::move(args),
       .env = testchild::EnvironWithout(
           "ORVIX_VELLICOR_", {"VELLICOR_TEST_TIMINGS=" + timings, "VELLICOR_PLEXON_DISABLE=true"}),
       .out_file = out_file});
}

using testchild::FileSize;
using testchild::Served;
using testchild::WaitServed;
using testchild::WaitUntil;

bool Accepts(int64_t port) {
  return mnet::Dial("127.0.0.1:" + std::to_string(port), 2s).has_value();
}

// One HTTP/1.0 GET; the whole reply.
std::string HttpGet(int64_t port, const std::string& path) {
  auto conn = mnet::Dial("127.0.0.1:" + std::to_string(port), 5s);
  if (!conn) return "";
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (*conn)->SetWriteDeadline(std::chrono::system_clock::now() + 5s);
  (*conn)->SetReadDeadline(std::chrono::system_clock::now() + 5s);
  if (!(*conn)->Write(mnet::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) {
    return "";
  }
  std::string reply;
  std::array<uint8_t, 4096> buf;
  for (int i = 0; i < 1000; ++i) {
    auto n = (*conn)->Read(buf);
    if (!n || *n == 0) break;
    reply.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return reply;
}

void PutAndGet(int64_t port, const std::string& key) {
  SCOPED_TRACE("port " + std::to_string(port));
  auto conn = pb::NewStandardConn("127.0.0.1:" + std::to_string(port), {});
  const auto ctx = mctx::Context::Background();
  const std::string value = "value of " + key;
  mio::BytesReader in(value);
  ASSERT_FALSE(conn->Put(ctx, "e2e", key, std::chrono::system_clock::now(), value.size(),
                         mcache::ModifiedXXH64(value), in));
  auto got = conn->Get(ctx, "e2e", key);
  ASSERT_TRUE(got) << got.error().Text();
  std::string read;
  std::array<uint8_t, 4096> buf;
  for (int i = 0; i < 100; ++i) {
    auto n = got->body->Read(buf);
    if (!n) break;
    read.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(read, value);
}

// SIGINT, then the exit status (-1 when the child has not ended within kPatience).
int Interrupt(Child& child) {
  EXPECT_EQ(::kill(child.pid(), SIGINT), 0);
  return child.Wait(testchild::kPatience);
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    product::Init();
    Child reg;
    ASSERT_TRUE(Start(reg, {kAgent, "register", "kelpv2", "--persist", dir_.path()}, Out()));
    const int status = reg.Wait(testchild::kPatience);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir_.Read(".out");
  }
  std::string Out() const { return dir_ / ".out"; }
  // The agent log, which the agent processes of a supervisor append to.
  std::string AgentLog() const {
    return dir_ / ("log/" + std::string(product::ProductSlug()) + ".log");
  }
  // `tool wrun` on the ports it chooses, its log on standard output into Out(); the ports once
  // it serves them (0 when it does not).
  Served StartWrun(Child& wrun, const std::string& timings = kTestTimings) {
    if (!Start(wrun, {kAgent, "tool", "wrun", "--persist", dir_.path(), "--log-stdout"}, Out(),
               timings)) {
      return {};
    }
    return WaitServed(wrun, Out());
  }
  config::Config File() {
    auto c = config::GetConfigAs(dir_.path(), product::DefaultFileName(), true);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  TestDir dir_;
};

TEST_F(AgentE2E, ServesBothPortsStopsOnInterruptAndRestartsOnTheSamePorts) {
  int64_t a = 0, b = 0;
  {
    Child wrun;
    const Served served = StartWrun(wrun);
    a = served.http, b = served.protobuf;
    ASSERT_TRUE(a != 0 && b != 0 && a != b) << dir_.Read(".out");
    ASSERT_TRUE(Accepts(a) && Accepts(b)) << dir_.Read(".out");
    for (int64_t port : {a, b}) {
      PutAndGet(port, "k" + std::to_string(port));
      const std::string health = HttpGet(port, "/api/agent-health");
      EXPECT_EQ(health.rfind("HTTP/1.0 200 ", 0), 0u) << health;
      EXPECT_NE(health.find("\r\nX-Pellimar-Vellicor: "), std::string::npos) << health;
    }
    const config::Config f = File();
    EXPECT_EQ(f.HTTPPort, 0) << "no port option: none configured";
    EXPECT_EQ(f.LastUsedHTTPPort, a);
    EXPECT_EQ(f.LastUsedProtobufPort, b);
    EXPECT_FALSE(f.LastUsedIP.empty());
    const std::string out = dir_.Read(".out");
    EXPECT_NE(out.find("\"msg\":\"tool wrun start\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"msg\":\"sysinfo\""), std::string::npos);
    EXPECT_NE(out.find("DASHBOARD AVAILABLE AT http://"), std::string::npos);
    EXPECT_NE(out.find("\"level\":\"warn\",\"ts\""), std::string::npos) << "test timings said";
    EXPECT_FALSE(dir_.Exists("log/" + std::string(product::ProductSlug()) + ".log"))
        << "--log-stdout writes no log file";
    const int status = Interrupt(wrun);
    ASSERT_NE(status, -1) << "no stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir_.Read(".out");
    EXPECT_EQ(dir_.Read(".out").find("tool wrun exited"), std::string::npos);
  }
  EXPECT_FALSE(Accepts(a));
  // Started again, the HTTP port named by its option and the cache-protocol one by none: the
  // same ports (the option's, and the last used), the option saved, the item still there.
  Child again;
  ASSERT_TRUE(Start(again,
                    {kAgent, "tool", "wrun", "--persist", dir_.path(), "--http-port",
                     std::to_string(a), "--log-stdout", "--log-stdout-also"},
                    Out()));
  const Served same = WaitServed(again, Out());
  EXPECT_EQ(same.http, a) << dir_.Read(".out");
  EXPECT_EQ(same.protobuf, b) << dir_.Read(".out");
  ASSERT_TRUE(Accepts(a) && Accepts(b)) << dir_.Read(".out");
  EXPECT_EQ(File().HTTPPort, a);
  auto conn = pb::NewStandardConn("127.0.0.1:" + std::to_string(b), {});
  auto head = conn->Head(mctx::Context::Background(), "e2e", "k" + std::to_string(a));
  EXPECT_TRUE(head.has_value()) << head.error().Text();
  conn.reset();
  // With both options the lines go to the agent log and to standard output.
  const std::string log = dir_.Read("log/" + std::string(product::ProductSlug()) + ".log");
  EXPECT_NE(log.find("\"msg\":\"sysinfo\""), std::string::npos) << log;
  EXPECT_NE(dir_.Read(".out").find("\"msg\":\"sysinfo\""), std::string::npos);
  const int status = Interrupt(again);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(AgentE2E, SupervisorRestartsAKilledAgentAndStopsCleanlyOnInterrupt) {
  const std::string slug(product::ProductSlug());
  Child run;
  ASSERT_TRUE(Start(run, {kAgent, "run", "--persist", dir_.path()}, Out()));
  const int64_t a = WaitServed(run, AgentLog()).http;
  ASSERT_NE(a, 0) << dir_.Read(".out");
  EXPECT_EQ(HttpGet(a, "/api/agent-health").rfind("HTTP/1.0 200 ", 0), 0u);
  EXPECT_EQ(dir_.Read("runtime/" + slug + ".pid"), std::to_string(run.pid()));
  const std::string first = dir_.Read("runtime/" + slug + "-wrun.pid");
  ASSERT_FALSE(first.empty());
  const size_t logged = FileSize(AgentLog());
  ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
  auto run_log = [&] { return dir_.Read("log/" + slug + ".run.log"); };
  WaitUntil([&] { return run_log().find("Pellimar Vellicor run error") != std::string::npos; },
            &run);
  EXPECT_NE(run_log().find("\"error\":\"signal: killed\""), std::string::npos) << run_log();
  // The next agent process serves the port the killed one last used.
  EXPECT_EQ(WaitServed(run, AgentLog(), true, logged).http, a) << run_log();
  const std::string second = dir_.Read("runtime/" + slug + "-wrun.pid");
  ASSERT_NE(second, first);
  ASSERT_TRUE(Accepts(a)) << run_log();
  EXPECT_EQ(HttpGet(a, "/api/agent-health").rfind("HTTP/1.0 200 ", 0), 0u);
  const int status = Interrupt(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << dir_.Read(".out");
  EXPECT_NE(run_log().find("\"msg\":\"Pellimar Vellicor exited cleanly\""), std::string::npos)
      << run_log();
  EXPECT_NE(dir_.Read("log/" + slug + ".log").find("\"msg\":\"tool wrun start\""),
            std::string::npos)
      << "both children logged to the agent log";
  EXPECT_EQ(::kill(-std::stoi(second), 0), -1) << "nothing left in the child's group";
  EXPECT_FALSE(Accepts(a));
  // A clean stop leaves no pid file naming a process that has ended.
  EXPECT_FALSE(dir_.Exists("runtime/" + slug + ".pid"));
  EXPECT_FALSE(dir_.Exists("runtime/" + slug + "-wrun.pid"));
}

// How many processes of group `pgid` are still alive (its killed members may stay zombies for
// a while when nobody reaps them at once).
int LiveInGroup(pid_t pgid) {
  int live = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = [&] {
      std::ifstream in(e.path() / "stat");
      std::string line;
      std::getline(in, line);
      return line;
    }();
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

// Waits until nothing of the group lives: a killed process takes a moment to die.
bool GroupEnds(pid_t pgid) {
  return WaitUntil([&] { return LiveInGroup(pgid) == 0; });
}

// Writes an executable shell script.
void WriteScript(const TestDir& dir, const std::string& name, const std::string& body) {
  dir.Write(name, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(::chmod((dir / name).c_str(), 0755), 0);
}

// Waits until `file` of `dir` holds `text`.
bool WaitFor(const TestDir& dir, const std::string& file, const std::string& text) {
  return WaitUntil([&] { return dir.Read(file).find(text) != std::string::npos; });
}

TEST_F(AgentE2E, SupervisorKillsAChildIgnoringTheInterruptAtTheGracefulDeadline) {
  const std::string slug(product::ProductSlug());
  // The installed agent executable: one that shrugs off the console break, as does its child.
  WriteScript(dir_, "bin/" + slug,
              "trap '' INT; echo $$ > " + (dir_ / "child.pid") +
                  "; echo \"ignoring $*\"; while :; do sleep 1; done");
  Child run;
  ASSERT_TRUE(Start(run, {kAgent, "run", "--persist", dir_.path()}, Out(),
                    "graceful_deadline=1s,supervisor_tick=1s"));
  const std::string run_log = "log/" + slug + ".run.log";
  ASSERT_TRUE(WaitFor(dir_, run_log, "ignoring tool wrun --persist " + dir_.path()))
      << dir_.Read(run_log);
  const pid_t child = std::stoi(dir_.Read("child.pid"));
  ASSERT_GT(LiveInGroup(child), 0);
  const int status = Interrupt(run);
  ASSERT_NE(status, -1) << "the supervisor did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << dir_.Read(".out");
  const std::string log = dir_.Read(run_log);
  EXPECT_NE(log.find("\"msg\":\"Pellimar Vellicor run error\",\"error\":\"Failed to finish "
                     "shutting down in time 1s\""),
            std::string::npos)
      << log;
  EXPECT_TRUE(GroupEnds(child)) << "the child's group was killed";
}

// An agent with the legacy protocol only, whose legacy cache server is a script in `install`.
// Reads from `conn` until it ends; true when it ended (closed by the agent) within `limit`, with
// what came meanwhile in `got`.
bool ReadsToEnd(mnet::Conn& conn, std::chrono::seconds limit, std::string* got = nullptr) {
  conn.SetReadDeadline(std::chrono::system_clock::now() + limit);
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) return !merrors::Is(n.error(), merrors::ErrTimeout);
    if (got) got->append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The "Threads" figure of /proc/<pid>/status; 0 when it cannot be read.
size_t ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Through the shared port: a client that sends nothing, one whose header never ends, one with a
// 65,534-byte header field and one whose request body stops coming are each closed, crowds of
// clients sending their headers slowly, stopping their request bodies and sending junk that is
// refused hold no thread each, and the same agent process goes on answering.
TEST_F(AgentE2E, HostileClientsOfTheSharedPortAreClosedAndTheAgentGoesOn) {
  Child wrun;
  const int64_t a =
      StartWrun(wrun, kTestTimings +
                          ",first_bytes_timeout=2s,http_header_timeout=2s,http_stall_timeout=2s")
          .http;
  ASSERT_NE(a, 0) << dir_.Read(".out");
  const std::string addr = "127.0.0.1:" + std::to_string(a);
  auto silent = mnet::Dial(addr, 5s);
  auto slow = mnet::Dial(addr, 5s);
  auto big = mnet::Dial(addr, 5s);
  ASSERT_TRUE(silent && slow && big);
  // The slow client passes the router (its first bytes are a method) and then stalls.
  ASSERT_TRUE((*slow)->WriteString("GET /api/agent-health HTTP/1.1\r\nHost: h\r\nX-Slow: a"));
  const std::string big_request =
      "GET /api/agent-health HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n";
  ASSERT_TRUE((*big)->WriteString(big_request));
  std::string big_reply;
  EXPECT_TRUE(ReadsToEnd(**big, testchild::kPatience, &big_reply));
  EXPECT_EQ(big_reply.rfind("HTTP/1.1 431 ", 0), 0u) << big_reply.substr(0, 200);
  // While those two are held, others are served.
  EXPECT_EQ(HttpGet(a, "/api/agent-health").rfind("HTTP/1.0 200 ", 0), 0u);
  std::string none;
  EXPECT_TRUE(ReadsToEnd(**silent, testchild::kPatience, &none));
  EXPECT_TRUE(ReadsToEnd(**slow, testchild::kPatience, &none));
  EXPECT_EQ(none, "") << "a timed-out client gets no reply";
  EXPECT_TRUE(wrun.Running());
  // This one announces a body and sends a tenth of it.
  auto stalled = mnet::Dial(addr, 5s);
  ASSERT_TRUE(stalled.has_value());
  ASSERT_TRUE((*stalled)->WriteString(
      "POST /api/agent-health HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789"));
  // Crowds sending their headers slowly, stopping the bodies they announced, and sending a TLS
  // record's first byte, which is refused: none holds a thread while its header or body is
  // incomplete or while its refused connection waits for the peer's last bytes.
  const size_t threads_before = ThreadsOf(wrun.pid());
  struct Crowd {
    std::string bytes;  // what each of them sends
    int count;
    std::vector<std::shared_ptr<mnet::TcpConn>> conns;
  };
  Crowd headers{"GET /api/agent-health HTTP/1.1\r\nHo", 300},
      bodies{"POST /api/agent-health HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n0123456789",
             200},
      refused{"\x16", 200};
  for (Crowd* crowd : {&headers, &bodies, &refused}) {
    for (int i = 0; i < crowd->count; ++i) {
      auto c = mnet::Dial(addr, 5s);
      ASSERT_TRUE(c.has_value());
      ASSERT_TRUE((*c)->WriteString(crowd->bytes));
      crowd->conns.push_back(*c);
    }
  }
  EXPECT_EQ(HttpGet(a, "/api/agent-health").rfind("HTTP/1.0 200 ", 0), 0u);
  const size_t threads_crowd = ThreadsOf(wrun.pid());
  // A thread each would be one more per client. The wake-ups that take the crowd's bytes run on
  // the poller's threads and, past them, on at most half as many dispatched tasks (at least 8),
  // however long they overlap on a busy machine (the agent's poller is this machine's, as this
  // process's is); the rest wait in the poller's queue. So the rise stays within those and a
  // few more.
  const size_t allowance = mnet::Poller::DefaultThreadBound() + 10;
  EXPECT_LT(threads_crowd, threads_before + allowance)
      << "threads held by slow headers, stalled bodies and refusals: " << threads_before
      << " before, " << threads_crowd;
  // Each refused client has its answer, and its connection ends.
  for (auto& c : refused.conns) {
    std::string got;
    EXPECT_TRUE(ReadsToEnd(*c, testchild::kPatience, &got));
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
  }
  // Their header time ends each of the slow ones, as it does a single slow client, and the stall
  // time each stalled body.
  for (auto& c : headers.conns) {
    std::string got;
    EXPECT_TRUE(ReadsToEnd(*c, testchild::kPatience, &got));
    EXPECT_EQ(got, "");
  }
  for (auto& c : bodies.conns) EXPECT_TRUE(ReadsToEnd(*c, testchild::kPatience));
  for (Crowd* crowd : {&headers, &bodies, &refused}) crowd->conns.clear();
  std::string stalled_reply;
  EXPECT_TRUE(ReadsToEnd(**stalled, testchild::kPatience, &stalled_reply))
      << "the stalled body ends its exchange";
  const std::string health = HttpGet(a, "/api/agent-health");
  EXPECT_EQ(health.rfind("HTTP/1.0 200 ", 0), 0u) << health;
  PutAndGet(a, "after-hostile-clients");
  const std::string out = dir_.Read(".out");
  EXPECT_EQ(out.find("terminate called"), std::string::npos) << out;
  EXPECT_NE(out.find("\"maxopenfiles\":"), std::string::npos) << out;
  const int status = Interrupt(wrun);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << dir_.Read(".out");
}

class LegacyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    product::Init();
    dir_.Write(product::DefaultFileName(),
               R"({"AgentID":"a","LegacyEnabled":true,"InstallDir":")" + install_.path() + R"("})");
  }
  TestDir dir_, install_;
};

TEST_F(LegacyE2E, AgentRunsTheLegacyServerLogsItsLinesAndStopsItOnInterrupt) {
  WriteScript(install_, "node_modules/.bin/orvix-cache-server",
              "trap 'echo \"stopping\"; exit 0' INT; echo $$ > " + (dir_ / "legacy.pid") +
                  "; echo \"up $*\"; echo \"warning\" >&2; while :; do sleep 1; done");
  Child wrun;
  ASSERT_TRUE(Start(wrun, {kAgent, "tool", "wrun", "--persist", dir_.path(), "--log-stdout"},
                    dir_ / ".out"));
  ASSERT_TRUE(WaitFor(dir_, ".out",
                      "\"msg\":\"legacy-cache-server: up -P " + dir_.path() + "/legacy_cache\""))
      << dir_.Read(".out");
  ASSERT_TRUE(WaitFor(dir_, ".out", "\"level\":\"error\",\"ts\""));
  EXPECT_NE(dir_.Read(".out").find("\"msg\":\"legacy-cache-server: warning\""), std::string::npos)
      << dir_.Read(".out");
  const int64_t a = WaitServed(wrun, dir_ / ".out", /*protobuf=*/false).http;
  ASSERT_TRUE(a != 0 && Accepts(a)) << dir_.Read(".out");
  const pid_t child = std::stoi(dir_.Read("legacy.pid"));
  ASSERT_GT(LiveInGroup(child), 0);
  const int status = Interrupt(wrun);
  ASSERT_NE(status, -1) << "the agent did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << dir_.Read(".out");
  EXPECT_NE(dir_.Read(".out").find("\"msg\":\"legacy-cache-server: stopping\""), std::string::npos)
      << dir_.Read(".out");
  EXPECT_TRUE(GroupEnds(child)) << "nothing left of the legacy server";
}

// One datagram from the notify socket, "" when none comes within kPatience.
std::string ReadNotify(int fd) {
  pollfd p{fd, POLLIN, 0};
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(testchild::kPatience);
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A datagram socket bound to `path`, where a service manager takes its notifications; -1 when
// it cannot be made.
int BindNotify(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(AgentE2E, SupervisorUnderANotifyServiceManagerReportsReadyAndStopping) {
  const std::string sock = dir_ / "notify";
  const int fd = BindNotify(sock);
  ASSERT_GE(fd, 0);
  ::setenv("NOTIFY_SOCKET", sock.c_str(), 1);
  Child run;
  const bool started = Start(run, {kAgent, "run", "--persist", dir_.path()}, Out());
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started);
  EXPECT_EQ(ReadNotify(fd), "READY=1");
  const int64_t a = WaitServed(run, AgentLog()).http;
  ASSERT_TRUE(a != 0 && Accepts(a)) << dir_.Read(".out");
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  EXPECT_EQ(ReadNotify(fd), "STOPPING=1");
  const int status = run.Wait(testchild::kPatience);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << dir_.Read(".out");
  ::close(fd);
}

// The supervisor with the arguments of the service's unit, under a notify socket as systemd starts
// it: what it and the agent process log reaches its standard output, which is the journal, and
// their two log files alike.
TEST_F(AgentE2E, SupervisorAsTheUnitStartsItLogsToStandardOutputAndItsFiles) {
  const std::string sock = dir_ / "notify";
  const int fd = BindNotify(sock);
  ASSERT_GE(fd, 0);
  std::vector<std::string> args = {kAgent};
  for (const std::string& arg : clinstaller::ServiceArgs(dir_.path())) args.push_back(arg);
  ::setenv("NOTIFY_SOCKET", sock.c_str(), 1);
  Child run;
  const bool started = Start(run, args, Out());
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started);
  EXPECT_EQ(ReadNotify(fd), "READY=1");
  const int64_t a = WaitServed(run, AgentLog()).http;
  ASSERT_TRUE(a != 0 && Accepts(a)) << dir_.Read(".out");
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  const int status = run.Wait(testchild::kPatience);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << dir_.Read(".out");
  ::close(fd);
  const std::string slug(product::ProductSlug());
  const std::string out = dir_.Read(".out");
  const std::string run_log = dir_.Read("log/" + slug + ".run.log");
  const std::string agent_log = dir_.Read("log/" + slug + ".log");
  for (const std::string msg :
       {"run start", "tool wrun start", "sysinfo", "Pellimar Vellicor exited cleanly"}) {
    const std::string record = "\"msg\":\"" + msg + "\"";
    EXPECT_NE(out.find(record), std::string::npos) << msg << " on standard output:\n" << out;
    EXPECT_NE(run_log.find(record), std::string::npos) << msg << " in the run log:\n" << run_log;
  }
  for (const std::string msg : {"tool wrun start", "sysinfo"}) {
    EXPECT_NE(agent_log.find("\"msg\":\"" + msg + "\""), std::string::npos)
        << msg << " in the agent log:\n"
        << agent_log;
  }
}

// Runs `cmd` with the shell; its exit code and what it printed on both streams.
std::pair<int, std::string> Shell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(AgentE2E, SupervisorAsAUserServiceBecomesActiveAndStopsCleanly) {
  if (Shell("timeout 10 systemctl --user show-environment").first != 0) {
    GTEST_SKIP() << "no user service manager is reachable";
  }
  const std::string slug(product::ProductSlug());
  const std::string unit = "vellicor-e2e-" + std::to_string(::getpid()) + ".service";
  struct StopUnit {
    std::string unit;
    ~StopUnit() {
      Shell("timeout 60 systemctl --user stop " + unit);
      Shell("systemctl --user reset-failed " + unit);
    }
  } stop_unit{unit};
  // systemd-run returns once the service has reported that it is ready.
  const auto started = Shell(
      "timeout 120 systemd-run --user --quiet --unit=" + unit +
      " -p Type=notify -p KillMode=mixed -p TimeoutStopSec=60 --setenv=VELLICOR_TEST_TIMINGS=" +
      kTestTimings + " --setenv=VELLICOR_PLEXON_DISABLE=true " + kAgent + " run --persist '" +
      dir_.path() + "'");
  ASSERT_EQ(started.first, 0) << started.second;
  EXPECT_EQ(Shell("systemctl --user is-active " + unit).second, "active\n");
  const std::string run_log = "log/" + slug + ".run.log";
  int64_t a = 0;
  WaitUntil([&] { return (a = testchild::ServedIn(dir_.Read(AgentLog())).http) != 0; });
  ASSERT_TRUE(a != 0 && Accepts(a)) << dir_.Read(run_log);
  EXPECT_EQ(HttpGet(a, "/api/agent-health").rfind("HTTP/1.0 200 ", 0), 0u);
  const auto stopped = Shell("timeout 120 systemctl --user stop " + unit);
  EXPECT_EQ(stopped.first, 0) << stopped.second;
  EXPECT_NE(Shell("systemctl --user is-active " + unit).second, "active\n");
  EXPECT_NE(dir_.Read(run_log).find("\"msg\":\"Pellimar Vellicor exited cleanly\""),
            std::string::npos)
      << dir_.Read(run_log);
  EXPECT_FALSE(Accepts(a));
}

TEST_F(AgentE2E, UnwritablePidFileEndsWithTwoBeforeAnyPortOpens) {
  std::filesystem::create_directories(
      dir_ / ("runtime/" + std::string(product::ProductSlug()) + "-wrun.pid"));
  Child wrun;
  ASSERT_TRUE(Start(wrun, {kAgent, "tool", "wrun", "--persist", dir_.path()}, Out()));
  const int status = wrun.Wait(testchild::kPatience);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_NE(dir_.Read(".out").find("Wrun exited with error:"), std::string::npos)
      << dir_.Read(".out");
  const std::string log = dir_.Read("log/" + std::string(product::ProductSlug()) + ".log");
  EXPECT_NE(log.find("\"msg\":\"unable to create a wrun pid file\""), std::string::npos) << log;
  EXPECT_EQ(log.find("DASHBOARD AVAILABLE AT"), std::string::npos) << "no port was opened";
}

TEST_F(AgentE2E, RefusesUnknownTestTimings) {
  Child wrun;
  ASSERT_TRUE(Start(wrun,
                    {"/usr/bin/env", "VELLICOR_TEST_TIMINGS=first_dely=1s", kAgent, "tool", "wrun",
                     "--persist", dir_.path()},
                    Out()));
  const int status = wrun.Wait(testchild::kPatience);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(dir_.Read(".out").find("unknown timing \\\"first_dely\\\""), std::string::npos)
      << dir_.Read(".out");
}

TEST_F(AgentE2E, NoPortToListenOnEndsWithTwo) {
  // An address this machine does not have: every candidate fails.
  dir_.Write(product::DefaultFileName(),
             R"({"AgentID":"a","KELPV2Enabled":true,"IP":"192.0.2.1"})");
  Child wrun;
  ASSERT_TRUE(
      Start(wrun, {kAgent, "tool", "wrun", "--persist", dir_.path(), "--log-stdout"}, Out()));
  const int status = wrun.Wait(testchild::kPatience);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  const std::string out = dir_.Read(".out");
  EXPECT_NE(out.find("Wrun exited with error: wrun execute returned errors: [UNABLE TO LISTEN ON "
                     "ANY PORT; EXITING]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"msg\":\"could not establish http listener\""), std::string::npos);
  EXPECT_NE(out.find("\"msg\":\"could not establish protobuf listener\""), std::string::npos);
}

TEST(AgentE2ENoConfig, WrunWithoutSettingsFileRefusesWithHelp) {
  product::Init();
  TestDir dir;
  Child wrun;
  ASSERT_TRUE(Start(wrun, {kAgent, "tool", "wrun", "--persist", dir.path()}, dir / ".out"));
  const int status = wrun.Wait(testchild::kPatience);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string out = dir.Read(".out");
  EXPECT_NE(out.find("No orvix-vellicor.cfg found in the persist directory of \"" + dir.path() +
                     "\".\nPerhaps you need to register a protocol first?\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(kAgent + " tool wrun [options]"), std::string::npos) << "help follows";
  EXPECT_FALSE(dir.Exists(product::DefaultFileName()));
}

}  // namespace
}  // namespace vellicor::agenttest
