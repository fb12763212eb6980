/*
 * Checks the unpacked dashboard against the source files it was built from, and MemFS and
 * UnpackFiles on small inputs. The build supplies the site's directory and its comma-separated
 * file list as macros. Tests of the built-in files call Unpack first, which is harmless to repeat
 * because it works once per process; the others fill a MemFS of their own, so they neither depend
 * on the shared one nor alter it.
 */
#include "dashboardembed/fs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dashboardembed/stored.h"
#include "internal/config/config.h"
#include "product/product.h"

namespace vellicor::dashboardembed {
namespace {

// The macro's text is split at commas, and its order is kept because the test compares it with the
// stored order.
std::vector<std::string> SiteFiles() {
  std::vector<std::string> names;
  std::stringstream list(VELLICOR_DASHBOARD_SITE_FILES);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

std::string SourceBytes(const std::string& name) {
  // Binary mode keeps line endings untranslated, as the comparison is byte for byte.
  std::ifstream in(std::string(VELLICOR_DASHBOARD_SITE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads through ReadAt until it returns 0, using the bytes gathered so far as the next offset.
// Failures are reported with EXPECT because gtest's ASSERT macros can't be used in a function that
// returns a value; the text read up to then is returned.
std::string ReadAll(const FileSystem& fs, const std::string& name) {
  auto f = fs.Open(name);
  EXPECT_TRUE(f) << name << ": " << f.error().Text();
  if (!f) return {};
  std::string out;
  uint8_t buf[7000];  // not a divisor of the sizes, so the last read is a short one
  for (;;) {
    auto n = (*f)->ReadAt(buf, static_cast<int64_t>(out.size()));
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

TEST(FS, EveryBuiltInFileUnpacksToItsSourceBytesInTheListedOrder) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
  // the tests below.
  ASSERT_FALSE(Unpack());
  const std::vector<std::string> names = SiteFiles();
  auto stored = StoredFiles();
  // Fatal on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(stored.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(stored[i].name, names[i]);
    // gzip header: no file name or other optional fields, modification time zero.
    ASSERT_GE(stored[i].gzip.size(), 10u);
    // Byte 3 of a gzip header holds the flags and bytes 4 to 7 the modification time.
    EXPECT_EQ(stored[i].gzip[3], 0) << names[i];
    // The explicit length is needed because the literal would otherwise end at its first NUL and
    // compare as empty.
    EXPECT_EQ(stored[i].gzip.substr(4, 4), std::string_view("\0\0\0\0", 4)) << names[i];
    const std::string source = SourceBytes(names[i]);
    EXPECT_EQ(ReadAll(HTTP, names[i]), source) << names[i];
    // Opened with a leading slash here and without one in ReadAll, so both spellings must reach
    // the same file.
    auto info = (*HTTP.Open("/" + names[i]))->Stat();
    EXPECT_EQ(info->size, static_cast<int64_t>(source.size()));
    EXPECT_FALSE(info->dir);
  }
  // A second call neither fails nor unpacks again.
  EXPECT_FALSE(Unpack());
}

TEST(FS, HoldsTheStaticDirectoriesWithSortedEntries) {
  ASSERT_FALSE(Unpack());
  auto root = HTTP.Open("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE((*root)->Stat()->dir);
  auto statics = HTTP.Open("static/");
  ASSERT_TRUE(statics);
  auto entries = (*statics)->ReadDir();
  ASSERT_TRUE(entries);
  // Exactly two entries: files inside css and js must not show up in the listing of their
  // grandparent.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "css");
  EXPECT_EQ((*entries)[1].name, "js");
  EXPECT_TRUE((*entries)[0].dir);
  auto js = (*HTTP.Open("/static/js"))->ReadDir();
  ASSERT_TRUE(js);
  // Strictly less, so a repeated name fails as well as a wrong order.
  for (size_t i = 1; i < js->size(); ++i) EXPECT_LT((*js)[i - 1].name, (*js)[i].name);
}

TEST(FS, SampleSettingsReadAsASettingsRecordAndSampleFilesHoldNoKeyMaterial) {
  ASSERT_FALSE(Unpack());
  // Decoding starts from a copy of the defaults, so the two values checked below show that the
  // sample's settings were applied.
  config::Config c = config::DefaultConfig().Clone();
  ASSERT_FALSE(config::DecodeSettings(c, ReadAll(HTTP, "test_config_file.json")));
  EXPECT_EQ(c.AgentID, "sample-agent-0001");
  EXPECT_EQ(c.CacheMaxUsedPercent, 80);
  for (const char* name : {"test_config_file.json", "test_logs_file.txt", "test_metrics_file.txt",
                           "test_metrics_file2.txt"}) {
    const std::string text = ReadAll(HTTP, name);
    EXPECT_EQ(text.find("-----BEGIN"), std::string::npos) << name;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << name;
    EXPECT_EQ(text.find("Bearer "), std::string::npos) << name;
  }
}

// The first visit's notice names the command and the accounts file an admin of this installation
// has: the installed executable's name and the persist directory's accounts file.
TEST(FS, TheFirstVisitNoticeNamesTheInstalledCommandAndAccountsFile) {
  ASSERT_FALSE(Unpack());
  const std::string page = ReadAll(HTTP, "static/js/landing-page.js");
  const std::string command = std::string(product::ProductSlug()) + " dashboard password";
  // The single quotes are part of the search, so the page must hold the whole text as one quoted
  // string and not merely as a piece of a longer one.
  EXPECT_NE(page.find("'" + command + "'"), std::string::npos) << page;
  EXPECT_NE(page.find("'" + std::string(product::DefaultDashboardAccountFileName()) + "'"),
            std::string::npos)
      << page;
}

// Dots, doubled slashes and a trailing slash are cleaned away, and the empty name opens the root.
// A backslash is an ordinary character, so "a\b.txt" looks for a file of that name in the root and
// finds none.
TEST(MemFS, NamesAreCleanedAndNeverClimbAboveTheRoot) {
  MemFS fs;
  ASSERT_FALSE(fs.Mkdir("a"));
  ASSERT_FALSE(fs.WriteFile("a/b.txt", "bee"));
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"a/b.txt", true},        {"/a/b.txt", true},   {"/a/./b.txt", true},
      {"/../../a/b.txt", true}, {"//a//b.txt", true}, {"a\\b.txt", false},
      {"/b.txt", false},        {"/a/b.txt/", true},  {"", true},
  };
  for (const Case& c : cases) {
    auto f = fs.Open(c.name);
    EXPECT_EQ(static_cast<bool>(f), c.found) << c.name;
    if (!f) {
      EXPECT_TRUE(merrors::Is(f.error(), merrors::ErrNotExist)) << c.name;
    }
  }
  auto f = fs.Open("/a/b.txt");
  uint8_t buf[8];
  // "bee" has 3 bytes: offset 1 leaves 2 to read, while offset 3, the end, and 99, beyond it, give
  // 0 and no error.
  EXPECT_EQ(*(*f)->ReadAt(buf, 1), 2u);
  EXPECT_EQ(*(*f)->ReadAt(buf, 3), 0u);
  EXPECT_EQ(*(*f)->ReadAt(buf, 99), 0u);
  EXPECT_FALSE((*f)->ReadDir());
  // Reading bytes from a directory fails, just as listing a file does on the line above.
  EXPECT_FALSE((*fs.Open("/a"))->ReadAt(buf, 0));
}

// The order of steps matters: writes below "x" must fail before it exists, and only afterwards can
// the refusals to create it twice or to write a file over it be seen. The last line uses the file
// "x/f" as a parent.
TEST(MemFS, WritesNeedAnExistingDirectory) {
  MemFS fs;
  EXPECT_TRUE(merrors::Is(fs.WriteFile("x/y.txt", "y"), merrors::ErrNotExist));
  EXPECT_TRUE(fs.Mkdir("x/y"));
  ASSERT_FALSE(fs.Mkdir("x"));
  EXPECT_TRUE(fs.Mkdir("x"));
  EXPECT_TRUE(fs.WriteFile("x", "over a directory"));
  ASSERT_FALSE(fs.WriteFile("x/f", "one"));
  EXPECT_TRUE(fs.Mkdir("x/f/g"));
}

TEST(UnpackFiles, StopsAtTheFirstFileThatDoesNotUnpack) {
  const std::string good(StoredFiles()[0].gzip);
  const std::string truncated = good.substr(0, good.size() / 2);
  std::string damaged = good;
  // Flips bits in the middle of the member, within the compressed data.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  // The last 8 bytes of a gzip member are a 4-byte CRC and a 4-byte length, so the fifth byte from
  // the end is the CRC's last.
  damaged[damaged.size() - 5] = static_cast<char>(damaged[damaged.size() - 5] ^ 0x55);  // CRC
  const std::string trailing = good + "x";
  struct Case {
    const char* what;
    std::string gzip;
  } cases[] = {
      {"truncated", truncated},
      {"damaged", damaged},
      {"not gzip", "plain text"},
      {"trailing bytes", trailing},
  };
  for (const Case& c : cases) {
    MemFS fs;
    // The bad member sits between two good ones: the first must be present afterwards and the
    // third absent. StoredFile only views its bytes, so good and cases have to outlive the call.
    const StoredFile files[] = {{"one.txt", good}, {"static/two.txt", c.gzip}, {"three.txt", good}};
    merrors::Error err = UnpackFiles(fs, files);
    EXPECT_TRUE(err) << c.what;
    if (err) {
      EXPECT_NE(err.Text().find("static/two.txt"), std::string::npos) << err.Text();
    }
    EXPECT_TRUE(fs.Open("one.txt")) << c.what;
    EXPECT_FALSE(fs.Open("three.txt")) << c.what;
  }
  MemFS fs;
  // The member itself unpacks, so this failure comes from WriteFile and its missing directory.
  const StoredFile into_missing_dir[] = {{"nodir/one.txt", good}};
  EXPECT_TRUE(UnpackFiles(fs, into_missing_dir));
}

}  // namespace
}  // namespace vellicor::dashboardembed
