/*
 * Checks the record's file forms and its progress output without running an install. The file
 * tests write records into a temporary directory and read them back as text or JSON, while the
 * reading tests feed ReadData from string streams. Stored is checked both for what it drops and
 * for what survives a round trip through FileText and ReadData. The progress tests build a record
 * with Printing, which stands for one moment of a run, and compare what arrives in a
 * StringWriteSyncer, down to the number of writes and syncs.
 */
#include "internal/clinstaller/data.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/clinstaller/golden.h"
#include "internal/config/test_dir.h"
#include "product/product.h"

namespace vellicor::clinstaller {
namespace {

using config::testing::TestDir;
using testing::ExpectGolden;

TEST(DataTest, SampleWritesEveryKeyWithItsDocumentation) {
  TestDir dir;
  ASSERT_FALSE(Sample(dir / "install.json"));
  const std::string text = dir.Read("install.json");
  ExpectGolden("sample.json", text);
  // The ordered form keeps the keys as the file has them. The plain json type sorts its keys, so
  // begin() would not show which key was written first.
  auto j = nlohmann::ordered_json::parse(text);
  // 16 settings with a documentation text each make 32 keys, and the leading "Doc" makes 33. A new
  // setting changes this number and the golden file.
  EXPECT_EQ(j.size(), 33u);
  EXPECT_EQ(j.begin().key(), "Doc");
  EXPECT_EQ(j["UsageStatistics"], true);
  EXPECT_EQ(j["AutomaticUpdates"], true);
  EXPECT_EQ(j["KELPV2Enabled"], false);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n    \"UsageStatistics\": true,\n"), std::string::npos);
  // The command the help suggests is the installed executable's.
  EXPECT_NE(j["DashboardPasswordDoc"].get<std::string>().find(
                "'" + std::string(product::ProductSlug()) + " dashboard password'"),
            std::string::npos)
      << j["DashboardPasswordDoc"];
}

TEST(DataTest, WriteToRefusesAnExistingFileAndLeavesItAlone) {
  TestDir dir;
  dir.Write("install.json", "mine");
  auto err = Sample(dir / "install.json");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "already exists: " + (dir / "install.json"));
  // The refusal has to come before anything is truncated: the old content is compared as well as
  // the error.
  EXPECT_EQ(dir.Read("install.json"), "mine");
}

TEST(DataTest, WriteToEscapesMarkupCharacters) {
  TestDir dir;
  Data d;
  d.StorageDirectory = "a<b>&c";
  ASSERT_FALSE(d.WriteTo(dir / "x.json"));
  EXPECT_NE(dir.Read("x.json").find(R"("StorageDirectory": "a\u003cb\u003e\u0026c")"),
            std::string::npos);
}

TEST(DataTest, WriteToFailsInAMissingDirectory) {
  TestDir dir;
  // The parent "none" does not exist, and WriteTo reports that instead of creating it.
  EXPECT_TRUE(DefaultData().WriteTo(dir / "none/install.json"));
}

TEST(DataTest, ReadingTable) {
  struct Case {
    std::string name, json;
    bool usage, auto_updates, debug;
    std::string storage;
  };
  // The three flags after the JSON text are UsageStatistics, AutomaticUpdates and Debug, in that
  // order.
  const Case cases[] = {
      {"missing keys are false, not the sample's", R"({"StorageDirectory":"S"})", false, false,
       false, "S"},
      {"lower case keys", R"({"usagestatistics":true,"storagedirectory":"s2"})", true, false, false,
       "s2"},
      {"mixed case keys", R"({"AUTOMATICupdates":true,"deBug":true})", false, true, true, ""},
      {"unknown keys and run state names ignored",
       R"({"Bogus":1,"step":3,"steps":9,"jsonOutput":true,"Debug":true})", false, false, true, ""},
      {"only the first value counts", R"({"Debug":true} {"Debug":false} trailing)", false, false,
       true, ""},
      {"null leaves a setting alone", R"({"UsageStatistics":null})", false, false, false, ""},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.json);
    auto d = ReadData(in);
    ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
    EXPECT_EQ(d->UsageStatistics, c.usage) << c.name;
    EXPECT_EQ(d->AutomaticUpdates, c.auto_updates) << c.name;
    EXPECT_EQ(d->Debug, c.debug) << c.name;
    EXPECT_EQ(d->StorageDirectory, c.storage) << c.name;
    // The input with "step":3 and "jsonOutput":true must still give a record with fresh run state,
    // so a file cannot preset the step numbers or the output mode.
    EXPECT_EQ(d->step, 0) << c.name;
    EXPECT_FALSE(d->jsonOutput) << c.name;
  }
}

TEST(DataTest, ReadingRefusesWhatIsNotARecord) {
  // Empty input, text that is no JSON, a top-level array, and a string or number where a setting
  // has another type are each an error, not a record of defaults.
  for (std::string text :
       {"", "not json", "[1,2]", R"({"Debug":"yes"})", R"({"StorageDirectory":5})"}) {
    std::istringstream in(text);
    EXPECT_FALSE(ReadData(in)) << text;
  }
}

