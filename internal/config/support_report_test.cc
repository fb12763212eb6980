#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/test_dir.h"

namespace vellicor::config {
namespace {

using testing::TestDir;

constexpr size_t kTail = 10485760;
constexpr size_t kMiB = 1 << 20;

// Standard output and exit status of a shell command.
struct Output {
  int status = -1;
  std::string out;
};
Output RunShell(const std::string& command) {
  Output o;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return o;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
  o.status = ::pclose(p);
  return o;
}

std::string Entry(const std::string& zip, const std::string& name) {
  Output o = RunShell("unzip -p '" + zip + "' '" + name + "'");
  EXPECT_EQ(o.status, 0) << name;
  return o.out;
}

// One listed entry of `unzip -Z`.
struct Listed {
  std::string method, date, time, name;
  size_t size = 0;
};
std::vector<Listed> List(const std::string& zip) {
  Output o = RunShell("unzip -Z '" + zip + "'");
  EXPECT_EQ(o.status, 0) << o.out;
  std::vector<Listed> entries;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("-")) continue;
    std::istringstream fields(line);
    std::string perms, version, os, kind;
    Listed e;
    fields >> perms >> version >> os >> e.size >> kind >> e.method >> e.date >> e.time >> e.name;
    entries.push_back(e);
  }
  return entries;
}

// Lines "line 00000001\n", ... up to `size` bytes: every position's content differs, so a
// wrong offset shows.
std::string Numbered(size_t size) {
  std::string s;
  s.reserve(size + 16);
  for (size_t i = 0; s.size() < size; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "line %08zu\n", i);
    s += buf;
  }
  s.resize(size);
  return s;
}

class SupportReportTest : public ::testing::Test {
 protected:
  SupportReportTest() {
    c_ = DefaultConfig();
    c_.PretendPath(dir_ / "pellimar-vellicor.cfg");
    c_.LogDir = "log";
    c_.RuntimeDir = "runtime";
  }
  std::string Report() const { return dir_ / "report.zip"; }

  TestDir dir_;
  Config c_;
};

// Without a run log: still four entries, in order, each Deflate with DOS date and time 0.
TEST_F(SupportReportTest, FourDeflateEntriesWithoutTime) {
  dir_.Write("log/pellimar-vellicor.log", "agent log\n");
  dir_.Write("runtime/pellimar-vellicor.metrics", "metric 1\n");
  ASSERT_FALSE(c_.SupportReport(Report()));

  const std::vector<Listed> entries = List(Report());
  ASSERT_EQ(entries.size(), 4u);
  const std::string names[] = {"orvix-vellicor.cfg", "orvix-vellicor.log", "orvix-vellicor.run.log",
                               "orvix-vellicor.metrics"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_TRUE(entries[i].method.starts_with("def")) << entries[i].method;
    // DOS date 0 (day 0 of month 0 of 1980) as unzip shows it, time 00:00.
    EXPECT_EQ(entries[i].date, "80-000-00") << names[i];
    EXPECT_EQ(entries[i].time, "00:00") << names[i];
  }
  EXPECT_EQ(entries[2].size, 0u) << "no run log gives an empty entry";
  EXPECT_EQ(Entry(Report(), names[1]), "agent log\n");
  EXPECT_EQ(Entry(Report(), names[3]), "metric 1\n");

  // The local headers carry method 8 and a zero time and date too.
  const std::string bytes = dir_.Read("report.zip");
  std::istringstream verbose(RunShell("unzip -Z -v '" + Report() + "'").out);
  int headers = 0;
  for (std::string line; std::getline(verbose, line);) {
    const std::string key = "offset of local header from start of archive:";
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const size_t offset = std::stoul(line.substr(at + key.size()));
    ASSERT_LE(offset + 30, bytes.size());
    EXPECT_EQ(bytes.substr(offset, 4), "PK\x03\x04");
    EXPECT_EQ(bytes.substr(offset + 8, 6), std::string("\x08\0\0\0\0\0", 6)) << offset;
    ++headers;
  }
  EXPECT_EQ(headers, 4);
}

