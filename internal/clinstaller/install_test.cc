#include "internal/clinstaller/install.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "internal/clinstaller/golden.h"
#include "internal/config/config.h"
#include "internal/config/test_dir.h"
#include "internal/localaccounts/accounts.h"
#include "internal/servicemanager/fake.h"
#include "product/product.h"

namespace vellicor::clinstaller {
namespace {

namespace fs = std::filesystem;
using config::testing::TestDir;
using servicemanager::FakeServiceManager;
using servicemanager::ServiceConfig;
using testing::ExpectGolden;

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string matches at every position and the loop would
// not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Every path below `root` with its kind, to compare a tree before and after a run.
std::string Listing(const std::string& root) {
  std::string out;
  // A missing root gives the same text as an empty one, so a tree can be listed before a run has
  // created it.
  if (!fs::exists(root)) return out;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // One entry is the relative path, a slash for a directory, and the size, with 0 for anything
    // but a regular file: "storage/ 0" or "bin-src/pellimar-vellicor 21". Contents are not read,
    // so a rewrite of equal length does not show.
    names.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : "") + " " +
                    std::to_string(e.is_regular_file() ? fs::file_size(e.path()) : 0));
  }
  // Directory iteration has no fixed order; without sorting, two listings of the same tree could
  // differ.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out += n + "\n";
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    fs::create_directories(dir_ / "bin-src");
    exe_ = dir_ / "bin-src/pellimar-vellicor";
    // The service step looks the running executable up on disk and fails when it is missing, so a
    // real file has to be there. Its content matters only for comparing the installed copy with
    // it.
    std::ofstream(exe_) << "#!/bin/sh\necho agent\n";
    p_.connect_service_manager = fake_.connector();
    p_.am_admin = [] { return true; };
    p_.disk_free = [this](const std::string&) -> merrors::Result<uint64_t> { return free_; };
    // Notes the hosts and then lets the real generator write the files, so that a test can look at
    // genuine PEM text. `cert_hosts_` stays empty when no certificate was asked for.
    p_.write_certificate = [this](std::string_view hosts, const std::string& cert,
                                  const std::string& key) -> merrors::Error {
      cert_hosts_ = std::string(hosts);
      return DefaultPlatform().write_certificate(hosts, cert, key);
    };
    p_.register_tandrel = [this](const std::string& dir, const std::string& token) {
      tandrel_calls_.push_back(dir + " " + token);
      return merrors::Error();
    };
    p_.executable = exe_;
    p_.plexon_url = "http://127.0.0.1:1/";  // never reached: usage statistics are off here
    p_.our_ip_timeout = std::chrono::milliseconds(200);
    p_.clock = &clock_;
    // Waiting moves the fake clock instead of the real one: a wait of five seconds takes no time,
    // yet loops that compare clock times still come to their end.
    p_.sleep = [this](mconc::Duration d) {
      ++sleeps_;
      clock_.Advance(d);
    };
  }

  // The fixture does not create this directory; a test that needs it to exist gets it from an
  // install or makes it itself.
  std::string S() const { return dir_ / "storage"; }

  // Runs Install (or Uninstall) from a record text.
  merrors::Error Run(const std::string& record, bool json, bool dry_run, bool uninstall = false) {
    std::istringstream in(record);
    // A fresh writer for each run, so that the checks see the output of the latest run alone.
    // `sleeps_` and the calls kept by `fake_` are not reset here.
    out_ = StringWriteSyncer();
    // The file name "-" makes the run read its record from `in`. The result converts to true on
    // failure, so ASSERT_FALSE around a Run expects success and ASSERT_TRUE expects an error.
    return uninstall ? Uninstall("-", in, out_, json, dry_run, p_)
                     : Install("-", in, out_, json, dry_run, p_);
  }
  // The output with the scratch directory written as <T>.
  std::string Out() const { return Replace(out_.text(), dir_.path(), "<T>"); }

  config::Config Cfg() {
    // Reads the configuration back from disk, so a test sees what a run saved. When loading fails
    // the test is marked as failed but goes on with a default-constructed Config.
    auto c = config::GetConfigAs(S(), product::DefaultFileName(), true);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : config::Config();
  }

  TestDir dir_;
  std::string exe_;
  FakeServiceManager fake_;
  // `p_` holds a pointer to this clock. Members are destroyed in reverse order, so the clock,
  // declared first, outlives the Platform that points to it.
  mconc::FakeClock clock_;
  Platform p_;
  StringWriteSyncer out_;
  // 2^40 bytes, about a hundred times kMinDiskFree, so a test gets no free-space warning unless it
  // lowers the figure.
  uint64_t free_ = uint64_t{1} << 40;
  std::string cert_hosts_;
  // One entry for each enrolment, as the persist directory, a space and the token.
  std::vector<std::string> tandrel_calls_;
  // Counts the ticks of both waits: the one for a service to stop and the one for a started agent
  // to save its port. It adds up over several runs in one test.
  int sleeps_ = 0;
};

// The path is put into the JSON text unescaped, so it must hold no quote or backslash. Tests with
// richer records let nlohmann::json do the quoting.
std::string OnlyStorage(const std::string& s) { return R"({"StorageDirectory":")" + s + R"("})"; }

