/*
 * Tests the steps the program entry takes before a command runs, some by calling them in process
 * and some by starting the real executable and looking at its exit code and output. The hand-over
 * tests share a temporary persist directory whose installed copy is a small shell script, so that
 * it is plain which of the two programs ran. FindHandOver decides on a target and RunHandOver
 * starts it; the tests check both the choice and what the outer process then returns. The
 * remaining tests cover the configuration check and the fatal-error exit.
 */
#include "cmd/orvix-vellicor/entry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "cmd/orvix-vellicor/pty_run.h"
#include "cmd/orvix-vellicor/test_run.h"
#include "internal/config/test_dir.h"
#include "product/product.h"

namespace vellicor::cmd {
namespace {

using config::testing::ScopedEnv;
using config::testing::TestDir;
namespace fs = std::filesystem;

using testing::kAgent;

TEST(EntryTest, ScanEntryWordsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    std::string subcommand, persist;
  };
  // In the third row "run" is the value of the option, so the subcommand is the next word,
  // "config". A last "--persist" without a value leaves the directory to the environment, and
  // "--persist=D" is not taken as the option, so the directory stays ".".
  const Case cases[] = {
      {{"p", "tool", "wrun", "--persist", "D"}, "", "tool", "D"},
      {{"p", "--persist", "D", "run"}, "", "run", "D"},
      {{"p", "--persist", "run", "config"}, "", "config", "run"},
      {{"p", "-persist", "A", "--persist", "B", "x"}, "", "x", "B"},
      {{"p", "x", "--persist"}, "/env", "x", "/env"},
      {{"p", "", "--debug", "y"}, "", "y", "."},
      {{"p", "--persist=D", "z"}, "", "z", "."},
  };
  for (const auto& c : cases) {
    const EntryWords w = ScanEntryWords(c.args, c.env);
    EXPECT_EQ(w.subcommand, c.subcommand) << c.args.back();
    EXPECT_EQ(w.persist, c.persist) << c.args.back();
  }
}

// A persist directory whose bin/ holds an installed copy that is a script exiting with 3 and
// printing its arguments.
class HandOverTest : public ::testing::Test {
 protected:
  // Makes bin/ but no copy in it, so that a test can also start from a directory with nothing
  // installed. The copy's name is the product slug, which is read only after product::Init.
  void SetUp() override {
    product::Init();
    fs::create_directories(dir_ / "bin");
    installed_ = dir_ / ("bin/" + std::string(product::ProductSlug()));
  }
  // The exit code 3 and the echoed arguments are the script's mark: the agent's own answer to the
  // same command line would look different. Without the execute bits it could not be started.
  void InstallScript() {
    dir_.Write("bin/" + std::string(product::ProductSlug()), "#!/bin/sh\necho \"$0 $*\"\nexit 3\n");
    ::chmod(installed_.c_str(), 0755);
  }
  TestDir dir_;
  std::string installed_;
};

TEST_F(HandOverTest, InstalledCopyRunsAndItsExitCodeIsMirrored) {
  InstallScript();
  const std::vector<std::string> args = {"x", "config", "get", "--persist", dir_.path(), "K"};
  auto target = FindHandOver(args, kAgent);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, dir_.path() + "/bin/" + std::string(product::ProductSlug()));
  // Through the real entry, as a process: the script's output and its code 3.
  auto o = testing::RunProgram({kAgent, "tool", "wrun", "--persist", dir_.path()}, dir_.path());
  EXPECT_EQ(o.code, 3);
  // The script prints its own path first, so the comparison starts at the first blank and covers
  // only the arguments. This relies on a path without blanks.
  EXPECT_EQ(o.out.substr(o.out.find(' ')), " tool wrun --persist " + dir_.path() + "\n");
  EXPECT_FALSE(dir_.Exists(product::DefaultFileName())) << "the entry writes nothing";
}

TEST_F(HandOverTest, NoneForRunOrTheRunningFile) {
  InstallScript();
  // The word `run` rules out a hand-over whether the option stands before or after it, even though
  // the script is installed and could be started.
  EXPECT_FALSE(FindHandOver({"x", "run", "--persist", dir_.path()}, kAgent).has_value());
  EXPECT_FALSE(FindHandOver({"x", "--persist", dir_.path(), "run"}, kAgent).has_value());
  // The installed copy is a link to the running file: the same file, no hand-over.
  fs::remove(installed_);
  // The paths still differ as text, so this passes only if the files behind them are compared and
  // the link is followed.
  fs::create_symlink(kAgent, installed_);
  EXPECT_FALSE(FindHandOver({"x", "tool", "--persist", dir_.path()}, kAgent).has_value());
  // No option is given here, so the persist directory comes from the environment.
  auto o = testing::RunProgram({kAgent, "--version"}, dir_.path(), "",
                               {"ORVIX_VELLICOR_PERSIST=" + dir_.path()});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, std::string(product::Version()) + "\n");
}

