/*
 * Checks reading, directory layout and saving of the settings file against real temporary
 * directories. Most tests place a file in a TestDir, load it with GetConfigAs or MustRead, and
 * compare the record, the exact error text or the directory listing. The save tests also compare
 * bytes, file modes and leftover files, and one runs a reader thread against a long series of
 * saves. ScopedEnv sets the environment variable where the outcome depends on it. Changes to
 * messages, key order or the default layout will show up here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/environment.h"
#include "internal/config/test_dir.h"
#include "product/product.h"

#ifndef VELLICOR_CONFIG_TESTDATA
#error "VELLICOR_CONFIG_TESTDATA must name the testdata directory"
#endif

namespace vellicor::config {
namespace {

using testing::ReadTestdata;
using testing::ScopedEnv;
using testing::TestDir;

const std::string& CfgName() { return product::DefaultFileName(); }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// read the test is marked failed but goes on with the default record.
Config MustRead(const TestDir& dir, bool dry_run = false) {
  auto c = GetConfigAs(dir.path(), CfgName(), dry_run);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? *c : DefaultConfig();
}

TEST(GetConfigAsTest, MissingFileGivesANewRecordAndTheLayout) {
  // A null value stands for an unset variable, so a setting in the shell that runs the tests
  // cannot change the expected production set.
  ScopedEnv env(EnvironmentVariable(), nullptr);
  TestDir dir;
  Config c = MustRead(dir);
  EXPECT_TRUE(c.IsNew());
  EXPECT_EQ(c.Path(), dir / CfgName());
  EXPECT_EQ(c.PersistPath(), dir.path());
  EXPECT_EQ(c.EnvironmentType, "production");
  // The built-in addresses end in "/", but the finished record has them without it, so the
  // comparison covers the whole of GetConfigAs and not just the copied set.
  EXPECT_EQ(c.KSVServiceURL, "https://agent.production.pellimar-vellicor.invalid");
  EXPECT_EQ(c.TandrelURL, "https://tandrel.production.pellimar-vellicor.invalid");
  EXPECT_EQ(c.CoreURL, "https://identity.production.pellimar-vellicor.invalid/v1/core");
  EXPECT_EQ(c.BinaryDir, "bin");
  EXPECT_EQ(c.LogDir, "log");
  EXPECT_EQ(c.RuntimeDir, "runtime");
  EXPECT_EQ(dir.List(), (std::set<std::string>{"bin", "log", "runtime"}));
  EXPECT_FALSE(dir.Exists(CfgName())) << "nothing writes the file unasked";
}

TEST(GetConfigAsTest, DryRunMakesNothing) {
  TestDir dir;
  Config c = MustRead(dir, /*dry_run=*/true);
  // The setting is still resolved from its default to "log" in a dry run; only the making of the
  // directory is left out.
  EXPECT_EQ(c.LogDir, "log");
  EXPECT_TRUE(dir.List().empty());
}

// A missing persist directory is an error and is not created, unlike a missing settings file,
// which gives a new record.
TEST(GetConfigAsTest, MissingPersistDirectory) {
  TestDir dir;
  auto c = GetConfigAs(dir / "nope", CfgName(), false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "persist directory does not exist for \"" + dir / "nope" + "/" +
                                  CfgName() + "\": stat " + dir / "nope" +
                                  ": no such file or directory");
  // The message is built from text, so this holds only because the original stat error is attached
  // as the cause.
  EXPECT_TRUE(merrors::Is(c.error(), merrors::ErrNotExist));
  EXPECT_FALSE(dir.Exists("nope"));
}

