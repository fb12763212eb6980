// The command line as a user meets it: the built executable run with argument zero
// "orvix-vellicor" in a scrubbed environment, its exit code, standard output and standard error
// compared with golden files under testdata/golden.
//
// Every command registered in the tree has a help golden, help/<path>.txt; a command without one
// fails. Run with UPDATE_GOLDEN=1 to write the goldens from what the executable prints, then
// review the difference. A test build (where the tree holds more commands) reads
// <name>.testbuild.<ext> where the output differs from the normal build's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvix-vellicor/tree.h"
#include "internal/config/test_dir.h"
#include "internal/httpservice/admin_test_util.h"
#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "tests/testchild/free_port.h"
#include "tests/testchild/served.h"

// POSIX leaves it to the program to declare environ. The Process constructor walks it up to the
// null pointer that ends it.
extern char** environ;

namespace vellicor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::testing::TestDir;

// The build has to define both macros. The executable is started by exactly this path, with no
// search of PATH, and kGolden is written to as well as read when the goldens are updated.
const std::string kAgent = VELLICOR_AGENT_BINARY;
const fs::path kGolden = VELLICOR_GOLDEN_DIR;
// Passed as argument zero in place of the path in kAgent, so that text built from argument zero
// does not change with the directory the build put the executable in.
constexpr const char* kArgv0 = "orvix-vellicor";

