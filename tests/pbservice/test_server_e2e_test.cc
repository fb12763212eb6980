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

#include "pkg/mcache/hasher.h"
#include "pkg/mio/io.h"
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

// One vellicor_test_server process in a directory of its own, and a client for it.
class TestServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(
        child_.Start({VELLICOR_TEST_SERVER, "--persist", dir_.path(), "--listen", "127.0.0.1:0"}));
    const std::string ready = child_.ReadLine();
    ASSERT_TRUE(ready.starts_with("READY ")) << ready;
    client_ = pb::NewStandardConn("127.0.0.1:" + ready.substr(6), {});
  }

  TempDir dir_;
  Child child_;
  std::unique_ptr<pb::Conn> client_;
  const mctx::Context ctx_ = mctx::Context::Background();
};

TEST_F(TestServerE2E, ServesAndStopsGracefullyOnSigterm) {
  auto head = client_->Head(ctx_, "ns", "missing");
  ASSERT_FALSE(head);
  EXPECT_TRUE(merrors::Is(head.error(), pb::ErrKeyNotFound)) << head.error().Text();
  EXPECT_FALSE(client_->Delete(ctx_, "ns", "missing"));
  EXPECT_FALSE(client_->DeleteNamespace(ctx_, "ns"));

  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  const int status = child_.Wait(20s);
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TestServerE2E, PutAndGetRoundTrip) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  for (const std::string& value : {big, std::string()}) {
    SCOPED_TRACE(value.size());
    const std::string key = "k" + std::to_string(value.size());
    const uint64_t hash = mcache::ModifiedXXH64(value);
    StringReader in(value);
    ASSERT_FALSE(client_->Put(ctx_, "ns", key, mconc::RealClock().Now(), value.size(), hash, in));
    auto got = client_->Get(ctx_, "ns", key);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size, value.size());
    EXPECT_EQ(got->blob_hash, hash);
    std::string read;
    std::array<uint8_t, 10000> buf;
    for (int turns = 0; turns < 1000; ++turns) {
      auto n = got->body->Read(buf);
      if (!n) {
        EXPECT_TRUE(merrors::Is(n.error(), merrors::ErrEOF)) << n.error().Text();
        break;
      }
      read.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(read == value) << read.size();
  }
}

}  // namespace
}  // namespace vellicor::pbservicetest