// The environment set is taken only when the record is created anew.
TEST(GetConfigAsTest, EnvironmentSets) {
  struct Case {
    const char* value;
    std::string_view type, ksv, tandrel, core, error;
  };
  // Null and "" are separate cases because the code reaches production by different routes: no
  // variable at all, and a variable with nothing in it. "Staging" shows that the match is
  // case-sensitive.
  const Case kCases[] = {
      {nullptr, "production", "https://agent.production.pellimar-vellicor.invalid",
       "https://tandrel.production.pellimar-vellicor.invalid",
       "https://identity.production.pellimar-vellicor.invalid/v1/core", ""},
      {"", "production", "https://agent.production.pellimar-vellicor.invalid",
       "https://tandrel.production.pellimar-vellicor.invalid",
       "https://identity.production.pellimar-vellicor.invalid/v1/core", ""},
      {"production", "production", "https://agent.production.pellimar-vellicor.invalid",
       "https://tandrel.production.pellimar-vellicor.invalid",
       "https://identity.production.pellimar-vellicor.invalid/v1/core", ""},
      {"staging", "staging", "https://agent.staging.pellimar-vellicor.invalid",
       "https://tandrel.staging.pellimar-vellicor.invalid",
       "https://identity.staging.pellimar-vellicor.invalid/v1/core", ""},
      {"development", "development", "https://agent.development.pellimar-vellicor.invalid",
       "https://tandrel.development.pellimar-vellicor.invalid",
       "https://identity.internal.pellimar-vellicor.invalid/v1/core", ""},
      // unittest leaves the defaults as they are.
      {"unittest", "production", "https://agent.production.pellimar-vellicor.invalid",
       "https://tandrel.production.pellimar-vellicor.invalid",
       "https://identity.production.pellimar-vellicor.invalid/v1/core", ""},
      {"Staging", "", "", "", "", "unknown environment type: \"Staging\""},
      {"qa", "", "", "", "", "unknown environment type: \"qa\""},
  };
  EXPECT_EQ(EnvironmentVariable(), "PELLIMAR_VELLICOR_ENVIRONMENT_TYPE");
  for (const Case& tc : kCases) {
    // The trace message cannot take a null pointer as text, so the unset case gets a label of its
    // own.
    SCOPED_TRACE(tc.value ? tc.value : "(unset)");
    ScopedEnv env(EnvironmentVariable(), tc.value);
    TestDir dir;
    // The dry run keeps the directory empty, so the file written further down is the only thing
    // the second read finds.
    auto c = GetConfigAs(dir.path(), CfgName(), true);
    if (!tc.error.empty()) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Text(), tc.error);
      continue;
    }
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->EnvironmentType, tc.type);
    EXPECT_EQ(c->KSVServiceURL, tc.ksv);
    EXPECT_EQ(c->TandrelURL, tc.tandrel);
    EXPECT_EQ(c->CoreURL, tc.core);

    // An existing file keeps its own set, whatever the variable says.
    dir.Write(CfgName(),
              "{\"EnvironmentType\": \"staging\", \"TandrelURL\": \"https://t.example/\"}");
    auto existing = GetConfigAs(dir.path(), CfgName(), true);
    ASSERT_TRUE(existing) << existing.error().Text();
    EXPECT_FALSE(existing->IsNew());
    EXPECT_EQ(existing->EnvironmentType, "staging");
    EXPECT_EQ(existing->TandrelURL, "https://t.example");
    // The file names staging but gives no address for this service, so the default stays. The type
    // in the file does not pull in the rest of the staging set.
    EXPECT_EQ(existing->KSVServiceURL, "https://agent.production.pellimar-vellicor.invalid");
  }
}

TEST(GetConfigAsTest, EmptyFilesGiveTheDefaults) {
  // These reach the defaults by different paths: blank text returns before parsing, "{}" has no
  // keys to visit, and null is accepted as a document without settings.
  for (std::string_view content : {"", "  \n", "{}", "null"}) {
    TestDir dir;
    dir.Write(CfgName(), content);
    Config c = MustRead(dir);
    EXPECT_FALSE(c.IsNew()) << content;
    for (const Setting& s : Settings()) {
      // Directory settings are skipped because reading resolves them, for instance LogDir to
      // "log", so they need not equal the raw defaults.
      if (s.name == "InstallDir" || s.name.ends_with("Dir")) continue;
      EXPECT_EQ(ValueText(c, s), ValueText(DefaultConfig(), s)) << content << ": " << s.name;
    }
  }
}

