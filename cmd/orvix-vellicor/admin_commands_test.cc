// policy init, tool cert and tool plexon, run through the built executables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "cmd/orvix-vellicor/test_run.h"
#include "internal/config/config.h"
#include "internal/config/test_dir.h"
#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "tests/fakes/analytics_fake.h"

namespace vellicor::cmd {
namespace {

namespace fs = std::filesystem;
using config::testing::TestDir;

using testing::kAgent;
const std::string kTestAgent = VELLICOR_TEST_AGENT_BINARY;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AdminCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::Init();
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }
  testing::Outcome Run(std::vector<std::string> words, const std::vector<std::string>& env = {},
                       const std::string& program = kAgent) {
    words.insert(words.begin(), program);
    return testing::RunProgram(words, dir_.path(), dir_.path(), env);
  }
  nlohmann::json Settings(const std::string& persist) {
    auto j = nlohmann::json::parse(dir_.Read(persist + "/" + product::DefaultFileName()), nullptr,
                                   /*allow_exceptions=*/false);
    EXPECT_TRUE(j.is_object());
    return j;
  }
  TestDir dir_;
  mode_t old_umask_ = 0;
};

// --- policy init (test builds) ---

// The starting files, as an administrator finds them.
constexpr std::string_view kModel =
    "[request_definition]\nr = nspace, ip, dir\n\n[policy_definition]\np = nspace, ip, dir, "
    "eft\n\n[policy_effect]\ne = priority(p.eft) || deny\n\n[matchers]\nm = "
    "keyMatch(r.nspace,p.nspace) && (keyMatch(r.ip,p.ip) || ipMatch(r.ip,p.ip)) && r.dir == "
    "p.dir\n";
constexpr std::string_view kRules =
    "p, *,*, delete, allow\np,*,*,delete_namespace, allow\np, *,*, get, allow\np, *,*, head, "
    "allow\np,*,*, put, allow\np,*,*,list_namespaces, allow\np,*,*,keys_since, allow\np,*,*, "
    "push, allow\np,*,*, pull, allow\n";

