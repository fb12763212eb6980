#include "rollcall/workercmd/worker_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/mconc/clock.h"
#include "rollcall/testing_util.h"
#include "rollcall/workerwrappers/timeout_worker.h"

namespace vellicor::rollcall::workercmd {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
namespace fs = std::filesystem;

// A scratch directory for one test's scripts and marker files.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "workercmd-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The file's first line, or "" while it does not exist yet.
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name);
    std::string line;
    std::getline(in, line);
    return line;
  }
  bool Exists(const std::string& name) const { return fs::exists(path_ / name); }

 private:
  fs::path path_;
};

std::shared_ptr<Command> Shell(const ScratchDir& dir, const std::string& script) {
  auto cmd = std::make_shared<Command>();
  cmd->path = "/bin/sh";
  cmd->args = {"sh", "-c", script};
  cmd->dir = dir.path().string();
  return cmd;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// A grandchild that the script waits for in the foreground. It writes its id to `child.pid` once
// it is a fresh shell with the default interrupt action, so from then on an interrupt to the
// group surely reaches it (before that, a shell's own fork may swallow it).
constexpr char kGrandchild[] = "sh -c 'echo $$ > child.pid; exec sleep 1000'";

TEST(WorkerCommandTest, ChildEndingByItselfReportsItsExitStatus) {
  struct Case {
    const char* script;
    std::string want;  // "" for no error
    int exit_code;
  };
  for (const Case& c : {Case{"exit 0", "", 0}, Case{"exit 3", "exit status 3", 3},
                        Case{"kill -TERM $$", "signal: terminated", -1}}) {
    SCOPED_TRACE(c.script);
    ScratchDir dir;
    auto worker = NewWorkerCommand("child", Shell(dir, c.script));
    ASSERT_FALSE(worker->Init());
    merrors::Error err = worker->Run(SignalChan(1));
    EXPECT_EQ(err ? err.Text() : "", c.want);
    if (err) {
      const auto* exit = merrors::As<ExitErrorNode>(err);
      ASSERT_NE(exit, nullptr);
      EXPECT_EQ(exit->exit_code(), c.exit_code);
    }
    EXPECT_FALSE(worker->Cleanup()) << "a child that was waited for is not killed";
  }
}

TEST(WorkerCommandTest, GracefulSignalInterruptsTheWholeGroup) {
  ScratchDir dir;
  auto worker = NewWorkerCommand(
      "child", Shell(dir, std::string("trap 'exit 5' INT; echo up > ready; ") + kGrandchild));
  // The child must not inherit the blocked interrupt of the thread that starts it.
  sigset_t interrupt, old;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &old);
  SignalChan signals(1);
  testing::RunningWorker run(worker, signals);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(Eventually([&] { return !dir.Read("child.pid").empty(); }));
  const pid_t grandchild = std::stoi(dir.Read("child.pid"));
  ASSERT_TRUE(signals.Send(testing::Graceful()));
  // The shell's trap runs only once its foreground grandchild has died of the interrupt.
  EXPECT_EQ(run.Wait().Text(), "exit status 5");
  EXPECT_FALSE(Alive(grandchild));
  EXPECT_FALSE(worker->Cleanup());
}