TEST(GetConfigAsTest, KeysValuesAndUnknownKeys) {
  TestDir dir;
  // One file covers several rules at once: keys in another case, an unknown key with a nested
  // value, names of internal fields, a null, numbers and text for durations, and text after the
  // closing brace.
  dir.Write(CfgName(), R"({
    "debug": true,
    "HTTPPORT": 8080,
    "OrgID": "org",
    "SomethingNew": {"nested": [1, 2]},
    "persistPath": "/elsewhere",
    "path": "/elsewhere/x.cfg",
    "isNew": true,
    "AgentName": null,
    "MetricReportInterval": 180000000000,
    "ConfigQueryInterval": "1h30m",
    "MaintenanceStart": "7:05PM",
    "CacheMaxUsedBytes": 123456789012
  } trailing text that is never read)");
  Config c = MustRead(dir);
  EXPECT_TRUE(c.Debug);
  EXPECT_EQ(c.HTTPPort, 8080);
  EXPECT_EQ(c.OrgID, "org");
  EXPECT_EQ(c.AgentName, "");
  EXPECT_EQ(c.PersistPath(), dir.path()) << "internal fields cannot be set from the file";
  EXPECT_EQ(c.Path(), dir / CfgName());
  EXPECT_FALSE(c.IsNew());
  // A bare number is taken as nanoseconds: 180000000000 divided by 1000000000 is 180 seconds,
  // which prints as 3m0s.
  EXPECT_EQ(c.MetricReportInterval.String(), "3m0s");
  EXPECT_EQ(c.ConfigQueryInterval.String(), "1h30m0s");
  EXPECT_EQ(c.MaintenanceStart.String(), "19:05");
  // This value does not fit in 32 bits, so it would come back changed if any step narrowed it.
  EXPECT_EQ(c.CacheMaxUsedBytes, 123456789012);
}

TEST(GetConfigAsTest, LaterKeysWin) {
  TestDir dir;
  // Both spellings of each key lead to the same setting. The parser sees them as different keys,
  // so it is the order of decoding that settles the result.
  dir.Write(CfgName(), R"({"Debug": true, "debug": false, "OrgID": "a", "orgid": "b"})");
  Config c = MustRead(dir);
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.OrgID, "b");
}

TEST(GetConfigAsTest, BadFilesNameTheFile) {
  // The second text is a fragment to be found in the message. "80" and "80x" take different paths:
  // the first parses as an integer and is refused for being text, the second is refused by the
  // integer parser. 9223372036854775808 is one more than the largest int64_t.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"not json at all", "syntax error"},
      {"{\"Debug\": tru}", "syntax error"},
      {"{\"Debug\": true", "unexpected end of input"},
      {"[1, 2]", "cannot unmarshal array into the settings record"},
      {"{\"HTTPPort\": \"80\"}", "cannot unmarshal string into setting HTTPPort of type integer"},
      {"{\"HTTPPort\": \"80x\"}", "\"80x\" is not a decimal integer"},
      {"{\"HTTPPort\": 1.5}", "cannot unmarshal number 1.5 into setting HTTPPort of type integer"},
      {"{\"HTTPPort\": 9223372036854775808}", "into setting HTTPPort of type integer"},
      {"{\"Debug\": 1}", "cannot unmarshal number 1 into setting Debug of type boolean"},
      {"{\"OrgID\": 5}", "cannot unmarshal number 5 into setting OrgID of type text"},
      {"{\"MetricReportInterval\": true}", "cannot parse bool:true as duration"},
      {"{\"MetricReportInterval\": \"10 minutes\"}", "in duration \"10 minutes\""},
      {"{\"MaintenanceStart\": \"25:00\"}", "25:00"},
  };
  for (const auto& [content, reason] : kCases) {
    TestDir dir;
    dir.Write(CfgName(), content);
    auto c = GetConfigAs(dir.path(), CfgName(), false);
    ASSERT_FALSE(c) << content;
    const std::string text = c.error().Text();
    EXPECT_TRUE(text.starts_with("json Decode error for \"" + dir / CfgName() + "\": ")) << text;
    EXPECT_NE(text.find(reason), std::string::npos) << text;
    EXPECT_TRUE(dir.List().contains(CfgName()));
    // This is not a dry run, so bin, log and runtime would appear in the listing if the layout
    // were set up before the file had been decoded.
    EXPECT_EQ(dir.List().size(), 1u) << "nothing is made for a bad file: " << content;
  }
}

TEST(GetConfigAsTest, FileThatCannotBeOpened) {
  // Root can open a file whatever its mode bits say, so the expected error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions are not enforced for root";
  TestDir dir;
  dir.Write(CfgName(), "{}");
  std::filesystem::permissions(dir / CfgName(), std::filesystem::perms(0));
  auto c = GetConfigAs(dir.path(), CfgName(), false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "open error for \"" + dir / CfgName() + "\": open " +
                                  dir / CfgName() + ": permission denied");
}

