// Peers that ask for large files and then read nothing: the replies they do not take wait for
// them without a thread each, a fresh client is answered meanwhile, and the replies are whole
// once the peers read again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/mconc/event.h"
#include "pkg/mconc/eventually.h"
#include "pkg/mhttp/test_server.h"
#include "pkg/mhttp/test_slow_peer.h"

namespace vellicor::mhttp {
namespace {

using namespace std::chrono_literals;
using testutil::ConnectSmall;
using testutil::LoopbackServer;
using testutil::Pattern;
using testutil::ReadBytes;
using testutil::Seen;
using testutil::TaskCount;
using testutil::TestFile;

struct SlowCase {
  std::string name;
  bool tls;
};

class SlowReaderTest : public ::testing::TestWithParam<SlowCase> {};

INSTANTIATE_TEST_SUITE_P(Server, SlowReaderTest,
                         ::testing::Values(SlowCase{"Plain", false}, SlowCase{"Tls", true}),
                         [](const auto& info) { return info.param.name; });

TEST_P(SlowReaderTest, PeersThatDoNotReadHoldNoThreadAndAFreshClientIsAnswered) {
  const SlowCase& tc = GetParam();
  ::signal(SIGPIPE, SIG_IGN);
  // Enough peers that a thread each would show far above the server's own threads.
  constexpr int kPeers = 512;
  constexpr size_t kFile = 1 << 20;
  const std::string content = Pattern(kFile);
  const std::string path = (std::filesystem::temp_directory_path() /
                            fmt::format("slow-reader-{}-{}", ::getpid(), tc.name))
                               .string();
  std::ofstream(path, std::ios::binary) << content;
  std::atomic<int> answered{0};  // file replies whose handler has returned
  LoopbackServer server(
      [&](ResponseWriter& w, Request& r, const Seen&) {
        if (r.path == "/health") {
          testutil::Answer(w, 200, "ok");
          return;
        }
        TestFile f(path, kFile);
        w.WriteFrom(f);
        answered.fetch_add(1);
      },
      tc.tls, {"localhost", "127.0.0.1"}, 64 << 10);
  const std::string get = "GET /file HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::shared_ptr<mnet::Conn>> peers;
  const size_t before = TaskCount();
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(ConnectSmall(server.port(), tc.tls));
    ASSERT_TRUE(peers.back());
    // Two requests at once; the second waits behind the first reply, which is not read.
    ASSERT_TRUE(peers.back()->WriteString(get + get));
  }
  // Every first reply is under way and its handler has returned: none waits for its peer on a
  // thread.
  EXPECT_TRUE(mconc::Eventually([&] { return answered.load() >= kPeers; }))
      << answered.load() << " of " << kPeers;
  // A fresh client is answered meanwhile.
  auto fresh = ConnectSmall(server.port(), tc.tls);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->WriteString("GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const std::string reply = ReadBytes(*fresh, 1 << 16);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
  // The threads did not grow with the peers.
  const size_t during = TaskCount();
  EXPECT_LE(during, before + kPeers / 4) << before << " before";
  // Peers that read again take both their replies whole, the second after the first.
  for (int i = 0; i < kPeers; i += kPeers / 8) {
    SCOPED_TRACE(i);
    for (int k = 0; k < 2; ++k) {
      const std::string rest = testutil::ReadThrough(*peers[i], "\r\n\r\n");
      ASSERT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest.substr(0, 200);
      EXPECT_NE(rest.find(fmt::format("Content-Length: {}\r\n", kFile)), std::string::npos);
      EXPECT_TRUE(ReadBytes(*peers[i], kFile) == content) << "reply " << k;
    }
  }
  for (auto& p : peers) p->Close();
  std::filesystem::remove(path);
}

// A file whose reply waits for its peer and that is cut short meanwhile ends the connection
// once the rest runs out: the peer never takes the short body for the whole one.
TEST_P(SlowReaderTest, AFileCutShortWhileItsReplyWaitsEndsTheConnection) {
  const SlowCase& tc = GetParam();
  ::signal(SIGPIPE, SIG_IGN);
  constexpr size_t kFile = 1 << 20;
  const std::string path = (std::filesystem::temp_directory_path() /
                            fmt::format("slow-reader-cut-{}-{}", ::getpid(), tc.name))
                               .string();
  std::ofstream(path, std::ios::binary) << Pattern(kFile);
  mconc::Event returned;
  LoopbackServer server(
      [&](ResponseWriter& w, Request&, const Seen&) {
        TestFile f(path, kFile);
        w.WriteFrom(f);
        returned.Set();
      },
      tc.tls, {"localhost", "127.0.0.1"}, 64 << 10);
  auto peer = ConnectSmall(server.port(), tc.tls);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->WriteString("GET /file HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(returned.WaitFor(30s));
  std::filesystem::resize_file(path, 100 << 10);
  merrors::Error end;
  const std::string got = ReadBytes(*peer, 2 * kFile, &end);
  // The server ended the connection; the read did not merely time out.
  EXPECT_FALSE(merrors::Is(end, merrors::ErrTimeout)) << end.Text();
  const size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(got.find(fmt::format("Content-Length: {}\r\n", kFile)), std::string::npos);
  EXPECT_LT(got.size() - head - 4, kFile);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vellicor::mhttp
