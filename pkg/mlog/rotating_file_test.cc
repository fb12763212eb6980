#include "pkg/mlog/rotating_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/mconc/clock.h"

namespace vellicor::mlog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "XXX-8", 1);
    tzset();
    dir_ = fs::temp_directory_path() /
           ("mlog-rot-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    unsetenv("TZ");
    tzset();
  }

  std::shared_ptr<RotatingFile> Open(int max_backups, int max_age_days, bool compress) {
    RotatingFileOptions o;
    o.path = (dir_ / "log" / "agent.log").string();
    o.max_bytes = 100;
    o.max_backups = max_backups;
    o.max_age_days = max_age_days;
    o.compress = compress;
    o.clock = &clock_;
    auto f = RotatingFile::Open(o);
    EXPECT_TRUE(f.has_value());
    return *f;
  }

  // File name -> content (gzipped files decompressed).
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "log")) {
      const std::string name = e.path().filename().string();
      std::string content;
      if (name.ends_with(".gz")) {
        gzFile gz = gzopen(e.path().c_str(), "rb");
        char buf[4096];
        int n;
        while ((n = gzread(gz, buf, sizeof buf)) > 0) content.append(buf, n);
        gzclose(gz);
      } else {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        content = ss.str();
      }
      out[name] = content;
    }
    return out;
  }

  static std::string Line(int i) {
    std::string l = "line " + std::to_string(i) + " ";
    l.resize(39, 'x');
    return l + "\n";  // 40 bytes: two lines fit in 100, the third rotates
  }

  fs::path dir_;
  // 2025-03-07T06:05:09.123Z, 14:05:09.123 in the test's zone
  mconc::FakeClock clock_{TimePoint(1741327509123000000ns)};
};

TEST_F(RotatingFileTest, RotatesCompressesAndKeepsNewestBackups) {
  auto f = Open(/*max_backups=*/2, /*max_age_days=*/0, /*compress=*/true);
  for (int i = 0; i < 8; ++i) {
    f->Write(Line(i));
    clock_.Advance(1s);
  }
  f->Close();
  // Rotations happened before lines 2, 4 and 6, at 14:05:11, :13 and :15; the oldest backup
  // (lines 0-1) is pruned.
  std::map<std::string, std::string> want = {
      {"agent.log", Line(6) + Line(7)},
      {"agent-2025-03-07T14-05-13.123.log.gz", Line(2) + Line(3)},
      {"agent-2025-03-07T14-05-15.123.log.gz", Line(4) + Line(5)},
  };
  EXPECT_EQ(Files(), want);
}

// The log tells what was served to whom: whatever the umask allows, its directory, the file
// and its compressed backups are their owner's alone.
TEST_F(RotatingFileTest, TheLogIsItsOwnersAlone) {
  const mode_t before = ::umask(0);
  auto f = Open(/*max_backups=*/2, /*max_age_days=*/0, /*compress=*/true);
  for (int i = 0; i < 4; ++i) {
    f->Write(Line(i));
    clock_.Advance(1s);
  }
  f->Close();
  ::umask(before);
  EXPECT_EQ(fs::status(dir_ / "log").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all) << "a parent made for it";
  ASSERT_EQ(Files().size(), 2u);
  for (const auto& e : fs::directory_iterator(dir_ / "log")) {
    EXPECT_EQ(e.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << e.path();
  }
}

TEST_F(RotatingFileTest, PrunesByAgeAndKeepsPlainBackupsWithoutCompression) {
  auto f = Open(/*max_backups=*/0, /*max_age_days=*/1, /*compress=*/false);
  for (int i = 0; i < 4; ++i) f->Write(Line(i));  // one rotation at 14:05:09
  clock_.Advance(36h);
  for (int i = 4; i < 6; ++i)
    f->Write(Line(i));  // rotation 36 hours later; the first backup is old
  f->Close();
  std::map<std::string, std::string> want = {
      {"agent.log", Line(4) + Line(5)},
      {"agent-2025-03-09T02-05-09.123.log", Line(2) + Line(3)},
  };
  EXPECT_EQ(Files(), want);
}

TEST_F(RotatingFileTest, RotationsInOneMillisecondLoseNothing) {
  auto f = Open(/*max_backups=*/0, /*max_age_days=*/0, /*compress=*/true);
  for (int i = 0; i < 10; ++i) f->Write(Line(i));  // the clock never moves
  f->Close();
  auto files = Files();
  EXPECT_EQ(files.size(), 5u);
  std::string all;
  for (const auto& [name, content] : files) {
    if (name != "agent.log") all += content;
  }
  all += files["agent.log"];
  std::string want;
  for (int i = 0; i < 10; ++i) want += Line(i);
  EXPECT_EQ(all, want);  // backups sort by name in rotation order, the live file last
}

TEST_F(RotatingFileTest, AppendsToExistingFileAndWritesOversizedLineWhole) {
  auto f = Open(0, 0, false);
  f->Write(Line(0));
  f->Close();
  f = Open(0, 0, false);
  f->Write(Line(1));
  const std::string big(250, 'b');
  f->Write(big + "\n");
  f->Write(Line(2));
  f->Close();
  auto files = Files();
  ASSERT_EQ(files.size(), 3u);
  std::set<std::string> contents;
  for (const auto& [name, content] : files) contents.insert(content);
  EXPECT_EQ(contents, (std::set<std::string>{Line(0) + Line(1), big + "\n", Line(2)}));
}

}  // namespace
}  // namespace vellicor::mlog
