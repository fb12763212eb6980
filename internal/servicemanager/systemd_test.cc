/*
 * Checks the functions that produce text against fixed expectations and, where the machine allows
 * it, against systemd's own tools. One table of two registrations feeds both the golden files and
 * systemd-analyze, so a change to the unit text has to satisfy both. The other tests cover the
 * private /tmp, the quoting of single words and the conditions for a connection.
 */
#include "internal/servicemanager/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/test_dir.h"

namespace vellicor::servicemanager {
namespace {

// With UPDATE_GOLDEN=1 the file is rewritten from `got` and then read back, so that run accepts
// the new text. Otherwise a missing file reads as an empty string, and the caller's comparison
// fails.
std::string Golden(const std::string& name, const std::string& got) {
  const std::string path = std::string(VELLICOR_SERVICEMANAGER_TESTDATA) + "/" + name;
  const char* update = std::getenv("UPDATE_GOLDEN");
  // The temporary stream ends with this statement, which flushes and closes the file before it is
  // opened for reading.
  if (update != nullptr && std::string(update) == "1") std::ofstream(path) << got;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The two forms of the agent's unit: run by root, and run as the install record's user.
struct UnitCase {
  std::string golden;
  ServiceConfig config;
};

std::vector<UnitCase> UnitCases(const std::string& program) {
  ServiceConfig root{"Pellimar Vellicor", program, {"run", "--persist", "/srv/agent"}};
  root.writable_dirs = {"/srv/agent", "/srv/agent cache"};
  // A copy, so that the two units differ in nothing but the user.
  ServiceConfig as_user = root;
  as_user.user = "vellicor";
  return {{"unit.service", root}, {"unit_as_user.service", as_user}};
}

TEST(SystemdTest, UnitFiles) {
  for (const UnitCase& c : UnitCases("/opt/pellimar vellicor/pellimar-vellicor")) {
    const std::string text = UnitFileText(c.config);
    EXPECT_EQ(text, Golden(c.golden, text)) << c.golden;
  }
  EXPECT_EQ(UnitName("Pellimar Vellicor"), "pellimar-vellicor");
  EXPECT_EQ(UnitFilePath(SystemdOptions{}, "Pellimar Vellicor"),
            "/etc/systemd/system/pellimar-vellicor.service");
}

// Directories under /tmp or /var/tmp stay visible to the service: no private /tmp then.
TEST(SystemdTest, DirectoriesInTmpKeepTheMachinesTmp) {
  // One directory under a temporary root is enough to drop the setting, even beside others.
  // "/tmpfoo" keeps it: a shared beginning of the name is not a match.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/srv/agent"}, true},
      {{"/srv/agent", "/tmp/cache"}, false},
      {{"/var/tmp/agent"}, false},
      {{"/tmpfoo/agent"}, true},
  };
  for (const auto& [dirs, private_tmp] : cases) {
    ServiceConfig c{"Pellimar Vellicor", "/bin/agent", {"run"}};
    c.writable_dirs = dirs;
    EXPECT_EQ(UnitFileText(c).find("PrivateTmp=yes\n") != std::string::npos, private_tmp)
        << dirs.back();
  }
}

struct Ran {
  int code = -1;
  std::string output;
};

// Standard error is merged in, so an empty output also means no warnings. The code stays -1 when
// the pipe could not be opened or the command did not exit normally.
Ran Shell(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// systemd's own checks of both units, where systemd-analyze is installed: the files load without
// complaint, and the unit that runs as a user is exposed at most 2.5 (well inside "OK"), the
// score of a service confined to its own directories, calls and account. The program is this
// test's own executable, since the check wants one that exists.
TEST(SystemdTest, SystemdAcceptsTheUnitsAndRatesTheUsersUnitSafe) {
  if (Shell("command -v systemd-analyze").code != 0) GTEST_SKIP() << "no systemd-analyze";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  config::testing::TestDir dir;
  for (const UnitCase& c : UnitCases(self)) {
    SCOPED_TRACE(c.golden);
    // Both units need the same file name, which the marker below contains, so each gets a
    // directory of its own: "unit" and "unit_as_user".
    const std::string sub = dir.path() + "/" + c.golden.substr(0, c.golden.find('.'));
    std::filesystem::create_directories(sub);
    const std::string unit = sub + "/pellimar-vellicor.service";
    std::ofstream(unit) << UnitFileText(c.config);
    const Ran verify = Shell("systemd-analyze verify '" + unit + "'");
    EXPECT_EQ(verify.code, 0) << verify.output;
    EXPECT_EQ(verify.output, "");
    const Ran security = Shell("systemd-analyze security --offline=true '" + unit + "'");
    EXPECT_EQ(security.code, 0) << security.output;
    const std::string marker = "Overall exposure level for pellimar-vellicor.service: ";
    const size_t at = security.output.find(marker);
    ASSERT_NE(at, std::string::npos) << security.output;
    // stod stops at the first character that is not part of the number, so the rating after the
    // score does no harm.
    const double exposure = std::stod(security.output.substr(at + marker.size()));
    if (!c.config.user.empty()) {
      EXPECT_LE(exposure, 2.5) << security.output;
    }
  }
}

TEST(SystemdTest, QuotingTable) {
  struct Case {
    std::string word, want;
  };
  // A percent or dollar sign is doubled without causing quotes, while a blank, tab or semicolon
  // causes quotes and stays as it is. The empty word needs quotes, or it would vanish from the
  // command line.
  const Case cases[] = {
      {"/usr/bin/agent", "/usr/bin/agent"},
      {"--persist", "--persist"},
      {"/srv/my agent", "\"/srv/my agent\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"50%", "50%%"},
      {"$HOME", "$$HOME"},
      {"", "\"\""},
      {"tab\there", "\"tab\there\""},
      {"semi;colon", "\"semi;colon\""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdQuote(c.word), c.want) << c.word;
}

TEST(SystemdTest, ConnectingNeedsRootAndSystemd) {
  struct stat st;
  // The expectation follows the machine, so the test holds both for root under systemd and in a
  // plain container.
  const bool usable = ::geteuid() == 0 && ::stat("/run/systemd/system", &st) == 0;
  auto m = SystemdServiceManager::connector()();
  EXPECT_EQ(static_cast<bool>(m), usable);
}

TEST(SystemdTest, NoServiceManagerRefusesEveryConnection) { EXPECT_FALSE(NoServiceManager()()); }

}  // namespace
}  // namespace vellicor::servicemanager
