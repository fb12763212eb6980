/*
 * Checks the README both as rendered text and as a written file. RecordIn builds settings whose
 * persist directory is a test directory; the render tests pass them to MustRender and examine the
 * text, while the file tests call GenerateReadmeFile and look at the content, mode or error. The
 * expected strings spell out the product slug, so they hold only for a build with that slug.
 */
#include "internal/config/readme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/config/test_dir.h"
#include "pkg/mmarkdown/text.h"

namespace vellicor::config {
namespace {

using testing::TestDir;

// A record of the persist directory `dir` with the three directory settings given.
Config RecordIn(const TestDir& dir, std::string bin, std::string log, std::string runtime) {
  Config c = DefaultConfig();
  c.PretendPath(dir / "pellimar-vellicor.cfg");
  c.BinaryDir = std::move(bin);
  c.LogDir = std::move(log);
  c.RuntimeDir = std::move(runtime);
  return c;
}

// A failed render is recorded here and gives an empty text, so a caller goes on and its searches
// for wanted text fail too.
std::string MustRender(const Config& c) {
  auto text = RenderReadme(c);
  EXPECT_TRUE(text.has_value()) << text.error().Text();
  return text ? *text : "";
}

struct LayoutCase {
  std::string name;
  std::string bin, log, runtime;
  // The " -" after a name belongs to the match: "bin/pellimar-vellicor -" is not found in
  // "bin/pellimar-vellicor-next -".
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(RenderReadmeTest, NamesTheFilesOfTheLayoutInUse) {
  // The flat layout cannot show two directories being swapped, since all three are "."; the other
  // two layouts give each its own value.
  const LayoutCase cases[] = {
      {"subdirectories",
       "bin",
       "log",
       "runtime",
       {"bin/pellimar-vellicor -", "bin/pellimar-vellicor-next -",
        "bin/pellimar-vellicor-previous -", "\"bin/pellimar-vellicor\"",
        "log/pellimar-vellicor.run.log -", "log/pellimar-vellicor.log -",
        "log/com.orvixlabs.vellicor.out.log -", "runtime/pellimar-vellicor.metrics -",
        "runtime/pellimar-vellicor.pid -", "runtime/pellimar-vellicor-wrun.pid -",
        "./pellimar-vellicor.cfg -", "./pellimar-vellicor-dashboard.json -",
        "\"pellimar-vellicor run -h\""},
       {"./pellimar-vellicor.log", "./pellimar-vellicor.pid", ".exe", "\\"}},
      {"flat",
       ".",
       ".",
       ".",
       {"./pellimar-vellicor -", "./pellimar-vellicor-next -", "./pellimar-vellicor-previous -",
        "./pellimar-vellicor.run.log -", "./pellimar-vellicor.log -",
        "./pellimar-vellicor.metrics -", "./pellimar-vellicor.pid -",
        "./pellimar-vellicor-wrun.pid -", "./pellimar-vellicor.cfg -"},
       {"bin/", "log/", "runtime/"}},
      {"mixed",
       "programs/current",
       ".",
       "state",
       {"programs/current/pellimar-vellicor-next -", "./pellimar-vellicor.log -",
        "state/pellimar-vellicor.pid -"},
       {"bin/", "log/", "runtime/"}},
  };
  TestDir dir;
  for (const LayoutCase& tc : cases) {
    const std::string text = MustRender(RecordIn(dir, tc.bin, tc.log, tc.runtime));
    for (const std::string& want : tc.present) {
      EXPECT_NE(text.find(want), std::string::npos) << tc.name << ": missing " << want;
    }
    for (const std::string& unwanted : tc.absent) {
      EXPECT_EQ(text.find(unwanted), std::string::npos) << tc.name << ": holds " << unwanted;
    }
  }
}

TEST(RenderReadmeTest, ValuesAreHTMLEscaped) {
  const struct {
    std::string dir;
    std::string shown;
  } cases[] = {
      {"a&b", "a&amp;b/pellimar-vellicor.log -"},
      {"<x>", "&lt;x&gt;/pellimar-vellicor.log -"},
      {"it's \"here\"", "it&#39;s &#34;here&#34;/pellimar-vellicor.log -"},
  };
  TestDir dir;
  for (const auto& tc : cases) {
    const std::string text = MustRender(RecordIn(dir, "bin", tc.dir, "runtime"));
    EXPECT_NE(text.find(tc.shown), std::string::npos) << tc.dir << "\n" << text;
    // The slash ties the check to the path: the raw "a&b/" must be gone, as the text has
    // "a&amp;b/" in its place.
    EXPECT_EQ(text.find(tc.dir + "/"), std::string::npos) << tc.dir;
  }
}

// Long directory names force every kind of line to wrap; still only a single word may pass the
// 79th column.
TEST(RenderReadmeTest, NoLineOver79ColumnsUnlessOneWord) {
  TestDir dir;
  const std::string long_dir(90, 'd');
  for (const Config& c : {RecordIn(dir, "bin", "log", "runtime"),
                          RecordIn(dir, long_dir, "a/b c/d", "the runtime files")}) {
    std::istringstream lines(MustRender(c));
    for (std::string line; std::getline(lines, line);) {
      if (mmarkdown::TextWidth(line) <= 79) continue;
      std::string_view rest = line;
      // Indentation and the bullet are not counted as words: "* ddd" passes as one word, "* ddd -"
      // would not.
      rest.remove_prefix(rest.find_first_not_of(" *"));
      EXPECT_EQ(rest.find(' '), std::string_view::npos) << "[" << line << "]";
    }
  }
}

// The whole text for the standard layout: the six sections in order, their headings and
// indentation, the bullets and the forced breaks.
TEST(GenerateReadmeFileTest, WritesTheGoldenText) {
  TestDir dir;
  ASSERT_FALSE(RecordIn(dir, "bin", "log", "runtime").GenerateReadmeFile());
  const std::string got = dir.Read("README.txt");
  // With the variable set to anything, the golden file is rewritten first. The temporary stream
  // closes at the end of its statement, so the comparison below reads the new content.
  if (std::getenv("UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(VELLICOR_CONFIG_TESTDATA) + "/README.golden", std::ios::binary)
        << got;
  }
  EXPECT_EQ(got, testing::ReadTestdata("README.golden"));
}

TEST(GenerateReadmeFileTest, ReplacesAnOlderFileWhole) {
  TestDir dir;
  // Far longer than the README, so without truncation a long run of "x" would remain after the new
  // text.
  dir.Write("README.txt", std::string(20000, 'x'));
  ASSERT_FALSE(RecordIn(dir, "bin", "log", "runtime").GenerateReadmeFile());
  const std::string text = dir.Read("README.txt");
  EXPECT_TRUE(text.starts_with("--[ File Structure ]--\n")) << text.substr(0, 40);
  EXPECT_EQ(text.find('x' + std::string(10, 'x')), std::string::npos);
}

TEST(GenerateReadmeFileTest, ModeIsReadWriteLessTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    // A fresh directory for each mask, because an existing file would keep the mode it was created
    // with.
    TestDir dir;
    // The umask belongs to the whole process, so it is put back before the ASSERT, which leaves
    // the test on failure. Mask 022 gives 0644, 077 gives 0600.
    const mode_t old = ::umask(mask);
    merrors::Error err = RecordIn(dir, "bin", "log", "runtime").GenerateReadmeFile();
    ::umask(old);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(dir.Mode("README.txt"), 0666u & ~mask) << std::oct << mask;
  }
}

TEST(GenerateReadmeFileTest, MissingPersistDirectoryFails) {
  TestDir dir;
  Config c = RecordIn(dir, "bin", "log", "runtime");
  // Opening with O_CREAT makes the file but no parent directory, so the missing "gone" makes the
  // open fail.
  c.PretendPath(dir / "gone/pellimar-vellicor.cfg");
  merrors::Error err = c.GenerateReadmeFile();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("gone/README.txt"), std::string::npos) << err.Text();
  EXPECT_FALSE(dir.Exists("gone"));
}

}  // namespace
}  // namespace vellicor::config
