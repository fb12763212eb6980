#include "pkg/mhttp/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mhttp/server_test_fixture.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::mhttp {
namespace {

using namespace std::chrono_literals;
using servertest::Echo;
using servertest::RawClient;
using servertest::Reply;
using servertest::TestServer;

TEST(Server, GracefulShutdownWaitsForSlowReply) {
  mconc::Event started, release;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.WriteString("first ");
    w.Flush();
    started.Set();
    release.Wait();
    w.WriteString("last");
  });
  RawClient busy(srv.addr());
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(started.WaitFor(10s));
  mconc::Event shut_done;
  merrors::Error shut_err;
  std::thread shutter([&] {
    shut_err = srv.server().Shutdown(mctx::Context::Background());
    shut_done.Set();
  });
  EXPECT_TRUE(merrors::Is(srv.JoinServe(), ErrServerClosed));
  EXPECT_FALSE(mnet::Dial(srv.addr(), 5s).has_value());  // no longer accepting
  EXPECT_FALSE(shut_done.IsSet());
  release.Set();
  Reply r = busy.Read();
  EXPECT_EQ(r.body, "first last");
  EXPECT_TRUE(busy.AtEof());  // its header left before the shutdown; the close comes after
  shutter.join();
  EXPECT_TRUE(shut_err.IsNil()) << shut_err.Text();
}

TEST(Server, ShutdownClosesIdleConnectionsAndGivesUpAtDeadline) {
  mconc::Event started, release;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.Set();
      release.Wait();
    }
    w.WriteString("ok");
  });
  RawClient idle(srv.addr());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().body, "ok");
  RawClient busy(srv.addr());
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(started.WaitFor(10s));
  auto [ctx, cancel] = mctx::WithCancel(mctx::Context::Background());
  cancel();
  EXPECT_TRUE(merrors::Is(srv.server().Shutdown(ctx), merrors::ErrCanceled));
  EXPECT_TRUE(idle.AtEof());
  release.Set();
  EXPECT_EQ(busy.Read().body, "ok");
}

TEST(Server, CloseEndsRunningExchanges) {
  mconc::Event started;
  merrors::Error write_err;
  mconc::Event handler_done;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    started.Set();
    std::string piece(1 << 16, 'x');
    for (;;) {
      auto n = w.WriteString(piece);
      if (!n) {
        write_err = n.error();
        break;
      }
    }
    handler_done.Set();
  });
  RawClient c(srv.addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // never read: the server's writes block
  ASSERT_TRUE(started.WaitFor(10s));
  srv.server().Close();
  ASSERT_TRUE(handler_done.WaitFor(10s));
  EXPECT_TRUE(merrors::Is(write_err, merrors::ErrClosed)) << write_err.Text();
}

TEST(Server, ListenerClosedElsewhereEndsServeWithItsError) {
  TestServer srv(Echo);
  srv.listener().Close();
  merrors::Error err = srv.JoinServe();
  EXPECT_TRUE(merrors::Is(err, merrors::ErrClosed)) << err.Text();
  EXPECT_TRUE(err.Text().ends_with("use of closed network connection")) << err.Text();
}