// Lines that reached the logs without the logger's masking (a child's own output) lose their
// signatures in the report all the same.
TEST_F(SupportReportTest, SignedLinksInTheLogsAreMasked) {
  dir_.Write("log/pellimar-vellicor.run.log",
             "fetch https://s.example/o?sv=1&sig=S3cr3t&se=2 failed\n");
  ASSERT_FALSE(c_.SupportReport(Report()));
  EXPECT_EQ(Entry(Report(), "orvix-vellicor.run.log"),
            "fetch https://s.example/o?sv=1&sig=NO-SIR&se=2 failed\n");
}

// The report holds the ends of the logs: only its owner may read it, whatever the umask allows.
TEST_F(SupportReportTest, OnlyTheOwnerMayReadTheReport) {
  dir_.Write("log/pellimar-vellicor.log", "agent log\n");
  const mode_t before = ::umask(0);
  merrors::Error err = c_.SupportReport(Report());
  ::umask(before);
  ASSERT_FALSE(err) << err.Text();
  struct stat st {};
  ASSERT_EQ(::stat(Report().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SupportReportTest, SettingsEntryIsTheRedactedFileForm) {
  c_.AgentAuth = "agent-secret";
  c_.AgentName = "name";
  c_.IP = "";
  c_.AgentID = "agent-1";
  c_.OrgID = "org-1";
  c_.JWTPublicKey = "-----BEGIN PUBLIC KEY-----";
  c_.ProtobufForwardPuts = "protobuf://a&b<c>:1";
  ASSERT_FALSE(c_.SupportReport(Report()));
  const std::string cfg = Entry(Report(), "orvix-vellicor.cfg");

  const std::string want[] = {
      "    \"AgentAuth\": \"[redacted]\",\n",
      "    \"AgentName\": \"[redacted]\",\n",
      "    \"IP\": \"\",\n",
      "    \"AgentID\": \"agent-1\",\n",
      "    \"OrgID\": \"org-1\",\n",
      "    \"JWTPublicKey\": \"-----BEGIN PUBLIC KEY-----\",\n",
      "    \"ProtobufForwardPuts\": \"protobuf://a\\u0026b\\u003cc\\u003e:1\",\n",
      "    \"MetricReportInterval\": \"10m0s\",\n",
  };
  for (const std::string& line : want) EXPECT_NE(cfg.find(line), std::string::npos) << line;
  EXPECT_EQ(cfg.find("agent-secret"), std::string::npos);
  EXPECT_TRUE(cfg.starts_with("{\n    \"AgentID\""));
  EXPECT_TRUE(cfg.ends_with("\n}\n")) << "one line feed after the object";

  // Byte for byte the settings file of the redacted record, less its closing blank line.
  Config redacted = c_.Redacted();
  ASSERT_FALSE(redacted.SaveAs(dir_ / "redacted.cfg"));
  EXPECT_EQ(cfg + "\n", dir_.Read("redacted.cfg"));
}

// Every tail is read the same way; the agent log stands for all three.
TEST_F(SupportReportTest, TailsAreTheLast10MiB) {
  const struct {
    std::string name;
    size_t size;
    size_t kept;
  } cases[] = {
      {"25 MiB", 25 * kMiB, kTail},
      {"3 MiB", 3 * kMiB, 3 * kMiB},
      {"10 MiB", kTail, kTail},
      {"10 MiB + 1", kTail + 1, kTail},
      {"empty", 0, 0},
  };
  for (const auto& tc : cases) {
    TestDir dir;
    Config c = c_;
    c.PretendPath(dir / "pellimar-vellicor.cfg");
    const std::string log = Numbered(tc.size);
    dir.Write("log/pellimar-vellicor.log", log);
    const std::string zip = dir / "r.zip";
    ASSERT_FALSE(c.SupportReport(zip)) << tc.name;
    const std::string got = Entry(zip, "orvix-vellicor.log");
    EXPECT_EQ(got.size(), tc.kept) << tc.name;
    EXPECT_TRUE(got == log.substr(log.size() - tc.kept)) << tc.name << ": content differs";
  }
}

TEST_F(SupportReportTest, FilesOfTheFlatLayoutAndAbsoluteDirectories) {
  TestDir elsewhere;
  c_.LogDir = ".";
  c_.RuntimeDir = elsewhere.path();
  dir_.Write("pellimar-vellicor.log", "flat log");
  dir_.Write("pellimar-vellicor.run.log", "flat run log");
  elsewhere.Write("pellimar-vellicor.metrics", "metrics elsewhere");
  ASSERT_FALSE(c_.SupportReport(Report()));
  EXPECT_EQ(Entry(Report(), "orvix-vellicor.log"), "flat log");
  EXPECT_EQ(Entry(Report(), "orvix-vellicor.run.log"), "flat run log");
  EXPECT_EQ(Entry(Report(), "orvix-vellicor.metrics"), "metrics elsewhere");
}

TEST_F(SupportReportTest, SecondReportOfTheSameNameFailsAndLeavesTheFirst) {
  dir_.Write("log/pellimar-vellicor.log", "first");
  ASSERT_FALSE(c_.SupportReport(Report()));
  const std::string first = dir_.Read("report.zip");

  dir_.Write("log/pellimar-vellicor.log", "second, longer than the first");
  merrors::Error err = c_.SupportReport(Report());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "\"" + Report() + "\" already exists");
  EXPECT_TRUE(dir_.Read("report.zip") == first) << "the first report changed";
}

// Two reports started at once under one name: exactly one writes the archive, which stays
// whole; the other reports the name as taken.
TEST_F(SupportReportTest, RacingReportsLeaveOneWholeArchive) {
  dir_.Write("log/pellimar-vellicor.log", Numbered(64 * 1024));
  for (int round = 0; round < 10; ++round) {
    const std::string zip = dir_ / ("race" + std::to_string(round) + ".zip");
    merrors::Error first, second;
    std::thread a([&] { first = c_.SupportReport(zip); });
    std::thread b([&] { second = c_.SupportReport(zip); });
    a.join();
    b.join();
    ASSERT_NE(static_cast<bool>(first), static_cast<bool>(second))
        << "round " << round << ": " << first.Text() << " / " << second.Text();
    EXPECT_EQ((first ? first : second).Text(), "\"" + zip + "\" already exists");
    EXPECT_EQ(RunShell("unzip -tqq '" + zip + "'").status, 0) << "round " << round;
  }
}

TEST_F(SupportReportTest, NameTakenByALinkIsNotFollowed) {
  ASSERT_EQ(::symlink((dir_ / "target.zip").c_str(), Report().c_str()), 0);
  merrors::Error err = c_.SupportReport(Report());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "\"" + Report() + "\" already exists");
  EXPECT_FALSE(dir_.Exists("target.zip"));
}

// A log that cannot be read ends the report with its error; the entries before it stay in a
// closed, readable archive.
TEST_F(SupportReportTest, UnreadableLogLeavesThePartialArchive) {
  dir_.Write("log/pellimar-vellicor.log/inside", "a directory where the log should be");
  merrors::Error err = c_.SupportReport(Report());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("pellimar-vellicor.log"), std::string::npos) << err.Text();
  const std::vector<Listed> entries = List(Report());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "orvix-vellicor.cfg");
}

TEST_F(SupportReportTest, MissingTargetDirectoryFails) {
  merrors::Error err = c_.SupportReport(dir_ / "no/such/dir/report.zip");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no/such/dir/report.zip"), std::string::npos) << err.Text();
  EXPECT_FALSE(dir_.Exists("no"));
}

}  // namespace
}  // namespace vellicor::config
