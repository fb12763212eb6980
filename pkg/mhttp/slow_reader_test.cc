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
#include "pkg/mio/bytes_reader.h"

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
  const int kPeers = testutil::PeersAboveThreadBound(512);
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
  const size_t before = TaskCount();
  // Two requests at once; the second waits behind the first reply, which is not read.
  auto peers = testutil::NonReaders(server.port(), tc.tls, kPeers, get + get);
  ASSERT_EQ(peers.size(), static_cast<size_t>(kPeers));
  // Every first reply is under way and its handler has returned: none waits for its peer on a
  // thread.
  EXPECT_TRUE(mconc::Eventually([&] { return answered.load() >= kPeers; }))
      << answered.load() << " of " << kPeers;
  // A fresh client is answered meanwhile.
  EXPECT_TRUE(testutil::HealthAnswered(server.port(), tc.tls));
  // The threads did not grow with the peers.
  const size_t during = TaskCount();
  EXPECT_LE(during, before + testutil::BurstThreadAllowance(kPeers)) << before << " before";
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

// A streamed body that gives `good` (which outlives it) and then fails (`eof`: ends early).
class BreakingBody : public mio::BytesReader {
 public:
  BreakingBody(std::string_view good, bool eof) : BytesReader(good), eof_(eof) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = BytesReader::Read(buf);
    if (!n && !eof_) return merrors::Fail(merrors::New("the source broke off"));
    return n;
  }

 private:
  const bool eof_;
};

// A streamed body that breaks off after its reply was left waiting for its peer ends the
// connection: the peer never takes what came for the whole reply, sized or chunked.
TEST_P(SlowReaderTest, AStreamedBodyThatBreaksOffWhileItsReplyWaitsEndsTheConnection) {
  const SlowCase& tc = GetParam();
  ::signal(SIGPIPE, SIG_IGN);
  constexpr size_t kGood = 1 << 20;
  const std::string good = Pattern(kGood);
  struct Break {
    std::string name;
    bool sized;  // a Content-Length of twice what the body gives
    bool eof;    // the body ends early rather than failing
  };
  for (const Break& b : {Break{"sized, fails", true, false}, Break{"sized, ends early", true, true},
                         Break{"chunked, fails", false, false}}) {
    SCOPED_TRACE(b.name);
    mconc::Event returned;
    LoopbackServer server(
        [&](ResponseWriter& w, Request&, const Seen&) {
          if (b.sized) w.Header().Set("Content-Length", fmt::to_string(2 * kGood));
          w.StreamFrom(std::make_shared<BreakingBody>(good, b.eof));
          returned.Set();
        },
        tc.tls, {"localhost", "127.0.0.1"}, 64 << 10);
    auto peer = ConnectSmall(server.port(), tc.tls);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->WriteString("GET /s HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The handler returns with the body handed over: the peer has read nothing yet.
    ASSERT_TRUE(returned.WaitFor(30s));
    merrors::Error end;
    const std::string got = ReadBytes(*peer, 4 * kGood, &end);
    EXPECT_FALSE(merrors::Is(end, merrors::ErrTimeout)) << end.Text();
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    if (b.sized) {
      EXPECT_NE(got.find(fmt::format("Content-Length: {}\r\n", 2 * kGood)), std::string::npos);
      // At most what the body gave (over TLS, records sealed but not yet sent go with the end).
      EXPECT_LE(got.size() - head - 4, kGood);
    } else {
      EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
      EXPECT_FALSE(got.ends_with("0\r\n\r\n"));
    }
  }
}

}  // namespace
}  // namespace vellicor::mhttp