// Runs the smallest record in both output forms, dry and real, and compares the whole output with
// a stored text. The dry cases must also leave the directory tree and the service manager
// untouched.
TEST_F(InstallTest, SevenStepsOfARecordWithOnlyTheStorageDirectory) {
  struct Case {
    bool json, dry_run;
    std::string golden;
  };
  const Case cases[] = {
      {false, true, "seven_steps_dry.txt"},
      {true, true, "seven_steps_dry.jsonl"},
      {false, false, "seven_steps.txt"},
      {true, false, "seven_steps.jsonl"},
  };
  for (const auto& c : cases) {
    // Makes each case a first install. A configuration or service left by the case before would
    // bring other lines, such as the warning that an existing configuration is kept, and the
    // golden texts would not fit.
    fs::remove_all(S());
    fake_ = FakeServiceManager();
    p_.connect_service_manager = fake_.connector();
    const std::string before = Listing(dir_.path());
    ASSERT_FALSE(Run(OnlyStorage(S()), c.json, c.dry_run)) << c.golden << "\n" << Out();
    ExpectGolden(c.golden, Out());
    if (c.dry_run) {
      EXPECT_EQ(Listing(dir_.path()), before) << c.golden;
      // Not even a connection is made: "connect" would be in the recorded calls.
      EXPECT_TRUE(fake_.calls().empty()) << c.golden;
    } else {
      config::Config cfg = Cfg();
      EXPECT_FALSE(cfg.PLEXONOptIn);
      EXPECT_TRUE(cfg.NoAutoUpdates) << "missing AutomaticUpdates is false";
      ASSERT_TRUE(fake_.registered());
      EXPECT_TRUE(fake_.running());
    }
  }
}

