// Runs vellicor_test_server as a process of its own, talks to it and stops it with SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/pb/conn.h"
#include "tests/pbservice/fixture.h"

extern char** environ;

namespace vellicor::pbservicetest {
namespace {

using namespace std::chrono_literals;

// A child process, killed and reaped on destruction if it is still there.
class Child {
 public:
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool Start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // The first line of the child's standard output (bounded by the child's exit).
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Waits (bounded) for the child's exit; its status, or -1 when it did not end in time.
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
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(TestServerE2E, ServesAndStopsGracefullyOnSigterm) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Child child;
  ASSERT_TRUE(
      child.Start({VELLICOR_TEST_SERVER, "--persist", dir.path(), "--listen", "127.0.0.1:0"}));
  const std::string ready = child.ReadLine();
  ASSERT_TRUE(ready.starts_with("READY ")) << ready;
  const std::string addr = "127.0.0.1:" + ready.substr(6);

  auto client = pb::NewStandardConn(addr, {});
  const auto ctx = mctx::Context::Background();
  auto head = client->Head(ctx, "ns", "missing");
  ASSERT_FALSE(head);
  EXPECT_TRUE(merrors::Is(head.error(), pb::ErrKeyNotFound)) << head.error().Text();
  EXPECT_FALSE(client->Delete(ctx, "ns", "missing"));
  EXPECT_FALSE(client->DeleteNamespace(ctx, "ns"));

  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const int status = child.Wait(20s);
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vellicor::pbservicetest
