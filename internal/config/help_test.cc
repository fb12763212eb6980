/*
 * Checks the help table's contents and layout, the console width lookup, and how the two meet in
 * Help. Most table tests call HelpTable directly with a fixed width, so they do not depend on
 * where the tests run. The others use a writer that records what it is given, and pseudo-terminals
 * with a chosen window width. One test puts such a terminal in place of standard output for a
 * moment and must restore it before any assertion can end the test.
 */
#include "internal/config/help.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/config/test_dir.h"
#include "product/product.h"

namespace vellicor::config {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line feed, and the one that ends the text adds no empty element, so the
  // count equals the number of table lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// For a line without a blank, find gives npos and substr returns the whole line.
std::string FirstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

// Wide enough that no description wraps: one line per setting after the header.
constexpr int kWide = 100000;

TEST(HelpTableTest, ListsEverySettingInFileOrder) {
  for (bool test_build : {false, true}) {
    const std::vector<std::string> lines = Lines(HelpTable({}, kWide, test_build));
    // The header plus 96 settings make 97 lines; a test build adds the row for PolicyRequired.
    ASSERT_EQ(lines.size(), test_build ? 98u : 97u) << "test build " << test_build;
    EXPECT_EQ(FirstWord(lines[0]), "Name");
    size_t row = 1;
    for (const Setting& s : Settings()) {
      // Skipping without advancing `row` keeps the settings and the table lines in step.
      if (s.name == "PolicyRequired" && !test_build) continue;
      ASSERT_LT(row, lines.size());
      EXPECT_EQ(FirstWord(lines[row]), s.name);
      EXPECT_TRUE(lines[row].ends_with(std::string(HelpText(s.name)))) << lines[row];
      ++row;
    }
  }
}

TEST(HelpTableTest, ShowsTheTypeWords) {
  // The names stand in file order, because the table's rows follow that order and are compared
  // with this list by index.
  const std::vector<std::string> names = {"AgentID", "HTTPPort", "MetricReportInterval",
                                          "MaintenanceStart", "Debug"};
  const std::vector<std::string> lines = Lines(HelpTable(names, kWide, false));
  ASSERT_EQ(lines.size(), 6u);
  const std::string want[] = {"string", "int", "Duration", "TimeOnly", "bool"};
  for (size_t i = 0; i < 5; ++i) {
    std::istringstream row(lines[i + 1]);
    std::string name, type;
    // Stream extraction skips the padding between columns, so the exact widths do not matter here.
    row >> name >> type;
    EXPECT_EQ(name, names[i]);
    EXPECT_EQ(type, want[i]) << name;
  }
}

TEST(HelpTableTest, NamedSettingsOnly) {
  const struct {
    std::vector<std::string> names;
    bool test_build;
    std::vector<std::string> rows;
  } cases[] = {
      {{"IP", "NoSuchSetting"}, false, {"IP"}},
      {{"Debug", "AgentID"}, false, {"AgentID", "Debug"}},
      {{"ip", "debug"}, false, {}},
      {{"PolicyRequired"}, false, {}},
      {{"PolicyRequired", "IP"}, true, {"IP", "PolicyRequired"}},
      {{"persistPath", "path", "isNew"}, true, {}},
  };
  for (const auto& tc : cases) {
    const std::vector<std::string> lines = Lines(HelpTable(tc.names, kWide, tc.test_build));
    std::vector<std::string> rows;
    // Starts at 1 to leave out the header, which is present even when no setting is listed.
    for (size_t i = 1; i < lines.size(); ++i) rows.push_back(FirstWord(lines[i]));
    EXPECT_EQ(rows, tc.rows) << ::testing::PrintToString(tc.names);
  }
}

// A name column narrower than its header: the header word is not split, so the column is as
// wide as "Name".
TEST(HelpTableTest, HeaderWordWidensANarrowColumn) {
  const std::vector<std::string> names = {"IP", "NoSuchSetting"};
  const std::vector<std::string> lines = Lines(HelpTable(names, 80, false));
  // The header, the first line for IP and at least one continuation line, which the checks below
  // index.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Name Type   Description");
  // Twelve characters cover the first two columns with their separators: 4 + 1 + 6 + 1.
  EXPECT_EQ(lines[1].substr(0, 12), "IP   string ");
  EXPECT_EQ(lines[2].substr(0, 12), std::string(12, ' ')) << "continuations leave two columns";
  for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
}

// At 40 columns the description column is 9 wide: its header and a long word stand alone and
// widen it; every other line keeps within it.
TEST(HelpTableTest, Width40Golden) {
  const std::vector<std::string> names = {"IP", "CacheMonitorInterval", "ProtobufForwardPuts"};
  const std::string got = HelpTable(names, 40, false);
  if (std::getenv("UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the comparison below reads the golden file.
    std::ofstream(std::string(VELLICOR_CONFIG_TESTDATA) + "/help_width40.golden", std::ios::binary)
        << got;
  }
  EXPECT_EQ(got, testing::ReadTestdata("help_width40.golden"));
  bool long_word_alone = false;
  for (const std::string& line : Lines(got)) {
    // The description starts at offset 30: 20 for "CacheMonitorInterval", 8 for "Duration" and a
    // blank after each.
    if (line.size() > 30 && line.substr(30) == "protobuftls://host:port/namespace") {
      long_word_alone = true;
    }
  }
  EXPECT_TRUE(long_word_alone);
}

TEST(HelpTableTest, NoWrappingWhenTheDescriptionHasNoRoom) {
  // 40 columns less the longest name (38) and type word (8) less 3 leaves nothing.
  const std::vector<std::string> names = {"ProtobufForwardPutsErrorRatePunishment", "IP"};
  const std::vector<std::string> lines = Lines(HelpTable(names, 40, false));
  ASSERT_EQ(lines.size(), 3u);
  // IP was named second but comes first in file order. With wrapping off, its whole text ends the
  // single line.
  EXPECT_TRUE(lines[1].ends_with(std::string(HelpText("IP")))) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(std::string(HelpText(names[0])))) << lines[2];
}

TEST(HelpTextTest, EverySettingHasItsText) {
  for (const Setting& s : Settings()) EXPECT_FALSE(HelpText(s.name).empty()) << s.name;
  EXPECT_TRUE(HelpText("NoSuchSetting").empty());
  EXPECT_EQ(HelpText("TandrelURL"), "The URL to the Quillshare Service.");
  EXPECT_TRUE(HelpText("ProtobufForwardPuts")
                  .ends_with(R"(e.g. "protobuf://host1:1234 protobuf://host2:5678".)"));
}

// Counts the writes it takes and fails them when told to.
class CountingWriter : public mio::Writer {
 public:
  // The default, an empty error, tests false and makes the writes succeed.
  explicit CountingWriter(merrors::Error fail = {}) : fail_(std::move(fail)) {}
  merrors::Result<size_t> Write(std::span<const uint8_t> buf) override {
    // Counted before the failure check, so failed writes are included, although their bytes are
    // not kept in `text`.
    ++writes;
    if (fail_) return merrors::Fail(fail_);
    text.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  int writes = 0;
  std::string text;

 private:
  merrors::Error fail_;
};

TEST(HelpTest, WritesTheTableInOneWrite) {
  CountingWriter w;
  ASSERT_FALSE(Help(w));
  EXPECT_EQ(w.writes, 1);
  // The expected table is built from the same width and build flag that Help looks up itself, so
  // the test holds on a terminal as well as in a pipe.
  EXPECT_EQ(w.text, HelpTable({}, ConsoleWidth(STDOUT_FILENO), product::TestBuild()));
}

TEST(HelpTest, ReturnsTheWritersError) {
  const merrors::Error broken = merrors::New("broken pipe");
  CountingWriter w(broken);
  merrors::Error err = Help(w);
  // Compared through Is and not by text, so the writer's own error has to be recognizable in what
  // Help returns.
  EXPECT_TRUE(merrors::Is(err, broken)) << err.Text();
}

// A pseudo-terminal whose window is `columns` wide; `terminal` is its terminal side.
class PseudoTerminal {
 public:
  explicit PseudoTerminal(unsigned short columns) {
    controller_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // Access has to be granted and the pair unlocked before the terminal side can be opened. On a
    // failure `terminal` stays -1, which the tests assert against.
    if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) return;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    terminal = ::open(::ptsname(controller_), O_RDWR | O_NOCTTY);
    struct winsize ws {};
    ws.ws_col = columns;
    ws.ws_row = 24;
    if (terminal >= 0) ::ioctl(terminal, TIOCSWINSZ, &ws);
  }
  ~PseudoTerminal() {
    if (terminal >= 0) ::close(terminal);
    if (controller_ >= 0) ::close(controller_);
  }
  int terminal = -1;

 private:
  int controller_ = -1;
};

TEST(ConsoleWidthTest, TerminalWindowElse80) {
  PseudoTerminal wide(123);
  ASSERT_GE(wide.terminal, 0) << "no pseudo-terminal";
  EXPECT_EQ(ConsoleWidth(wide.terminal), 123);
  // Here the size query itself succeeds but reports 0 columns, a different route to 80 than the
  // pipe and the regular file below, where the query fails.
  PseudoTerminal unsized(0);
  ASSERT_GE(unsized.terminal, 0);
  EXPECT_EQ(ConsoleWidth(unsized.terminal), 80);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(ConsoleWidth(pipe_fds[1]), 80);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  testing::TestDir dir;
  dir.Write("file", "x");
  int file = ::open((dir / "file").c_str(), O_RDONLY);
  EXPECT_EQ(ConsoleWidth(file), 80);
  ::close(file);
}

// Help takes its width from standard output: with a 50-column terminal there, the table is the
// 50-column one.
TEST(HelpTest, WidthOfTheConsoleOnStandardOutput) {
  PseudoTerminal terminal(50);
  ASSERT_GE(terminal.terminal, 0) << "no pseudo-terminal";
  const std::vector<std::string> names = {"IP", "CacheDirSplit"};
  // Output still buffered from earlier would otherwise be flushed into the pseudo-terminal once
  // the descriptor is switched.
  std::fflush(stdout);
  // The duplicate keeps the real standard output open while descriptor 1 points elsewhere, so that
  // it can be put back.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(terminal.terminal, STDOUT_FILENO);
  CountingWriter w;
  // The result is kept and asserted on only after standard output is restored; a failing assertion
  // here would print into the pseudo-terminal and return with the descriptor still switched.
  merrors::Error err = Help(w, names);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_FALSE(err);
  EXPECT_EQ(w.text, HelpTable(names, 50, product::TestBuild()));
  // Shows that these settings wrap differently at 50 and 80 columns; otherwise the match above
  // could not tell the terminal's width from the fallback.
  EXPECT_NE(w.text, HelpTable(names, 80, product::TestBuild()));
}

}  // namespace
}  // namespace vellicor::config