TEST_F(AdminCommandsTest, PolicyInitTwice) {
  if (!product::TestBuild()) GTEST_SKIP() << "test builds only";
  ASSERT_EQ(kModel.size(), 241u);
  ASSERT_EQ(kRules.size(), 200u);
  fs::create_directories(dir_ / "p");
  auto o = Run({"policy", "init", "--persist", "p", "ignored"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(dir_.Read("p/policy_model.conf"), kModel);
  EXPECT_EQ(dir_.Read("p/policy_rules.csv"), kRules);
  EXPECT_EQ(ModeOf(dir_ / "p/policy_rules.csv"), mode_t(0644));

  dir_.Write("p/policy_rules.csv", "edited\n");
  o = Run({"policy", "init", "--persist", "p"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "\"p/policy_model.conf\" exists; skipping initialization\n"
            "\"p/policy_rules.csv\" exists; skipping initialization\n");
  EXPECT_EQ(dir_.Read("p/policy_rules.csv"), "edited\n");
}

TEST_F(AdminCommandsTest, PolicyInitPartlyThereOrNoDirectory) {
  if (!product::TestBuild()) GTEST_SKIP() << "test builds only";
  dir_.Write("p/policy_model.conf", "mine");
  auto o = Run({"policy", "init", "--persist", "p"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "\"p/policy_model.conf\" exists; skipping initialization\n");
  EXPECT_EQ(dir_.Read("p/policy_model.conf"), "mine");
  EXPECT_EQ(dir_.Read("p/policy_rules.csv"), kRules);

  o = Run({"policy", "init", "--persist", "gone"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.find("exists"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("gone/policy_model.conf"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// --- tool cert ---

TEST_F(AdminCommandsTest, CertUseStoresAbsolutePaths) {
  dir_.Write("p/" + product::DefaultFileName(), R"({"LastUsedHTTPPort":8443})");
  auto o = Run({"tool", "cert", "use", "localhost", "c.pem", "sub/k.pem", "--persist", "p"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  auto cfg = Settings("p");
  EXPECT_EQ(cfg["CertPEM"], dir_ / "p/c.pem");
  EXPECT_EQ(cfg["KeyPEM"], dir_ / "p/sub/k.pem");
  EXPECT_EQ(cfg["AgentHostName"], "localhost");
  EXPECT_EQ(cfg.value("LastUsedHTTPPort", 0), 0);
  EXPECT_FALSE(fs::exists(dir_ / "p/c.pem"));

  // An absolute name is kept as it is.
  o = Run({"tool", "cert", "use", "localhost", "/etc/c.pem", "k.pem", "--persist", "p"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Settings("p")["CertPEM"], "/etc/c.pem");
}

TEST_F(AdminCommandsTest, CertUnknownVerbChangesNothing) {
  dir_.Write("p/" + product::DefaultFileName(), "{\"AgentHostName\": \"x\",\n \"OrgID\":\"o\"}");
  auto o = Run({"tool", "cert", "make", "localhost", "c.pem", "k.pem", "--persist", "p"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Unknown cert subcommand \"make\"\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(dir_.Read("p/" + product::DefaultFileName()),
            "{\"AgentHostName\": \"x\",\n \"OrgID\":\"o\"}");
  EXPECT_FALSE(fs::exists(dir_ / ("p/" + product::DefaultFileName() + ".previous")));

  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"tool", "cert", "gen", "localhost", "c.pem"},
           {"tool", "cert", "use", "localhost", "c.pem", "k.pem", "more"},
       }) {
    o = Run(words);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find("{ gen | use } <hostname> <cert.pem> <key.pem>"), std::string::npos)
        << o.out;
  }
}

std::string Shell(const std::string& cwd, const std::string& command) {
  const std::string out = cwd + "/.shell";
  const int rc = std::system(("cd '" + cwd + "' && " + command + " > .shell 2>&1").c_str());
  std::string text = testing::Slurp(out);
  fs::remove(out);
  return (rc == 0 ? "" : "FAILED: ") + text;
}

TEST_F(AdminCommandsTest, CertGenIpAndDnsNames) {
  fs::create_directories(dir_ / "p");
  dir_.Write("p/k.pem", "old");
  ASSERT_EQ(::chmod((dir_ / "p/k.pem").c_str(), 0644), 0);
  auto o = Run({"tool", "cert", "gen", "127.0.0.1,localhost", "c.pem", "k.pem", "--persist", "p"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  const std::regex logged(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d written cert\.pem
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d written key\.pem
)");
  EXPECT_TRUE(std::regex_match(o.err, logged)) << o.err;
  EXPECT_EQ(ModeOf(dir_ / "p/k.pem"), mode_t(0600));
  EXPECT_EQ(ModeOf(dir_ / "p/c.pem"), mode_t(0644));
  auto cfg = Settings("p");
  EXPECT_EQ(cfg["AgentHostName"], "127.0.0.1,localhost");
  EXPECT_EQ(cfg["CertPEM"], dir_ / "p/c.pem");
  EXPECT_EQ(cfg["KeyPEM"], dir_ / "p/k.pem");

  const std::string p = dir_ / "p";
  const std::string text = Shell(p, "openssl x509 -in c.pem -noout -text");
  EXPECT_NE(text.find("IP Address:127.0.0.1, DNS:localhost"), std::string::npos) << text;
  EXPECT_NE(text.find("O = Acme Co"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  EXPECT_EQ(Shell(p, "openssl verify -CAfile c.pem c.pem"), "c.pem: OK\n");
  EXPECT_EQ(Shell(p, "head -1 k.pem"), "-----BEGIN RSA PRIVATE KEY-----\n");
  EXPECT_EQ(Shell(p, "openssl rsa -in k.pem -noout -check"), "RSA key ok\n");
}

// An unresolvable name is ignored with a warning; the certificate serves the name already set.
TEST_F(AdminCommandsTest, CertGenUnresolvableHost) {
  dir_.Write("p/" + product::DefaultFileName(), R"({"AgentHostName":"localhost,,127.0.0.1"})");
  auto o = Run({"tool", "cert", "gen", "nohost.invalid", "c.pem", "k.pem", "--persist", "p"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.err.starts_with("Warning: Ignoring unresolvable hostname: nohost.invalid\n"))
      << o.err;
  EXPECT_EQ(Settings("p")["AgentHostName"], "localhost,,127.0.0.1");
  // The empty part between the commas gives no empty name.
  const std::string text = Shell(dir_ / "p", "openssl x509 -in c.pem -noout -ext subjectAltName");
  EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("DNS:,"), std::string::npos) << text;
}

// --- tool plexon ---

class PlexonCommandTest : public AdminCommandsTest {
 protected:
  void SetUp() override {
    AdminCommandsTest::SetUp();
    // The children inherit this process's environment: only the tests decide these.
    for (const char* v : {"VELLICOR_PLEXON_DISABLE", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
                          "https_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
  }
  // Runs the test executable with the analytics address pointed at `url`.
  testing::Outcome Plexon(std::vector<std::string> words, const std::string& url,
                          std::vector<std::string> env = {}) {
    words.insert(words.begin(), {"tool", "plexon", "--persist", dir_.path()});
    env.push_back("VELLICOR_TEST_TIMINGS=plexon_url=" + url);
    return Run(words, env, kTestAgent);
  }
  fakes::AnalyticsFake analytics_;
};

TEST_F(PlexonCommandTest, TestWordPrintsTheBatch) {
  auto o = Plexon({"test", "installerstatus", "linux", "true", "false", "dev"},
                  analytics_.BaseURL() + "/", {"VELLICOR_PLEXON_DISABLE=true"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_FALSE(o.out.ends_with("\n"));
  EXPECT_TRUE(o.out.starts_with(R"({"common":{"environment":"dev","sdk_ver":")")) << o.out;
  auto j = nlohmann::json::parse(o.out);
  EXPECT_FALSE(j["common"].contains("organizationid"));  // no OrgID in the settings
  EXPECT_EQ(j["common"]["sdk_ver"], product::Version());
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["type"], "cloud.vellicor.installerStatus.v1");
  EXPECT_EQ(j["events"][0]["msg"]["launched"], true);
  EXPECT_EQ(j["events"][0]["msg"]["uninstalled"], false);
  EXPECT_EQ(j["remote_ip"], "127.0.0.1");
  // The payload's keys in ascending order.
  const size_t msg = o.out.find(R"("msg":{)");
  ASSERT_NE(msg, std::string::npos);
  std::vector<std::string> keys;
  // The parsed document must outlive the loop: a range over a member of a temporary would not.
  const auto ordered = nlohmann::ordered_json::parse(o.out);
  for (const auto& [k, v] : ordered["events"][0]["msg"].items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << o.out;
  EXPECT_EQ(analytics_.Bodies().size(), 0u);
}

TEST_F(PlexonCommandTest, InvalidInput) {
  struct Case {
    std::vector<std::string> words;
    std::string want_prefix;
  } cases[] = {
      {{"test", "InstallerStatus", "linux", "true"}, "ERROR: Invalid Input! "},
      {{"default", "NoSuchEvent", "x"}, "ERROR: Invalid Input! "},
      {{"test", "InstallerStatus", "linux", "maybe", "false", "dev"}, "ERROR: Invalid Input! "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.words[1]);
    // Nothing is dialled for invalid input, so even an unreachable address gives code 2.
    auto o = Plexon(tc.words, fakes::UnreachableURL());
    EXPECT_EQ(o.code, 2);
    EXPECT_TRUE(o.out.starts_with(tc.want_prefix)) << o.out;
    EXPECT_GT(o.out.size(), tc.want_prefix.size());
    // One line, ended, so that what comes next starts a line of its own.
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
  }
  auto o = Plexon({"test", "InstallerStatus"}, fakes::UnreachableURL());
  EXPECT_EQ(o.code, 1);  // too few arguments: usage
}

TEST_F(PlexonCommandTest, DefaultEndpoint) {
  const std::string url = analytics_.BaseURL() + "/";
  const std::vector<std::string> event = {"Default", "InstallerStatus", "linux", "1", "0", "dev"};
  auto o = Plexon(event, url, {"VELLICOR_PLEXON_DISABLE=true"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "PLEXON Disabled.\n");
  EXPECT_EQ(analytics_.Bodies().size(), 0u);

  dir_.Write(product::DefaultFileName(), R"({"OrgID":"org-1"})");
  o = Plexon(event, url);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Sending [InstallerStatus] data to PLEXON DEFAULT Endpoint [" + url + "]\n");
  const auto lines = analytics_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto common = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(common["common"]["organizationid"], "org-1");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["type"], "cloud.vellicor.installerStatus.v1");
}

// Another first word is the endpoint itself, whatever the disabling variable says; the default
// address must still be reachable, as the machine's address is taken from it.
TEST_F(PlexonCommandTest, UserDefinedEndpoint) {
  fakes::AnalyticsFake other;
  const std::string target = other.BaseURL() + "/";
  auto o = Plexon({target, "InstallerStatus", "linux", "1", "0", "dev"}, analytics_.BaseURL() + "/",
                  {"VELLICOR_PLEXON_DISABLE=true"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "Sending [InstallerStatus] data to PLEXON User Defined Endpoint [" + target + "]\n");
  EXPECT_EQ(other.Bodies().size(), 1u);
  EXPECT_EQ(analytics_.Bodies().size(), 0u);

  for (const char* word : {"test", "default"}) {
    SCOPED_TRACE(word);
    o = Plexon({word, "InstallerStatus", "linux", "1", "0", "dev"}, fakes::UnreachableURL(),
               {"VELLICOR_PLEXON_DISABLE=true"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err, "");
  }
}

}  // namespace
}  // namespace vellicor::cmd
