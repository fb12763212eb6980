// The cache client tools run as processes of their own against the scripted fake server, which
// records every frame they send.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/orvix-vellicor/pty_run.h"
#include "cmd/orvix-vellicor/test_run.h"
#include "fenwix/bucket.h"
#include "fenwix/db.h"
#include "fenwix/tx.h"
#include "fmt/format.h"
#include "internal/config/test_dir.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/codec.h"
#include "product/product.h"
#include "tests/fakes/http_fake.h"
#include "tests/pbfake/fake_server.h"

namespace vellicor::cmd {
namespace {

using namespace std::chrono_literals;
using config::testing::TestDir;
using testing::Outcome;

using testing::kAgent;

// Decodes the payloads of the recorded segments whose type name equals `type`, in the order of the
// record. The caller has to pair Message with the matching name. A payload that does not unpack
// fails the test, but its message is still added, so the size of the result counts segments and
// not successful decodings.
template <class Message>
std::vector<Message> Requests(pbfake::FakeServer& server, const std::string& type) {
  std::vector<Message> out;
  for (const auto& r : server.ReceivedSegments()) {
    if (r.type() != type) continue;
    Message m;
    // UnpackPayload yields an error that tests false on success. It is an EXPECT because gtest's
    // fatal assertions need a function that returns void.
    EXPECT_FALSE(pb::UnpackPayload(r.segment, &m));
    out.push_back(std::move(m));
  }
  return out;
}

// Counts by type name alone without unpacking anything, which is enough for tests that only ask
// whether a request was sent.
size_t CountOf(pbfake::FakeServer& server, const std::string& type) {
  size_t n = 0;
  for (const auto& r : server.ReceivedSegments()) n += r.type() == type;
  return n;
}

// An address where nothing listens.
std::string DeadAddress() {
  // Port 0 lets the system pick a free port. The address has to be read while the listener is
  // open; once it is closed, a connection to that port is refused, which the callers look for in
  // the error text.
  auto l = mnet::Listen("127.0.0.1:0");
  const std::string addr = (*l)->Addr();
  (*l)->Close();
  return addr;
}

// Runs a fresh in-process server for each test and the client as a child process against it. A
// test seeds or inspects the contents through cache_, and the frames the client sent through
// server_. Both may be replaced in the middle of a test by Start, after which an address taken
// earlier from Addr() no longer belongs to the current server.
class CacheClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::Init();
    Start({});
  }
  // Replaces both server and cache, so stored items and recorded requests start again from
  // nothing. Without a handler the new cache answers the requests; with one, the handler does, and
  // what a test stores in cache_ plays no part in the replies.
  void Start(pbfake::FakeServerOptions options, pbfake::Handler handler = nullptr) {
    // The old server was given a handler made from the old cache, so it has to go before that
    // cache is replaced on the next line.
    server_.reset();
    cache_ = std::make_unique<pbfake::MemoryCache>();
    auto s = pbfake::FakeServer::Start(std::move(options),
                                       handler ? std::move(handler) : cache_->AsHandler());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    cache_->set_server(server_.get());
  }
  // The executable with `words` in the scratch directory.
  Outcome Cli(std::vector<std::string> words, const std::vector<std::string>& env = {},
              const std::string& input = "") {
    // The program path becomes the first word, so tests list only the subcommand and its
    // arguments. Relative file names in them, such as "file.bin", are found in the scratch
    // directory that dir_.Write fills.
    words.insert(words.begin(), kAgent);
    return testing::RunProgram(words, dir_.path(), dir_.path(), env, input);
  }
  std::string Addr() const { return server_->Addr(); }

  // Members are destroyed in reverse order, so the server stops before the cache that answers for
  // it, and the scratch directory goes last. Keep this order when adding a member.
  TestDir dir_;
  std::unique_ptr<pbfake::MemoryCache> cache_;
  std::unique_ptr<pbfake::FakeServer> server_;
};

// --- listings ---

TEST_F(CacheClientTest, ListNamespacesPagesUntilAnEmptyPage) {
  struct Case {
    int names;
    std::vector<std::string> markers;  // of the requests, in order
  };
  // Only an empty page ends the listing: 1000 names take a second request after the full page.
  for (const Case& tc :
       {Case{0, {""}}, Case{1000, {"", "ns0999"}}, Case{1001, {"", "ns0999", "ns1000"}}}) {
    SCOPED_TRACE(tc.names);
    Start({});
    std::string want;
    // Four digits with leading zeros make the text order of the names equal to their numeric
    // order, so `want` can be built in the order of the loop and compared with the sorted listing.
    for (int i = 0; i < tc.names; ++i) {
      const std::string ns = fmt::format("ns{:04}", i);
      cache_->Store(ns, "k", "v");
      want += "\"" + ns + "\"\n";
    }
    const Outcome o = Cli({"cache", "list-namespaces", Addr()});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, want);
    auto requests =
        Requests<CacheServer::ListNamespacesRequest>(*server_, "CacheServer.ListNamespacesRequest");
    std::vector<std::string> markers;
    for (const auto& r : requests) {
      markers.push_back(r.marker());
      EXPECT_EQ(r.count(), 1000u);
    }
    // The marker of a request is the last name of the page before it. With 1001 names the pages
    // hold 1000, 1 and 0 names: the first request has an empty marker, the second "ns0999" and the
    // third "ns1000". The case with no names still takes one request.
    EXPECT_EQ(markers, tc.markers);
  }
}