// Only the exact text "1" switches to writing. An empty value, "0" or "true" still compares.
bool Updating() {
  const char* v = std::getenv("UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so a caller
// that has to tell them apart must test for existence first. Binary mode keeps the bytes as they
// are for exact comparison.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. A directory that cannot be made throws, but a failed write is not
// reported.
void WriteFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Variables that would change what the program does or prints: the option variables, the
// environment type, analytics and proxies.
bool Scrubbed(std::string_view entry) {
  // An entry without "=" is taken whole as the name, because find then gives npos. "NO_PROXY=x"
  // gives "NO_PROXY".
  const std::string_view name = entry.substr(0, entry.find('='));
  // The prefix covers options added later too, as long as their variables keep it. The names in
  // the list below must match in full.
  if (name.starts_with("ORVIX_VELLICOR_")) return true;
  for (std::string_view v : {"PELLIMAR_VELLICOR_ENVIRONMENT_TYPE", "VELLICOR_PLEXON_DISABLE",
                             "VELLICOR_TEST_TIMINGS", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                             "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy"}) {
    if (name == v) return true;
  }
  return false;
}

// The code stays -1 unless the program exited by itself, so a failed start, a death by signal and
// a timeout all look the same here. The texts tell them apart.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// A run of the executable in `cwd`: argument zero "orvix-vellicor", then `words`; `env` entries
// ("K=V") added to the scrubbed environment; `input` on standard input.
class Process {
 public:
  // The child runs from construction on. Its streams are files and not pipes, so a large output
  // cannot block it while nobody reads. The files have fixed names below `cwd`, so two processes
  // must not run in the same directory at once: the second would truncate the output of the first.
  Process(const std::vector<std::string>& words, const std::string& cwd,
          const std::vector<std::string>& env = {}, const std::string& input = "")
      : scratch_(cwd + "/.run") {
    fs::create_directories(scratch_);
    // Written even when `input` is empty: a command that reads standard input then meets the end
    // of the file instead of waiting on the terminal of whoever runs the tests.
    WriteFile(scratch_ + "/stdin", input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (scratch_ + "/stdin").c_str(), O_RDONLY, 0);
    // O_TRUNC matters because several tests run one process after another in the same directory,
    // and a shorter output must not keep the tail of the one before.
    posix_spawn_file_actions_addopen(&fa, 1, (scratch_ + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (scratch_ + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so the three files are opened before the
    // directory changes. The change applies to the child alone; a relative kAgent would be looked
    // up from `cwd`, since the program is loaded after it.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      if (!Scrubbed(*e)) envs.emplace_back(*e);
    }
    // Added after the scrub, so a case can set the very variables that Scrubbed drops. The names
    // the tests here pass are all among the dropped ones, so none of them appears twice.
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<std::string> args = {kArgv0};
    args.insert(args.end(), words.begin(), words.end());
    // These hold pointers into the strings of `args` and `envs`. Both vectors must be complete
    // before the first pointer is taken, because growing them could move the strings. The null
    // pointer at the end of each array is how the child finds where it stops.
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    // After a failed start pid_ is -1 and the other methods do nothing with it: Running is false
    // and Wait returns at once with code -1.
    if (posix_spawn(&pid_, kAgent.c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Ends a child that is still held here, such as one whose Wait ran into its limit, and reaps it
  // so that no zombie stays behind. SIGKILL cannot be caught, so the waitpid does not hang on a
  // child that ignores signals.
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid, and two destructors would then kill and reap it.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // With WNOHANG, waitpid answers 0 only while the child exists and has not ended. A child that
  // never started gives false without the call.
  bool Running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Sends what Ctrl-C would send and returns at once; the caller learns from Wait how the program
  // took it.
  void Interrupt() {
    if (pid_ > 0) ::kill(pid_, SIGINT);
  }
  // Waits for the end, at most `limit` (then the outcome's code is -1).
  Outcome Wait(std::chrono::milliseconds limit = 60s) {
    Outcome o;
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polls every 2 ms, since waitpid itself takes no time limit. When the limit passes, pid_ is
    // left set, which is what lets the destructor kill the child.
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The pid may be given to another process once it is reaped, so it is forgotten here,
        // before the destructor could signal it.
        pid_ = -1;
        // A death by signal has no exit status, so the code stays -1 for it.
        if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    // Read after a timeout too, so that the failure message can show what the program had printed
    // by then.
    o.out = ReadFile(scratch_ + "/stdout");
    o.err = ReadFile(scratch_ + "/stderr");
    return o;
  }

 private:
  // Nothing in this class removes the directory, so the output files outlive the object, and a
  // test that lists `cwd` will find ".run" in it.
  std::string scratch_;
  pid_t pid_ = -1;
};

// The search goes on behind the inserted text, so a `to` that contains `from` does not loop for
// ever. With "/t" to "$DIR", "/t/a /t/b" becomes "$DIR/a $DIR/b", the second search starting at
// position 4. An empty `from` changes nothing, as it would match at every position.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; !from.empty() && (pos = s.find(from, pos)) != std::string::npos;) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Compares `got` with the golden `<base>.<ext>` (in a test build `<base>.testbuild.<ext>` where
// there is one), or writes it when updating: a test build writes its own file only where it
// differs from the normal build's.
void CheckGolden(const fs::path& base, const std::string& ext, const std::string& got) {
  // Joined as text and not with replace_extension, which would cut a name at its last dot. The
  // base cases/root_version with "out" gives root_version.out and root_version.testbuild.out.
  const fs::path normal = base.string() + "." + ext;
  const fs::path own = base.string() + ".testbuild." + ext;
  if (Updating()) {
    // The normal build leaves the test build's own file alone. Update with the normal build first
    // and the test build second, because the branches below compare against the normal file as it
    // is on disk.
    if (!product::TestBuild()) {
      WriteFile(normal, got);
    } else if (fs::exists(normal) && ReadFile(normal) == got) {
      // The outputs agree again, so an own file from an earlier update goes; otherwise the
      // comparison below would keep preferring it.
      fs::remove(own);
    } else {
      // Where no normal golden exists yet, a test build writes that one, so a command found only
      // in test builds gets a single file without the ".testbuild" part.
      WriteFile(fs::exists(normal) ? own : normal, got);
    }
    // Nothing is compared while updating. The callers' checks of exit codes and files still run
    // and can fail.
    return;
  }
  const fs::path path = product::TestBuild() && fs::exists(own) ? own : normal;
  // ASSERT leaves only this function, so after a missing golden the caller goes on to its next
  // check, such as the one for standard error.
  ASSERT_TRUE(fs::exists(path)) << "no golden " << path << "; run with UPDATE_GOLDEN=1";
  EXPECT_EQ(got, ReadFile(path)) << "golden " << path;
}

// Copies the fixture directory `name` of testdata/golden/fixtures into `to`.
void CopyFixture(const std::string& name, const std::string& to) {
  // Most cases need no files; without this test the copy would take the whole fixtures directory.
  if (name.empty()) return;
  // Copies what is inside the fixture, not the directory itself, which is why cases can say
  // "--persist p". Working on a copy keeps commands that write from changing the fixtures.
  fs::copy(kGolden / "fixtures" / name, to, fs::copy_options::recursive);
}

// `dir` is the persist directory, not the working directory. A missing or broken file parses to a
// discarded value, which is no object, and fails the assertion instead of throwing. The comparison
// includes the JSON type: the number -1 and the string "-1" differ, and a missing name reads as
// null.
void ExpectSetting(const std::string& dir, const std::string& name, const nlohmann::json& want) {
  auto file = nlohmann::json::parse(ReadFile(dir + "/" + product::DefaultFileName()), nullptr,
                                    /*allow_exceptions=*/false);
  ASSERT_TRUE(file.is_object()) << "settings file is not JSON";
  EXPECT_EQ(file[name], want) << name;
}

// The table fills the members by position, so a case that needs a late one has to spell out those
// before it: a `check` comes after a fixture, {} and "". Members left off the end take their
// defaults.
struct Case {
  std::string name;  // the golden files are cases/<name>.out and cases/<name>.err
  std::vector<std::string> args;
  // Printing help ends with 1, just as a refusal does, so the code alone does not tell the two
  // apart. The golden files do.
  int code;
  std::string fixture = "";  // copied into the working directory
  std::vector<std::string> env = {};
  std::string input = "";
  std::function<void(const std::string& dir)> check = nullptr;
  // kWithoutSystemd: the output says that the machine runs no systemd.
  enum { kAny, kNormalBuild, kWithoutSystemd } only = kAny;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing parameter is shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A name becomes part of the test's name and of two file names, so it must be unique and hold only
// letters, digits and underscores. A new case needs both golden files, even where one stream is
// empty; a run with UPDATE_GOLDEN=1 makes them.
const Case kCases[] = {
    // The root and the listings.
    {"root_no_arguments", {}, 1},
    {"root_version", {"--version"}, 0},
    {"root_all_help", {"--all-help"}, 1},
    {"tool_all_help", {"tool", "--all-help"}, 1},
    {"root_colour", {"--color", "--help"}, 1},
    {"group_alone_prints_its_help", {"config"}, 1},
    {"policy_unknown_outside_test_builds", {"policy"}, 1, "", {}, "", nullptr, Case::kNormalBuild},
    {"bad_boolean_variable", {"register", "kelpv2"}, 1, "", {"ORVIX_VELLICOR_DEBUG=yes"}},

    // config get
    {"get_names_and_persist",
     {"config", "get", "--names", "HTTPPort", "persist", "--persist", "p"},
     0,
     "persist"},
    {"get_no_new_lines",
     {"config", "get", "--no-new-lines", "HTTPPort", "OrgID", "--persist", "p"},
     0,
     "persist"},
    {"get_base64_of_empty",
     {"config", "get", "--base64", "CertPEM", "OrgID", "--persist", "p"},
     0,
     "persist"},
    {"get_internal_field", {"config", "get", "isNew", "--persist", "p"}, 0, "persist"},
    {"get_one_bad_name_prints_nothing",
     {"config", "get", "HTTPPort", "Nope", "--persist", "p"},
     1,
     "persist"},
    {"get_persist_from_variable",
     {"config", "get", "persist"},
     0,
     "",
     {"ORVIX_VELLICOR_PERSIST=."}},
    {"get_default_ignores_the_file",
     {"config", "get", "--default", "HTTPPort", "--persist", "p"},
     0,
     "persist"},
    {"get_ignore_missing",
     {"config", "get", "--ignore-missing", "HTTPPort", "--persist", "gone"},
     0},
    {"get_missing_persist", {"config", "get", "HTTPPort", "--persist", "gone"}, 1},
    {"get_no_name", {"config", "get"}, 1},

    // tool config-get
    {"tool_get_nanoseconds",
     {"tool", "config-get", "ConfigQueryInterval", "--persist", "p"},
     0,
     "persist"},
    {"tool_get_percent_unchanged",
     {"tool", "config-get", "OrgID", "HTTPPort", "--persist", "p"},
     0,
     "persist"},
    {"tool_get_internal_field_invalid",
     {"tool", "config-get", "isNew", "--persist", "p"},
     1,
     "persist"},
    {"tool_get_persist_and_base64",
     {"tool", "config-get", "--encodeBase64", "CertPEM", "persist", "--persist", "p"},
     0,
     "persist"},
    {"tool_get_default", {"tool", "config-get", "--default", "HTTPPort", "MaintenanceStart"}, 0},
    {"tool_get_ignore_missing",
     {"tool", "config-get", "--ignore-missing", "HTTPPort", "--persist", "gone"},
     0},

    // config set and tool config-set
    {"set_minus_one_is_a_value",
     {"config", "set", "CacheMaxPending", "-1", "--persist", "p"},
     0,
     "persist",
     {},
     "",
     [](const std::string& d) { ExpectSetting(d + "/p", "CacheMaxPending", -1); }},
    {"set_negative_port_reaches_the_value_check",
     {"config", "set", "HTTPPort", "-1", "--persist", "p"},
     1,
     "persist",
     {},
     "",
     [](const std::string& d) { ExpectSetting(d + "/p", "HTTPPort", 8123); }},
    {"set_minus_one_after_double_dash",
     {"config", "set", "--persist", "p", "CacheMaxPending", "--", "-1"},
     0,
     "persist",
     {},
     "",
     [](const std::string& d) { ExpectSetting(d + "/p", "CacheMaxPending", -1); }},
    {"set_several_words",
     {"config", "set", "--persist", "p", "OrgID", "one", "two", "three"},
     0,
     "persist",
     {},
     "",
     [](const std::string& d) { ExpectSetting(d + "/p", "OrgID", "one two three"); }},
    {"set_refused_value_saves_nothing",
     {"config", "set", "--persist", "p", "HTTPPort", "80x"},
     1,
     "persist",
     {},
     "",
     [](const std::string& d) {
       // The old value alone would also be there if the unchanged settings had been written again.
       // The absent ".previous" file is the second sign that nothing was saved.
       ExpectSetting(d + "/p", "HTTPPort", 8123);
       EXPECT_FALSE(fs::exists(d + "/p/" + product::DefaultFileName() + ".previous"));
     }},
    {"set_unknown_field", {"config", "set", "--persist", "p", "Nope", "1"}, 1, "persist"},
    {"set_needs_two_arguments", {"config", "set", "--persist", "p", "HTTPPort"}, 1, "persist"},
    {"tool_set_one_value",
     {"tool", "config-set", "--persist", "p", "HTTPPort", "9001"},
     0,
     "persist",
     {},
     "",
     [](const std::string& d) { ExpectSetting(d + "/p", "HTTPPort", 9001); }},
    {"tool_set_exactly_two",
     {"tool", "config-set", "--persist", "p", "OrgID", "a", "b"},
     1,
     "persist"},

    // The tracking-file tools read what is there and never create a file.
    {"tool_fenwix_refuses_a_missing_file",
     {"tool", "fenwix", "nonexist.db"},
     1,
     "",
     {},
     "",
     [](const std::string& d) { EXPECT_FALSE(fs::exists(d + "/nonexist.db")); }},
    {"tool_fenwix_clearsource_refuses_a_missing_file",
     {"tool", "fenwix", "clearsource", "nonexist.db"},
     1,
     "",
     {},
     "",
     [](const std::string& d) { EXPECT_FALSE(fs::exists(d + "/nonexist.db")); }},

    // A password that cannot be typed: the command says how else to give it.
    {"dashboard_password_without_a_terminal",
     {"dashboard", "password", "--persist", "p", "admin"},
     1,
     "persist",
     {},
     "",
     [](const std::string& d) {
       // Standard input is a file here, never a terminal, so there is nobody to ask, and the
       // refusal must come before any account is stored.
       EXPECT_FALSE(fs::exists(d + "/p/" + product::DefaultDashboardAccountFileName()));
     }},

    // config help and tool config-help
    {"help_named_fields", {"config", "help", "--persist", "p", "IP", "Nope"}, 0, "persist"},
    {"help_all_fields", {"config", "help", "--persist", "p"}, 0, "persist"},
    {"tool_help_takes_no_argument", {"tool", "config-help", "IP"}, 1},

    // tool diag-enable
    {"diag_enable_yes_opts_out",
     {"tool", "diag-enable", "--persist", "p", "yes"},
     0,
     "optedin",
     {},
     "",
     [](const std::string& d) { ExpectSetting(d + "/p", "PLEXONOptIn", false); }},
    {"diag_enable_true_opts_in",
     {"tool", "diag-enable", "--persist", "p", "T", "ignored"},
     0,
     "persist",
     {},
     "",
     [](const std::string& d) { ExpectSetting(d + "/p", "PLEXONOptIn", true); }},
    {"diag_enable_needs_a_word", {"tool", "diag-enable", "--persist", "p"}, 1, "persist"},

    // support-report
    {"report_without_installation",
     {"support-report", "out.zip", "--persist", "."},
     1,
     "",
     {},
     "",
     [](const std::string& d) { EXPECT_FALSE(fs::exists(d + "/out.zip")); }},
    {"report_needs_one_name", {"support-report", "--persist", "p"}, 1, "persist"},
    {"report_will_not_overwrite", {"support-report", "p/old.zip", "--persist", "p"}, 1, "persist"},

    // install and uninstall
    {"install_sample_writes_install_json",
     {"install", "--sample"},
     0,
     "",
     {},
     "",
     [](const std::string& d) {
       // This parse throws on text that is not JSON, which GoogleTest reports as a failure of the
       // case.
       auto j = nlohmann::ordered_json::parse(ReadFile(d + "/install.json"));
       // Pins the number of fields in the sample, so adding or removing one means changing it
       // here. It is checked before the lookup below, because operator[] adds a key that is
       // missing.
       EXPECT_EQ(j.size(), 33u);
       EXPECT_EQ(j["UsageStatistics"], true);
     }},
    {"install_sample_refuses_an_existing_file",
     {"install", "--sample", "x.json"},
     1,
     "existing_install_json",
     {},
     "",
     [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/x.json"), "{\"mine\":true}\n"); }},
    {"install_sample_takes_one_file", {"install", "--sample", "a.json", "b.json"}, 1},
    {"install_needs_one_record", {"install"}, 1},
    {"install_missing_record", {"install", "--skip-admin-check", "nope.json"}, 1},
    {"install_dry_run_from_stdin",
     {"install", "--dry-run", "--skip-admin-check", "-"},
     0,
     "",
     {},
     R"({"StorageDirectory":"s","UsageStatistics":true,"CacheDirectory":"c"})",
     [](const std::string& d) {
       // The record on standard input names "s" and "c" relative to the working directory. A dry
       // run may print what it would do with them but must not make them.
       EXPECT_FALSE(fs::exists(d + "/s"));
       EXPECT_FALSE(fs::exists(d + "/c"));
     },
     Case::kWithoutSystemd},
    {"install_dry_run_shows_the_unit_of_a_user_service",
     {"install", "--dry-run", "--skip-admin-check", "-"},
     0,
     "",
     {},
     R"({"StorageDirectory":"s","CacheDirectory":"c","ExecutableDirectory":"e","AsUser":"nobody"})",
     [](const std::string& d) {
       // The third directory comes from ExecutableDirectory, which only this record names.
       for (const char* made : {"/s", "/c", "/e"}) EXPECT_FALSE(fs::exists(d + made)) << made;
     },
     Case::kWithoutSystemd},
    {"uninstall_dry_run_json",
     {"uninstall", "--dry-run", "--json", "--skip-admin-check", "-"},
     0,
     "",
     {},
     R"({"StorageDirectory":"s","RemoveStorageDirectoryOnUninstall":true})"},

    // A settings file that is not JSON stops every command that reads it.
    {"bad_json_config_get",
     {"config", "get", "--ignore-missing", "HTTPPort", "--persist", "p"},
     1,
     "badjson"},
    {"bad_json_config_get_default",
     {"config", "get", "--default", "HTTPPort", "--persist", "p"},
     0,
     "badjson"},
    {"bad_json_tool_config_get",
     {"tool", "config-get", "--ignore-missing", "HTTPPort", "--persist", "p"},
     1,
     "badjson"},
    {"bad_json_config_set", {"config", "set", "--persist", "p", "HTTPPort", "1"}, 1, "badjson"},
    {"bad_json_tool_config_set",
     {"tool", "config-set", "--persist", "p", "HTTPPort", "1"},
     1,
     "badjson"},
    {"bad_json_config_help", {"config", "help", "--persist", "p"}, 1, "badjson"},
    {"bad_json_tool_config_help", {"tool", "config-help", "--persist", "p"}, 1, "badjson"},
    {"bad_json_diag_enable", {"tool", "diag-enable", "--persist", "p", "1"}, 1, "badjson"},
    {"bad_json_support_report", {"support-report", "out.zip", "--persist", "p"}, 1, "badjson"},
};

// Runs the table, one test for each entry: fixture, process, exit code, the two goldens, then the
// entry's own check.
class CliGoldenTest : public ::testing::TestWithParam<Case> {
 protected:
  // The executable is a separate process, so the test process has to set up the product for itself
  // before it asks for TestBuild or DefaultFileName. The checks in the table call those only when
  // they run, which is after this.
  void SetUp() override { product::Init(); }
};

TEST_P(CliGoldenTest, Matches) {
  const Case& tc = GetParam();
  if (tc.only == Case::kNormalBuild && product::TestBuild()) GTEST_SKIP() << "normal build only";
  // This directory exists only where systemd is the running init system; having systemd installed
  // does not create it.
  if (tc.only == Case::kWithoutSystemd && fs::is_directory("/run/systemd/system")) {
    GTEST_SKIP() << "a machine without systemd only";
  }
  TestDir dir;
  // The fixture has to be in place first, because the next line already starts the program.
  CopyFixture(tc.fixture, dir.path());
  Process p(tc.args, dir.path(), tc.env, tc.input);
  Outcome o = p.Wait();
  // EXPECT and not ASSERT, so that a wrong exit code still lets the goldens be compared or
  // written. The message carries both streams, as they often explain the code.
  EXPECT_EQ(o.code, tc.code) << "stdout:\n" << o.out << "\nstderr:\n" << o.err;
  // The test directory is not a fixed path, so it is replaced before the comparison: a printed
  // <directory>/p is stored as $DIR/p.
  CheckGolden(kGolden / "cases" / tc.name, "out", Replace(o.out, dir.path(), "$DIR"));
  CheckGolden(kGolden / "cases" / tc.name, "err", Replace(o.err, dir.path(), "$DIR"));
  // Runs last, when the process has ended and its files are final. It runs while updating too, so
  // an update cannot hide a wrong effect on the files.
  if (tc.check) tc.check(dir.path());
}

INSTANTIATE_TEST_SUITE_P(Cases, CliGoldenTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// The words that lead to every command of the tree, hidden ones included, root first.
void Walk(const cli::Command& c, std::vector<std::string> words,
          std::vector<std::vector<std::string>>& out) {
  // A command is recorded before its subcommands. For a root with "tool" and "wrun" below it the
  // lists are {}, {tool} and {tool, wrun}.
  out.push_back(words);
  for (const auto* table : {&c.Subcommands, &c.HiddenSubcommands}) {
    for (const auto& [name, sub] : *table) {
      // A copy for each child, so that the name of one sibling does not end up in the path of the
      // next.
      std::vector<std::string> next = words;
      next.push_back(name);
      Walk(*sub, next, out);
    }
  }
}

TEST(CliGoldenHelpTest, EveryCommandHasAHelpGolden) {
  product::Init();
  // The commands come from the tree linked into this test, while the help comes from the
  // executable, so both have to be of the same kind of build.
  auto root = NewRootCommand();
  std::vector<std::vector<std::string>> paths;
  Walk(*root, {}, paths);
  // Guards against a walk that finds next to nothing, with which the loop below would pass without
  // checking much.
  ASSERT_GT(paths.size(), 10u);
  TestDir dir;
  for (const auto& words : paths) {
    // The words are joined with underscores: {"tool", "config-get"} is kept in
    // help/root_tool_config-get.txt, and the root itself in help/root.txt.
    std::string name = "root";
    for (const auto& w : words) name += "_" + w;
    SCOPED_TRACE(name);
    std::vector<std::string> args = words;
    args.push_back("--help");
    Process p(args, dir.path());
    Outcome o = p.Wait();
    // Help counts as 1, not 0, and goes to standard output; standard error has to stay empty.
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "");
    // The text is compared without replacing the directory, so help that printed the working
    // directory would differ from run to run.
    CheckGolden(kGolden / "help" / name, "txt", o.out);
  }
}

// Under a pipe every line of the help fits in 80 columns but a single word, and every separator
// of --all-help is exactly 80 wide.
TEST(CliGoldenHelpTest, AllHelpFitsEightyColumnsUnderAPipe) {
  product::Init();
  TestDir dir;
  Process p({"--all-help"}, dir.path());
  Outcome o = p.Wait();
  ASSERT_EQ(o.code, 1);
  std::istringstream lines(o.out);
  int separators = 0;
  for (std::string line; std::getline(lines, line);) {
    // Only the separator lines are measured here.
    if (line.starts_with("---[ ")) {
      ++separators;
      EXPECT_EQ(line.size(), 80u) << line;
      EXPECT_TRUE(line.ends_with(" ]-") || line.ends_with("--")) << line;
    }
  }
  // Without this the loop would also pass on output that has no separators at all.
  EXPECT_GT(separators, 5);
  // The names are looked for in the whole output, so a mention in the description of a listed
  // command fails as well.
  for (std::string_view hidden : {"config-get", "config-set", "config-help", "diag-enable"}) {
    EXPECT_EQ(o.out.find(hidden), std::string::npos) << hidden;
  }
}

// One rule for a setting's value through both doors, config set and the dashboard's POST
// /api/config: a value that no agent can use is refused by both with the same message and the
// file stays as it was; a value that the next read brings in range is saved as given by both.
TEST(CliConfigSetTest, BothDoorsTakeAndRefuseTheSameValues) {
  product::Init();
  TestDir dir;
  const std::string d = dir.path();
  CopyFixture("persist", d);
  const std::string file = d + "/p/" + product::DefaultFileName();
  // The dashboard keeps a settings file of its own, so the two doors never write to the same one.
  // The password is stored as a hash, and the requests below log in with the plain "pw".
  httpservice::testutil::Dashboard dashboard({.settings = [](config::Config& s) {
    s.DashboardPassword = httpservice::testutil::Bcrypt("pw");
  }});
  // `text` and `json` spell the same value twice, because the command line has only words while
  // JSON has types: 80x is posted as the string "80x", 70000 as a number.
  struct Case {
    std::string name;
    std::string text;     // as config set takes it
    std::string json;     // as the dashboard posts it
    std::string refusal;  // empty: taken, and the file then holds `json`
  };
  auto not_port = [](const std::string& v) {
    return "\"" + v + "\" is not a port number (0 to 65535)";
  };
  // The rows run in order against the same two files, and a taken value stays for the rows after
  // it. The refusals quote control characters in escaped form: the single byte written "\x1b" in
  // `text` shows as the four characters \x1b in the message.
  const Case cases[] = {
      // no agent can use these
      {"HTTPPort", "70000", "70000", not_port("70000")},
      {"HTTPPort", "-1", "-1", not_port("-1")},
      {"ProtobufPort", "65536", "65536", not_port("65536")},
      {"LastUsedHTTPPort", "-80", "-80", not_port("-80")},
      {"LastUsedProtobufPort", "100000", "100000", not_port("100000")},
      {"HTTPPort", "80x", R"("80x")", R"("80x" is not a decimal integer)"},
      {"MetricReportInterval", "600", R"("600")", R"(missing unit in duration "600")"},
      {"CacheMonitorInterval", "soon", R"("soon")", R"(invalid duration "soon")"},
      {"AgentName", "two\nlines", R"("two\nlines")", R"("two\nlines" holds a control character)"},
      {"AgentHostName", "host\x1b", R"("host\u001b")", R"("host\x1b" holds a control character)"},
      // the edges of the ports
      {"HTTPPort", "0", "0", ""},
      {"ProtobufPort", "65535", "65535", ""},
      // the next read brings these in range; saved as given
      {"MetricReportInterval", "30s", R"("30s")", ""},
      {"CacheMonitorInterval", "-5s", R"("-5s")", ""},
      {"MaintenanceDuration", "59s", R"("59s")", ""},
      {"CacheDirSplit", "40", "40", ""},
      {"CacheMinFreePercent", "100", "100", ""},
      {"LogUploadEventsBuffer", "0", "0", ""},
      {"ProtobufGetWorkerPoolSize", "-4", "-4", ""},
      {"EnvironmentType", "testing", R"("testing")", ""},
      {"AgentName", "two words", R"("two words")", ""},
  };
  // Gives null for a file that does not parse or lacks the name. No row expects null, so either
  // one shows up as a mismatch.
  auto saved_value = [](const std::string& text, const std::string& name) {
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return json.is_object() ? json[name] : nlohmann::json();
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name + " " + tc.json);
    // Taken anew for each row, as earlier rows may have changed the file. The same holds for the
    // dashboard's text below.
    const std::string cli_before = ReadFile(file);
    Outcome o = Process({"config", "set", "--persist", "p", tc.name, tc.text}, d).Wait();
    const std::string post_before = dashboard.FileText();
    // The value goes into the body as it stands, so `json` has to be valid JSON. The row with 80x
    // posts {"HTTPPort":"80x"}.
    auto reply = dashboard.Do(httpservice::testutil::RequestWithBody(
        "POST", "/api/config", {httpservice::testutil::BasicAuth("admin", "pw")},
        "{\"" + tc.name + "\":" + tc.json + "}"));
    auto answer = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(answer.is_object()) << reply.body;
    if (!tc.refusal.empty()) {
      EXPECT_EQ(o.code, 1);
      // The command prints the message with a line end and nothing else; the dashboard returns the
      // same text without one.
      EXPECT_EQ(o.err, tc.refusal + "\n");
      // Compares the whole text, so a rewrite that only changed the layout or another setting is
      // noticed too.
      EXPECT_EQ(ReadFile(file), cli_before) << "config set changed the file";
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(answer["message"], tc.refusal);
      EXPECT_EQ(dashboard.FileText(), post_before) << "the update changed the file";
      continue;
    }
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(answer["message"], "");
    // Parsed and not compared as text, so the type counts: the word 40 given to config set has to
    // be saved as the number 40.
    const nlohmann::json want = nlohmann::json::parse(tc.json);
    EXPECT_EQ(saved_value(ReadFile(file), tc.name), want) << "config set";
    EXPECT_EQ(saved_value(dashboard.FileText(), tc.name), want) << "the update";
  }
}

// A persist directory the agent has run in gives the four entries, every secret that was set
// shown as "[redacted]" and none of their values anywhere in the archive's settings.
TEST(CliGoldenSupportReportTest, AfterTheAgentRan) {
  product::Init();
  TestDir dir;
  const std::string d = dir.path();
  fs::create_directories(d + "/p");
  // Each step builds on the one before: the registration, the secrets, a run of the agent that
  // leaves its files, and only then the report. ASSERT stops at the first step that fails.
  ASSERT_EQ(Process({"register", "kelpv2", "--persist", "p"}, d, {}).Wait().code, 0);
  // The values are unusual words, so that finding one in the settings text below can only mean a
  // leak and not a chance match.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"AgentName", "agent-name-secret"},
      {"DashboardPassword", "dashboard-password-secret"},
      {"AgentAuth", "agent-auth-secret"},
  };
  for (const auto& [name, value] : secrets) {
    ASSERT_EQ(Process({"config", "set", "--persist", "p", name, value}, d).Wait().code, 0) << name;
  }
  // The agent's ports, held for it by the test.
  const testchild::HeldPort http_held, pb_held;
  const int64_t http = http_held.port(), pb = pb_held.port();
  {
    // The block ends the agent's life before the report is made, even if an assertion fails in
    // between, because the destructor kills what is still running.
    Process agent({"tool", "wrun", "--persist", "p", "--http-port", std::to_string(http),
                   "--protobuf-port", std::to_string(pb)},
                  d, {"VELLICOR_PLEXON_DISABLE=true"});
    bool up = false;
    // Stops when the port accepts a connection or the agent has ended, so a failed start does not
    // use up the whole waiting time. `up` then tells which of the two it was.
    testchild::WaitUntil([&] {
      return (up = mnet::Dial("127.0.0.1:" + std::to_string(http), 1s).has_value()) ||
             !agent.Running();
    });
    // The Wait is evaluated only when the assertion fails, to put the agent's error output in the
    // message.
    ASSERT_TRUE(up) << agent.Wait(1s).err;
    agent.Interrupt();
    // An interrupt has to lead to an orderly end with code 0; a death by the signal itself would
    // give -1.
    EXPECT_EQ(agent.Wait(60s).code, 0);
  }
  // Shows that the agent really logged, before the archive is expected to hold a log.
  ASSERT_TRUE(fs::exists(d + "/p/log/" + std::string(product::ProductSlug()) + ".log"));

  Outcome report = Process({"support-report", "out.zip", "--persist", "p"}, d).Wait();
  ASSERT_EQ(report.code, 0) << report.err;
  EXPECT_EQ(report.out, "");
  const std::string listing_file = d + "/listing.txt";
  // The shell starts in the directory of the test process, hence the cd. "unzip -Z1" prints the
  // bare entry names, one to a line, and the tool has to be installed.
  ASSERT_EQ(std::system(("cd '" + d + "' && unzip -Z1 out.zip > listing.txt").c_str()), 0);
  // The order of the entries is compared as well as their names.
  EXPECT_EQ(ReadFile(listing_file),
            "orvix-vellicor.cfg\norvix-vellicor.log\norvix-vellicor.run.log\n"
            "orvix-vellicor.metrics\n");
  // With -p the entry goes to standard output without a header line, so cfg.json holds just its
  // content.
  ASSERT_EQ(
      std::system(("cd '" + d + "' && unzip -p out.zip orvix-vellicor.cfg > cfg.json").c_str()), 0);
  const std::string cfg_text = ReadFile(d + "/cfg.json");
  auto cfg = nlohmann::json::parse(cfg_text, nullptr, false);
  ASSERT_TRUE(cfg.is_object()) << cfg_text;
  for (const auto& [name, value] : secrets) {
    EXPECT_EQ(cfg[name], "[redacted]") << name;
    // Searches the raw text and not only the field, since the value could also appear under
    // another name.
    EXPECT_EQ(cfg_text.find(value), std::string::npos) << name;
  }
  // Set by the agent itself while it ran; the agent's id is no secret.
  EXPECT_EQ(cfg["LastUsedIP"], "[redacted]");
  EXPECT_NE(cfg["AgentID"], "[redacted]");
}

// As root on a machine that runs systemd: the installed service is active and its agent answers
// on the port it saved; the uninstall takes the unit away. Skipped elsewhere.
TEST(CliGoldenSystemdTest, InstallRunsTheServiceAndUninstallRemovesIt) {
  if (::geteuid() != 0 || !fs::is_directory("/run/systemd/system")) {
    GTEST_SKIP() << "needs root and a running systemd";
  }
  const std::string unit = "/etc/systemd/system/pellimar-vellicor.service";
  // Installing would replace a service that belongs to the machine, and the uninstall would then
  // remove it.
  if (fs::exists(unit)) GTEST_SKIP() << "a service of this name is installed already";
  product::Init();
  TestDir dir;
  const std::string d = dir.path();
  // The directories lie in the test's own directory; the unit file is the part that goes outside
  // it. No port is given, so the agent's choice is read back from its settings below.
  const nlohmann::json rec = {{"StorageDirectory", d + "/s"},
                              {"ExecutableDirectory", d + "/bin"},
                              {"UsageStatistics", false}};
  // "-" takes the record from standard input. Installing also starts a service, hence the limit of
  // 120 seconds in place of 60.
  Outcome in = Process({"install", "-"}, d, {}, rec.dump()).Wait(120s);
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_EQ(std::system("systemctl is-active --quiet pellimar-vellicor"), 0) << in.out;
  EXPECT_NE(in.out.find("Built-In Dashboard can be found at:"), std::string::npos) << in.out;
  auto cfg = nlohmann::json::parse(ReadFile(d + "/s/" + product::DefaultFileName()));
  // A missing setting reads as 0, which the assertion below turns into a failure before anything
  // is dialled.
  const int64_t port = cfg.value("LastUsedHTTPPort", int64_t{0});
  ASSERT_NE(port, 0);
  auto conn = mnet::Dial("127.0.0.1:" + std::to_string(port), 5s);
  EXPECT_TRUE(conn) << "the agent does not answer on port " << port;

  // The test did not write this record; it has to come from the installation above.
  Outcome out = Process({"uninstall", d + "/s/runtime/uninstall.json"}, d, {}, "").Wait(120s);
  EXPECT_EQ(out.code, 0) << out.out << out.err;
  EXPECT_FALSE(fs::exists(unit));
  // Keeps a service from running on when the uninstall above failed. After a good one there is
  // nothing to stop, so the result is ignored and the output thrown away.
  std::system("systemctl stop pellimar-vellicor >/dev/null 2>&1");
}

}  // namespace
}  // namespace vellicor::cmd