TEST_F(HandOverTest, NoneWithoutCopyOrReadableSettings) {
  EXPECT_FALSE(FindHandOver({"x", "tool", "--persist", dir_.path()}, kAgent).has_value());
  // From here on a copy is present, so its absence no longer explains an empty result.
  InstallScript();
  dir_.Write(product::DefaultFileName(), "{not json");
  EXPECT_FALSE(FindHandOver({"x", "tool", "--persist", dir_.path()}, kAgent).has_value());
  EXPECT_FALSE(FindHandOver({"x", "tool", "--persist", dir_ / "missing"}, kAgent).has_value());
  EXPECT_FALSE(FindHandOver({"x", "tool", "--persist", dir_.path()}, "").has_value());
}

// A stop signal sent to the outer process alone reaches the installed copy, and the outer process
// ends the way the copy did, leaving no copy running.
TEST_F(HandOverTest, AStopSignalReachesTheInstalledCopyAndEndsBoth) {
  // The shell writes its own process id and then becomes `sleep` through exec, which keeps that
  // id. The file therefore names the very process that must receive the signal, with no shell left
  // in between.
  dir_.Write("bin/" + std::string(product::ProductSlug()),
             "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30\n");
  ::chmod(installed_.c_str(), 0755);
  // The expected status is 128 plus the signal number, as shells report it: SIGINT is 2 and gives
  // 130, SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
  for (const auto& [sig, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
    SCOPED_TRACE(sig);
    // An id left by the previous round would end the wait below at once and name a process that is
    // already gone.
    fs::remove(dir_ / "bin/pid");
    testing::PtyRun run({kAgent, "tool", "--persist", dir_.path()});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitUntil([&] { return !dir_.Read("bin/pid").empty(); }, 20000));
    const pid_t copy = std::stoi(dir_.Read("bin/pid"));
    ::kill(run.pid(), sig);
    EXPECT_EQ(run.Wait(2000), status);
    // Signal 0 delivers nothing and only asks whether the process exists, so a result other than 0
    // means the copy has ended.
    EXPECT_NE(::kill(copy, 0), 0) << "the installed copy is still running";
  }
}

// The file exists, so it is found as a target, but mode 0644 keeps it from being executed.
TEST_F(HandOverTest, ProgramThatCannotStartGivesMinusOne) {
  dir_.Write("bin/" + std::string(product::ProductSlug()), "not a program");
  ::chmod(installed_.c_str(), 0644);
  EXPECT_EQ(RunHandOver(installed_, {"x"}), -1);
  auto o = testing::RunProgram({kAgent, "tool", "--persist", dir_.path()}, dir_.path());
  // An exit status keeps only the low eight bits, so -1 arrives as 255. The empty output shows
  // that the outer process neither ran the command itself nor printed a message.
  EXPECT_EQ(o.code, 255);
  EXPECT_EQ(o.out + o.err, "");
}

TEST(RunConfigCheckTest, MessagesTable) {
  product::Init();
  TestDir dir;
  const std::string cwd = fs::current_path();
  struct Case {
    std::string persist;
    std::string want;
  };
  const Case cases[] = {
      {".",
       "No orvix-vellicor.cfg found in the current working directory.\nPerhaps you need to include "
       "a --persist <dir> option, or register a protocol first?\n\n"},
      {dir.path(), "No orvix-vellicor.cfg found in the persist directory of \"" + dir.path() +
                       "\".\nPerhaps you need to register a protocol first?\n\n"},
  };
  // The "." case needs the empty test directory as the working directory. That setting belongs to
  // the whole process, so it is put back after the loop for later tests.
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_FALSE(runConfigCheckOkay(c.persist, err));
    EXPECT_EQ(err.str(), c.want);
  }
  fs::current_path(cwd);
  // The layout is prepared even without a file.
  EXPECT_TRUE(dir.Exists("bin") && dir.Exists("log") && dir.Exists("runtime"));
  // An empty object is enough: the check asks for the file, not for particular settings in it.
  dir.Write(product::DefaultFileName(), "{}");
  std::ostringstream err;
  EXPECT_TRUE(runConfigCheckOkay(dir.path(), err));
  EXPECT_EQ(err.str(), "");
}

TEST(ErrexitTest, ExitsWithOneAndTheText) {
  // These two calls run in the test process itself, so an exit here would end the whole test
  // program. The EXPECT_EXIT statements below run in a child process.
  errexit(merrors::Error());
  errexit(merrors::ErrSlice().ToError());
  EXPECT_EXIT(errexit(merrors::New("boom")), ::testing::ExitedWithCode(1), "^boom\n$");
  // This error text is not printed as it stands but replaced by longer advice, so code that raises
  // it must keep the wording.
  EXPECT_EXIT(errexit(merrors::New("admin required")), ::testing::ExitedWithCode(1),
              "does not appear to be running as admin/root.*\nPlease re-run");
}

}  // namespace
}  // namespace vellicor::cmd