TEST(WorkerCommandTest, HangUpInterruptsAndKeepsWaiting) {
  ScratchDir dir;
  auto worker = NewWorkerCommand("child", Shell(dir, std::string(R"(
      n=0
      trap 'n=$((n+1)); echo $n > interrupts; [ $n -ge 2 ] && exit 4' INT
      while :; do )") + kGrandchild + "; done"));
  SignalChan signals(1);
  testing::RunningWorker run(worker, signals);
  ASSERT_TRUE(Eventually([&] { return !dir.Read("child.pid").empty(); }));
  const std::string first = dir.Read("child.pid");
  ASSERT_TRUE(signals.Send(testing::Hup()));
  ASSERT_TRUE(Eventually([&] {
    std::string now = dir.Read("child.pid");
    return dir.Read("interrupts") == "1" && !now.empty() && now != first;
  }));
  EXPECT_FALSE(run.Finished());
  ASSERT_TRUE(signals.Send(testing::Immediate()));
  EXPECT_EQ(run.Wait().Text(), "exit status 4");
}

// The supervisor's arrangement: a TimeoutWorker around the command, whose deadline action kills
// the child instead of ending the process.
TEST(WorkerCommandTest, ChildThatIgnoresTheBreakIsKilledWithItsGroupAfterTheDeadline) {
  // Orphaned grandchildren come to this process, so the test can reap them and leaves none.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ScratchDir dir;
  auto command = NewWorkerCommand(
      "child", Shell(dir, std::string("trap '' INT; ") + kGrandchild + " & wait; exit 7"));
  mconc::FakeClock clock;
  std::vector<std::string> deadline_errors;
  auto worker = workerwrappers::NewTimeoutWorker(
      30min, 10s, command,
      [&](const merrors::Error& err) {
        deadline_errors.push_back(err.Text());
        EXPECT_FALSE(command->Cleanup());
      },
      clock);
  SignalChan signals(1);
  testing::RunningWorker run(worker, signals);
  ASSERT_TRUE(Eventually([&] { return !dir.Read("child.pid").empty(); }));
  const pid_t grandchild = std::stoi(dir.Read("child.pid"));

  ASSERT_TRUE(signals.Send(testing::Immediate()));
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_TRUE(Alive(grandchild)) << "the break is ignored";
  clock.Advance(10s);
  EXPECT_EQ(run.Wait().Text(), "Failed to finish shutting down in time 10s");
  EXPECT_EQ(deadline_errors.size(), 1u);
  EXPECT_TRUE(Eventually([&] { return waitpid(grandchild, nullptr, WNOHANG) == grandchild; }))
      << "grandchild not killed";
  EXPECT_FALSE(worker->Cleanup()) << "the child was waited for";
}

TEST(WorkerCommandTest, FailuresNameTheWorker) {
  WorkerCommand absent("legacy", nullptr);
  EXPECT_EQ(absent.Init().Text(), "Cannot init 'legacy': command is nil");
  EXPECT_EQ(absent.Run(SignalChan(1)).Text(), "Cannot run 'legacy' command is nil");
  EXPECT_EQ(absent.Cleanup().Text(), "Cannot cleanup 'legacy': command is nil");

  auto missing = std::make_shared<Command>();
  missing->path = "/nonexistent/legacy-server";
  missing->args = {"legacy-server", "--port", "0"};
  WorkerCommand not_started("legacy", missing);
  EXPECT_EQ(not_started.SendBreak().Text(), "Process not found for command: legacy-server");
  EXPECT_EQ(not_started.Cleanup().Text(), "Cannot cleanup 'legacy': process not found");
  merrors::Error start = not_started.Run(SignalChan(1));
  EXPECT_EQ(start.Text(), "fork/exec /nonexistent/legacy-server: no such file or directory");
  EXPECT_TRUE(merrors::Is(start, merrors::ErrNotExist));
  EXPECT_EQ(not_started.Cleanup().Text(), "Cannot cleanup 'legacy': process not found");
}

TEST(WorkerCommandTest, ChildGetsOnlyItsStandardStreams) {
  ScratchDir dir;
  // A descriptor of ours without close-on-exec must not reach the child.
  int leaked = fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(leaked, 100);
  auto cmd = Shell(dir, "ls /proc/self/fd > fds; echo out; echo err >&2");
  std::string out_path = (dir.path() / "out").string();
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  cmd->stdout_fd = out;
  cmd->stderr_fd = out;
  EXPECT_FALSE(NewWorkerCommand("child", cmd)->Run(SignalChan(1)));
  close(out);
  close(leaked);
  std::ifstream fds(dir.path() / "fds");
  std::vector<std::string> listed;
  for (std::string fd; fds >> fd;) listed.push_back(fd);
  // 0-2 and the descriptor ls opens to read the directory.
  EXPECT_LE(listed.size(), 4u);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), std::to_string(leaked)), listed.end());
  std::ifstream in(out_path);
  std::string a, b;
  in >> a >> b;
  EXPECT_EQ(a + " " + b, "out err");
}

}  // namespace
}  // namespace vellicor::rollcall::workercmd
