// The help layout of a small tree, in process, at chosen widths.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/orvix-vellicor/cli.h"

namespace vellicor::cli {
namespace {

// Builds the tree that most tests here render. The help's first line does not begin with the
// command marker, so the whole text goes through the Markdown renderer instead of being split
// after a usage line.
std::unique_ptr<Command> NewTree() {
  auto root = std::make_unique<Command>();
  root->argv0 = "prog";
  root->Help = "prog 1.0\n\n# Section\n\nSome `code` here.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
  // The options cover the value marks n, s and d and the unmarked switch, a pair of names, and
  // defaults from the terminal, the environment and plain text. The hidden one must leave no row
  // behind.
  root->AddOptions({
      {{"--color"}, OptionKind::kBool, "Colour.", {"terminal"}},
      {{"--count"}, OptionKind::kInt, "How many.", {"env:PROG_COUNT", "3"}},
      {{"--name", "--alias"}, OptionKind::kText, "Who.", {}},
      {{"--wait"}, OptionKind::kDuration, "How long to wait before giving up on it all.", {"5s"}},
      {{"--secret"}, OptionKind::kBool, "Not shown.", {}, /*hidden=*/true},
  });
  // Added in reverse order, so that the sorted listing cannot come from the order of the calls.
  for (const char* name : {"zeta", "alpha"}) {
    auto sub = std::make_unique<Command>();
    sub->Name = name;
    sub->QuickHelp = std::string("The ") + name + " command.";
    sub->Help = "{{.Command}} <x>\n";
    root->Add(std::move(sub));
  }
  auto hidden = std::make_unique<Command>();
  hidden->Name = "quiet";
  hidden->QuickHelp = "Hidden.";
  root->Add(std::move(hidden), /*hidden=*/true);
  return root;
}

TEST(HelpLayoutTest, TextOptionsAndSubcommands) {
  auto root = NewTree();
  // The widest left entry, "--name s, --alias s", has 19 columns, so the right column starts at 2
  // + 19 + 2 = 23 and has 50 - 23 = 27 left. "Colour." with its default would take 7 + 1 + 20 =
  // 28, so the default moves to a line of its own. The subcommands are measured separately, which
  // is why their column starts at 9.
  EXPECT_EQ(root->RenderHelp(HelpFormat{.width = 50}),
            "prog 1.0\n"
            "\n"
            "--[ Section ]--\n"
            "\n"
            "    Some \"code\" here.\n"
            "\n"
            "    ┌───┬───┐\n"
            "    │ a │ b │\n"
            "    ├───┼───┤\n"
            "    │ 1 │ 2 │\n"
            "    └───┴───┘\n"
            "\n"
            "Options:\n"
            "  -?, -h, --help       Output this help text.\n"
            "  --all-help           Output this help text and\n"
            "                       the help text for all\n"
            "                       subcommands.\n"
            "  --color              Colour.\n"
            "                       Default: if terminal\n"
            "  --count n            How many.\n"
            "                       Default: $PROG_COUNT, 3\n"
            "  --name s, --alias s  Who.\n"
            "  --wait d             How long to wait before\n"
            "                       giving up on it all.\n"
            "                       Default: 5s\n"
            "\n"
            "Subcommands:\n"
            "  alpha  The alpha command.\n"
            "  zeta   The zeta command.\n");
}

TEST(HelpLayoutTest, UsageLineIsNeverReflowed) {
  Command c;
  c.argv0 = "/a/rather/long/path/to/the/program";
  // The leading line end is dropped before the marker is looked for, and the empty line after the
  // first line makes that line a usage line. It stays whole although it is wider than 24, while
  // the description below it wraps.
  c.Help = "\n{{.Command}} <first> [second] ...\n\nWords of a description that wrap.\n";
  const std::string help = c.RenderHelp(HelpFormat{.width = 24});
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the option rows out of the comparison.
  EXPECT_EQ(help.rfind("/a/rather/long/path/to/the/program <first> [second] ...\n\n"
                       "Words of a description\nthat wrap.\n\nOptions:\n",
                       0),
            0u)
      << help;
}

// A first line that runs on into more lines without an empty one is no usage line of its own:
// the lines are laid out together, their hard breaks kept, with no empty line among them.
TEST(HelpLayoutTest, CommandLinesWithoutAnEmptyLineAreOneParagraph) {
  Command c;
  c.argv0 = "prog";
  // Two blanks at a line's end are Markdown's hard break. Without them the two command lines would
  // flow together, as 80 columns have room for both.
  c.Help = "\n{{.Command}} a <x>  \n{{.Command}} b <y>  \n\nMore.\n";
  const std::string help = c.RenderHelp(HelpFormat{.width = 80});
  EXPECT_EQ(help.rfind("prog a <x>\nprog b <y>\n\nMore.\n\nOptions:\n", 0), 0u) << help;
}

TEST(HelpLayoutTest, ColourOnlyWhenAsked) {
  auto root = NewTree();
  // Both renderings use the same width, so colour is the only difference between them. Looking for
  // the escape byte covers the headings as well as the Markdown part.
  const std::string plain = root->RenderHelp(HelpFormat{.width = 80});
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const std::string coloured = root->RenderHelp(HelpFormat{.width = 80, .color = true});
  EXPECT_NE(coloured.find("\x1b[1mOptions:\x1b[0m\n"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[1mSubcommands:\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[36m\"code\"\x1b[0m"), std::string::npos);
}

TEST(HelpLayoutTest, AllHelpSeparatorsFillTheWidth) {
  auto root = NewTree();
  for (int width : {40, 80, 120}) {
    const std::string all = root->RenderAllHelp(HelpFormat{.width = width});
    // "---[ prog alpha ]" is 17 characters long and the zeta one 16, so at width 40 they are
    // followed by 23 and 24 dashes.
    const std::string alpha = "\n---[ prog alpha ]" + std::string(width - 17, '-') + "\n";
    const std::string zeta = "\n---[ prog zeta ]" + std::string(width - 16, '-') + "\n";
    const size_t a = all.find(alpha), z = all.find(zeta);
    ASSERT_NE(a, std::string::npos) << width << "\n" << all;
    ASSERT_NE(z, std::string::npos) << width;
    EXPECT_LT(a, z) << "name order";
    // A subcommand's own help follows its separator directly, with the marker filled in by the
    // full path from the root.
    EXPECT_EQ(all.substr(a + alpha.size()).rfind("prog alpha <x>\n", 0), 0u);
    EXPECT_EQ(all.find("quiet"), std::string::npos) << "hidden commands are listed nowhere";
  }
}

}  // namespace
}  // namespace vellicor::cli
