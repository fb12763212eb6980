// The agent process end to end: `register kelpv2`, then `tool wrun` on two free ports, talked to
// over both, stopped with SIGINT and started again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/test_dir.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mctx/context.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/conn.h"
#include "product/product.h"

extern char** environ;

namespace vellicor::agenttest {
namespace {

using namespace std::chrono_literals;
using config::testing::TestDir;

const std::string kAgent = VELLICOR_TEST_AGENT;

// A child process with its standard output and error in files; killed and reaped on
// destruction if it is still there.
class Child {
 public:
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Start(std::vector<std::string> args, const std::string& out_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> env = {
        "VELLICOR_TEST_TIMINGS=graceful_deadline=20s,supervisor_tick=1s",
        "VELLICOR_PLEXON_DISABLE=true"};
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("ORVIX_VELLICOR_", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    const int rc = posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // The exit status, or -1 when the child has not ended within `limit`.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  bool Running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

int64_t FreePort() {
  auto l = mnet::Listen("127.0.0.1:0");
  auto hp = mnet::SplitHostPort((*l)->Addr());
  (*l)->Close();
  return std::stoll(hp->second);
}

bool Accepts(int64_t port) {
  return mnet::Dial("127.0.0.1:" + std::to_string(port), 2s).has_value();
}

// Waits (bounded) until `port` accepts or the child has ended.
bool WaitAccepting(Child& child, int64_t port) {
  for (int i = 0; i < 2000; ++i) {
    if (Accepts(port)) return true;
    if (!child.Running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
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

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    product::Init();
    Child reg;
    ASSERT_TRUE(reg.Start({kAgent, "register", "kelpv2", "--persist", dir_.path()}, Out()));
    const int status = reg.Wait(60s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir_.Read(".out");
  }
  std::string Out() const { return dir_ / ".out"; }
  config::Config File() {
    auto c = config::GetConfigAs(dir_.path(), product::DefaultFileName(), true);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // SIGINT, then the exit status (bounded).
  int Interrupt(Child& child) {
    EXPECT_EQ(::kill(child.pid(), SIGINT), 0);
    return child.Wait(60s);
  }

  TestDir dir_;
};

TEST_F(AgentE2E, ServesBothPortsStopsOnInterruptAndRestartsOnTheSamePorts) {
  const int64_t a = FreePort(), b = FreePort();
  {
    Child wrun;
    ASSERT_TRUE(
        wrun.Start({kAgent, "tool", "wrun", "--persist", dir_.path(), "--http-port",
                    std::to_string(a), "--protobuf-port", std::to_string(b), "--log-stdout"},
                   Out()));
    ASSERT_TRUE(WaitAccepting(wrun, a)) << dir_.Read(".out");
    ASSERT_TRUE(WaitAccepting(wrun, b)) << dir_.Read(".out");
    for (int64_t port : {a, b}) {
      PutAndGet(port, "k" + std::to_string(port));
      const std::string health = HttpGet(port, "/api/agent-health");
      EXPECT_EQ(health.rfind("HTTP/1.0 200 ", 0), 0u) << health;
      EXPECT_NE(health.find("\r\nX-Pellimar-Vellicor: "), std::string::npos) << health;
    }
    const config::Config f = File();
    EXPECT_EQ(f.HTTPPort, a);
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
  // Started again without port options: the same ports, the item still there.
  Child again;
  ASSERT_TRUE(again.Start(
      {kAgent, "tool", "wrun", "--persist", dir_.path(), "--log-stdout", "--log-stdout-also"},
      Out()));
  ASSERT_TRUE(WaitAccepting(again, a)) << dir_.Read(".out");
  ASSERT_TRUE(WaitAccepting(again, b)) << dir_.Read(".out");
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
  const int64_t a = FreePort(), b = FreePort();
  const std::string slug(product::ProductSlug());
  Child run;
  ASSERT_TRUE(run.Start({kAgent, "run", "--persist", dir_.path(), "--http-port", std::to_string(a),
                         "--protobuf-port", std::to_string(b)},
                        Out()));
  ASSERT_TRUE(WaitAccepting(run, a)) << dir_.Read(".out");
  EXPECT_EQ(HttpGet(a, "/api/agent-health").rfind("HTTP/1.0 200 ", 0), 0u);
  EXPECT_EQ(dir_.Read("runtime/" + slug + ".pid"), std::to_string(run.pid()));
  const std::string first = dir_.Read("runtime/" + slug + "-wrun.pid");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
  auto run_log = [&] { return dir_.Read("log/" + slug + ".run.log"); };
  for (int i = 0; i < 2000 && run_log().find("Pellimar Vellicor run error") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(run_log().find("\"error\":\"signal: killed\""), std::string::npos) << run_log();
  std::string second;
  for (int i = 0; i < 2000; ++i) {
    second = dir_.Read("runtime/" + slug + "-wrun.pid");
    if (!second.empty() && second != first && Accepts(a)) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(second, first);
  ASSERT_TRUE(WaitAccepting(run, a)) << run_log();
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
}

// One datagram from the notify socket, "" when none comes within 30 s.
std::string ReadNotify(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return "";
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(AgentE2E, SupervisorUnderANotifyServiceManagerReportsReadyAndStopping) {
  const std::string sock = dir_ / "notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int64_t a = FreePort(), b = FreePort();
  ::setenv("NOTIFY_SOCKET", sock.c_str(), 1);
  Child run;
  const bool started = run.Start({kAgent, "run", "--persist", dir_.path(), "--http-port",
                                  std::to_string(a), "--protobuf-port", std::to_string(b)},
                                 Out());
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started);
  EXPECT_EQ(ReadNotify(fd), "READY=1");
  ASSERT_TRUE(WaitAccepting(run, a)) << dir_.Read(".out");
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  EXPECT_EQ(ReadNotify(fd), "STOPPING=1");
  const int status = run.Wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << dir_.Read(".out");
  ::close(fd);
}

TEST_F(AgentE2E, UnwritablePidFileEndsWithTwoBeforeAnyPortOpens) {
  const int64_t a = FreePort();
  std::filesystem::create_directories(
      dir_ / ("runtime/" + std::string(product::ProductSlug()) + "-wrun.pid"));
  Child wrun;
  ASSERT_TRUE(wrun.Start(
      {kAgent, "tool", "wrun", "--persist", dir_.path(), "--http-port", std::to_string(a)}, Out()));
  const int status = wrun.Wait(60s);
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
  ASSERT_TRUE(wrun.Start({"/usr/bin/env", "VELLICOR_TEST_TIMINGS=first_dely=1s", kAgent, "tool",
                          "wrun", "--persist", dir_.path()},
                         Out()));
  const int status = wrun.Wait(60s);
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
      wrun.Start({kAgent, "tool", "wrun", "--persist", dir_.path(), "--log-stdout"}, Out()));
  const int status = wrun.Wait(60s);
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
  ASSERT_TRUE(wrun.Start({kAgent, "tool", "wrun", "--persist", dir.path()}, dir / ".out"));
  const int status = wrun.Wait(60s);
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