// A stop does not wait for the recent connections' moment or idle time: Shutdown and Close end
// them at once, and the server's destructor returns.
TEST(Server, StopEndsConnectionsWaitingAmongTheRecentOnes) {
  for (bool graceful : {true, false}) {
    mconc::FakeClock clock;  // never moved: the connections stay among the recent ones
    ServerOptions opt;
    opt.clock = &clock;
    auto srv = std::make_unique<TestServer>(Echo, opt);
    RawClient a(srv->addr());
    RawClient b(srv->addr());
    for (RawClient* c : {&a, &b}) {
      c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(c->Read().status, 200);
    }
    if (graceful) {
      EXPECT_TRUE(srv->server().Shutdown(mctx::Context::Background()).IsNil()) << graceful;
    } else {
      srv->server().Close();
    }
    EXPECT_TRUE(a.AtEof()) << graceful;
    EXPECT_TRUE(b.AtEof()) << graceful;
    srv.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Under a low open-file limit, more connections than descriptors: the server runs in a child
// process (this test executable again, in the child mode below) so the limit is its own.

constexpr const char* kLimitChildEnv = "VELLICOR_MHTTP_LIMIT_CHILD";

constexpr rlim_t kChildOpenFiles = 48;

// The child: serves Echo under the limit, prints "port N" and then its log lines on standard
// output, and exits once standard input closes. With the variable set to "last", the child takes
// every descriptor but two before it prints the port (one for the accept loop's wake-up, if it has
// not made it yet), so that its first connection takes the last one.
TEST(ServerUnderDescriptorLimitChild, Serve) {
  const char* mode = std::getenv(kLimitChildEnv);
  if (mode == nullptr) GTEST_SKIP() << "runs as the child of Flood";
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  r.rlim_cur = kChildOpenFiles;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
  auto out = [](std::string_view line) { (void)!::write(1, line.data(), line.size()); };
  ServerOptions opt;
  opt.logger = mlog::Logger(
      mlog::NewWriterSink(mlog::FuncOutput(out), std::make_shared<mlog::LevelSwitch>()));
  TestServer srv(Echo, opt);
  if (std::string_view(mode) == "last") {
    std::vector<int> taken;
    for (rlim_t i = 0; i < kChildOpenFiles; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    ASSERT_GE(taken.size(), 2u);
    ::close(taken.back());
    ::close(taken[taken.size() - 2]);
  }
  out(fmt::format("port {}\n", srv.addr().substr(srv.addr().rfind(':') + 1)));
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  ::_exit(0);
}

// The flood comes with descriptors to spare at the start ("spare"), and with one left ("last"):
// then the first connection takes the last descriptor, and whatever the server needs besides
// must already be there.
class ServerUnderDescriptorLimit : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Server, ServerUnderDescriptorLimit, ::testing::Values("spare", "last"),
                         [](const auto& info) { return info.param; });

TEST_P(ServerUnderDescriptorLimit, FloodPastTheLimitThenServesAgain) {
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=ServerUnderDescriptorLimitChild.Serve";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kLimitChildEnv) + "=" + GetParam());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The child's next output line with its line end; "" at its end or after 30 s of silence.
  std::string pending;
  auto read_line = [&, fd = out_pipe[0]] {
    for (;;) {
      if (size_t nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl + 1);
        pending.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      const ssize_t n = ::poll(&p, 1, 30000) == 1 ? ::read(fd, buf, sizeof buf) : 0;
      if (n <= 0) return std::string();
      pending.append(buf, static_cast<size_t>(n));
    }
  };
  std::string port_line;
  // gtest's own lines come first.
  for (int i = 0; i < 100 && !port_line.starts_with("port "); ++i) port_line = read_line();
  ASSERT_TRUE(port_line.starts_with("port ")) << port_line;
  const std::string addr = "127.0.0.1:" + port_line.substr(5, port_line.size() - 6);

  {
    // Four times the child's descriptors, each connection idle and open.
    std::vector<std::shared_ptr<mnet::TcpConn>> flood;
    for (rlim_t i = 0; i < 4 * kChildOpenFiles; ++i) {
      auto c = mnet::Dial(addr, 5s);
      ASSERT_TRUE(c) << c.error().Text();
      flood.push_back(*c);
    }
    // One of the first, accepted before the limit was reached, is still served meanwhile.
    ASSERT_TRUE(flood.front()->WriteString("GET /during HTTP/1.1\r\nHost: h\r\n\r\n"));
    flood.front()->SetReadDeadline(mconc::RealClock().Now() + 10s);
    uint8_t buf[256];
    auto n = flood.front()->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_TRUE(std::string_view(reinterpret_cast<char*>(buf), *n).starts_with("HTTP/1.1 200"));
    // The server has run out of descriptors, logged it once and paused accepting...
    std::string refused;
    while (refused.find("accept failed; pausing") == std::string::npos) {
      refused = read_line();
      ASSERT_FALSE(refused.empty()) << "no refusal logged";
    }
    EXPECT_NE(refused.find("too many open files"), std::string::npos) << refused;
    // ...and lives on.
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the child lives through the flood";
  }
  // The flood is over: a new client is served once the server has caught up.
  bool served = false;
  for (int attempt = 0; attempt < 20 && !served; ++attempt) {
    RawClient c(addr);
    c.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    served = c.Read().status == 200;
  }
  EXPECT_TRUE(served);
  ::close(in_pipe[1]);
  std::string log;
  for (std::string line = read_line(); !line.empty(); line = read_line()) log += line;
  ::close(out_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
  // Logged at most once per interval: the line above was the only one.
  EXPECT_EQ(log.find("accept failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace vellicor::mhttp
