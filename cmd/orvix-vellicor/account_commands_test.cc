// The dashboard and local-account commands, run through the built executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/orvix-vellicor/pty_run.h"
#include "cmd/orvix-vellicor/test_run.h"
#include "fmt/format.h"
#include "internal/config/test_dir.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "tests/fakes/http_fake.h"
#include "tests/testchild/free_port.h"

extern char** environ;

namespace vellicor::cmd {
namespace {

namespace fs = std::filesystem;
using config::testing::TestDir;

using testing::kAgent;

class AccountCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { product::Init(); }
  testing::Outcome Run(std::vector<std::string> words) {
    words.insert(words.begin(), kAgent);
    return testing::RunProgram(words, dir_.path(), dir_.path());
  }
  std::string DashboardFile() const { return dir_ / product::DefaultDashboardAccountFileName(); }
  localaccounts::Accounts Read(const std::string& path) {
    auto a = localaccounts::ReadAccounts(path);
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    return a ? *a : localaccounts::Accounts{};
  }
  TestDir dir_;
};

TEST_F(AccountCommandsTest, PasswordOptionCreatesTheFileWithoutAsking) {
  auto o = Run({"dashboard", "password", "--persist", dir_.path(), "--password", "s3cret", "ann"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");  // no prompt
  localaccounts::Accounts accounts = Read(DashboardFile());
  ASSERT_EQ(accounts.size(), 1u);
  const localaccounts::Account* ann = accounts.Find("ann");
  ASSERT_NE(ann, nullptr);
  EXPECT_FALSE(ann->CheckPassword("s3cret"));
  EXPECT_TRUE(ann->CheckPassword("other"));
}

// The older command changes only the password of an existing account.
TEST_F(AccountCommandsTest, AdminpwKeepsTheOtherFields) {
  localaccounts::Accounts before;
  before.Set("root", "$2a$04$old").Admin = true;
  before.GetOrAdd("root").Rank = 9;
  before.GetOrAdd("zed");
  ASSERT_FALSE(before.Write(DashboardFile()));
  auto o = Run({"tool", "adminpw", "--persist", dir_.path(), "--password", "pw", "root"});
  ASSERT_EQ(o.code, 0) << o.err;
  localaccounts::Accounts after = Read(DashboardFile());
  ASSERT_EQ(after.size(), 2u);
  const localaccounts::Account* root = after.Find("root");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->Admin);
  EXPECT_EQ(root->Rank, 9);
  EXPECT_FALSE(root->CheckPassword("pw"));
}

TEST_F(AccountCommandsTest, RemoveOfAMissingNameWritesAnEmptySet) {
  auto o = Run({"dashboard", "remove", "--persist", dir_.path(), "nobody"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_TRUE(fs::exists(DashboardFile()));
  EXPECT_TRUE(Read(DashboardFile()).empty());

  localaccounts::Accounts two;
  two.GetOrAdd("a");
  two.GetOrAdd("b");
  ASSERT_FALSE(two.Write(DashboardFile()));
  o = Run({"dashboard", "remove", "--persist", dir_.path(), "a"});
  ASSERT_EQ(o.code, 0) << o.err;
  localaccounts::Accounts left = Read(DashboardFile());
  EXPECT_EQ(left.size(), 1u);
  EXPECT_NE(left.Find("b"), nullptr);
}

TEST_F(AccountCommandsTest, ListPrintsLoginsInByteOrder) {
  auto o = Run({"dashboard", "list", "--persist", dir_.path()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "\n");
  localaccounts::Accounts accounts;
  for (const char* login : {"b", "B", "a", "\xc3\xa9"}) accounts.GetOrAdd(login);
  ASSERT_FALSE(accounts.Write(DashboardFile()));
  o = Run({"dashboard", "list", "--persist", dir_.path()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "B\na\nb\n\xc3\xa9\n");
}

TEST_F(AccountCommandsTest, EmptyNamesGiveExitCodeTwo) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"dashboard", "password", "--password", "x", ""},
       "Account value is empty. Please provide one\n"},
      {{"dashboard", "remove", ""}, "Account value is empty. Please provide one\n"},
      {{"tool", "adminpw", "--password", "x", ""}, "login is empty. Please provide one\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.words[1]);
    std::vector<std::string> words = tc.words;
    words.insert(words.begin() + 2, {"--persist", dir_.path()});
    auto o = Run(words);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, tc.err);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(DashboardFile()));
  }
}

// A file that is not JSON stops every command that reads it and stays as it was.
TEST_F(AccountCommandsTest, BrokenFileIsFatalAndKept) {
  dir_.Write(product::DefaultDashboardAccountFileName(), "{not json");
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"dashboard", "list"},
           {"dashboard", "password", "--password", "x", "ann"},
           {"dashboard", "remove", "ann"},
       }) {
    SCOPED_TRACE(words[1]);
    words.insert(words.begin() + 2, {"--persist", dir_.path()});
    auto o = Run(words);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");  // fatal, so no help
    EXPECT_NE(o.err, "");
    EXPECT_EQ(dir_.Read(product::DefaultDashboardAccountFileName()), "{not json");
  }
}

