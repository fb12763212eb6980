/*
 * Runs the command-line parser and dispatcher inside the test process on a small command tree
 * built by hand, and checks exit codes, exact error texts, option values and help. The tree's
 * handlers record which command was reached and with which arguments, so a test can tell a parse
 * that failed from a handler that ran. Options can also take their values from environment
 * variables, so tests that depend on these fix them before they run the tree. The colour test at
 * the end starts the built executable on a pseudo-terminal instead, since its subject is what a
 * terminal is shown.
 */
#include "cmd/orvix-vellicor/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/pty_run.h"
#include "cmd/orvix-vellicor/test_run.h"
#include "internal/config/test_dir.h"

namespace vellicor::cli {
namespace {

using config::testing::ScopedEnv;

// A small tree: root > tool > wrun (run options), root > register (agent options), a hidden
// tool subcommand, and a command with a duration option.
struct Tree {
  // Owns the whole tree. `reached` points into it and is valid only as long as this object lives.
  std::unique_ptr<Command> root = std::make_unique<Command>();
  // Null until a recording handler runs; Run does not reset it, so a test that runs the same tree
  // twice has to do so itself.
  Command* reached = nullptr;
  std::vector<std::string> args;

  Tree() {
    // The handlers keep `this`, so a Tree must not be copied or moved after construction. They
    // return 0, while the two groups return 1.
    auto record = [this](Command& c) {
      reached = &c;
      args = c.Args;
      return 0;
    };
    // A 1 from a handler makes the dispatcher print the command's help, which is how a group named
    // alone shows its subcommands.
    root->Func = [](Command&) { return 1; };
    auto tool = std::make_unique<Command>();
    tool->Name = "tool";
    tool->QuickHelp = "Debugging tools.";
    tool->Func = [](Command&) { return 1; };
    // The unique_ptr is empty after the move, so the reference returned by Add is the way to reach
    // the stored command.
    Command& t = root->Add(std::move(tool));
    auto wrun = std::make_unique<Command>();
    wrun->Name = "wrun";
    wrun->QuickHelp = "Run the agent.";
    // The placeholder stands here twice, so the help test can see that each occurrence is filled
    // in and not just the first.
    wrun->Help = "{{.Command}} [options]\n\nRuns the agent, from {{.Command}}.";
    wrun->Func = record;
    // The program's real options, so the tables below also pin their names and variables.
    wrun->AddOptions(cmd::RunOptions());
    t.Add(std::move(wrun));
    auto get = std::make_unique<Command>();
    get->Name = "get";
    get->QuickHelp = "Get from cache.";
    get->Func = record;
    t.Add(std::move(get), /*hidden=*/true);
    auto reg = std::make_unique<Command>();
    reg->Name = "register";
    reg->Func = record;
    reg->AddOptions(cmd::AgentOptions());
    // The defaults are tried in order, the variable before "5s". A variable that is set but
    // malformed is an error and does not fall through to "5s".
    reg->AddOptions({{{"--wait"}, OptionKind::kDuration, "How long.", {"env:TEST_WAIT", "5s"}}});
    root->Add(std::move(reg));
  }