TEST(GetConfigAsTest, FileThatCannotBeRead) {
  TestDir dir;
  // Opening a directory read-only succeeds and the failure comes with the first read, which is why
  // the error has the decode heading and not "open error".
  std::filesystem::create_directory(dir / CfgName());  // a directory cannot be read as a file
  auto c = GetConfigAs(dir.path(), CfgName(), false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "json Decode error for \"" + dir / CfgName() + "\": read " +
                                  dir / CfgName() + ": is a directory");
}

TEST(LayoutTest, DirectorySettings) {
  const std::string slug(product::ProductSlug());
  struct Case {
    std::string_view name;
    std::string content;                 // settings file
    std::vector<std::string> files;      // files made before reading
    std::string log_dir, binary_dir;     // expected settings
    std::vector<std::string> dirs_made;  // directories expected afterwards
  };
  // In the flat cases a marker lies directly in the persist directory, so that one setting stays
  // "." and its subdirectory is missing from the expected list, while the other two are made as
  // usual.
  const Case kCases[] = {
      {"flat layout keeps its log files", "{}", {slug + ".log"}, ".", "bin", {"bin", "runtime"}},
      {"flat run log", "{}", {slug + ".run.log"}, ".", "bin", {"bin", "runtime"}},
      {"flat binary", "{}", {slug + "-previous"}, "log", ".", {"log", "runtime"}},
      {"other subdirectory is made",
       R"({"LogDir": "custom/logs"})",
       {},
       "custom/logs",
       "bin",
       {"bin", "custom", "runtime"}},
      {"other subdirectory with its markers",
       R"({"LogDir": "mine"})",
       {"mine/" + slug + ".log"},
       "mine",
       "bin",
       {"bin", "mine", "runtime"}},
      {"empty setting means default",
       R"({"LogDir": ""})",
       {},
       "log",
       "bin",
       {"bin", "log", "runtime"}},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    TestDir dir;
    dir.Write(CfgName(), tc.content);
    // The files must exist before the read, since the layout is decided during it. For "mine/..."
    // this also creates the directory that is later expected in the listing.
    for (const std::string& f : tc.files) dir.Write(f, "x");
    Config c = MustRead(dir);
    EXPECT_EQ(c.LogDir, tc.log_dir);
    EXPECT_EQ(c.BinaryDir, tc.binary_dir);
    std::set<std::string> dirs;
    // Only the top level is listed, so "custom/logs" appears in the expected set as "custom".
    for (const std::string& name : dir.List()) {
      if (std::filesystem::is_directory(dir / name)) dirs.insert(name);
    }
    EXPECT_EQ(dirs, std::set<std::string>(tc.dirs_made.begin(), tc.dirs_made.end()));
  }
}

TEST(LayoutTest, DryRunLeavesOtherSubdirectoryUnmade) {
  TestDir dir;
  dir.Write(CfgName(), R"({"LogDir": "custom"})");
  // The configured name is kept and not replaced by the default, even though no such directory
  // exists.
  Config c = MustRead(dir, true);
  EXPECT_EQ(c.LogDir, "custom");
  EXPECT_EQ(dir.List(), std::set<std::string>{CfgName()});
}

// A record with a value in every setting, some needing escapes, written and compared byte for byte.
Config GoldenRecord(const std::string& persist) {
  Config c = DefaultConfig();
  // Gives the record a place to be saved to without reading anything from disk.
  c.PretendPath(persist + "/" + CfgName());
  c.AgentID = "agent-1";
  c.AgentName = "Build <farm> & \"co\"\u2028\u2029";
  c.DashboardPassword = "$2a$10$hash";
  c.HTTPPort = 8080;
  c.LastUsedProtobufPort = -1;
  c.OrgID = "org\\1\t";
  c.MaintenanceStart = *TimeOnly::Parse("02:30", std::chrono::system_clock::now());
  // Two minutes plus 500 milliseconds is 120.5 seconds, so the golden file also covers a duration
  // with a fraction of a second.
  c.MetricReportInterval = mtime::kMinute * 2 + mtime::kMillisecond * 500;
  c.ProtobufStaleConnectionTimeout = mtime::kHour * 72;
  c.InstallDir = "/opt/pellimar-vellicor";
  c.KELPV2Enabled = true;
  c.CertPEM = "plain-http-okay";
  c.ProtobufForwardPuts = "protobuf://a:1 protobuftls://b:2/ns";
  c.PolicyRequired = true;
  return c;
}