TEST(DataTest, StoredFormTable) {
  struct Case {
    std::string token, stored;
  };
  // The word is matched as a prefix and by exact case: "stagingabc" gives "staging" without any
  // colon, while "Staging:abc" gives nothing.
  const Case cases[] = {
      {"staging:abc", "staging"},
      {"stagingabc", "staging"},
      {"development:abc", "development"},
      {"production:abc", ""},
      {"abc", ""},
      {"", ""},
      {"Staging:abc", ""},
  };
  for (const auto& c : cases) {
    Data d = DefaultData();
    d.TandrelRegistrationToken = c.token;
    d.DashboardPassword = "secret";
    d.DashboardLogin = "admin";
    Data s = d.Stored();
    EXPECT_EQ(s.TandrelRegistrationToken, c.stored) << c.token;
    EXPECT_EQ(s.DashboardPassword, "") << c.token;
    EXPECT_EQ(s.DashboardLogin, "admin");
    // Searches the whole file text, so the password may not turn up under another key either. The
    // sample's documentation texts must not contain this word, or the check fails.
    EXPECT_EQ(s.FileText().find("secret"), std::string::npos);
  }
}

TEST(DataTest, StoredFormReadsBackWithTheSameSwitches) {
  Data d;
  d.StorageDirectory = "/srv/s";
  d.CacheDirectory = "/srv/c";
  d.RemoveStorageDirectoryOnUninstall = true;
  d.UsageStatistics = true;
  d.TandrelRegistrationToken = "staging:xyz";
  // Goes through the text form, as an uninstall does when it reads the file that the install left
  // behind.
  std::istringstream in(d.Stored().FileText());
  auto back = ReadData(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->StorageDirectory, "/srv/s");
  EXPECT_EQ(back->CacheDirectory, "/srv/c");
  EXPECT_TRUE(back->RemoveStorageDirectoryOnUninstall);
  EXPECT_TRUE(back->UsageStatistics);
  EXPECT_EQ(back->TandrelRegistrationToken, "staging");
}

// Builds a record in the middle of a pass. It keeps a pointer to `out`, which must therefore
// outlive the returned record.
Data Printing(StringWriteSyncer& out, bool json, int step, int steps) {
  Data d;
  d.out = &out;
  d.jsonOutput = json;
  d.step = step;
  d.steps = steps;
  return d;
}

// "Step 12/12: " is 12 characters long, so later messages of the step start after 12 blanks. A
// warning in between keeps its own prefix and does not restart the step's heading; a new step
// number does.
TEST(DataTest, TextProgressLinesUpFurtherMessagesOfAStep) {
  StringWriteSyncer out;
  Data d = Printing(out, false, 12, 12);
  d.sendUpdate("first");
  d.sendUpdate("second");
  d.sendWarning("careful");
  d.sendUpdate("third");
  d.step = 3;
  d.sendUpdate("next step");
  EXPECT_EQ(out.text(),
            "Step 12/12: first\n"
            "            second\n"
            "Warning: careful\n"
            "            third\n"
            "Step 3/12: next step\n");
  // The newline is a write of its own, and every line is synced.
  EXPECT_EQ(out.writes().size(), 10u);
  // Five lines of two writes each, the text and then its newline, make the ten writes, with one
  // sync per line.
  EXPECT_EQ(out.writes()[1], "\n");
  EXPECT_EQ(out.syncs(), 5);
}

TEST(DataTest, JSONProgress) {
  StringWriteSyncer out;
  Data d = Printing(out, true, 2, 7);
  d.sendUpdate("Creating <service> & more");
  d.sendUpdateJSONOverlaid(
      {{"Update", "Built-In Dashboard can be found at:"}, {"URLs", {"http://a:1", "https://b:2"}}},
      "Built-In Dashboard can be found at: http://a:1 https://b:2");
  d.sendWarning("Disk free space is just 5G for: /c");
  d.sendError("50% off");
  ExpectGolden("progress.jsonl", out.text());
  // Only text output has to remember which step already printed its heading, so JSON output leaves
  // this at 0.
  EXPECT_EQ(d.outputStep, 0);
}

TEST(DataTest, NothingIsWrittenWhileCounting) {
  for (bool json : {false, true}) {
    StringWriteSyncer out;
    Data d = Printing(out, json, 4, 0);
    d.sendUpdate("x");
    d.sendWarning("y");
    d.sendError("z");
    d.sendUpdateJSONOverlaid({{"URLs", {"u"}}}, "w");
    EXPECT_TRUE(out.writes().empty());
    EXPECT_EQ(out.syncs(), 0);
  }
}

TEST(DataTest, ErrorsAfterAFailedCountPrintAlone) {
  StringWriteSyncer out;
  // A total of -1 stands for a failed count: unlike 0 it lets the error through, and no step
  // number is printed with it.
  Data d = Printing(out, false, 3, -1);
  d.sendError("stat /x: permission denied");
  EXPECT_EQ(out.text(), "Error: stat /x: permission denied\n");
}

}  // namespace
}  // namespace vellicor::clinstaller