TEST_F(AccountCommandsTest, UsageErrorsPrintHelp) {
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"dashboard", "list", "extra"},
           {"dashboard", "password"},
           {"dashboard", "remove", "a", "b"},
           {"dashboard", "url", "extra"},
           {"tool", "dashboard", "extra"},
           {"tool", "adminpw"},
           {"dashboard"},
       }) {
    SCOPED_TRACE(words.back());
    auto o = Run(words);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find("Options:"), std::string::npos) << o.out;
  }
}

TEST_F(AccountCommandsTest, ToolDashboardPreparesThePersistDirectory) {
  dir_.Write(product::DefaultFileName(), R"({"AgentHostName":"agent.example"})");
  auto o = Run({"tool", "dashboard", "--persist", dir_.path()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "http://agent.example/dashboard/\n");
  for (const char* sub : {"bin", "log", "runtime"}) EXPECT_TRUE(fs::is_directory(dir_ / sub));
}

// --- dashboard url ---

class DashboardURLTest : public AccountCommandsTest {
 protected:
  // Settings whose first dashboard address is on 127.0.0.2, where nothing listens, and whose
  // second is on 127.0.0.1; both on `port`.
  void Configure(int64_t port, bool tls) {
    nlohmann::json cfg = {
        {"AgentHostName", "127.0.0.2"}, {"LastUsedIP", "127.0.0.1"}, {"LastUsedHTTPPort", port}};
    if (tls) {
      cfg["CertPEM"] = "cert.pem";
      cfg["KeyPEM"] = "key.pem";
    }
    dir_.Write(product::DefaultFileName(), cfg.dump());
  }
  std::string URL(const char* scheme, const char* host, int64_t port) {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/dashboard/";
  }
};

TEST_F(DashboardURLTest, NothingListening) {
  const testchild::HeldPort held;  // where nothing listens while the test runs
  const int64_t port = held.port();
  Configure(port, /*tls=*/false);
  const std::string first = URL("http", "127.0.0.2", port), second = URL("http", "127.0.0.1", port);
  auto o = Run({"dashboard", "url", "--persist", dir_.path()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Could not connect, but the possible dashboard URLs were calculated as:\n" +
                       first + "\n" + second + "\n");
  o = Run({"dashboard", "url", "--json", "--persist", dir_.path()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(
      o.out,
      R"({"Message":"Could not connect, but here are the calculated possible dashboard URLs.","URLs":[")" +
          first + R"(",")" + second + "\"]}\n");
  // A dry run: nothing was laid out.
  EXPECT_FALSE(fs::exists(dir_ / "bin"));
}

// Texts in the JSON record are written HTML-safe.
TEST_F(DashboardURLTest, JsonEscapesHtmlCharacters) {
  dir_.Write(product::DefaultFileName(), R"({"AgentHostName":"a&b<c>"})");
  auto o = Run({"dashboard", "url", "--json", "--persist", dir_.path()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(
      o.out,
      R"({"Message":"Could not connect, but here are the calculated possible dashboard URLs.",)"
      R"("URLs":["http://a\u0026b\u003cc\u003e/dashboard/"]})"
      "\n");
}

// Only the second address answers, over TLS with a certificate the client does not trust.
TEST_F(DashboardURLTest, SecondAddressBehindAnUntrustedCertificate) {
  fakes::HTTPFake server(/*tls=*/true);
  const int64_t port = std::stoll(server.HostPort().substr(server.HostPort().rfind(':') + 1));
  Configure(port, /*tls=*/true);
  const std::string first = URL("https", "127.0.0.2", port),
                    second = URL("https", "127.0.0.1", port);
  auto o = Run({"dashboard", "url", "--json", "--persist", dir_.path()});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string message =
      "The URL would normally be " + first +
      " but that doesn't seem to be resolving right now; usually this is just a DNS propagation "
      "delay and should resolve itself after a few minutes.\nThe following URL may be used, but "
      "you may have to temporarily grant a certificate exception: " +
      second;
  ASSERT_TRUE(o.out.ends_with("\n"));
  EXPECT_TRUE(o.out.starts_with(R"({"Message":")")) << o.out;
  auto j = nlohmann::ordered_json::parse(o.out);
  EXPECT_EQ(j, (nlohmann::ordered_json{{"Message", message}, {"URLs", {second}}}));
  o = Run({"dashboard", "url", "--persist", dir_.path()});
  EXPECT_EQ(o.out, message + "\n");
}

// The first address answers (any status counts); the probe carries no version or request id.
TEST_F(DashboardURLTest, FirstAddressAnswers) {
  fakes::HTTPFake server;
  const int64_t port = std::stoll(server.HostPort().substr(server.HostPort().rfind(':') + 1));
  dir_.Write(product::DefaultFileName(),
             nlohmann::json{{"AgentHostName", "127.0.0.1"}, {"LastUsedHTTPPort", port}}.dump());
  const std::string url = URL("http", "127.0.0.1", port);
  auto o = Run({"dashboard", "url", "--persist", dir_.path()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, url + "\n");
  o = Run({"dashboard", "url", "--json", "--persist", dir_.path()});
  EXPECT_EQ(o.out, R"({"URLs":[")" + url + "\"]}\n");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/dashboard/");
  EXPECT_FALSE(seen[0].header.Has(std::string(product::GraffitiHeader())));
  EXPECT_FALSE(seen[0].header.Has("X-Request-Id"));
}

// --- local accounts (test builds) ---

std::string LocalAccountsFile(const TestDir& dir) { return dir / "accounts.cfg"; }

TEST_F(AccountCommandsTest, LocalAccountTable) {
  if (!product::TestBuild()) GTEST_SKIP() << "test builds only";
  struct Case {
    std::string name;
    std::function<void(localaccounts::Accounts&)> fill;
    std::string want;
  } cases[] = {
      {"none", [](localaccounts::Accounts&) {}, "Login Admin Rank\n----- ----- ----\n"},
      {"a and bob",
       [](localaccounts::Accounts& a) {
         a.GetOrAdd("bob");
         auto& x = a.GetOrAdd("a");
         x.Admin = true;
         x.Rank = 255;
       },
       "Login Admin Rank\n"
       "----- ----- ----\n"
       "a     true   255\n"
       "bob   false    0\n"},
      // Widths count characters, not bytes.
      {"wider login in characters",
       [](localaccounts::Accounts& a) { a.GetOrAdd("j\xc3\xbcrgen1").Rank = 7; },
       "Login   Admin Rank\n"
       "-----   ----- ----\n"
       "j\xc3\xbcrgen1 false    7\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    localaccounts::Accounts accounts;
    tc.fill(accounts);
    ASSERT_FALSE(accounts.Write(LocalAccountsFile(dir_)));
    auto o = Run({"tool", "local-account", "list"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, tc.want);
  }
}

TEST_F(AccountCommandsTest, LocalAccountMissingLogins) {
  if (!product::TestBuild()) GTEST_SKIP() << "test builds only";
  localaccounts::Accounts accounts;
  accounts.GetOrAdd("keep");
  ASSERT_FALSE(accounts.Write(LocalAccountsFile(dir_)));
  for (const char* verb : {"password", "remove"}) {
    SCOPED_TRACE(verb);
    auto o = Run({"tool", "local-account", verb, "gone"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "no such account \"gone\"\n");
    EXPECT_EQ(o.out, "");
  }
  auto o = Run({"tool", "local-account", "remove", "keep"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Read(LocalAccountsFile(dir_)).empty());
}

// --- the password prompt on a terminal ---

struct PtyOutcome {
  int code = -1;
  std::string output;  // standard output and error as the terminal showed them
};

// Runs the executable in `cwd` on a new pseudo-terminal, answering each prompt ("Password: ",
// "   Again: ") with the next of `answers`. Every wait is bounded; the child is killed if it has
// not ended when the answers and its output are done.
PtyOutcome RunOnTerminal(const std::vector<std::string>& words, const std::string& cwd,
                         const std::vector<std::string>& answers) {
  std::vector<std::string> argv = {kAgent};
  argv.insert(argv.end(), words.begin(), words.end());
  testing::PtyRun run(argv, {.cwd = cwd});
  PtyOutcome o;
  if (!run.started()) return o;
  size_t from = 0;
  for (const std::string& answer : answers) {
    size_t at = std::string::npos;
    run.WaitUntil(
        [&] {
          at = std::min(run.shown().find("Password: ", from), run.shown().find("   Again: ", from));
          return at != std::string::npos;
        },
        20000);
    if (at == std::string::npos) break;
    run.Type(answer + "\n");
    from = at + 10;  // both prompts are ten characters long
  }
  o.code = run.Wait(20000);
  o.output = run.shown();
  return o;
}

TEST_F(AccountCommandsTest, PromptAsksTwiceOnTheTerminal) {
  struct Case {
    std::vector<std::string> words;
    std::string file;
  };
  std::vector<Case> cases = {
      {{"dashboard", "password", "--persist", dir_.path(), "bob"}, DashboardFile()}};
  if (product::TestBuild()) {
    cases.push_back(
        {{"tool", "local-account", "add", "--rank", "255", "bob"}, LocalAccountsFile(dir_)});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.words[0]);
    PtyOutcome o = RunOnTerminal(tc.words, dir_.path(), {"first", "second"});
    EXPECT_EQ(o.code, 1) << o.output;
    EXPECT_NE(o.output.find("Password: "), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("   Again: "), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("passwords did not match"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("first"), std::string::npos) << "echoed: " << o.output;
    EXPECT_FALSE(fs::exists(tc.file));

    o = RunOnTerminal(tc.words, dir_.path(), {"same", "same"});
    EXPECT_EQ(o.code, 0) << o.output;
    localaccounts::Accounts accounts = Read(tc.file);
    const localaccounts::Account* bob = accounts.Find("bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_FALSE(bob->CheckPassword("same"));
  }
  if (product::TestBuild()) {
    // The highest rank is stored as given; a second add updates the account.
    EXPECT_EQ(Read(LocalAccountsFile(dir_)).Find("bob")->Rank, 255);
    PtyOutcome o = RunOnTerminal({"tool", "local-account", "add", "--admin", "--rank", "3", "bob"},
                                 dir_.path(), {"new", "new"});
    EXPECT_EQ(o.code, 0) << o.output;
    const localaccounts::Accounts accounts = Read(LocalAccountsFile(dir_));
    EXPECT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts.Find("bob")->Rank, 3);
    EXPECT_TRUE(accounts.Find("bob")->Admin);
    EXPECT_FALSE(accounts.Find("bob")->CheckPassword("new"));
  }
}

// A rank that does not fit is refused before any prompt, and nothing is written.
TEST_F(AccountCommandsTest, ARankOutsideTheRangeIsRefused) {
  if (!product::TestBuild()) GTEST_SKIP() << "tool local-account is in test builds only";
  for (const char* rank : {"256", "300", "-1", "9223372036854775807"}) {
    SCOPED_TRACE(rank);
    auto o = Run({"tool", "local-account", "add", std::string("--rank=") + rank, "bob"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(
        o.err,
        fmt::format("rank {} is out of range: a rank is a whole number from 0 to 255\n", rank));
    EXPECT_FALSE(fs::exists(LocalAccountsFile(dir_)));
  }
}

// Enter alone at the first prompt gives up: nothing is saved, and no second prompt comes.
TEST_F(AccountCommandsTest, AnEmptyPasswordAtThePromptIsRefused) {
  struct Case {
    std::vector<std::string> words;
    std::string file;
  };
  std::vector<Case> cases = {
      {{"dashboard", "password", "--persist", dir_.path(), "bob"}, DashboardFile()},
      {{"tool", "adminpw", "--persist", dir_.path(), "bob"}, DashboardFile()}};
  if (product::TestBuild()) {
    cases.push_back({{"tool", "local-account", "add", "bob"}, LocalAccountsFile(dir_)});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.words[1]);
    PtyOutcome o = RunOnTerminal(tc.words, dir_.path(), {""});
    EXPECT_EQ(o.code, 1) << o.output;
    EXPECT_NE(o.output.find("password must not be empty\r\n"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("   Again: "), std::string::npos) << o.output;
    EXPECT_FALSE(fs::exists(tc.file));
  }
}

}  // namespace
}  // namespace vellicor::cmd
