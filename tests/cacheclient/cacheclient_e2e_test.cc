// The cache client tools end to end: an agent started by the test (`register kelpv2`, then
// `tool wrun` on free loopback ports), talked to by the executable's cache and tool commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvix-vellicor/pty_run.h"
#include "cmd/orvix-vellicor/test_run.h"
#include "fmt/format.h"
#include "internal/config/test_dir.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mhttp/test_server.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "tests/pbfake/mute_peer.h"
#include "tests/testchild/free_port.h"
#include "tests/testchild/served.h"

namespace vellicor::cacheclienttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cmd::testing::Outcome;
using config::testing::TestDir;

const std::string kAgent = VELLICOR_TEST_AGENT;
const std::string kCli = VELLICOR_CLI;

// One agent process on its own persist directory and two free ports; stopped with SIGINT (then
// killed if it will not end) when destroyed.
class Agent {
 public:
  // `settings` are set in the configuration before the start, as "config set" takes them.
  // `prepare` may put files into the persist directory before the agent starts.
  explicit Agent(const std::vector<std::pair<std::string, std::string>>& settings = {},
                 const std::function<void(const TestDir&)>& prepare = {}) {
    const Outcome reg = cmd::testing::RunProgram(
        {kAgent, "register", "kelpv2", "--persist", dir_.path()}, dir_.path());
    EXPECT_EQ(reg.code, 0) << reg.err;
    if (prepare) prepare(dir_);
    // Every put is committed at once, so listings show it without waiting for a batch.
    const Outcome set = cmd::testing::RunProgram(
        {kAgent, "config", "set", "--persist", dir_.path(), "CacheMaxPending", "--", "-1"},
        dir_.path());
    EXPECT_EQ(set.code, 0) << set.err;
    for (const auto& [name, value] : settings) {
      const Outcome more = cmd::testing::RunProgram(
          {kAgent, "config", "set", "--persist", dir_.path(), name, "--", value}, dir_.path());
      EXPECT_EQ(more.code, 0) << more.err;
    }
    const std::string out = dir_ / ".agent-out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {kAgent,
                                     "tool",
                                     "wrun",
                                     "--persist",
                                     dir_.path(),
                                     "--http-port",
                                     std::to_string(http_),
                                     "--protobuf-port",
                                     std::to_string(pb_),
                                     "--log-stdout"};
    std::vector<std::string> env = {"VELLICOR_TEST_TIMINGS=graceful_deadline=20s,fixed_ports=off",
                                    "VELLICOR_PLEXON_DISABLE=true"};
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("ORVIX_VELLICOR_", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    if (posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Agent() { Stop(); }

  // Waits until the cache port accepts; false when the agent ended first. No bound of its own:
  // on a loaded machine the agent may take longer than any fixed wait to bind its ports, and the
  // suite's timeout ends an agent that never does.
  bool Ready() {
    for (;;) {
      if (mnet::Dial(Addr(), 2s).has_value()) return true;
      int status = 0;
      if (pid_ <= 0) return false;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // reaped: Stop must not signal its number again
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // SIGINT and a bounded wait; the exit status, -1 when it had to be killed.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    int status = -1;
    for (int i = 0; i < 6000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(pb_); }
  std::string HTTPAddr() const { return "127.0.0.1:" + std::to_string(http_); }
  std::string Output() const { return dir_.Read(".agent-out"); }
  // The agent's tracking file.
  std::string TrackingFile() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.path().filename() == "fenwix.db") return e.path();
    }
    return "";
  }

 private:
  TestDir dir_;
  // The agent's ports, held for it by the test.
  testchild::HeldPort http_held_, pb_held_;
  const int64_t http_ = http_held_.port(), pb_ = pb_held_.port();
  pid_t pid_ = -1;
};

class CacheClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    product::Init();
    ASSERT_TRUE(agent_.Ready()) << agent_.Output();
  }
  // The executable with `words` in the scratch directory, `input` on standard input.
  Outcome Cli(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), kCli);
    return cmd::testing::RunProgram(words, work_.path(), work_.path(), {}, input);
  }
  std::string HashLine(const std::string& file) {
    const Outcome o = Cli({"tool", "blob-hash", file});
    EXPECT_EQ(o.code, 0) << o.err;
    return o.out;
  }
  // The blob hash that `cache head --full-info` shows for ns/key.
  std::string StoredHash(const std::string& ns, const std::string& key) {
    const Outcome o = Cli({"cache", "head", "--full-info", agent_.Addr(), ns, key});
    EXPECT_EQ(o.code, 0) << o.err;
    const size_t at = o.out.find("Blob Hash: ");
    return at == std::string::npos ? "" : o.out.substr(at + 11, 16);
  }

  Agent agent_;
  TestDir work_;
};

