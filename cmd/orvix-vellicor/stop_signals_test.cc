// The commands that run no director end on Ctrl+C, SIGTERM and a closed terminal: the executable
// runs on a pseudo-terminal of its own, stalled where a person would give up on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/orvix-vellicor/pty_run.h"
#include "cmd/orvix-vellicor/test_run.h"
#include "internal/config/test_dir.h"
#include "product/product.h"
#include "tests/pbfake/fake_server.h"

namespace vellicor::cmd {
namespace {

namespace fs = std::filesystem;
using config::testing::TestDir;
using testing::PtyOptions;
using testing::PtyRun;

using testing::kAgent;

// A cache server that takes connections into its backlog and never answers: every request on it
// waits forever.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // True once a client has connected; its connection is then held open, unanswered.
  bool Connected() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) accepted_.push_back(::accept(fd_, nullptr, nullptr));
    return !accepted_.empty();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

enum class Stop { kCtrlC, kTerm, kHangUp };

// The names in `dir`, hidden ones included.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::Init();
    cache_ = std::make_unique<pbfake::MemoryCache>();
    auto s = pbfake::FakeServer::Start({}, cache_->AsHandler());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    cache_->set_server(server_.get());
  }

  std::unique_ptr<SilentListener> silent_;  // a new one for each run
  std::unique_ptr<pbfake::MemoryCache> cache_;
  std::unique_ptr<pbfake::FakeServer> server_;
};

TEST_F(StopSignalsTest, AStalledCommandEndsAtOnceWithTheSignalsStatusAndLeavesNoFile) {
  struct Case {
    std::string name;
    // The command, given the scratch directory it runs in.
    std::function<std::vector<std::string>(const std::string& dir)> words;
    // True once the command is where it waits.
    std::function<bool(PtyRun&, const fs::path& dir)> stalled;
  };
  const std::vector<Case> cases = {
      {"get from a server that never answers",
       [&](const std::string&) {
         return std::vector<std::string>{"cache", "get", silent_->Addr(), "ns", "k"};
       },
       [&](PtyRun&, const fs::path&) { return silent_->Connected(); }},
      {"info from a server that never answers",
       [&](const std::string&) {
         return std::vector<std::string>{"cache", "info", silent_->Addr()};
       },
       [&](PtyRun&, const fs::path&) { return silent_->Connected(); }},
      {"get-multi whose download file is already created",
       [&](const std::string& dir) {
         return std::vector<std::string>{"tool",          "get-multi", "--dst", dir,
                                         silent_->Addr(), "ns",        "k1",    "k2"};
       },
       // Both files are created before their requests wait.
       [&](PtyRun&, const fs::path& dir) {
         return silent_->Connected() && fs::exists(dir / "k1") && fs::exists(dir / "k2");
       }},
      {"a long perf run",
       [&](const std::string&) {
         return std::vector<std::string>{"cache", "perf",       "head", server_->Addr(),
                                         "ns",    "--at-least", "60s"};
       },
       [&](PtyRun&, const fs::path&) { return server_->ReceivedSegments().size() > 20; }},
      {"a password prompt",
       [&](const std::string& dir) {
         return std::vector<std::string>{"dashboard", "password", "--persist", dir, "bob"};
       },
       [](PtyRun& run, const fs::path&) {
         return run.shown().find("Password: ") != std::string::npos;
       }},
  };
  const std::vector<std::pair<Stop, int>> stops = {
      {Stop::kCtrlC, 130}, {Stop::kTerm, 143}, {Stop::kHangUp, 129}};
  for (const Case& tc : cases) {
    for (const auto& [stop, status] : stops) {
      SCOPED_TRACE(tc.name + ", status " + std::to_string(status));
      TestDir dir;
      silent_ = std::make_unique<SilentListener>();
      server_->ClearReceived();
      {
        std::vector<std::string> argv = {kAgent};
        for (auto& w : tc.words(dir.path())) argv.push_back(w);
        PtyRun started(argv, PtyOptions{.cwd = dir.path()});
        ASSERT_TRUE(started.started());
        ASSERT_TRUE(started.WaitUntil([&] { return tc.stalled(started, dir.path()); }, 20000))
            << started.shown();
        if (stop == Stop::kCtrlC) started.Type("\x03");
        if (stop == Stop::kTerm) ::kill(started.pid(), SIGTERM);
        if (stop == Stop::kHangUp) started.CloseTerminal();
        // Bounded: a command that does not end within 2 s is killed and fails the case.
        EXPECT_EQ(started.Wait(2000), status) << started.shown();
        termios t{};
        if (started.TerminalSettings(&t)) {
          EXPECT_TRUE(t.c_lflag & ECHO) << "echo left off";
        }
      }
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace vellicor::cmd
