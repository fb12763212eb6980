// The storage origins table on its own: what a file keeps across instances, and what of a file
// is believed.
#include "internal/httpservice/storage_hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/config/test_dir.h"
#include "pkg/i15n/test_util.h"

namespace vellicor::httpservice {
namespace {

using namespace std::chrono_literals;

int64_t Seconds(mconc::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Each Open() builds a new table from the same path and clock, which stands for a restart of the
// agent.
class StorageHostsFile : public ::testing::Test {
 protected:
  // StorageHosts holds mutexes and cannot be moved; returning it works because the object is built
  // directly in the caller's variable.
  StorageHosts Open() { return StorageHosts(path_, clock_, lines_.Logger()); }
  void WriteFile(const std::string& text) {
    // An ofstream does not create missing directories.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_) << text;
  }

  config::testing::TestDir dir_;
  // Initialised from dir_, which must stay declared above it. The "runtime" directory does not
  // exist at first, so the first save has to create it.
  const std::string path_ = dir_.path() + "/runtime/origins.json";
  // Cut to a whole second because the file keeps whole seconds: a time then comes back from the
  // file unchanged and the one-second steps around kMaxAge are exact.
  mconc::FakeClock clock_{
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())};
  i15n::testutil::Lines lines_;
};

TEST_F(StorageHostsFile, LearnedOriginsOutliveTheInstanceUntilTheyAreTooOld) {
  {
    StorageHosts h = Open();
    h.Learn("https://Store.Example/b/p/object?sig=1");
    h.Learn("http://10.0.0.5:9000/b/p/object?sig=1");
    // This URL and the relative one below have no http or https origin, so they must leave no
    // entry.
    h.Learn("ftp://files.example/b/p/object");
    h.Learn("/b/p/object?sig=1");
  }
  // Masked and compared for equality, so any permission beyond the owner's read and write fails
  // the test.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  clock_.Advance(StorageHosts::kMaxAge - 1s);
  StorageHosts again = Open();
  EXPECT_TRUE(again.Permits("https", "store.example"));
  EXPECT_TRUE(again.Permits("HTTPS", "store.example:443"));
  EXPECT_FALSE(again.Permits("http", "store.example")) << "another scheme";
  EXPECT_TRUE(again.Permits("http", "10.0.0.5:9000"));
  EXPECT_FALSE(again.Permits("http", "10.0.0.5:9001")) << "another port";
  EXPECT_FALSE(again.Permits("ftp", "files.example"));
  // The origins are now exactly 604800 s old. This instance still has them in its map, so the
  // refusal comes from the age test in Permits; the new instance below drops them while loading.
  clock_.Advance(1s);
  EXPECT_FALSE(again.Permits("https", "store.example")) << "as old as kMaxAge";
  EXPECT_FALSE(Open().Permits("https", "store.example"));
  // Taught again, it counts from then.
  again.Learn("https://store.example/b/p/other?sig=2");
  EXPECT_TRUE(Open().Permits("https", "store.example"));
}

// Only entries in the form Learn writes, taught within kMaxAge and not after now, are believed.
TEST_F(StorageHostsFile, EntriesNotInTheLearnedFormAreIgnored) {
  const int64_t now = Seconds(clock_.Now());
  struct Case {
    std::string origin;
    std::string learned;  // JSON text
    std::string scheme, host;
    bool permitted;
  } cases[] = {
      {"https://ok.example:443", std::to_string(now - 60), "https", "ok.example", true},
      {"https://noport.example", std::to_string(now), "https", "noport.example", false},
      {"HTTPS://upper.example:443", std::to_string(now), "https", "upper.example", false},
      {"https://path.example:443/b", std::to_string(now), "https", "path.example", false},
      {"https://user@who.example:443", std::to_string(now), "https", "who.example", false},
      {"ftp://ftp.example:21", std::to_string(now), "ftp", "ftp.example:21", false},
      {"https://future.example:443", std::to_string(now + 3600), "https", "future.example", false},
      {"https://old.example:443",
       std::to_string(now - Seconds(mconc::TimePoint(StorageHosts::kMaxAge))), "https",
       "old.example", false},
      {"https://text.example:443", "\"" + std::to_string(now) + "\"", "https", "text.example",
       false},
  };
  std::string entries;
  for (const Case& c : cases) {
    if (!entries.empty()) entries += ",";
    entries += R"({"origin":")" + c.origin + R"(","learned":)" + c.learned + "}";
  }
  // The bare 7 and the entry with a numeric origin show that a bad element is skipped alone: the
  // valid first entry must still count.
  WriteFile(R"({"origins":[)" + entries + R"(,7,{"origin":1}]})");
  StorageHosts h = Open();
  for (const Case& c : cases) EXPECT_EQ(h.Permits(c.scheme, c.host), c.permitted) << c.origin;

  // These fail as a whole: text that is no JSON, a document that is no object, and "origins" that
  // is no array.
  for (const std::string broken : {"not json", "[]", R"({"origins":{}})", ""}) {
    WriteFile(broken);
    EXPECT_FALSE(Open().Permits("https", "ok.example")) << broken;
  }
}

TEST_F(StorageHostsFile, AFileBeyondTheBoundKeepsItsNewestOrigins) {
  const int64_t now = Seconds(clock_.Now());
  std::string entries;
  // The loop runs to kMaxOrigins inclusive, so the file has 1025 entries, one too many. Their
  // times go from now - 2000 for s0 to now - 976 for s1024, all past and well within kMaxAge, so
  // only the bound can drop one, and that is s0.
  for (size_t i = 0; i <= StorageHosts::kMaxOrigins; ++i) {
    if (!entries.empty()) entries += ",";
    entries += R"({"origin":"https://s)" + std::to_string(i) + R"(.example:443","learned":)" +
               std::to_string(now - 2000 + static_cast<int64_t>(i)) + "}";
  }
  WriteFile(R"({"origins":[)" + entries + "]}");
  StorageHosts h = Open();
  EXPECT_FALSE(h.Permits("https", "s0.example")) << "taught longest ago";
  EXPECT_TRUE(h.Permits("https", "s1.example"));
  EXPECT_TRUE(h.Permits("https", "s" + std::to_string(StorageHosts::kMaxOrigins) + ".example"));
}

}  // namespace
}  // namespace vellicor::httpservice