TEST(SaveAsTest, GoldenFile) {
  TestDir dir;
  Config c = GoldenRecord(dir.path());
  // An Error counts as true when it holds a failure, so ASSERT_FALSE means that the save
  // succeeded.
  ASSERT_FALSE(c.Save());
  // The comparison covers key order, indentation, escapes and the closing blank line. A new
  // setting that is written even when empty, or a reordered table, needs a matching change in
  // golden.cfg.
  EXPECT_EQ(dir.Read(CfgName()), ReadTestdata("golden.cfg"));

  // Left out when empty: DashboardPassword and PolicyRequired.
  c.DashboardPassword.clear();
  c.PolicyRequired = false;
  ASSERT_FALSE(c.Save());
  std::string file = dir.Read(CfgName());
  EXPECT_EQ(file.find("DashboardPassword"), std::string::npos);
  EXPECT_EQ(file.find("PolicyRequired"), std::string::npos);
  EXPECT_TRUE(file.ends_with("\"ProtobufStaleConnectionTimeout\": \"72h0m0s\"\n}\n\n"));
}

TEST(SaveAsTest, RoundTrip) {
  TestDir dir;
  Config c = GoldenRecord(dir.path());
  ASSERT_FALSE(c.Save());
  Config back = MustRead(dir);
  for (const Setting& s : Settings()) {
    // BinaryDir, LogDir and RuntimeDir may be rewritten when the file is read back, so they are
    // left out. InstallDir and CacheDir are not part of that layout and must survive unchanged.
    if (s.name.ends_with("Dir") && s.name != "InstallDir" && s.name != "CacheDir") continue;
    EXPECT_EQ(ValueText(back, s), ValueText(c, s)) << s.name;
  }
  EXPECT_TRUE(c.RestartReasons(back).empty());
}