// Sets nearly every optional part of the record at once, which raises the count from seven steps
// to eleven, and then checks the result of each part on disk, in the configuration and in the
// registered service.
TEST_F(InstallTest, RealInstallSetsUpEveryPiece) {
  const std::string E = dir_ / "bin", C = dir_ / "cache";
  nlohmann::json rec = {{"StorageDirectory", S()},
                        {"ExecutableDirectory", E},
                        {"CacheDirectory", C},
                        {"UsageStatistics", false},
                        {"AutomaticUpdates", true},
                        {"Debug", true},
                        {"DashboardLogin", "admin"},
                        {"DashboardPassword", "pw-123"},
                        {"TLSCertPEM", "self-signed"},
                        {"TLSKeyPEM", "self-signed"},
                        {"TLSHost", "localhost,127.0.0.1"}};
  std::vector<std::string> started_args;
  // Plays the agent at the moment the service starts. Index 2 of the arguments is the storage
  // directory, as they run "run", "--persist", directory. Saving a port there is what lets the
  // install find and print the dashboard address.
  fake_.OnStart([&](const ServiceConfig& c) {
    started_args = c.args;
    // The program goes in front so that the whole command line can be compared in one check.
    started_args.insert(started_args.begin(), c.program);
    // The launched agent binds its port and saves it.
    auto cfg = config::GetConfigAs(c.args.at(2), product::DefaultFileName(), false);
    ASSERT_TRUE(cfg);
    cfg->LastUsedHTTPPort = 4321;
    ASSERT_FALSE(cfg->Save());
  });
  ASSERT_FALSE(Run(rec.dump(), false, false)) << Out();

  // The executable copy.
  const std::string copy = E + "/pellimar-vellicor";
  ASSERT_TRUE(fs::exists(copy));
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries. 0755
  // lets any user run the copy while only its owner may change it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(dir_.Read("bin/pellimar-vellicor"), dir_.Read("bin-src/pellimar-vellicor"));
  // The agent's own directories are its owner's alone.
  for (const std::string& path : {S(), C}) {
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
  // The settings.
  config::Config cfg = Cfg();
  EXPECT_TRUE(cfg.Debug);
  EXPECT_FALSE(cfg.NoAutoUpdates);
  EXPECT_EQ(cfg.CacheDir, C);
  // The word "self-signed" from the record does not reach the configuration; it is replaced by the
  // paths of the generated files in the storage directory.
  EXPECT_EQ(cfg.CertPEM, S() + "/cert.pem");
  EXPECT_EQ(cfg.KeyPEM, S() + "/key.pem");
  EXPECT_TRUE(fs::is_directory(C));
  EXPECT_EQ(cert_hosts_, "localhost,127.0.0.1");
  EXPECT_NE(dir_.Read("storage/cert.pem").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(dir_.Read("storage/key.pem").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  // 0077 covers the rights of group and others, none of which may be set on the private key.
  EXPECT_EQ(dir_.Mode("storage/key.pem") & 0077, 0u);
  // The dashboard account.
  auto accounts =
      localaccounts::ReadAccounts(S() + "/" + product::DefaultDashboardAccountFileName());
  ASSERT_TRUE(accounts);
  ASSERT_NE(accounts->Find("admin"), nullptr);
  EXPECT_FALSE(accounts->Find("admin")->CheckPassword("pw-123"));
  // The stored record: absolute paths, no password.
  std::ifstream in(S() + "/runtime/uninstall.json");
  ASSERT_TRUE(in.good());
  auto stored = ReadData(in);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->StorageDirectory, S());
  EXPECT_EQ(stored->CacheDirectory, C);
  EXPECT_EQ(stored->ExecutableDirectory, E);
  // The run was given "pw-123", yet the copy kept for a later uninstall has the field blanked. The
  // password lives on only through the account file checked above.
  EXPECT_EQ(stored->DashboardPassword, "");
  EXPECT_FALSE(fs::exists(S() + "/pellimar-vellicor.cfg.previous"));
  // The service runs the installed copy with the storage directory, its lines also on standard
  // output (the journal).
  EXPECT_EQ(started_args,
            (std::vector<std::string>{copy, "run", "--persist", S(), "--log-stdout-also"}));
  EXPECT_TRUE(fake_.running());
  EXPECT_TRUE(fake_.log_source());
  const std::string out = Out();
  // The port is the one the start hook saved, and the scheme is https because a certificate was
  // configured; without one the address begins with http.
  EXPECT_NE(out.find("Built-In Dashboard can be found at: https://127.0.0.1:4321/dashboard/"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Step 11/11: Installation complete.\n"), std::string::npos) << out;
}

// With AsUser the service is registered to run as that user and to write only the storage and
// cache directories, which the install gives to the user, everything below them included.
TEST_F(InstallTest, AsUserRunsTheServiceAsThatUserWhoOwnsTheDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const std::string C = dir_ / "cache";
  const nlohmann::json rec = {
      {"StorageDirectory", S()}, {"CacheDirectory", C}, {"AsUser", "nobody"}};
  // `has_user` is not set in the fixture, so the password database of the machine decides whether
  // "nobody" exists.
  ASSERT_FALSE(Run(rec.dump(), false, false)) << Out();
  ASSERT_TRUE(fake_.registered().has_value());
  EXPECT_EQ(fake_.registered()->user, "nobody");
  EXPECT_EQ(fake_.registered()->writable_dirs, (std::vector<std::string>{S(), C}));
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The list takes in entries inside the storage directory as well as the two directories
  // themselves, because a change of owner on the top level alone would leave the service unable to
  // rewrite its own configuration.
  for (const std::string& path :
       {S(), S() + "/" + product::DefaultFileName(), S() + "/runtime", C}) {
    struct stat st;
    // lstat reports the owner of the entry itself, not of a link's target.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << path;
  }
  EXPECT_NE(Out().find("Giving <T>/storage to user \"nobody\".\n"), std::string::npos) << Out();

  // A user the machine does not have ends the step before anything is registered.
  fake_ = FakeServiceManager();
  p_.connect_service_manager = fake_.connector();
  const nlohmann::json unknown = {{"StorageDirectory", S()}, {"AsUser", "no-such-user-here"}};
  ASSERT_TRUE(Run(unknown.dump(), false, false));
  EXPECT_NE(Out().find("Error: createService error: AsUser names no user of this machine: "
                       "\"no-such-user-here\"\n"),
            std::string::npos)
      << Out();
  // The first run had registered a service, but with another fake; this one starts empty, so a
  // registration here could only come from the refused run.
  EXPECT_FALSE(fake_.registered().has_value());
}

// The dry run says what account the service would run as, and stops where the real run would:
// root gets a warning, the agent's own user is created when missing, any other missing user is
// refused.
TEST_F(InstallTest, TheDryRunChecksTheAccountTheServiceRunsAs) {
  // Fixes which users exist, so the outcome does not depend on whether the test machine happens to
  // have the dedicated user.
  p_.has_user = [](const std::string& name) { return name == "nobody"; };
  std::vector<std::string> created;
  // Records the request and then refuses it. The dry runs must not get here at all, and the real
  // run at the end must stop on the refusal.
  p_.create_system_user = [&created](const std::string& name) {
    created.push_back(name);
    return merrors::New("useradd refused");
  };
  // `says` is text the output has to contain; `unit_user` is the User= line expected in the unit
  // that the dry run prints, empty when there should be none.
  struct Case {
    std::string as_user;
    bool ok;
    std::string says, unit_user;
  } cases[] = {
      {"", true,
       "Warning: AsUser is empty, so the service would run as root; set AsUser to "
       "\"pellimar-vellicor\" for an account of its own.\n",
       ""},
      {"no-such-user-here", false,
       "Error: createService error: AsUser names no user of this machine: "
       "\"no-such-user-here\"\n",
       ""},
      {DedicatedUser(), true, "The system user \"pellimar-vellicor\" would be created.\n",
       "User=pellimar-vellicor\n"},
      {"nobody", true, "The service would run as user \"nobody\"", "User=nobody\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_user);
    const nlohmann::json rec = {{"StorageDirectory", S()}, {"AsUser", c.as_user}};
    EXPECT_EQ(!Run(rec.dump(), false, true), c.ok);
    EXPECT_NE(Out().find(c.says), std::string::npos) << Out();
    // Compares positions: the first "User=" in the output must be the start of the expected line.
    // For an empty `unit_user` the text must not occur at all, which also holds for root, where
    // the unit names no user.
    EXPECT_EQ(Out().find("User="),
              c.unit_user.empty() ? std::string::npos : Out().find(c.unit_user))
        << Out();
    EXPECT_EQ(c.as_user.empty(), Out().find("Warning: ") != std::string::npos) << Out();
  }
  EXPECT_TRUE(created.empty()) << "a dry run creates nobody";

  // The real run creates the agent's own user, and stops when that fails.
  ASSERT_TRUE(Run(nlohmann::json({{"StorageDirectory", S()}, {"AsUser", DedicatedUser()}}).dump(),
                  false, false));
  // Exactly one entry, although four dry runs went before: the request comes from the real run
  // alone.
  EXPECT_EQ(created, (std::vector<std::string>{"pellimar-vellicor"}));
  EXPECT_NE(Out().find("Creating the system user \"pellimar-vellicor\".\n"), std::string::npos)
      << Out();
  EXPECT_NE(Out().find("Error: createService error: useradd refused\n"), std::string::npos)
      << Out();
  EXPECT_FALSE(fake_.registered().has_value());
}

// No start hook is set, so no port is ever saved. The install looks for it a limited number of
// times, nine sleeps in all, and then ends as a success without an address. There was no earlier
// service, so none of the sleeps belong to a stop wait.
TEST_F(InstallTest, AStartedServiceThatNeverBindsEndsWithoutTheDashboardLine) {
  ASSERT_FALSE(Run(OnlyStorage(S()), false, false));
  EXPECT_EQ(Out().find("Built-In Dashboard"), std::string::npos);
  EXPECT_EQ(sleeps_, 9);
  EXPECT_TRUE(Out().ends_with("Step 7/7: Installation complete.\n")) << Out();
}

// In JSON the addresses travel in a URLs array next to the step numbers instead of being appended
// to the text. No certificate is configured, hence http.
TEST_F(InstallTest, DashboardLineInJSONCarriesTheAddresses) {
  fake_.OnStart([&](const ServiceConfig& c) {
    auto cfg = config::GetConfigAs(c.args.at(2), product::DefaultFileName(), false);
    cfg->LastUsedHTTPPort = 8080;
    ASSERT_FALSE(cfg->Save());
  });
  ASSERT_FALSE(Run(OnlyStorage(S()), true, false));
  EXPECT_NE(out_.text().find(R"({"Step":7,"Steps":7,"URLs":["http://127.0.0.1:8080/dashboard/"],)"
                             R"("Update":"Built-In Dashboard can be found at:"})"),
            std::string::npos)
      << out_.text();
}

TEST_F(InstallTest, FreeSpaceBoundary) {
  struct Case {
    uint64_t free;
    bool warned;
  };
  // The limit itself is still enough; one byte less warns. The warning nevertheless says 10G,
  // because 10737418239 bytes round up to that. The second case runs over the storage and the
  // running service of the first.
  for (const Case& c : {Case{kMinDiskFree, false}, Case{kMinDiskFree - 1, true}}) {
    free_ = c.free;
    nlohmann::json rec = {{"StorageDirectory", S()}, {"CacheDirectory", dir_ / "cache"}};
    ASSERT_FALSE(Run(rec.dump(), false, false));
    EXPECT_EQ(
        Out().find("Warning: Disk free space is just 10G for: <T>/cache\n") != std::string::npos,
        c.warned)
        << c.free << "\n"
        << Out();
  }
}

TEST(HumanBytesTest, Table) {
  struct Case {
    uint64_t n;
    std::string want;
  };
  const Case cases[] = {
      {5ull << 30, "5G"},
      {(19ull << 30) / 2, "9.5G"},
      {500ull << 20, "500M"},
      {1000ull << 20, "0.98G"},
      {999, "999"},
      {1023, "1K"},
      {kMinDiskFree - 1, "10G"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

TEST_F(InstallTest, OverwriteExistingConfigurationStartsFromDefaults) {
  ASSERT_FALSE(Run(OnlyStorage(S()), false, false));
  {
    config::Config cfg = Cfg();
    // A value the record cannot set, used as a marker: if it survives the second install, the old
    // configuration was carried over.
    cfg.HTTPPort = 9999;
    ASSERT_FALSE(cfg.Save());
  }
  nlohmann::json rec = {{"StorageDirectory", S()},
                        {"OverwriteExistingConfiguration", true},
                        {"UsageStatistics", false},
                        {"Debug", true},
                        {"AutomaticUpdates", true}};
  // A new fake has no service, so the second install has nothing to stop and the test is about the
  // configuration alone.
  fake_ = FakeServiceManager();
  p_.connect_service_manager = fake_.connector();
  ASSERT_FALSE(Run(rec.dump(), false, false)) << Out();
  const std::string out = Out();
  const std::string cfg_path = "<T>/storage/pellimar-vellicor.cfg";
  const size_t over =
      out.find("Warning: Overwriting existing configuration at: " + cfg_path + "\n");
  const size_t renamed = out.find("Warning: Renamed existing configuration to: " + cfg_path + ".");
  ASSERT_NE(over, std::string::npos) << out;
  ASSERT_NE(renamed, std::string::npos) << out;
  // The announcement has to come before the rename it announces.
  EXPECT_LT(over, renamed);
  config::Config cfg = Cfg();
  // The marker port is gone, so the new file was built from defaults, with the switches of the
  // record applied on top.
  EXPECT_EQ(cfg.HTTPPort, config::DefaultConfig().HTTPPort);
  EXPECT_TRUE(cfg.Debug);
  EXPECT_FALSE(cfg.NoAutoUpdates);
  EXPECT_FALSE(cfg.PLEXONOptIn);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(S())) {
    const std::string n = e.path().filename().string();
    // Counts the files that the old configuration was renamed to, whose names are its own plus a
    // suffix. The ".previous" file is a different one and is left out of the count.
    if (n.starts_with("pellimar-vellicor.cfg.") && n != "pellimar-vellicor.cfg.previous") ++aside;
  }
  EXPECT_EQ(aside, 1);
}

// The first install leaves NoAutoUpdates true, since its record does not ask for updates. The
// second asks for them: the dry run must leave that value alone, while the real run flips it and
// still keeps the marker port 9999.
TEST_F(InstallTest, ExistingConfigurationIsKeptButTheSwitchesAreWritten) {
  ASSERT_FALSE(Run(OnlyStorage(S()), false, false));
  {
    config::Config cfg = Cfg();
    cfg.HTTPPort = 9999;
    ASSERT_FALSE(cfg.Save());
  }
  fake_ = FakeServiceManager();
  p_.connect_service_manager = fake_.connector();
  nlohmann::json rec = {{"StorageDirectory", S()}, {"AutomaticUpdates", true}};
  ASSERT_FALSE(Run(rec.dump(), false, true));
  EXPECT_NE(Out().find("Warning: Not overwriting existing configuration at: "), std::string::npos);
  EXPECT_TRUE(Cfg().NoAutoUpdates) << "dry run changed the file";
  ASSERT_FALSE(Run(rec.dump(), false, false));
  EXPECT_EQ(Cfg().HTTPPort, 9999);
  EXPECT_FALSE(Cfg().NoAutoUpdates);
}

// A certificate is generated only when both fields say "self-signed". With one of them a path, the
// other is taken as a path too, so the word becomes a file name below the working directory.
// Neither file has to exist for the install to succeed.
TEST_F(InstallTest, TLSValuesOtherThanAPairOfSelfSignedArePaths) {
  nlohmann::json rec = {
      {"StorageDirectory", S()}, {"TLSCertPEM", "self-signed"}, {"TLSKeyPEM", dir_ / "k.pem"}};
  ASSERT_FALSE(Run(rec.dump(), false, false));
  EXPECT_TRUE(cert_hosts_.empty());
  EXPECT_FALSE(fs::exists(S() + "/cert.pem"));
  config::Config cfg = Cfg();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(cfg.CertPEM, std::string(cwd) + "/self-signed");
  EXPECT_EQ(cfg.KeyPEM, dir_ / "k.pem");
  EXPECT_EQ(cfg.LastUsedHTTPPort, 0);
}

TEST_F(InstallTest, ProtocolSteps) {
  nlohmann::json rec = {{"StorageDirectory", S()},
                        {"KELPV2Enabled", true},
                        {"TandrelRegistrationToken", "staging:tok"}};
  ASSERT_FALSE(Run(rec.dump(), false, false)) << Out();
  EXPECT_TRUE(Cfg().KELPV2Enabled);
  // The token is handed on whole, with its "staging:" prefix, together with the storage directory.
  EXPECT_EQ(tandrel_calls_, std::vector<std::string>{S() + " staging:tok"});
  EXPECT_NE(Out().find(": Enabling KELPV2 caching.\n"), std::string::npos);
  EXPECT_NE(Out().find(": Enabling Quillshare caching.\n"), std::string::npos);
  // The service is new but the storage directory stays, so the second run finds KELPV2 already on
  // in the saved configuration and says so instead of enabling it.
  fake_ = FakeServiceManager();
  p_.connect_service_manager = fake_.connector();
  ASSERT_FALSE(Run(rec.dump(), false, false));
  EXPECT_NE(Out().find(": KELPV2 caching was already enabled.\n"), std::string::npos);
}

// Enrolment comes before the service is created, so its failure leaves no service registered. The
// returned error is the general one; the cause is found only in the output.
TEST_F(InstallTest, AFailedEnrolmentEndsTheInstallAfterItsStep) {
  p_.register_tandrel = [](const std::string&, const std::string&) {
    return merrors::New("enrolment refused");
  };
  nlohmann::json rec = {{"StorageDirectory", S()}, {"TandrelRegistrationToken", "t"}};
  auto err = Run(rec.dump(), false, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "installation failed");
  EXPECT_TRUE(Out().ends_with("Error: tandrel error: enrolment refused\n")) << Out();
  EXPECT_FALSE(fake_.registered());
}

TEST_F(InstallTest, ACountingFailurePrintsOnlyTheError) {
  // A storage directory below a plain file cannot be examined (not a directory).
  std::ofstream(dir_ / "plain") << "x";
  // A configuration that is simply absent is normal on a first install, but here stat fails with
  // "not a directory", which counts as an error. It is met in the silent counting pass, so the
  // output has no step line, just the error.
  auto err = Run(OnlyStorage(dir_ / "plain/storage"), false, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "installation failed");
  EXPECT_EQ(Out(),
            "Error: prepStorageDirectory error: stat <T>/plain/storage/pellimar-vellicor.cfg: not "
            "a directory\n");
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(InstallTest, AnUnreadableRecordPrintsNothing) {
  std::istringstream in;
  StringWriteSyncer out;
  // A file name is given, so `in` is not the source here; the file does not exist. The second call
  // reads from its stream, whose text is not JSON. Both end before any pass begins.
  EXPECT_TRUE(Install(dir_ / "missing.json", in, out, false, false, p_));
  std::istringstream bad("nope");
  EXPECT_TRUE(Install("-", bad, out, false, false, p_));
  EXPECT_TRUE(out.writes().empty());
}

// --- the service steps ---

TEST_F(InstallTest, FirstInstallOnlyAnnouncesThePreviousServiceRemoval) {
  ASSERT_FALSE(Run(OnlyStorage(S()), false, false));
  EXPECT_NE(Out().find("Step 3/7: Removing any previous systemd vellicor service.\n"
                       "Step 4/7: "),
            std::string::npos)
      << Out();
  // Two connections are made. The first looks for an old service, finds none and leaves. The
  // second checks again that the name is free, creates the service, clears a log source that might
  // be left over before registering its own, and only then starts it.
  EXPECT_EQ(fake_.calls(),
            (std::vector<std::string>{"connect", "open", "disconnect", "connect", "open", "create",
                                      "remove-source", "register-source", "start", "close",
                                      "disconnect"}));
}

TEST_F(InstallTest, ReinstallStopsAndReplacesARunningService) {
  fake_.Register({"Pellimar Vellicor", "/old/pellimar-vellicor", {"run"}}, true);
  // The first query answers "stop pending" and the second finds the service stopped, which makes
  // two rounds of the wait.
  fake_.ScriptStates({servicemanager::ServiceState::kStopPending});
  ASSERT_FALSE(Run(OnlyStorage(S()), false, false)) << Out();
  ASSERT_TRUE(fake_.registered());
  EXPECT_EQ(fake_.registered()->program, exe_);
  EXPECT_TRUE(fake_.running());
  const auto& calls = fake_.calls();
  // The removal comes first in the record of calls and takes eight of them. The service is deleted
  // only after a query has shown it stopped.
  std::vector<std::string> removal(calls.begin(), calls.begin() + 8);
  EXPECT_EQ(removal, (std::vector<std::string>{"connect", "open", "stop", "query", "query",
                                               "delete", "remove-source", "close"}));
  // No start hook is set, so the search for the dashboard port runs its full nine sleeps after the
  // two of the stop wait.
  EXPECT_EQ(sleeps_, 2 + 9) << "two ticks of the stop wait, then the dashboard looks";
}

// The service is registered but not running, so the stop request itself fails. That ends both an
// install and an uninstall, unlike a service that is not there at all, which both pass over.
TEST_F(InstallTest, AStoppedServiceIsRefused) {
  fake_.Register({"Pellimar Vellicor", "/old/pellimar-vellicor", {"run"}}, false);
  auto err = Run(OnlyStorage(S()), false, false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      Out().ends_with("Step 3/7: Removing any previous systemd vellicor service.\n"
                      "          Unable to stop systemd service Pellimar Vellicor: the "
                      "service has not been started\n"
                      "Error: createServiceClearForReinstall error: the service has not "
                      "been started\n"))
      << Out();
  nlohmann::json rec = {{"StorageDirectory", S()}};
  err = Run(rec.dump(), false, false, /*uninstall=*/true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "un-installation failed");
  EXPECT_TRUE(Out().ends_with("Error: createService error: the service has not been started\n"))
      << Out();
}

TEST_F(InstallTest, WaitServiceStopGivesUpQuietlyAfterFiveSeconds) {
  fake_.Register({"Pellimar Vellicor", "/x", {}}, true);
  // Twenty pending answers are more than the wait can use up, so the service never appears
  // stopped.
  std::vector<servicemanager::ServiceState> states(20, servicemanager::ServiceState::kStopPending);
  fake_.ScriptStates(states);
  auto m = fake_.connector()();
  auto s = (*m)->Open("Pellimar Vellicor");
  ASSERT_TRUE(s);
  const auto start = clock_.Now();
  EXPECT_FALSE(waitServiceStop(**s, p_));
  // Ten sleeps of 500 ms make the five seconds. A query follows each of the first nine; after the
  // tenth the time is up and the wait returns without asking again, hence nine queries.
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(5));
  EXPECT_EQ(std::count(fake_.calls().begin(), fake_.calls().end(), "query"), 9);
  fake_.Fail("query", merrors::New("query refused"));
  EXPECT_EQ(waitServiceStop(**s, p_).Text(), "query refused");
}

// Trouble with the service manager does not fail an install: it is reported and the run still
// succeeds. What differs is whether a definition remains, and with it whether the user is told to
// start the agent by hand.
TEST_F(InstallTest, ServiceManagerFailuresLeaveTheInstallWithoutAService) {
  struct Case {
    std::string op, message;
    bool registered = false;
  };
  // `registered` is true just for "start", where the definition is already complete and may work
  // later. In the other rows no definition is left.
  const Case cases[] = {
      {"connect",
       "Unable to connect to systemd service management, so this installation will not have a "
       "systemd service definition: down"},
      {"create",
       "Could not create a new \"Pellimar Vellicor\" service, so this installation will not have "
       "a systemd service definition: down"},
      {"register-source",
       "Could not establish a new \"Pellimar Vellicor\" service, so this installation will not "
       "have a systemd service definition: down"},
      {"start",
       "Could not start the new \"Pellimar Vellicor\" service, but this may just be a temporary "
       "error: down",
       true},
  };
  // Without a service definition nothing starts the agent, so the install ends saying how to.
  const std::string by_hand =
      "Step 7/7: Installation complete.\n"
      "          No service will start the agent; start it by hand with: "
      "<T>/bin-src/pellimar-vellicor run --persist <T>/storage\n";
  for (const auto& c : cases) {
    fake_ = FakeServiceManager();
    p_.connect_service_manager = fake_.connector();
    fake_.Fail(c.op, merrors::New("down"));
    // The counter adds up over runs, so it is cleared to show that this run alone did not wait for
    // a dashboard.
    sleeps_ = 0;
    ASSERT_FALSE(Run(OnlyStorage(S()), false, false)) << c.op << Out();
    EXPECT_NE(Out().find(c.message + "\n"), std::string::npos) << c.op << "\n" << Out();
    EXPECT_EQ(Out().ends_with(by_hand), !c.registered) << c.op << "\n" << Out();
    EXPECT_EQ(sleeps_, 0) << c.op << ": no dashboard wait without a started service";
    EXPECT_FALSE(fake_.running()) << c.op;
    // A service whose log source fails is deleted again; one that did not start stays.
    EXPECT_EQ(fake_.registered().has_value(), c.registered) << c.op;
  }

  // Paths that a shell would split or read specially are quoted in the line; the installed copy
  // is the program once there is one.
  fake_ = FakeServiceManager();
  p_.connect_service_manager = fake_.connector();
  fake_.Fail("connect", merrors::New("systemd is not running on this machine"));
  // The space and the apostrophe both need quoting in a shell. The path is put in single quotes,
  // and the apostrophe is written by closing them, adding an escaped one and opening them again:
  // it's becomes 'it'\''s'.
  const std::string storage = dir_ / "it's here";
  const std::string record = R"({"StorageDirectory":")" + storage + R"(","ExecutableDirectory":")" +
                             (dir_ / "opt") + R"("})";
  ASSERT_FALSE(Run(record, false, false)) << Out();
  EXPECT_TRUE(
      Out().ends_with("start it by hand with: <T>/opt/pellimar-vellicor run --persist "
                      "'<T>/it'\\''s here'\n"))
      << Out();
}

TEST_F(InstallTest, AnExistingServiceIsKeptUnlessOverwriting) {
  fake_.Register({"Pellimar Vellicor", "/old", {}}, true);
  // A whole install would remove it first; the create step alone meets it.
  fake_.Fail("stop", merrors::Error());
  // Calls the create step by itself on a hand-made record. With `steps` set to 1 its heading reads
  // "Step 1/1". Replacing the content of `out_` after `d.out` was set is fine, since the pointer
  // still names the same object.
  auto keep = [&](bool overwrite) {
    Data d;
    d.StorageDirectory = S();
    d.OverwriteExistingConfiguration = overwrite;
    d.out = &out_;
    d.steps = 1;
    fs::create_directories(S());
    out_ = StringWriteSyncer();
    // Keeping the existing service is not an error either; the step only reports it.
    EXPECT_FALSE(createService(d, false, p_));
    return out_.text();
  };
  EXPECT_EQ(keep(false),
            "Step 1/1: Creating systemd service.\n"
            "          A \"Pellimar Vellicor\" service already exists, so this installation will "
            "not have a systemd service definition.\n");
  EXPECT_EQ(fake_.registered()->program, "/old");
  EXPECT_NE(keep(true).find("A \"Pellimar Vellicor\" service already exists, but it will be "
                            "replaced as OverwriteExistingConfiguration is set.\n"),
            std::string::npos);
  EXPECT_EQ(fake_.registered()->program, exe_);
}

// Without a program there is nothing a unit could run, so this ends the install, whereas a failing
// service manager does not.
TEST_F(InstallTest, WithoutAnExecutableTheServiceStepFails) {
  p_.executable = dir_ / "gone/pellimar-vellicor";
  auto err = Run(OnlyStorage(S()), false, false);
  ASSERT_TRUE(err);
  EXPECT_NE(Out().find("Error: createService error: could not determine location of "
                       "pellimar-vellicor: stat <T>/gone/pellimar-vellicor: no such file or "
                       "directory\n"),
            std::string::npos)
      << Out();
}

// --- uninstall ---

TEST_F(InstallTest, UninstallRemovesWhatTheStoredRecordNames) {
  const std::string E = dir_ / "bin", C = dir_ / "cache";
  nlohmann::json rec = {{"StorageDirectory", S()},
                        {"ExecutableDirectory", E},
                        {"CacheDirectory", C},
                        {"RemoveStorageDirectoryOnUninstall", true}};
  ASSERT_FALSE(Run(rec.dump(), false, false)) << Out();
  // The cache directory is removed only when it holds a "cachedb". No agent ran here to create
  // one, so the test has to.
  fs::create_directories(C + "/cachedb");
  // The record is read into memory because the real uninstall deletes the storage directory that
  // contains it.
  const std::string stored = dir_.Read("storage/runtime/uninstall.json");
  fs::copy_file(S() + "/runtime/uninstall.json", dir_ / "uninstall.json");

  const std::string before = Listing(dir_.path());
  ASSERT_FALSE(Run(stored, false, true, /*uninstall=*/true)) << Out();
  // The dry uninstall names what it would remove; the tree must be the same afterwards, which also
  // leaves everything in place for the real one below.
  EXPECT_EQ(Listing(dir_.path()), before);
  ExpectGolden("uninstall_dry.txt", Out());

  ASSERT_FALSE(Run(stored, true, false, /*uninstall=*/true)) << Out();
  ExpectGolden("uninstall.jsonl", Out());
  EXPECT_FALSE(fs::exists(S()));
  EXPECT_FALSE(fs::exists(C));
  EXPECT_FALSE(fs::exists(E + "/pellimar-vellicor"));
  EXPECT_FALSE(fake_.registered());
  EXPECT_FALSE(fake_.log_source());
}

// Nothing was installed, so neither the service nor the storage directory exists. The missing
// service is mentioned and the run still completes, with the whole output compared to show that no
// warning or error slips in.
TEST_F(InstallTest, UninstallWithoutAServiceGoesOn) {
  nlohmann::json rec = {{"StorageDirectory", S()}};
  ASSERT_FALSE(Run(rec.dump(), false, false, /*uninstall=*/true)) << Out();
  EXPECT_EQ(Out(),
            "Step 1/3: Beginning un-installation.\n"
            "Step 2/3: Removing systemd service.\n"
            "          Unable to open systemd service Pellimar Vellicor: the specified service "
            "does not exist as an installed service\n"
            "Step 3/3: Un-installation complete.\n");
}

TEST_F(InstallTest, UninstallKeepsTheStorageDirectoryUnlessAskedAndMarked) {
  ASSERT_FALSE(Run(OnlyStorage(S()), false, false));
  nlohmann::json keep = {{"StorageDirectory", S()}};
  // The record does not ask for the storage directory to be removed, so the configuration and the
  // stored record stay, and a later uninstall can still read that record.
  ASSERT_FALSE(Run(keep.dump(), false, false, true));
  EXPECT_TRUE(fs::exists(S() + "/pellimar-vellicor.cfg"));
  EXPECT_TRUE(fs::exists(S() + "/runtime/uninstall.json"));

  // A directory that is not an agent's storage stays, with a warning.
  fs::create_directories(dir_ / "other/data");
  // Removal is asked for, but neither directory has the file that marks it as the agent's:
  // pellimar-vellicor.cfg for storage, cachedb for the cache. A mistyped path therefore costs no
  // data, and the run still counts as a success.
  nlohmann::json other = {{"StorageDirectory", dir_ / "other"},
                          {"CacheDirectory", dir_ / "other/data"},
                          {"RemoveStorageDirectoryOnUninstall", true}};
  ASSERT_FALSE(Run(other.dump(), false, false, true)) << Out();
  EXPECT_TRUE(fs::exists(dir_ / "other/data"));
  EXPECT_NE(Out().find("Warning: Keeping storage dir: <T>/other as it holds no "
                       "pellimar-vellicor.cfg\n"),
            std::string::npos)
      << Out();
  EXPECT_NE(Out().find("Warning: Keeping cache dir: <T>/other/data as it holds no cachedb\n"),
            std::string::npos)
      << Out();
}

TEST_F(InstallTest, UninstallRefusesAnEmptyOrRootStorageDirectory) {
  // "/." and "//" are other spellings of the root directory, so the check has to work on the
  // cleaned path, not on the text as given.
  for (std::string s : {"", "/", "/.", "//"}) {
    nlohmann::json rec = {{"StorageDirectory", s}, {"RemoveStorageDirectoryOnUninstall", true}};
    fake_ = FakeServiceManager();
    p_.connect_service_manager = fake_.connector();
    auto err = Run(rec.dump(), false, false, true);
    ASSERT_TRUE(err) << s;
    EXPECT_EQ(err.Text(), "un-installation failed");
    // The output begins with the error and has no step line before it, so the refusal comes from
    // the counting pass, ahead of any real removal.
    EXPECT_TRUE(Out().starts_with("Error: prepStorageDirectory error: refusing to remove"))
        << s << Out();
    EXPECT_TRUE(fake_.calls().empty()) << "refused before anything was done";
  }
}

}  // namespace
}  // namespace vellicor::clinstaller