  // Puts "prog" in front as argument zero, which is why the help tests expect paths such as "prog
  // tool wrun". Either stream may be left out when a test has no use for it.
  int Run(std::vector<std::string> words, std::string* out = nullptr, std::string* err = nullptr) {
    words.insert(words.begin(), "prog");
    std::ostringstream o, e;
    const int code = cli::Run(*root, words, o, e);
    if (out) *out = o.str();
    if (err) *err = e.str();
    return code;
  }
};

TEST(CliTest, ParseErrorsTable) {
  // A null value unsets the variable for the length of the test, so settings on the machine cannot
  // add errors of their own.
  ScopedEnv debug("ORVIX_VELLICOR_DEBUG", nullptr);
  ScopedEnv port("ORVIX_VELLICOR_HTTP_PORT", nullptr);
  ScopedEnv wait("TEST_WAIT", nullptr);
  struct Case {
    std::vector<std::string> words;
    const char* var;
    const char* value;
    std::string want;
  };
  // A single dash is read like a double one, so "-1" is reported as "--1". A bad word on the
  // command line is called an "int" and one from a variable an "integer"; the texts are exact, so
  // both spellings are pinned. An empty port variable counts as given and is refused.
  const Case cases[] = {
      {{"tool", "wrun", "--bogus"}, nullptr, nullptr, "unknown option \"--bogus\"\n"},
      {{"tool", "wrun", "-1"}, nullptr, nullptr, "unknown option \"--1\"\n"},
      {{"tool", "wrun", "--persist"},
       nullptr,
       nullptr,
       "no value given for option \"--persist\"\n"},
      {{"tool", "wrun", "--http-port", "x80"},
       nullptr,
       nullptr,
       "invalid int \"x80\" for option \"--http-port\"\n"},
      {{"register", "--wait", "soon"},
       nullptr,
       nullptr,
       "invalid duration \"soon\" for option \"--wait\"\n"},
      {{"tool", "wrun"},
       "ORVIX_VELLICOR_DEBUG",
       "yes",
       "invalid boolean \"yes\" for option \"--debug\" via $ORVIX_VELLICOR_DEBUG\n"},
      {{"tool", "wrun"},
       "ORVIX_VELLICOR_HTTP_PORT",
       "",
       "invalid integer \"\" for option \"--http-port\" via $ORVIX_VELLICOR_HTTP_PORT\n"},
      {{"register"},
       "TEST_WAIT",
       "1 hour",
       "invalid duration \"1 hour\" for option \"--wait\" via $TEST_WAIT\n"},
      {{"tool", "--no-persist"}, nullptr, nullptr, "unknown option \"--no-persist\"\n"},
  };
  for (const auto& c : cases) {
    // Lives to the end of the row, so the variable is set while the tree runs and gone for the
    // next row.
    std::optional<ScopedEnv> env;
    if (c.var) env.emplace(c.var, c.value);
    // A fresh tree for each row, so that a null `reached` means that this row ran no handler.
    Tree tree;
    std::string out, err;
    EXPECT_EQ(tree.Run(c.words, &out, &err), 1) << c.want;
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(out, "") << "no help after a parse error: " << c.want;
    EXPECT_EQ(tree.reached, nullptr) << c.want;
  }
}

TEST(CliTest, ValuesTable) {
  ScopedEnv persist("ORVIX_VELLICOR_PERSIST", nullptr);
  ScopedEnv debug("ORVIX_VELLICOR_DEBUG", nullptr);
  ScopedEnv port("ORVIX_VELLICOR_HTTP_PORT", nullptr);
  ScopedEnv updates("ORVIX_VELLICOR_AUTO_UPDATES", nullptr);
  // The optional members keep "not given" apart from a given false or 0: --no-debug gives false,
  // no option and no variable gives nullopt.
  struct Case {
    std::vector<std::string> words;
    std::vector<std::pair<const char*, const char*>> env;
    std::string persist;
    std::optional<bool> debug;
    std::optional<int64_t> http_port;
    std::optional<bool> auto_updates;
    std::vector<std::string> args;
  };
  // The expected "." is the last default of --persist, used when neither the option nor the
  // variable is there. "--" ends the options and is dropped: x -- -1 --debug leaves the arguments
  // x, -1 and --debug, and debug stays unset.
  const Case cases[] = {
      {{"tool", "wrun"}, {}, ".", std::nullopt, std::nullopt, std::nullopt, {}},
      {{"tool", "wrun", "-persist", "d"}, {}, "d", std::nullopt, std::nullopt, std::nullopt, {}},
      {{"tool", "wrun", "--persist=d2", "--debug"}, {}, "d2", true, std::nullopt, std::nullopt, {}},
      {{"tool", "wrun", "--no-debug", "--no-auto-updates"},
       {},
       ".",
       false,
       std::nullopt,
       false,
       {}},
      {{"tool", "wrun", "--http-port", "8080"}, {}, ".", std::nullopt, 8080, std::nullopt, {}},
      {{"tool", "wrun"},
       {{"ORVIX_VELLICOR_PERSIST", "/p"},
        {"ORVIX_VELLICOR_DEBUG", "True"},
        {"ORVIX_VELLICOR_HTTP_PORT", "9"}},
       "/p",
       true,
       9,
       std::nullopt,
       {}},
      // The option beats its variable; an empty variable is a value too.
      {{"tool", "wrun", "--persist", "o", "--no-debug"},
       {{"ORVIX_VELLICOR_PERSIST", "/p"}, {"ORVIX_VELLICOR_DEBUG", "1"}},
       "o",
       false,
       std::nullopt,
       std::nullopt,
       {}},
      {{"tool", "wrun"},
       {{"ORVIX_VELLICOR_PERSIST", ""}},
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      {{"tool", "wrun", "x", "--", "-1", "--debug"},
       {},
       ".",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"x", "-1", "--debug"}},
      {{"tool", "wrun", "-debug", "-http-port", "1"}, {}, ".", true, 1, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<ScopedEnv> env;
    // With the room reserved, emplace_back does not have to move entries that are already holding
    // a variable.
    env.reserve(c.env.size());
    for (const auto& [k, v] : c.env) env.emplace_back(k, v);
    Tree tree;
    std::string err;
    ASSERT_EQ(tree.Run(c.words, nullptr, &err), 0) << err;
    ASSERT_NE(tree.reached, nullptr);
    EXPECT_EQ(tree.reached->Name, "wrun");
    EXPECT_EQ(tree.reached->Text("--persist"), c.persist);
    EXPECT_EQ(tree.reached->OptionalBool("--debug"), c.debug);
    EXPECT_EQ(tree.reached->OptionalInt("--http-port"), c.http_port);
    EXPECT_EQ(tree.reached->OptionalBool("--auto-updates"), c.auto_updates);
    // No row gives these two, so they show the results for an option without a value: no number,
    // and false for a plain boolean.
    EXPECT_FALSE(tree.reached->OptionalInt("--protobuf-port").has_value());
    EXPECT_FALSE(tree.reached->Bool("--log-stdout"));
    EXPECT_EQ(tree.args, c.args);
  }
}

TEST(CliTest, HiddenSubcommandRunsButIsNotListed) {
  Tree tree;
  std::string out;
  EXPECT_EQ(tree.Run({"tool", "get", "k"}), 0);
  EXPECT_EQ(tree.reached->Name, "get");
  EXPECT_EQ(tree.args, std::vector<std::string>{"k"});
  tree.reached = nullptr;
  EXPECT_EQ(tree.Run({"tool"}, &out), 1);
  EXPECT_NE(out.find("Subcommands:"), std::string::npos);
  EXPECT_NE(out.find("wrun"), std::string::npos);
  // Looks for the bare letters "get", so no visible text in this tree's help for tool may contain
  // them, not even inside a longer word.
  EXPECT_EQ(out.find("get"), std::string::npos) << out;
}

TEST(CliTest, HelpFillsTheCommandPathAndListsOptions) {
  ScopedEnv persist("ORVIX_VELLICOR_PERSIST", nullptr);
  Tree tree;
  std::string out;
  EXPECT_EQ(tree.Run({"tool", "wrun", "--help"}, &out), 1);
  EXPECT_EQ(tree.reached, nullptr) << "--help runs no handler";
  // rfind with position 0 can match only at the start, so this checks that the help begins with
  // the text.
  EXPECT_EQ(out.rfind("prog tool wrun [options]\n\nRuns the agent, from prog tool wrun.\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("--persist s"), std::string::npos);
  // The variable is listed by name before the fixed default, in the order in which they are tried.
  EXPECT_NE(out.find("Default: $ORVIX_VELLICOR_PERSIST, ."), std::string::npos);
  EXPECT_NE(out.find("--http-port n"), std::string::npos);
  std::string all;
  EXPECT_EQ(tree.Run({"--all-help"}, &all), 1);
  EXPECT_NE(all.find("---[ prog tool ]---"), std::string::npos) << all;
  EXPECT_NE(all.find("---[ prog tool wrun ]---"), std::string::npos);
  // A hidden command is left out of the full listing as well, although it can be run.
  EXPECT_EQ(all.find("prog tool get"), std::string::npos);
}

TEST(CliTest, WordAfterArgumentsIsNoSubcommand) {
  Tree tree;
  std::string out;
  // The root collects "x"; "tool" after it is an argument too, and the root's 1 prints help.
  EXPECT_EQ(tree.Run({"x", "tool"}, &out), 1);
  EXPECT_EQ(tree.reached, nullptr);
  EXPECT_NE(out.find("Options:"), std::string::npos);
}

// The help on a terminal is coloured unless the environment asks for plain text (NO_COLOR set
// to any non-empty text, or TERM=dumb); --color given on the command line still colours it.
TEST(ColourTest, TerminalColoursUnlessTheEnvironmentAsksForPlainText) {
  // A null pointer means that the variable is unset, "" that it is set but empty. The rows need
  // both, as an empty NO_COLOR does not ask for plain text.
  struct Case {
    const char* no_color;
    const char* term;
    std::vector<std::string> args;
    bool escapes;
  };
  const Case cases[] = {
      {nullptr, "xterm", {"--help"}, true}, {"", "xterm", {"--help"}, true},
      {"1", "xterm", {"--help"}, false},    {nullptr, "dumb", {"--help"}, false},
      {nullptr, nullptr, {"--help"}, true}, {"1", "xterm", {"--color", "--help"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("NO_COLOR=") + (c.no_color ? c.no_color : "(unset)") +
                 " TERM=" + (c.term ? c.term : "(unset)") + " " + c.args[0]);
    // Set in this process before the run starts, because PtyRun is given only the arguments.
    ScopedEnv no_color("NO_COLOR", c.no_color);
    ScopedEnv term("TERM", c.term);
    std::vector<std::string> argv = {cmd::testing::kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    cmd::testing::PtyRun run(argv);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(20000), 1);
    // Shows that the help did arrive; otherwise the rows without colour would pass on empty
    // output.
    EXPECT_NE(run.shown().find("Subcommands:"), std::string::npos) << run.shown();
    // ESC followed by "[" opens a terminal control sequence. Comparing with `escapes` checks its
    // presence in some rows and its absence in the others.
    EXPECT_EQ(run.shown().find("\x1b[") != std::string::npos, c.escapes) << run.shown();
  }
}

}  // namespace
}  // namespace vellicor::cli
