/*
 * Checks saving and reading of the settings through real files in a test directory. Saving is
 * compared with a golden file, then tested for refusing an existing path and for overwriting on
 * request. Reading is covered by two tables, one of texts that must load and one of texts that
 * must fail with an exact message. The cases of a table reuse one file name, writing it anew
 * before each read.
 */
#include "internal/loadtest/test_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/config/test_dir.h"

namespace vellicor::loadtest {
namespace {

using namespace std::chrono_literals;
using config::testing::TestDir;

// A file that cannot be opened gives an empty text, not a failure, so a missing golden file shows
// up as a mismatch.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TestConfig, CreateWritesTheDefaultsOnceAndRefusesASecondTime) {
  TestDir dir;
  const std::string path = dir / "loadtest.cfg";
  // Save returns an error that tests true when set, so ASSERT_FALSE means it succeeded.
  ASSERT_FALSE(DefaultTestConfig().Save(path, false));
  const std::string written = Slurp(path);
  const std::string golden = Slurp(VELLICOR_LOADTEST_TESTDATA "/default_loadtest.cfg");
  // With UPDATE_GOLDEN set to exactly 1 the golden file is rewritten from the current output and
  // the comparison is skipped; any other value compares as usual.
  if (std::getenv("UPDATE_GOLDEN") != nullptr && std::string(std::getenv("UPDATE_GOLDEN")) == "1") {
    std::ofstream(VELLICOR_LOADTEST_TESTDATA "/default_loadtest.cfg", std::ios::binary) << written;
  } else {
    EXPECT_EQ(written, golden);
  }
  TestConfig other = DefaultTestConfig();
  other.Name = "changed";
  const merrors::Error err = other.Save(path, false);
  EXPECT_EQ(err.Text(), "\"" + path +
                            "\" file already exists; please remove the file first if you wish "
                            "to recreate it");
  // The refused save carried a changed name, so identical bytes prove that nothing was written.
  EXPECT_EQ(Slurp(path), written);
  // Overwriting is allowed when asked for, and what is written reads back.
  other.Target = "<a&b>";
  ASSERT_FALSE(other.Save(path, true));
  EXPECT_NE(Slurp(path).find("\"\\u003ca\\u0026b\\u003e\""), std::string::npos);
  auto back = ReadTestConfig(path);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Target, "<a&b>");
  EXPECT_EQ(back->Name, "changed");
  EXPECT_EQ(back->ItemSizes, DefaultTestConfig().ItemSizes);
  // Durations are saved as text, so this also covers the way from text back to the same hour.
  EXPECT_EQ(back->Span, mtime::Duration(1h));
}

// Changes a list and a number in one copy, then asks again: the shared defaults must show neither
// change.
TEST(TestConfig, DefaultsAreACopy) {
  TestConfig c = DefaultTestConfig();
  c.Clients.push_back("x");
  c.GetJobs = 1;
  EXPECT_EQ(DefaultTestConfig().Clients, std::vector<std::string>{"127.0.0.1:12345"});
  EXPECT_EQ(DefaultTestConfig().GetJobs, 10);
}

// Each case pairs a JSON text with a check on the record read from it. The two forms of Span must
// agree: 5400000000000 nanoseconds are 5400 seconds, the same 90 minutes as "1h30m".
TEST(TestConfig, ReadingTable) {
  struct Case {
    std::string name, text;
    std::function<void(const TestConfig&)> check;
  };
  const Case cases[] = {
      {"only the target", R"({"Target":"10.0.0.1:1"})",
       [](const TestConfig& c) {
         EXPECT_EQ(c.Target, "10.0.0.1:1");
         EXPECT_TRUE(c.Clients.empty());
         EXPECT_TRUE(c.NamespacePrefixes.empty());
         EXPECT_TRUE(c.ItemSizes.empty());
         EXPECT_EQ(c.Span, mtime::Duration());
         EXPECT_EQ(c.RequestTimeout, mtime::Duration());
         EXPECT_EQ(c.GetJobs, 0);
         // The one setting here that does not stay empty when absent, because reading replaces a
         // count of 0.
         EXPECT_EQ(c.ItemCount, 100000);
         EXPECT_EQ(c.Name, "");
       }},
      {"negative count", R"({"ItemCount":-5})",
       [](const TestConfig& c) { EXPECT_EQ(c.ItemCount, 100000); }},
      {"span as text", R"({"Span":"1h30m"})",
       [](const TestConfig& c) { EXPECT_EQ(c.Span, mtime::Duration(90min)); }},
      {"span as nanoseconds", R"({"Span":5400000000000})",
       [](const TestConfig& c) { EXPECT_EQ(c.Span, mtime::Duration(90min)); }},
      {"lower-case keys", R"({"target":"t:1","getjobs":-3,"skipputs":true,"itemcount":7,
                             "clients":["a:1","b:2"],"requesttimeout":"2s"})",
       [](const TestConfig& c) {
         EXPECT_EQ(c.Target, "t:1");
         // Negative values are kept for GetJobs, unlike ItemCount, where -5 turns into 100000.
         EXPECT_EQ(c.GetJobs, -3);
         EXPECT_TRUE(c.SkipPuts);
         EXPECT_EQ(c.ItemCount, 7);
         EXPECT_EQ(c.Clients, (std::vector<std::string>{"a:1", "b:2"}));
         EXPECT_EQ(c.RequestTimeout, mtime::Duration(2s));
       }},
      {"docs and unknown keys ignored, trailing text unread",
       R"({"Doc":"edited","Whatever":1,"PutConcurrency":4} trailing)",
       [](const TestConfig& c) { EXPECT_EQ(c.PutConcurrency, 4); }},
  };
  TestDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("t.cfg", c.text);
    auto read = ReadTestConfig(dir / "t.cfg");
    // Ends the test before the result is dereferenced, with the read error as the message.
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    c.check(*read);
  }
}

TEST(TestConfig, ReadingRefusals) {
  TestDir dir;
  const std::string path = dir / "t.cfg";
  // The prefix shared by the read errors; the table lists only what follows it.
  const std::string quoted = "unable to read \"" + path + "\": ";
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {R"({"Span":"soon"})", "invalid duration \"soon\""},
      {R"({"ItemCount":"7"})", "the setting ItemCount takes a 64-bit integer, not a JSON string"},
      {R"({"Clients":"a:1"})", "the setting Clients takes a list of texts, not a JSON string"},
      {R"([1])", "the settings file holds a JSON array, not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir.Write("t.cfg", c.text);
    auto read = ReadTestConfig(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Text(), quoted + c.error);
  }
  dir.Write("t.cfg", "not json");
  auto bad = ReadTestConfig(path);
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is compared, so the test does not depend on the JSON library's wording of a
  // syntax error.
  EXPECT_TRUE(bad.error().Text().starts_with(quoted)) << bad.error().Text();
  auto missing = ReadTestConfig(dir / "missing.cfg");
  ASSERT_FALSE(missing.has_value());
  // The path appears twice: quoted in the outer context, then bare in the system error for the
  // failed open.
  EXPECT_EQ(missing.error().Text(), "unable to read \"" + (dir / "missing.cfg") + "\": open " +
                                        (dir / "missing.cfg") + ": no such file or directory");
}

}  // namespace
}  // namespace vellicor::loadtest
