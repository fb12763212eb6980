// The lifecycle commands, run through the built executable.
#include <gtest/gtest.h>

#include "cmd/orvix-vellicor/test_run.h"
#include "internal/config/config.h"
#include "internal/config/test_dir.h"
#include "product/product.h"

namespace vellicor::cmd {
namespace {

using config::testing::TestDir;

using testing::kAgent;

// Runs the real program against a directory of its own, since GoogleTest builds a new fixture for
// each test. Commands given without --persist also end up in that directory, which the usage table
// relies on when it looks for "runtime".
class LifecycleTest : public ::testing::Test {
 protected:
  // The program calls Init in its own main; this call is for the test process, which asks for the
  // product's file name and version itself.
  void SetUp() override { product::Init(); }
  testing::Outcome Run(std::vector<std::string> words) {
    // The program's name goes first, as argv[0] does.
    words.insert(words.begin(), kAgent);
    return testing::RunProgram(words, dir_.path(), dir_.path());
  }
  config::Config Read() {
    // A dry run, unlike the read the commands do, as the test only wants to look at what they
    // saved.
    auto cfg = config::GetConfigAs(dir_.path(), product::DefaultFileName(), true);
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
  }
  bool HasFile() { return dir_.Exists(product::DefaultFileName()); }
  TestDir dir_;
};

TEST_F(LifecycleTest, RootVersionAndGroups) {
  auto o = Run({"--version"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, std::string(product::Version()) + "\n");
  o = Run({});
  // Without a command the help is printed on stdout and the exit code is still 1.
  EXPECT_EQ(o.code, 1);
  // rfind with position 0 can only match at the start, so a result of 0 means "begins with".
  EXPECT_EQ(
      o.out.rfind(std::string(product::ProductName()) + " " + std::string(product::Version()), 0),
      0u);
  // Also shows that the help's command placeholder was replaced by the program's name.
  EXPECT_NE(o.out.find(kAgent + " register <token>"), std::string::npos) << o.out;
  o = Run({"cache"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("Subcommands:"), std::string::npos);
  if (!product::TestBuild()) {
    // Not a command here: the root takes it as an argument and prints its own help.
    o = Run({"policy"});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find("Run on a local network"), std::string::npos);
  }
}

TEST_F(LifecycleTest, RegisterKelpv2) {
  auto o = Run({"register", "kelpv2", "--persist", dir_.path()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Read().KELPV2Enabled);
  // Enabling this protocol stores an agent ID as well as the switch.
  EXPECT_FALSE(Read().AgentID.empty());
  // One argument too many matches no branch of Register, so it ends in the usage return with the
  // command's help.
  o = Run({"register", "kelpv2", "extra", "--persist", dir_.path()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find(kAgent + " register <type> [token]"), std::string::npos) << o.out;
}

TEST_F(LifecycleTest, TandrelWithoutTokenNeedsAnEnrolment) {
  auto o = Run({"register", "tandrel", "--persist", dir_.path()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "token required to enable Tandrel initially\n");
  EXPECT_EQ(o.out, "") << "errexit prints no help";
  // The refusal comes before SaveAs, so no settings file is left behind.
  EXPECT_FALSE(HasFile());

  // Writing the file directly gives the state an earlier registration leaves, with a host name
  // stored, without needing a token.
  dir_.Write(product::DefaultFileName(),
             R"({"AgentID":"a","AgentHostName":"a.example","TandrelEnabled":true})");
  o = Run({"unregister", "tandrel", "--persist", dir_.path()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(Read().TandrelEnabled);
  EXPECT_EQ(Read().AgentHostName, "a.example");
  // The command that failed at the top of this test now succeeds, because unregister cleared the
  // switch and kept the host name.
  o = Run({"register", "tandrel", "--persist", dir_.path()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Read().TandrelEnabled);
}

TEST_F(LifecycleTest, RegisterLegacySavesEveryTime) {
  // An empty persist variable counts as the working directory.
  auto o = testing::RunProgram({kAgent, "register", "legacy"}, dir_.path(), dir_.path(),
                               {"ORVIX_VELLICOR_PERSIST="});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Read().LegacyEnabled);
  EXPECT_FALSE(dir_.Exists(product::DefaultFileName() + ".previous"));
  // The switch is already on, yet the command saves again; the ".previous" file, absent after the
  // first save, is the proof.
  ASSERT_EQ(Run({"register", "legacy", "--persist", dir_.path()}).code, 0);
  EXPECT_TRUE(dir_.Exists(product::DefaultFileName() + ".previous"));
}

// The rows with help are wrong usage, where the handler returns 1; the rows without it end in
// errexit with a message on stderr.
TEST_F(LifecycleTest, UsageAndReadErrorsTable) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err_prefix;  // "" means no message
    bool help;
  };
  // A path below the test's directory that nothing creates.
  const std::string missing = dir_ / "missing";
  const Case cases[] = {
      {{"register"}, 1, "", true},
      {{"register", "bogus"}, 1, "", true},
      {{"register", "legacy", "tok"}, 1, "", true},
      {{"register", "kelpv2", "a", "b"}, 1, "", true},
      {{"unregister"}, 1, "", true},
      {{"unregister", "bogus"}, 1, "", true},
      {{"unregister", "kelpv2", "x"}, 1, "", true},
      {{"unregister", "kelpv2", "--persist", missing},
       1,
       "GetConfig error: persist directory does not exist",
       false},
      {{"register", "legacy", "--persist", missing},
       1,
       "GetConfig error: persist directory does not exist",
       false},
  };
  for (const auto& c : cases) {
    auto o = Run(c.words);
    EXPECT_EQ(o.code, c.code) << c.words.back();
    // The empty case needs its own check: every string begins with "", so the prefix test would
    // accept any message.
    if (c.err_prefix.empty()) {
      EXPECT_EQ(o.err, "") << c.words.back();
    } else {
      EXPECT_EQ(o.err.rfind(c.err_prefix, 0), 0u) << o.err;
    }
    // "Options:" serves as the mark of a printed help, so its absence is checked for the errexit
    // rows too.
    EXPECT_EQ(o.out.find("Options:") != std::string::npos, c.help) << c.words.back();
  }
  // unregister reads the settings (preparing the layout) before it looks at the type.
  EXPECT_TRUE(dir_.Exists("runtime"));
  // None of the rows gets as far as saving: they stop at the usage check or at the failed read.
  EXPECT_FALSE(HasFile());
}

// Every message a failing command prints is whole lines, so the shell's prompt (or the next
// command's output) starts a line of its own.
TEST_F(LifecycleTest, EveryFailureMessageEndsItsLine) {
  const std::string missing = dir_ / "missing";
  struct Case {
    std::vector<std::string> words;
    int code;
    bool on_stdout = false;
  };
  // Port 99999 is above the TCP limit of 65535, so that row fails without needing a server. The
  // last row is the one whose message is expected on stdout, with code 2.
  const Case cases[] = {
      {{"register", "kelpv2", "--persist", missing}, 1},
      {{"register", "tandrel", "--persist", dir_.path()}, 1},
      {{"unregister", "legacy", "--persist", missing}, 1},
      {{"config", "get", "--persist", missing, "HTTPPort"}, 1},
      {{"cache", "head", "127.0.0.1:99999", "ns", "k"}, 1},
      {{"install", "--skip-admin-check", "nope.json"}, 1},
      {{"tool", "plexon", "test", "InstallerStatus", "linux", "true"}, 2, true},
  };
  for (const Case& tc : cases) {
    // Uses the first two words, so each row needs at least two.
    SCOPED_TRACE(tc.words[0] + " " + tc.words[1]);
    const testing::Outcome o = Run(tc.words);
    EXPECT_EQ(o.code, tc.code);
    const std::string& message = tc.on_stdout ? o.out : o.err;
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(message.ends_with("\n")) << message;
  }
}

}  // namespace
}  // namespace vellicor::cmd