// The namespaces are stored out of order but listed in byte order: a, bell, plain, tab. Quotes and
// control characters are escaped, the bell as \a, while the printable é stays as it is. The key
// listing prints JSON objects instead, where the newline inside the key becomes \n, so one key
// still takes one line.
TEST_F(CacheClientTest, ListingsQuoteNamesSoEveryByteSurvives) {
  cache_->Store("a\"b", "k", "v");
  cache_->Store("tab\there", "k", "v");
  cache_->Store("bell\x07 \u00e9", "k", "v");
  cache_->Store("plain ns", "key \"one\"\n", "v", 0, 7);
  Outcome o = Cli({"cache", "list-namespaces", Addr()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "\"a\\\"b\"\n\"bell\\a \u00e9\"\n\"plain ns\"\n\"tab\\there\"\n");
  o = Cli({"cache", "keys-since", Addr(), "plain ns", "", "0"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"key\":\"key \\\"one\\\"\\n\",\"timestamp\":7}\n");
}

TEST_F(CacheClientTest, KeysSincePagesOnTheLastTimeAndKey) {
  // Seven keys share each time stamp, so a page can end inside a run of equal times.
  std::string want;
  for (int i = 0; i < 1500; ++i) {
    const std::string key = fmt::format("k{:04}", i);
    // Integer division makes the groups: k0000 to k0006 get 1000, k0007 to k0013 get 2000, and so
    // on.
    const int64_t ts = 1000 + (i / 7) * 1000;
    cache_->Store("ns", key, "v", 0, ts);
    // The start position is the pair of time 1000 and key k0003. Keys k0004 to k0006 share that
    // time and must still be listed, which a comparison by time alone would get wrong.
    if (i > 3) want += fmt::format("{{\"key\":\"{}\",\"timestamp\":{}}}\n", key, ts);
  }
  // Starting after k0003 at its time.
  const Outcome o = Cli({"cache", "keys-since", Addr(), "ns", "k0003", "1000"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, want);
  auto requests = Requests<CacheServer::KeysSinceRequest>(*server_, "CacheServer.KeysSinceRequest");
  // 1496 keys are listed, k0004 to k1499. The first page holds 1000 of them, the second 496, and
  // the third request gets the empty page that ends the listing.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].marker(), "k0003");
  EXPECT_EQ(requests[0].timestampns(), 1000);
  // The 1000th key listed is k1003, written at 1000 + (1003 / 7) * 1000.
  EXPECT_EQ(requests[1].marker(), "k1003");
  // 1003 / 7 is 143, so the time is 144000. Keys k1001 to k1007 share it, which means the page
  // ends in the middle of a group and k1004 to k1007 are found only if the marker is sent along
  // with the time.
  EXPECT_EQ(requests[1].timestampns(), 1000 + (1003 / 7) * 1000);
  EXPECT_EQ(requests[2].marker(), "k1499");
  for (const auto& r : requests) {
    EXPECT_EQ(r.namespace_(), "ns");
    EXPECT_EQ(r.count(), 1000u);
  }
}

// The time must be a plain decimal number that fits a signed 64-bit integer: no hexadecimal
// prefix, no double sign, no trailing letters, not empty. 9223372036854775808 is 2^63, one more
// than the largest value, and has an error text of its own. The connection count at the end shows
// that the argument is parsed before anything is dialled.
TEST_F(CacheClientTest, KeysSinceRefusesABadTimeBeforeAnyRequest) {
  struct Case {
    std::string time;
    std::string err;
  };
  for (const Case& tc :
       {Case{"12x", "parsing \"12x\": invalid syntax\n"},
        Case{"", "parsing \"\": invalid syntax\n"},
        Case{"0x10", "parsing \"0x10\": invalid syntax\n"},
        Case{"+-1", "parsing \"+-1\": invalid syntax\n"},
        Case{"9223372036854775808", "parsing \"9223372036854775808\": value out of range\n"}}) {
    SCOPED_TRACE(tc.time);
    const Outcome o = Cli({"cache", "keys-since", Addr(), "ns", "", tc.time});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, tc.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(server_->Connections(), 0);
}

// --- connection set-up ---

TEST_F(CacheClientTest, NoAuthenticationRequestWithoutUserOrAgentToken) {
  cache_->Store("ns", "k", "hello");
  const Outcome o = Cli({"cache", "head", Addr(), "ns", "k"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "5\n");
  EXPECT_EQ(CountOf(*server_, "Rpc.AuthRequest"), 0u);
  EXPECT_EQ(CountOf(*server_, "CacheServer.HeadRequest"), 1u);
}

TEST_F(CacheClientTest, TlsFromTheVariableFailsOnTheFirstRequestAgainstAPlainServer) {
  const Outcome o = Cli({"cache", "info", Addr()}, {"ORVIX_VELLICOR_CLIENT_TLS=true"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err, "");
  EXPECT_EQ(o.out, "");
  // The connection was tried: the failure is the first request's, not the start's.
  EXPECT_GE(server_->Connections(), 1);
  // The TLS handshake cannot complete with a server that speaks plain frames, so no request
  // reaches its record although a connection was made.
  EXPECT_EQ(CountOf(*server_, "Rpc.InfoRequest"), 0u);
}

TEST_F(CacheClientTest, TlsReachesATlsServer) {
  pbfake::FakeServerOptions options;
  options.tls = true;
  Start(options);
  // The same command is reached through "cache" and "tool", and --ssl is accepted in place of
  // --tls. The certificate check is switched off in both runs.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"cache", "info", "--tls", "--insecure-skip-verify", Addr()},
        std::vector<std::string>{"tool", "info", "--ssl", "--insecure-skip-verify", Addr()}}) {
    const Outcome o = Cli(words);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Received: {\"agent_version\":\"fake\",\"load\":0}\n");
  }
}

TEST_F(CacheClientTest, InfoSendsTheEditorVersionAndPrintsTheReply) {
  const Outcome o = Cli({"cache", "info", Addr()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Received: {\"agent_version\":\"fake\",\"load\":0}\n");
  auto requests = Requests<Rpc::InfoRequest>(*server_, "Rpc.InfoRequest");
  ASSERT_EQ(requests.size(), 1u);
  // The version comes from the linked product code, not from a literal, so a version change does
  // not break the test. The comparison is of the exact text, including the "tool " in front of the
  // version.
  EXPECT_EQ(requests[0].info(),
            "{\"editor_version\":\"tool " + std::string(product::Version()) + "\"}");
}

// A command for one item ends with exit code 1 and the bare error. The multi-key forms treat a
// failure as belonging to its key: they print a line for it, go on with the other keys and exit
// with 0, even when no key succeeded.
TEST_F(CacheClientTest, AnUnreachableServerIsFatalForOneItemAndALinePerKeyForMany) {
  const std::string dead = DeadAddress();
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"cache", "get", dead, "ns", "k"},
                                             {"cache", "head", dead, "ns", "k"},
                                             {"tool", "delete", dead, "ns", "k"},
                                             {"cache", "list-namespaces", dead},
                                             {"tool", "info", dead}}) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    const Outcome o = Cli(words);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("connection refused"), std::string::npos) << o.err;
    // The first newline must also be the last character. For an empty text this would hold too, as
    // npos equals size() - 1 when the size is 0, but the check above has already ruled that out.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
  }
  for (const std::string cmd : {"get-multi", "head-multi", "delete-multi"}) {
    SCOPED_TRACE(cmd);
    const Outcome o = Cli({"tool", cmd, dead, "ns", "a", "b c"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.err.find("error with \"a\": "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("error with \"b c\": "), std::string::npos) << o.err;
    // Only the count is fixed, not the order, because the keys are handled by tasks that run at
    // the same time.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
  }
}

// A port past 65535 is refused, not wrapped onto the port it equals modulo 65536 (where this
// very server listens), and nothing is dialled.
TEST_F(CacheClientTest, APortOutOfRangeIsRefusedRatherThanWrapped) {
  auto hp = mnet::SplitHostPort(Addr());
  ASSERT_TRUE(hp.has_value());
  // If the server listens on port 40000, for example, this is 105536, which cut to 16 bits is
  // 40000 again. A client that wrapped the number would reach this server and show up in its
  // connection count.
  const std::string wrapped = std::to_string(std::stoi(hp->second) + 65536);
  // The sign and the leading blank stand before the valid port, so a lenient number parser would
  // accept them. 0 is a proper number but no port one can connect to.
  for (const std::string& port :
       std::vector<std::string>{wrapped, "+" + hp->second, " " + hp->second, "99999", "0"}) {
    SCOPED_TRACE(port);
    const std::string address = "127.0.0.1:" + port;
    const Outcome o = Cli({"cache", "head", address, "ns", "k"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "could not connect to \"" + address + "\": invalid port \"" + port + "\"\n");
  }
  EXPECT_EQ(server_->Connections(), 0);
}

// A server that refuses a request with an Rpc.Error: the tools print its code and its text.
TEST_F(CacheClientTest, ARefusalShowsTheServersCodeAndText) {
  // This handler answers every request with an error and does not consult cache_. Only the
  // InfoRequest gets an error without details, which covers the shorter message that has no colon
  // and no quoted text after the code name.
  Start({}, [](pbfake::Session& s, const Rpc::Segment& segment) {
    Rpc::Error error;
    if (segment.payload().type_url().ends_with("Rpc.InfoRequest")) {
      error.set_code(Rpc::Error::NOT_IMPLEMENTED);
    } else {
      error.set_code(Rpc::Error::NOT_AUTHORIZED);
      error.set_details("authorization required");
    }
    s.Send(segment.id(), error);
  });
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::string refused =
      "server replied with error code 3 (NOT_AUTHORIZED): \"authorization required\"";
  for (const Case& tc : std::vector<Case>{
           {{"cache", "head", Addr(), "ns", "k"}, refused + "\n"},
           {{"cache", "delete", Addr(), "ns", "k"}, refused + "\n"},
           {{"tool", "put-multi", Addr(), "ns", "f"}, "error with \"f\": " + refused + "\n"},
           {{"cache", "info", Addr()}, "server replied with error code 2 (NOT_IMPLEMENTED)\n"},
       }) {
    SCOPED_TRACE(tc.words[1]);
    dir_.Write("f", "value");
    const Outcome o = Cli(tc.words);
    // put-multi reports the refusal as a line for the key and still exits with 0; the others fail
    // as a whole.
    EXPECT_EQ(o.code, tc.words[1] == "put-multi" ? 0 : 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, tc.err);
  }
}

// The client has no terminal here, so a prompt for bob's password would fail with a message on
// standard error. An empty standard error together with a connection count of 0 therefore shows
// that the arguments are counted first. The help goes to standard output although the exit code is
// 1.
TEST_F(CacheClientTest, AWrongArgumentCountPrintsHelpBeforeAnyPromptOrConnection) {
  struct Case {
    std::vector<std::string> words;
    bool client = true;  // takes --user, which would prompt
  };
  const Case cases[] = {
      {{"tool", "get-multi", Addr(), "ns"}},
      {{"tool", "put-multi", Addr(), "ns"}},
      {{"cache", "get", Addr(), "ns"}},
      {{"cache", "get", Addr(), "ns", "k", "extra"}},
      {{"cache", "put", Addr(), "ns"}},
      {{"tool", "put", Addr(), "ns", "k"}},
      {{"cache", "keys-since", Addr(), "ns", "marker"}},
      {{"cache", "delete-namespace", Addr()}},
      {{"cache", "info"}},
      {{"cache", "push", Addr()}},
      {{"cache", "pull", Addr()}},
      {{"tool", "blob-hash"}, false},
      {{"tool", "fenwix"}, false},
      {{"tool", "fenwix", "a", "b"}, false},
      {{"tool", "fenwix", "clearsource"}, false},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> words = tc.words;
    // Commands that make no connection are left without the option.
    if (tc.client) words.push_back("--user=bob");
    SCOPED_TRACE(words[1]);
    const Outcome o = Cli(words);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find(words[0] + " " + words[1]), std::string::npos) << o.out;
  }
  EXPECT_EQ(server_->Connections(), 0);
}

// --- items ---

TEST_F(CacheClientTest, CachePutSendsTheBlobHashItIsGivenOrComputes) {
  dir_.Write("file.bin", "file content");
  const uint64_t file_hash = mcache::ModifiedXXH64("file content");
  std::string big(200000, '\0');
  // 251 is prime and does not divide 65536, so the pattern is shifted from one 64 KiB piece to the
  // next. Pieces that were swapped or repeated would change the content, which a constant fill
  // would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  dir_.Write("big.bin", big);
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string file;  // empty: standard input
    std::string content;
    uint64_t blob_hash;
  };
  const Case cases[] = {
      {"stdin sends no hash", {}, "", "from stdin", 0},
      {"stdin with a given hash", {"--blob-hash", "00ff"}, "", "from stdin", 255},
      {"stdin ignores skip", {"--skip-blob-hash"}, "", "from stdin", 0},
      {"file is hashed", {}, "file.bin", "file content", file_hash},
      {"a given 0 counts as none", {"--blob-hash", "0"}, "file.bin", "file content", file_hash},
      {"a given hash wins",
       {"--blob-hash", "FFFFFFFFFFFFFFFF"},
       "file.bin",
       "file content",
       UINT64_MAX},
      {"skip sends 0", {"--skip-blob-hash"}, "file.bin", "file content", 0},
      {"a streamed file", {}, "big.bin", big, mcache::ModifiedXXH64(big)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> words = {"cache", "put"};
    words.insert(words.end(), tc.options.begin(), tc.options.end());
    // The name of the case doubles as the key, so no case can pass on a value that an earlier one
    // stored.
    words.insert(words.end(), {Addr(), "ns", tc.name});
    if (!tc.file.empty()) words.push_back(tc.file);
    const Outcome o = Cli(words, {}, tc.file.empty() ? tc.content : "");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "");
    // For the hashed files this also shows that computing the hash has not used up the content:
    // the whole value still arrives, from its first byte.
    EXPECT_EQ(cache_->Value("ns", tc.name), tc.content);
    EXPECT_EQ(cache_->BlobHash("ns", tc.name), tc.blob_hash);
  }
}

TEST_F(CacheClientTest, CachePutRefusesABlobHashThatIsNotHexBeforeAnyRequest) {
  dir_.Write("file.bin", "x");
  // A prefix and a sign are refused just like other characters that are not hex digits. The last
  // value consists of valid digits, but there are 17 of them and it needs 65 bits.
  for (const std::string bad : {"xyz", "0x10", "-1", "10000000000000000"}) {
    SCOPED_TRACE(bad);
    const Outcome o = Cli({"cache", "put", "--blob-hash", bad, Addr(), "ns", "k", "file.bin"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "blob hash given \"" + bad + "\" is not a 64bit hex string\n");
  }
  EXPECT_EQ(server_->Connections(), 0);
}

// Ties three outputs together: the hash the tool computes, the one put sends and the one head
// reads back must be the same number, printed as 16 digits. The content is longer than one 64 KiB
// piece, so the hash has to be carried across reads.
TEST_F(CacheClientTest, BlobHashToolPrintsWhatCachePutSends) {
  std::string content(100000, 'q');
  dir_.Write("file.bin", content);
  ASSERT_EQ(Cli({"cache", "put", Addr(), "ns", "k", "file.bin"}).code, 0);
  const Outcome o = Cli({"tool", "blob-hash", "file.bin"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, fmt::format("100000 bytes of content resulting in a blob hash (Modified XXH64) "
                               "of {:016x}\n",
                               cache_->BlobHash("ns", "k")));
  const Outcome head = Cli({"cache", "head", "--full-info", Addr(), "ns", "k"});
  EXPECT_EQ(head.out,
            fmt::format("Size: 100000\nBlob Hash: {:016x}\n", cache_->BlobHash("ns", "k")));
}

TEST_F(CacheClientTest, BlobHashOfEmptyInputAndOfAMissingFile) {
  // "-" stands for standard input, which is empty in this run. The hash of zero bytes is not 0, so
  // an empty input stays distinct from a blob hash of 0, which put sends when there is none.
  Outcome o = Cli({"tool", "blob-hash", "-"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "0 bytes of content resulting in a blob hash (Modified XXH64) of ef46db3751d8e999\n");
  o = Cli({"tool", "blob-hash", "-"}, {}, "abc");
  EXPECT_EQ(o.out, fmt::format("3 bytes of content resulting in a blob hash (Modified XXH64) of "
                               "{:016x}\n",
                               mcache::ModifiedXXH64("abc")));
  o = Cli({"tool", "blob-hash", "missing.bin"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("missing.bin: no such file or directory"), std::string::npos) << o.err;
}

TEST_F(CacheClientTest, GetAndHeadPrintTheStoredItem) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  // The hash is stored as given and need not fit the value. 0x1234 is printed with leading zeros
  // to 16 digits; "nohash" is stored without one and shows 16 zeros.
  cache_->Store("ns", "big", big, 0x1234);
  cache_->Store("ns", "nohash", "abc");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"cache", "get", Addr(), "ns", "big"}, 0, big, ""},
      {{"tool", "get", Addr(), "ns", "nohash"}, 0, "abc", ""},
      {{"cache", "get", Addr(), "ns", "gone"}, 1, "", "key not found\n"},
      {{"cache", "head", Addr(), "ns", "big"}, 0, "300000\n", ""},
      {{"cache", "head", "--full-info", Addr(), "ns", "big"},
       0,
       "Size: 300000\nBlob Hash: 0000000000001234\n",
       ""},
      {{"cache", "head", "--full-info", Addr(), "ns", "nohash"},
       0,
       "Size: 3\nBlob Hash: 0000000000000000\n",
       ""},
      {{"tool", "head", Addr(), "ns", "nohash"}, 0, "3\n", ""},
      {{"cache", "head", Addr(), "ns", "gone"}, 1, "", "key not found\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.words[0] + " " + tc.words[1] + " " + tc.words.back());
    const Outcome o = Cli(tc.words);
    EXPECT_EQ(o.code, tc.code);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not 300000 binary bytes.
    EXPECT_TRUE(o.out == tc.out) << o.out.size() << " bytes";
    EXPECT_EQ(o.err, tc.err);
  }
}

// A piece that arrives with a wrong CRC-32: what came before it is printed, the damaged piece
// is not, and the command fails.
TEST_F(CacheClientTest, GetOfADamagedPieceExitsOne) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  cache_->Store("ns", "big", big);
  // The offset is the start of the third 64 KiB piece, so the first 131072 bytes are expected on
  // standard output. For "small" the damage is in the only piece, and nothing may be printed.
  cache_->DamageChecksum("ns", "big", 2 * 65536);
  cache_->Store("ns", "small", "abc");
  cache_->DamageChecksum("ns", "small", 0);
  struct Case {
    std::string key;
    std::string out;
  } cases[] = {{"big", big.substr(0, 2 * 65536)}, {"small", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Outcome o = Cli({"cache", "get", Addr(), "ns", c.key});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.out == c.out) << o.out.size() << " bytes";
    EXPECT_NE(o.err.find("checksum mismatch"), std::string::npos) << o.err;
  }
}

TEST_F(CacheClientTest, DeleteAndDeleteNamespace) {
  cache_->Store("ns", "a", "1");
  cache_->Store("ns", "b", "2");
  cache_->Store("other", "c", "3");
  EXPECT_EQ(Cli({"cache", "delete", Addr(), "ns", "a"}).code, 0);
  // Value yields an optional, so this tells a key that is gone from one that holds an empty value.
  EXPECT_FALSE(cache_->Value("ns", "a"));
  // A delete's refusal is the server's return code.
  const Outcome missing = Cli({"tool", "delete", Addr(), "ns", "a"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "unexpected return code 3; expected OK 0\n");
  // Unlike get and head, a delete has no not-found error of its own: whatever is missing, the
  // refusal prints the server's code, nothing goes to standard output, and the exit code is 1.
  const std::vector<std::vector<std::string>> refused = {
      {"cache", "delete", Addr(), "ns", "a"},
      {"cache", "delete", Addr(), "no-such-namespace", "b"},
      {"tool", "delete", Addr(), "no-such-namespace", "b"},
  };
  for (const std::vector<std::string>& words : refused) {
    SCOPED_TRACE(words[0] + " " + words[1] + " " + words[3] + " " + words[4]);
    const Outcome r = Cli(words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unexpected return code 3; expected OK 0\n");
  }
  // The refused deletes above name the key "b" in another namespace, so it must still be here,
  // ready for delete-namespace to remove.
  EXPECT_EQ(cache_->Value("ns", "b"), "2");
  const Outcome o = Cli({"cache", "delete-namespace", Addr(), "ns"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(cache_->Value("ns", "b"));
  EXPECT_EQ(Cli({"tool", "delete-namespace", Addr(), "other"}).code, 0);
  EXPECT_FALSE(cache_->Value("other", "c"));
}

// The order is visible from outside because both steps would fail: the file is missing and there
// is no terminal to ask for bob's password. Only the error about the file may appear. The second
// half shows that the put of the tool group sends a blob hash of 0 for a file, where the one of
// the cache group computes it.
TEST_F(CacheClientTest, ToolPutLooksAtItsFileBeforeTheCredential) {
  // --user would prompt and fail without a terminal; the missing file must come first.
  const Outcome o = Cli({"tool", "put", "--user", "bob", Addr(), "ns", "k", "missing.bin"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.find("Password"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("missing.bin: no such file or directory"), std::string::npos) << o.err;
  dir_.Write("f.bin", "tool put content");
  EXPECT_EQ(Cli({"tool", "put", Addr(), "ns", "k", "f.bin"}).code, 0);
  EXPECT_EQ(cache_->Value("ns", "k"), "tool put content");
  EXPECT_EQ(cache_->BlobHash("ns", "k"), 0u);
}

// --- multi-key forms ---

TEST_F(CacheClientTest, GetMultiWritesOneFilePerKeyAndReportsAMissingOne) {
  cache_->Store("ns", "a", "value a");
  cache_->Store("ns", "b", std::string(150000, 'b'));
  std::filesystem::create_directory(dir_ / "out");
  dir_.Write("out/gone", "old content");
  const Outcome o = Cli({"tool", "get-multi", "--dst", "out", Addr(), "ns", "a", "b", "gone"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error with \"gone\": key not found\n");
  EXPECT_EQ(testing::Slurp(dir_ / "out/a"), "value a");
  EXPECT_EQ(testing::Slurp(dir_ / "out/b"), std::string(150000, 'b'));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out/gone"));
  EXPECT_EQ(testing::Slurp(dir_ / "out/gone"), "");
}

TEST_F(CacheClientTest, GetMultiDiscardWritesNoFilesAndDebugTellsEachStep) {
  cache_->Store("ns", "a", "value a");
  const Outcome o = Cli({"tool", "get-multi", "--discard", "--debug", Addr(), "ns", "a", "x"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  // rfind with position 0 can match only at the start of the text, so this line has to come before
  // those of the tasks. The order among the tasks is not fixed, so the other lines are merely
  // searched for.
  EXPECT_EQ(o.err.rfind("::: launching gets...\n", 0), 0u) << o.err;
  for (const std::string line :
       {"-> get \"ns\" \"a\"\n", "<- get \"ns\" \"a\"\n", "-> get \"ns\" \"x\"\n",
        "<- get \"ns\" \"x\"\n", "error with \"x\": key not found\n",
        "::: done launching gets; waiting for completion\n"}) {
    EXPECT_NE(o.err.find(line), std::string::npos) << line << " in " << o.err;
  }
  // A task's result line comes before its closing debug line.
  EXPECT_LT(o.err.find("error with \"x\""), o.err.find("<- get \"ns\" \"x\""));
}

TEST_F(CacheClientTest, HeadMultiPrintsNamespaceKeyAndSizeUnquoted) {
  cache_->Store("my ns", "key with blanks", std::string(42, 'x'));
  cache_->Store("my ns", "k2", "abc");
  const Outcome o = Cli({"tool", "head-multi", Addr(), "my ns", "key with blanks", "k2", "nope"});
  EXPECT_EQ(o.code, 0) << o.err;
  // Lines come in the order tasks finish.
  EXPECT_NE(o.out.find("my ns key with blanks 42\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("my ns k2 3\n"), std::string::npos) << o.out;
  // The two lines may come in either order. Both were found above, so an equal total length means
  // that nothing else was printed, in particular no line for the missing key.
  EXPECT_EQ(o.out.size(), std::string("my ns key with blanks 42\nmy ns k2 3\n").size());
  EXPECT_EQ(o.err, "error with \"nope\": key not found\n");
}

TEST_F(CacheClientTest, PutMultiUsesThePathAsGivenAsKeyAndDeleteMultiRemoves) {
  dir_.Write("dir/file.bin", "in a directory");
  dir_.Write("top.bin", "at the top");
  // The missing file costs only its own error line; the other two are stored, with the directory
  // part kept in the key.
  Outcome o = Cli({"tool", "put-multi", Addr(), "ns", "dir/file.bin", "top.bin", "missing.bin"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(cache_->Value("ns", "dir/file.bin"), "in a directory");
  EXPECT_EQ(cache_->BlobHash("ns", "dir/file.bin"), mcache::ModifiedXXH64("in a directory"));
  EXPECT_EQ(cache_->Value("ns", "top.bin"), "at the top");
  EXPECT_NE(o.err.find("error with \"missing.bin\": "), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;

  o = Cli({"tool", "put-multi", "--skip-hash", Addr(), "ns", "top.bin"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The put replaces the item stored above with a computed hash, so 0 here is what --skip-hash
  // sent and not a leftover.
  EXPECT_EQ(cache_->BlobHash("ns", "top.bin"), 0u);

  o = Cli({"tool", "delete-multi", Addr(), "ns", "dir/file.bin", "top.bin", "gone"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(cache_->Value("ns", "dir/file.bin"));
  EXPECT_FALSE(cache_->Value("ns", "top.bin"));
  // Compared in full: the two keys that were deleted may not add a line.
  EXPECT_EQ(o.err, "error with \"gone\": unexpected return code 3; expected OK 0\n");
}

// --- replication ---

TEST_F(CacheClientTest, PushAndPullPrintEveryDetailLine) {
  Outcome o = Cli({"cache", "push", Addr(), "10.0.0.2:10080"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The detail of each reply is printed as it is received, one per line, including the repeated
  // progress message.
  EXPECT_EQ(o.out, "{\"msg\":\"progress\"}\n{\"msg\":\"progress\"}\n{\"msg\":\"done\"}\n");
  auto pushes = Requests<CacheServer::PushRequest>(*server_, "CacheServer.PushRequest");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].destination(), "10.0.0.2:10080");

  o = Cli({"cache", "pull", Addr(), "protobuf://1.2.3.4:10080", "protobuftls://5.6.7.8:1/p"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"msg\":\"progress\"}\n{\"msg\":\"progress\"}\n{\"msg\":\"done\"}\n");
  auto pulls = Requests<CacheServer::PullRequest>(*server_, "CacheServer.PullRequest");
  ASSERT_EQ(pulls.size(), 1u);
  ASSERT_EQ(pulls[0].endpoints_size(), 2);
  // The endpoints travel as the plain words of the command line, in their order, with scheme and
  // path untouched.
  EXPECT_EQ(pulls[0].endpoints(0), "protobuf://1.2.3.4:10080");
  EXPECT_EQ(pulls[0].endpoints(1), "protobuftls://5.6.7.8:1/p");
}

TEST_F(CacheClientTest, ARefusingSourcePrintsItsDetailThenTheError) {
  // The reply carries both an error code and a detail. The detail must still reach standard
  // output, while the failure goes to standard error and sets the exit code.
  Start({}, [](pbfake::Session& s, const Rpc::Segment& segment) {
    CacheServer::PushResponse response;
    response.set_code(CacheServer::PushResponse::ERROR);
    response.set_detail("{\"msg\":\"not allowed to push\"}");
    s.Send(segment.id(), response);
  });
  const Outcome o = Cli({"cache", "push", Addr(), "10.0.0.2:10080"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "{\"msg\":\"not allowed to push\"}\n");
  EXPECT_NE(o.err, "");
  // An empty text would pass this check, since npos equals size() - 1 for size 0; the line before
  // excludes it.
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

TEST_F(CacheClientTest, APushThatCannotBeSentPrintsAnEmptyLineThenTheError) {
  const Outcome o = Cli({"cache", "push", DeadAddress(), "10.0.0.2:10080"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "\n");
  EXPECT_NE(o.err.find("connection refused"), std::string::npos) << o.err;
}

// --- credentials ---

TEST_F(CacheClientTest, AUserLoginWithoutATerminalFails) {
  // Standard input holds a line that could be taken for a password, but it is not a terminal, so
  // the line is not used and the login fails before a connection is made.
  const Outcome o = Cli({"cache", "info", "--user", "bob", Addr()}, {}, "typed\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "no terminal is there to read a password from: standard input is not a terminal\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(server_->Connections(), 0);
}

// A run with standard input on a pseudo-terminal: `typed` is written once the prompt shows.
struct TerminalRun {
  int code = -1;
  std::string err;
  std::string echoed;  // what the terminal showed
};

TerminalRun RunClientOnTerminal(const std::vector<std::string>& words, const std::string& scratch,
                                const std::string& typed) {
  TerminalRun run;
  const std::string err_file = scratch + "/.tty-stderr";
  std::vector<std::string> argv = {kAgent};
  argv.insert(argv.end(), words.begin(), words.end());
  testing::PtyRun pty(argv, {.stdout_path = "/dev/null", .stderr_path = err_file});
  if (!pty.started()) return run;
  // Bounded: at most 20 s for the prompt.
  pty.WaitUntil([&] { return testing::Slurp(err_file).find("Password: ") != std::string::npos; },
                20000);
  pty.Type(typed);
  run.code = pty.Wait(20000);
  run.echoed = pty.shown();
  run.err = testing::Slurp(err_file);
  return run;
}

TEST_F(CacheClientTest, AUserLoginPromptsOnceOnTheTerminalWithoutEcho) {
  const TerminalRun run =
      RunClientOnTerminal({"cache", "info", "--user", "bob", Addr()}, dir_.path(), "s3cret word\n");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "Password: \n");
  EXPECT_EQ(run.echoed.find("s3cret"), std::string::npos) << run.echoed;
  auto auths = Requests<Rpc::AuthRequest>(*server_, "Rpc.AuthRequest");
  ASSERT_EQ(auths.size(), 1u);
  // The line end that was typed is not part of the password, but the blank inside it is.
  EXPECT_EQ(auths[0].token(), "basic:bob:s3cret word");
  EXPECT_EQ(CountOf(*server_, "Rpc.InfoRequest"), 1u);
}

// --- on a terminal ---

// What a run on a pseudo-terminal left: the exit code, what the terminal showed and the files
// that standard output (when redirected) and standard error went to.
struct StreamsOutcome {
  int code = -1;
  std::string shown, out, err;
};

StreamsOutcome RunWithStreamsOnTerminal(const std::vector<std::string>& words,
                                        const std::string& scratch, bool stdout_on_terminal,
                                        bool stderr_on_terminal) {
  std::vector<std::string> argv = {kAgent};
  argv.insert(argv.end(), words.begin(), words.end());
  const std::string out = scratch + "/.tty-stdout", err = scratch + "/.tty-stderr";
  // An empty path leaves that stream on the terminal; otherwise it goes to the file.
  testing::PtyRun pty(argv, {.stdout_path = stdout_on_terminal ? "" : out,
                             .stderr_path = stderr_on_terminal ? "" : err});
  StreamsOutcome o;
  if (!pty.started()) return o;
  o.code = pty.Wait(60000);
  o.shown = pty.shown();
  if (!stdout_on_terminal) o.out = testing::Slurp(out);
  if (!stderr_on_terminal) o.err = testing::Slurp(err);
  // Removed so that the next run in the same scratch directory cannot be judged by the output of
  // this one. For a stream that stayed on the terminal there is no file, and remove then does
  // nothing.
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return o;
}

// A binary value would garble the terminal: it goes to a file with -o, or to the terminal only
// with --force; text still goes to the terminal as it is.
TEST_F(CacheClientTest, GetToATerminalRefusesABinaryValueUnlessForcedOrWrittenToAFile) {
  // The length is given because the literal holds a NUL: 12 characters and three control bytes
  // make 15. Without it the string would end at the NUL. The tail behind these bytes shows whether
  // output continues past them.
  const std::string binary = std::string("BINARY-VALUE\0\x01\x02", 15) + "BINARY-TAIL";
  cache_->Store("ns", "bin", binary);
  cache_->Store("ns", "text", "plain text value");
  const std::string file = dir_ / "got.bin";
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string shown;   // a part the terminal shows
    std::string hidden;  // a part it must not show
  };
  // The refusal must name the two ways out, -o and --force, and show nothing of the value. In the
  // -o case the empty `shown` matches any text, so only the exit code and `hidden` test something
  // there; the content of the file is checked after the loop.
  const Case cases[] = {
      {{"cache", "get", Addr(), "ns", "bin"}, 1, "-o <file>", "BINARY-VALUE"},
      {{"cache", "get", "--force", Addr(), "ns", "bin"}, 0, "BINARY-TAIL", "-o <file>"},
      {{"cache", "get", "-o", file, Addr(), "ns", "bin"}, 0, "", "BINARY-VALUE"},
      {{"tool", "get", Addr(), "ns", "bin"}, 1, "--force", "BINARY-VALUE"},
      {{"cache", "get", Addr(), "ns", "text"}, 0, "plain text value", "-o <file>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[2] + " " + c.words.back());
    std::filesystem::remove(file);
    const StreamsOutcome o = RunWithStreamsOnTerminal(c.words, dir_.path(), true, true);
    EXPECT_EQ(o.code, c.code) << o.shown;
    EXPECT_NE(o.shown.find(c.shown), std::string::npos) << o.shown;
    EXPECT_EQ(o.shown.find(c.hidden), std::string::npos) << o.shown;
  }
  // With -o the file holds the value byte for byte.
  const StreamsOutcome o = RunWithStreamsOnTerminal(
      {"cache", "get", "-o", file, Addr(), "ns", "bin"}, dir_.path(), true, true);
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(testing::Slurp(file) == binary);
  // A key that is not there leaves no file behind.
  std::filesystem::remove(file);
  EXPECT_EQ(Cli({"cache", "get", "-o", file, Addr(), "ns", "gone"}).code, 1);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The progress of a large get or put and of a perf run shows on a terminal's standard error;
// standard output holds exactly what it holds without a terminal, and without one on standard
// error nothing is added to it.
TEST_F(CacheClientTest, LongCommandsShowProgressOnATerminalAndNowhereElse) {
  std::string big(2 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  cache_->Store("ns", "big", big);
  dir_.Write("big.in", big);
  struct Case {
    std::vector<std::string> words;
    std::string progress;  // what the progress line shows
  };
  const Case cases[] = {
      {{"cache", "get", Addr(), "ns", "big"}, " of 2 MB"},
      {{"cache", "put", Addr(), "ns", "put-big", dir_ / "big.in"}, " of 2 MB"},
      {{"tool", "put", Addr(), "ns", "tool-big", dir_ / "big.in"}, " of 2 MB"},
      {{"cache", "perf", "put", "--count", "40", "--size", "100", Addr(), "ns"}, " of 40 requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1] + " " + c.words[2]);
    // Only standard error is on the terminal, so `shown` holds the progress and `out` the regular
    // output, and the two cannot mix.
    const StreamsOutcome on = RunWithStreamsOnTerminal(c.words, dir_.path(), false, true);
    EXPECT_EQ(on.code, 0) << on.shown;
    EXPECT_NE(on.shown.find(c.progress), std::string::npos) << on.shown;
    // The progress is redrawn in place, so a newline in what the terminal showed would mean that
    // it scrolls.
    EXPECT_EQ(on.shown.find('\n'), std::string::npos) << "a line drawn over itself" << on.shown;
    // The same command without a terminal gives the output to compare with. The puts store the
    // same value under the same key again, so the checks after the loop hold for either run.
    const Outcome off = Cli(c.words);
    EXPECT_EQ(off.code, 0);
    EXPECT_EQ(off.err, "");
    if (c.words[1] == "perf") {
      // The summary alone, as without a terminal (its figures differ from run to run).
      EXPECT_EQ(on.out.find(c.progress), std::string::npos) << on.out;
      EXPECT_NE(on.out.find("40 requests sent\n"), std::string::npos) << on.out;
    } else {
      EXPECT_TRUE(on.out == off.out) << on.out.size() << " and " << off.out.size() << " bytes";
    }
  }
  EXPECT_TRUE(cache_->Value("ns", "put-big") == big);
  EXPECT_TRUE(cache_->Value("ns", "tool-big") == big);
  // A small value is done before a line is worth reading.
  const StreamsOutcome small = RunWithStreamsOnTerminal({"cache", "get", Addr(), "ns", "put-small"},
                                                        dir_.path(), false, true);
  EXPECT_EQ(small.shown.find(" of "), std::string::npos) << small.shown;
}

// Follows the whole exchange: the typed password goes to the endpoint as Basic authentication, the
// X-Agent-Jwt header of the reply holds the token, and the cache server sees only that token,
// marked "jwt:". The run without --insecure-skip-verify shows that the option covers the HTTPS
// request too and not just the cache connection.
TEST_F(CacheClientTest, AnAgentTokenComesFromTheEndpointWhoseCertificateMayGoUnchecked) {
  fakes::HTTPFake endpoint(/*tls=*/true);
  endpoint.Route("GET", "/api/agent-jwt",
                 fakes::Reply{200, {{"X-Agent-Jwt", "the.agent.token"}}, ""});
  const std::string url = endpoint.URL() + "/api/agent-jwt";

  TerminalRun run = RunClientOnTerminal(
      {"cache", "info", "--user", "bob", "--agent-jwt", url, "--insecure-skip-verify", Addr()},
      dir_.path(), "pw\n");
  EXPECT_EQ(run.code, 0) << run.err;
  auto auths = Requests<Rpc::AuthRequest>(*server_, "Rpc.AuthRequest");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].token(), "jwt:the.agent.token");
  ASSERT_EQ(endpoint.count(), 1u);
  EXPECT_EQ(endpoint.seen()[0].header.Get("Authorization"),
            "Basic " + mbase64::EncodeStd("bob:pw"));

  // Checked, the self-signed certificate fails the resolution before any connection.
  server_->ClearReceived();
  // The first run has already connected, so the count is compared with this value and not with 0.
  const int before = server_->Connections();
  run = RunClientOnTerminal({"cache", "info", "--user", "bob", "--agent-jwt", url, Addr()},
                            dir_.path(), "pw\n");
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("certificate"), std::string::npos) << run.err;
  EXPECT_EQ(server_->Connections(), before);
}

// --- tracking file ---

class TrackingFileTest : public CacheClientTest {
 protected:
  // A tracking file with a source record and a cache record.
  void SetUp() override {
    // The base class starts the server even though these tests only work on the file; Cli and dir_
    // come from there as well.
    CacheClientTest::SetUp();
    auto db = fenwix::DB::Open(Path(), 0664, nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    // The callback returns at the first error, which makes Update return it and stops the set-up.
    // The database is closed when `db` goes out of scope, and it has to be: a tool run against a
    // file that is held open times out.
    ASSERT_FALSE((*db)->Update([](fenwix::Tx& tx) -> fenwix::Error {
      for (const char* name : {"source", "cache"}) {
        auto b = tx.CreateBucketIfNotExists(name);
        if (!b) return b.error();
        if (auto err = (*b)->Put("ns/k", "v")) return err;
      }
      return {};
    }));
  }
  std::string Path() const { return dir_ / "fenwix.db"; }
  // Opens the file itself, so the caller may not hold it open at the same time. The handle is gone
  // on return, which leaves the file free for the next run of the tool.
  bool HasBucket(const std::string& name) {
    auto db = fenwix::DB::Open(Path(), 0664, nullptr);
    EXPECT_TRUE(db);
    bool found = false;
    EXPECT_FALSE((*db)->View([&](fenwix::Tx& tx) -> fenwix::Error {
      found = tx.Bucket(name) != nullptr;
      return {};
    }));
    return found;
  }
};

TEST_F(TrackingFileTest, ClearSourceEmptiesTheSourceRecordsAndPrintsNothing) {
  // The bucket as a whole is removed, not just its records, and the cache bucket stays. The second
  // run therefore finds no source bucket at all and must still succeed in silence.
  Outcome o = Cli({"tool", "fenwix", "clearsource", Path()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(HasBucket("source"));
  EXPECT_TRUE(HasBucket("cache"));
  // Nothing left to clear is no error either.
  o = Cli({"tool", "fenwix", "clearsource", Path()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST_F(TrackingFileTest, AHeldFileTimesOutAndStaysAsItWas) {
  {
    // Holding the database open in the test process plays the part of a running agent. The inner
    // scope ends the hold, so that HasBucket and the last run can open the file.
    auto holder = fenwix::DB::Open(Path(), 0664, nullptr);
    ASSERT_TRUE(holder) << holder.error().Text();
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"tool", "fenwix", Path()},
          std::vector<std::string>{"tool", "fenwix", "clearsource", Path()}}) {
      const Outcome o = Cli(words);
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "timeout: another process holds the lock of \"" + Path() +
                           "\" (a running agent?)\n");
    }
  }
  EXPECT_TRUE(HasBucket("source"));
  // The same command that timed out now succeeds, so it was the lock and nothing else that stopped
  // it.
  const Outcome o = Cli({"tool", "fenwix", "clearsource", Path()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(HasBucket("source"));
}

}  // namespace
}  // namespace vellicor::cmd