TEST_F(CacheClientE2E, CachePutSendsTheBlobHashItIsGivenOrComputes) {
  // Small enough to travel in one piece: a streamed put without a hash is stored with the
  // streaming placeholder, so only one-piece puts show the 0 that was sent.
  std::string content(30000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 256);
  work_.Write("value.bin", content);
  const std::string computed = fmt::format("{:016x}", mcache::ModifiedXXH64(content));
  struct Case {
    std::string key;
    std::vector<std::string> options;
    bool from_stdin;
    std::string hash;
  };
  const Case cases[] = {
      {"stdin", {}, true, "0000000000000000"},
      {"stdin-given", {"--blob-hash", "00ff"}, true, "00000000000000ff"},
      {"file", {}, false, computed},
      {"file-zero", {"--blob-hash", "0"}, false, computed},
      {"file-skip", {"--skip-blob-hash"}, false, "0000000000000000"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    std::vector<std::string> words = {"cache", "put"};
    words.insert(words.end(), tc.options.begin(), tc.options.end());
    words.insert(words.end(), {agent_.Addr(), "e2e", tc.key});
    if (!tc.from_stdin) words.push_back("value.bin");
    const Outcome o = Cli(words, tc.from_stdin ? content : "");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(StoredHash("e2e", tc.key), tc.hash);
    const Outcome got = Cli({"cache", "get", agent_.Addr(), "e2e", tc.key});
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_TRUE(got.out == content) << got.out.size() << " bytes";
  }
  EXPECT_EQ(
      HashLine("value.bin"),
      "30000 bytes of content resulting in a blob hash (Modified XXH64) of " + computed + "\n");

  // A value of many pieces comes back byte for byte, with the hash the tool prints.
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  work_.Write("big.bin", big);
  ASSERT_EQ(Cli({"cache", "put", agent_.Addr(), "e2e", "big", "big.bin"}).code, 0);
  const Outcome got = Cli({"cache", "get", agent_.Addr(), "e2e", "big"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_TRUE(got.out == big) << got.out.size() << " bytes";
  EXPECT_EQ(HashLine("big.bin"),
            "1048576 bytes of content resulting in a blob hash (Modified XXH64) of " +
                StoredHash("e2e", "big") + "\n");

  const Outcome bad =
      Cli({"cache", "put", "--blob-hash", "xyz", agent_.Addr(), "e2e", "bad", "value.bin"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "blob hash given \"xyz\" is not a 64bit hex string\n");
  const Outcome head = Cli({"cache", "head", agent_.Addr(), "e2e", "bad"});
  EXPECT_EQ(head.code, 1);
  EXPECT_NE(head.err.find("not found"), std::string::npos) << head.err;
}

TEST_F(CacheClientE2E, MultiKeyFormsWriteFilesReportMissingKeysAndKeepPathsAsKeys) {
  work_.Write("dir/file.bin", "in a directory");
  work_.Write("k with blanks", std::string(42, 'x'));
  Outcome o = Cli({"tool", "put-multi", agent_.Addr(), "multi", "dir/file.bin", "k with blanks"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");

  o = Cli({"tool", "head-multi", agent_.Addr(), "multi", "k with blanks"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "multi k with blanks 42\n");

  fs::create_directory(work_ / "out");
  fs::create_directory(work_ / "out/dir");
  o = Cli({"tool", "get-multi", "--dst", "out", agent_.Addr(), "multi", "dir/file.bin", "missing"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(cmd::testing::Slurp(work_ / "out/dir/file.bin"), "in a directory");
  EXPECT_TRUE(fs::exists(work_ / "out/missing"));
  EXPECT_EQ(fs::file_size(work_ / "out/missing"), 0u);
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(o.err.rfind("error with \"missing\": ", 0), 0u) << o.err;

  o = Cli({"tool", "delete-multi", agent_.Addr(), "multi", "dir/file.bin"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Cli({"cache", "head", agent_.Addr(), "multi", "dir/file.bin"}).code, 1);
}

TEST_F(CacheClientE2E, ListingsAndInfoAgainstTheAgent) {
  for (const std::string ns : {"alpha", "with \"quote\""}) {
    ASSERT_EQ(Cli({"cache", "put", agent_.Addr(), ns, "k1"}, "one").code, 0);
    ASSERT_EQ(Cli({"cache", "put", agent_.Addr(), ns, "k2"}, "two").code, 0);
  }
  // Listings show what the store has committed.
  Outcome o;
  testchild::WaitUntil([&] {
    o = Cli({"cache", "keys-since", agent_.Addr(), "alpha", "", "0"});
    return o.out.find("\"k2\"") != std::string::npos;
  });
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("{\"key\":\"k1\",\"timestamp\":"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("{\"key\":\"k2\",\"timestamp\":"), std::string::npos) << o.out;

  testchild::WaitUntil([&] {
    o = Cli({"cache", "list-namespaces", agent_.Addr()});
    return o.out.find("quote") != std::string::npos;
  });
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"alpha\"\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"with \\\"quote\\\"\"\n"), std::string::npos) << o.out;

  o = Cli({"cache", "info", agent_.Addr()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.rfind("Received: ", 0), 0u) << o.out;

  o = Cli({"cache", "delete-namespace", agent_.Addr(), "alpha"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Cli({"cache", "head", agent_.Addr(), "alpha", "k1"}).code, 1);
}

TEST_F(CacheClientE2E, TrackingFileIsLockedWhileTheAgentRunsAndDumpsOnceItStopped) {
  ASSERT_EQ(Cli({"cache", "put", agent_.Addr(), "dumped", "the-key"}, "value").code, 0);
  const std::string db = agent_.TrackingFile();
  ASSERT_FALSE(db.empty());
  const std::string locked =
      "timeout: another process holds the lock of \"" + db + "\" (a running agent?)\n";
  Outcome o = Cli({"tool", "fenwix", "clearsource", db});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, locked);
  o = Cli({"tool", "fenwix", db});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, locked);
  EXPECT_EQ(o.out, "");

  const int status = agent_.Stop();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << agent_.Output();
  o = Cli({"tool", "fenwix", db});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("the-key"), std::string::npos) << o.out;
}

TEST_F(CacheClientE2E, PushCopiesEveryItemToAnotherAgentAndPullFetchesThemBack) {
  Agent destination;
  ASSERT_TRUE(destination.Ready()) << destination.Output();
  for (const std::string key : {"one", "two", "three"}) {
    ASSERT_EQ(Cli({"cache", "put", agent_.Addr(), "pushed", key}, "value of " + key).code, 0);
  }
  Outcome o = Cli({"cache", "push", agent_.Addr(), destination.Addr()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Every reply is a line of its own; the last one sums the push up.
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.back(), '\n');
  const std::string last = o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1);
  EXPECT_NE(last.find("\"msg\":\"push completed\""), std::string::npos) << o.out;
  for (const std::string key : {"one", "two", "three"}) {
    const Outcome got = Cli({"cache", "get", destination.Addr(), "pushed", key});
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, "value of " + key);
  }

  // The other way round: the first agent fetches what only the second holds.
  ASSERT_EQ(Cli({"cache", "put", destination.Addr(), "pulled", "k"}, "pulled value").code, 0);
  o = Cli({"cache", "pull", agent_.Addr(), "protobuf://" + destination.Addr() + "/pulled"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out, "");
  const Outcome got = Cli({"cache", "get", agent_.Addr(), "pulled", "k"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "pulled value");
}

TEST_F(CacheClientE2E, ASourceThatRefusesPrintsItsDetailLineThenTheError) {
  ASSERT_EQ(Cli({"cache", "put", agent_.Addr(), "ns", "k"}, "v").code, 0);
  auto l = mnet::Listen("127.0.0.1:0");
  const std::string dead = (*l)->Addr();
  (*l)->Close();
  const Outcome o = Cli({"cache", "push", agent_.Addr(), dead});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out.rfind("{\"msg\":\"push unable to connect\"", 0), 0u) << o.out;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
  EXPECT_NE(o.err, "");
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

// cache perf against the agent's memory-discard namespace: a get of key n serves n bytes, a head
// of any integer key succeeds.
TEST_F(CacheClientE2E, PerfGetAndHeadOnMemoryDiscard) {
  Outcome o =
      Cli({"cache", "perf", "get", agent_.Addr(), "--count", "3", "--concurrency", "1", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with(
      "\"requests\":3,\"successes\":3,\"failures\":0,\"content_bytes_received\":6}\n"))
      << o.out;
  o = Cli({"cache", "perf", "head", agent_.Addr(), "--count", "10", "--connections", "2"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\n10 requests sent\n10 successes\n0 failures\n\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("bytes"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("bits per second"), std::string::npos) << o.out;
}

// The default put value goes out in two 64 KiB pieces whose blob hash an agent that checks
// hashes accepts; a put with a wrong hash is not stored there.
// A test build's whole agent-token round trip: the command line asks the agent's token route
// for a token with a local account's password and opens the agent's cache port with it, where
// authentication is required.
TEST(AgentTokenE2E, AnAgentTokenFromTheAgentOpensItsOwnCachePort) {
  product::Init();
  if (!product::TestBuild()) GTEST_SKIP() << "agent tokens exist in test builds only";
  Agent agent({{"CertPEM", "cert.pem"},
               {"KeyPEM", "key.pem"},
               {"LocalJWTPublicKeyFile", ":https:"},
               {"ProtobufAuthRequired", "true"}},
              [](const TestDir& dir) {
                ASSERT_FALSE(mnet::WriteSelfSigned(dir.path()));
                localaccounts::Accounts accounts;
                localaccounts::Account& ci = accounts.GetOrAdd("ci");
                ASSERT_FALSE(ci.SetPassword("ci pass:word"));
                ci.Rank = 5;
                ASSERT_FALSE(accounts.Write(dir / "accounts.cfg"));
              });
  ASSERT_TRUE(agent.Ready()) << agent.Output();
  TestDir work;
  const std::string endpoint = "https://" + agent.HTTPAddr() + "/api/agent-jwt";
  struct Case {
    std::string name, password;
    int code;
    std::string err;
  } cases[] = {
      {"the right password", "ci pass:word", 1, "key not found\n"},
      {"a wrong password", "wrong", 1, "unexpected status obtaining jwt: 401 Unauthorized\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err_file = work / ".err";
    cmd::testing::PtyRun pty({kCli, "cache", "head", "--user", "ci", "--agent-jwt", endpoint,
                              "--insecure-skip-verify", agent.Addr(), "ns", "missing"},
                             {.stdout_path = work / ".out", .stderr_path = err_file});
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.WaitUntil(
        [&] { return cmd::testing::Slurp(err_file).find("Password: ") != std::string::npos; },
        20000));
    pty.Type(c.password + "\n");
    EXPECT_EQ(pty.Wait(30000), c.code);
    // Past authentication the agent answers the head itself: the key is not there.
    EXPECT_EQ(cmd::testing::Slurp(err_file), "Password: \n" + c.err);
  }
}

TEST(CachePerfE2E, DefaultPutsPassTheAgentsBlobHashCheck) {
  product::Init();
  Agent agent(
      std::vector<std::pair<std::string, std::string>>{{"ProtobufBlobHashValidatePuts", "true"}});
  ASSERT_TRUE(agent.Ready()) << agent.Output();
  TestDir work;
  auto cli = [&](std::vector<std::string> words) {
    words.insert(words.begin(), kCli);
    return cmd::testing::RunProgram(words, work.path(), work.path());
  };
  Outcome o = cli({"cache", "perf", "put", agent.Addr(), "perf-ns", "--count", "3", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with(
      "\"requests\":3,\"successes\":3,\"failures\":0,\"content_bytes_sent\":393216}\n"))
      << o.out;
  for (const char* key : {"1", "2", "3"}) {
    o = cli({"cache", "head", agent.Addr(), "perf-ns", key});
    EXPECT_EQ(o.code, 0) << key << " " << o.err;
    EXPECT_EQ(o.out, "131072\n") << key;
  }
  work.Write("value.bin", std::string(131072, 'x'));
  cli({"cache", "put", "--blob-hash", "1234", agent.Addr(), "perf-ns", "bad", "value.bin"});
  o = cli({"cache", "head", agent.Addr(), "perf-ns", "bad"});
  EXPECT_EQ(o.code, 1) << o.out;
}

// The cache tools against servers that never give a cache protocol reply: each command ends with
// one line that names the address and what it waited for, and exit code 1. The bounds are
// shortened through the test executable's timings.
TEST(CacheClientBoundsE2E, ServersThatNeverAnswerOrSpeakAnotherProtocolEndTheCommand) {
  product::Init();
  pbfake::MutePeer silent;
  mhttp::testutil::LoopbackServer http(
      [](mhttp::ResponseWriter& w, mhttp::Request&, const mhttp::testutil::Seen&) {
        mhttp::testutil::Answer(w, 200, "hello");
      });
  const std::string http_addr = "127.0.0.1:" + http.port();
  pbfake::MutePeer greets_then_mute(pbfake::PreambleOK());
  struct Case {
    std::string name;
    std::string addr;
    std::vector<std::string> command;  // the address goes after its first two words
    std::string last_line;
  };
  const Case cases[] = {
      {"silent listener",
       silent.Addr(),
       {"cache", "get", "ns", "k"},
       silent.Addr() + " did not answer the cache protocol preamble within 300ms"},
      {"plain HTTP server",
       http_addr,
       {"cache", "list-namespaces"},
       http_addr +
           " is not a cache protocol server: it answered the preamble with \"HTTP/1.1 400 Bad "
           "Req\""},
      {"cache server that stops answering a get",
       greets_then_mute.Addr(),
       {"cache", "get", "ns", "k"},
       greets_then_mute.Addr() + " sent no byte of its reply to the get request for 400ms"},
      {"cache server that stops answering a listing",
       greets_then_mute.Addr(),
       {"cache", "keys-since", "ns", "", "0"},
       greets_then_mute.Addr() + " sent no byte of its reply to the keys since request for 400ms"},
  };
  TestDir work;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> words = {kAgent, tc.command[0], tc.command[1], tc.addr};
    words.insert(words.end(), tc.command.begin() + 2, tc.command.end());
    const Outcome o = cmd::testing::RunProgram(
        words, work.path(), work.path(),
        {"VELLICOR_TEST_TIMINGS=client_preamble_timeout=300ms,client_reply_timeout=400ms"});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.out, "");
    // The test executable's own warning about its timings comes first.
    EXPECT_TRUE(o.err.ends_with("\n" + tc.last_line + "\n")) << o.err;
  }
}

}  // namespace
}  // namespace vellicor::cacheclienttest