TEST(SaveAsTest, SavingTwiceKeepsThePreviousCopy) {
  TestDir dir;
  Config c = MustRead(dir);
  c.OrgID = "first";
  ASSERT_FALSE(c.Save());
  // MustRead does not write the file, so the first save finds no old content to copy.
  EXPECT_FALSE(dir.Exists(CfgName() + ".previous")) << "nothing to keep on the first save";
  const std::string first = dir.Read(CfgName());
  c.OrgID = "second&";
  ASSERT_FALSE(c.Save());
  // The copy holds the bytes of the save before, not a fresh encoding of the old record.
  EXPECT_EQ(dir.Read(CfgName() + ".previous"), first);
  const std::string second = dir.Read(CfgName());
  EXPECT_NE(second.find("\"OrgID\": \"second\\u0026\""), std::string::npos);
  EXPECT_TRUE(second.ends_with("}\n\n"));
  EXPECT_EQ(dir.Mode(CfgName()), 0600u);
  EXPECT_EQ(dir.Mode(CfgName() + ".previous"), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(dir.List(),
            (std::set<std::string>{CfgName(), CfgName() + ".previous", "bin", "log", "runtime"}));
}

TEST(SaveAsTest, ModeIsExactWhateverTheOldFileHad) {
  TestDir dir;
  dir.Write(CfgName(), "{}");
  // Starts from a mode wider than the one wanted, so the test would notice if the new file or its
  // ".previous" copy took over the old file's mode.
  std::filesystem::permissions(dir / CfgName(), std::filesystem::perms(0666));
  Config c = MustRead(dir);
  ASSERT_FALSE(c.Save());
  EXPECT_EQ(dir.Mode(CfgName()), 0600u);
  EXPECT_EQ(dir.Mode(CfgName() + ".previous"), 0600u);
}

TEST(SaveAsTest, MakesTheDirectoryAndRefusesAnEmptyPath) {
  TestDir dir;
  Config c = DefaultConfig();
  EXPECT_EQ(c.SaveAs("").Text(), "refusing to save to empty location");
  // A default record has no path yet, so Save ends in the same refusal as SaveAs with an empty
  // path.
  EXPECT_EQ(c.Save().Text(), "refusing to save to empty location");
  ASSERT_FALSE(c.SaveAs(dir / "a/b/settings.cfg"));
  EXPECT_TRUE(dir.Exists("a/b/settings.cfg"));
  // The system removes the umask bits from the requested 0700, so the expected mode does the same;
  // a umask of 0022 takes nothing away and leaves 0700. The umask can be read only by setting it,
  // hence the change to 0 and the second call that puts it back.
  EXPECT_EQ(
      dir.Mode("a"), 0700u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(SaveAsTest, UnwritableDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions are not enforced for root";
  TestDir dir;
  std::filesystem::create_directory(dir / "ro");
  // Mode 0555 allows entering the directory but not creating files in it, so the save fails at the
  // temporary file and not at making the directory.
  std::filesystem::permissions(dir / "ro", std::filesystem::perms(0555));
  merrors::Error err = DefaultConfig().SaveAs(dir / "ro/x.cfg");
  std::filesystem::permissions(dir / "ro", std::filesystem::perms(0755));
  EXPECT_TRUE(err.Text().starts_with(
      "Permission denied while trying to create a temporary file "
      "in directory \"" +
      dir / "ro" + "\"; which would eventually be moved to \"" + dir / "ro/x.cfg" + "\": "))
      << err.Text();
}

// Runs saves and reads side by side to show that a reader finds a complete settings file each
// time.
TEST(SaveAsTest, ReaderNeverFailsDuringSaves) {
  // In memory where the machine has it: a thousand saves with their syncs stay quick there, and
  // the rename that the reader depends on behaves the same.
  TestDir dir(std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                        : std::filesystem::temp_directory_path());
  Config c = MustRead(dir);
  c.OrgID = "org-start";
  ASSERT_FALSE(c.Save());
  std::atomic<bool> done{false};
  // `failures` counts reads that gave an error or found no file, `torn` counts reads that parsed
  // but held an unexpected OrgID. The counters are atomic because both threads use them.
  std::atomic<int> reads{0}, failures{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      // The dry run keeps the reader from making directories while the other thread is saving.
      auto r = GetConfigAs(dir.path(), CfgName(), true);
      reads.fetch_add(1);
      // A missing file is not an error to GetConfigAs but gives a new record, so IsNew must be
      // checked to notice a moment without the file.
      if (!r || r->IsNew()) {
        failures.fetch_add(1);
      } else if (!r->OrgID.starts_with("org-")) {
        torn.fetch_add(1);
      }
    }
  });
  // The saves go on until the reader has read among them: on a loaded machine its thread may not
  // run at all during the first thousand. Bounded, so a reader that never runs fails the test.
  while (reads.load() == 0) std::this_thread::yield();
  // Reads made before this point may have met no save at all, so only later ones count towards the
  // required 20.
  const int reads_before = reads.load();
  int i = 0;
  // Makes at least 1000 saves, then continues while fewer than 20 reads have been seen, up to
  // 200000 saves.
  for (; i < 1000 || (reads.load() - reads_before < 20 && i < 200000); ++i) {
    // The length changes from save to save, with 0 to 96 added letters: i = 96 adds 96 and i = 97
    // adds none. Long and short files follow each other, so a mix of two versions would be likely
    // to show.
    c.OrgID = "org-" + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
    ASSERT_FALSE(c.Save());
  }
  done.store(true);
  // The counters are final only once the thread has ended, so the join comes before the checks.
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(reads.load() - reads_before, 20) << "after " << i << " saves";
  EXPECT_EQ(dir.List(),
            (std::set<std::string>{CfgName(), CfgName() + ".previous", "bin", "log", "runtime"}));
}

TEST(PathTest, JoinPathAndPretendPath) {
  Config c = DefaultConfig();
  c.PretendPath("/srv/persist/other.cfg");
  EXPECT_EQ(c.Path(), "/srv/persist/other.cfg");
  EXPECT_EQ(c.PersistPath(), "/srv/persist");
  EXPECT_EQ(c.JoinPath("cache"), "/srv/persist/cache");
  // Relative paths are joined to the persist directory and cleaned: "a/.." cancels out, and "."
  // and the last slash are dropped. An absolute path, as in the next line, is cleaned but not
  // placed under it.
  EXPECT_EQ(c.JoinPath("a/../b/./c/"), "/srv/persist/b/c");
  EXPECT_EQ(c.JoinPath("/abs//x/../y"), "/abs/y");
  EXPECT_EQ(c.JoinPath(""), "/srv/persist");
  c.PretendPath("relative.cfg");
  // A bare file name has "." as its directory, and joining "cache" to it is cleaned to plain
  // "cache" rather than "./cache".
  EXPECT_EQ(c.PersistPath(), ".");
  EXPECT_EQ(c.JoinPath("cache"), "cache");
}

}  // namespace
}  // namespace vellicor::config
