// Clients that ask for large proxied replies and then read nothing: the replies wait for them
// without a thread each (the upstream's body is read as the client takes the reply), a fresh
// client is answered meanwhile, and every reply is whole once its client reads again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "internal/httpservice/reverse_proxy.h"
#include "pkg/mconc/eventually.h"
#include "pkg/mhttp/test_server.h"
#include "pkg/mhttp/test_slow_peer.h"
#include "pkg/mio/bytes_reader.h"

namespace vellicor::httpservice {
namespace {

// A body read from bytes that outlive it, counting its closes. As a transport's reply body, it
// fails once its request's context has ended.
class SharedBody : public mio::BytesReader {
 public:
  SharedBody(std::string_view data, mctx::Context ctx, std::atomic<int>& closed)
      : BytesReader(data), ctx_(std::move(ctx)), closed_(closed) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (merrors::Error err = ctx_.Err()) return merrors::Fail(err);
    return BytesReader::Read(buf);
  }
  merrors::Error Close() override {
    closed_.fetch_add(1);
    return {};
  }

 private:
  const mctx::Context ctx_;
  std::atomic<int>& closed_;
};

// An upstream that answers every request at once with `body`, of known length when `sized`.
class FastUpstream : public RoundTripper {
 public:
  FastUpstream(std::string_view body, bool sized) : body_(body), sized_(sized) {}
  merrors::Result<mhttp::Response> RoundTrip(mhttp::Request& req) override {
    mhttp::Response resp;
    resp.status_code = 200;
    resp.status = "200 OK";
    if (sized_) {
      resp.content_length = static_cast<int64_t>(body_.size());
      resp.header.Set("Content-Length", fmt::to_string(body_.size()));
    }
    resp.body = std::make_shared<SharedBody>(body_, req.ctx, closed);
    return resp;
  }
  std::atomic<int> closed{0};

 private:
  const std::string_view body_;
  const bool sized_;
};

struct ProxyCase {
  std::string name;
  bool tls;
  bool sized;  // the upstream says its length; else the reply is chunked
};

class ProxySlowReaderTest : public ::testing::TestWithParam<ProxyCase> {};

INSTANTIATE_TEST_SUITE_P(Proxy, ProxySlowReaderTest,
                         ::testing::Values(ProxyCase{"PlainSized", false, true},
                                           ProxyCase{"PlainChunked", false, false},
                                           ProxyCase{"TlsSized", true, true},
                                           ProxyCase{"TlsChunked", true, false}),
                         [](const auto& info) { return info.param.name; });

TEST_P(ProxySlowReaderTest, ClientsThatDoNotReadHoldNoThreadAndAFreshClientIsAnswered) {
  const ProxyCase& tc = GetParam();
  ::signal(SIGPIPE, SIG_IGN);
  const int kPeers = mhttp::testutil::PeersAboveThreadBound(256);
  constexpr size_t kBody = 1 << 20;
  const std::string content = mhttp::testutil::Pattern(kBody);
  auto upstream = std::make_shared<FastUpstream>(content, tc.sized);
  ReverseProxy proxy(ParseProxyTarget("http://upstream.invalid"), upstream, mlog::Discard());
  std::atomic<int> answered{0};  // proxied replies whose handler has returned
  mhttp::testutil::LoopbackServer server(
      mhttp::testutil::HealthOr([&](auto& w, auto& r) { proxy.ServeHTTP(w, r); }, answered), tc.tls,
      {"localhost", "127.0.0.1"}, 64 << 10);
  const std::string get = "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  // Two requests at once; the second waits behind the first reply, which is not read.
  auto peers = mhttp::testutil::NonReadersHoldingNoThread(server.port(), tc.tls, kPeers, get + get,
                                                          answered);
  ASSERT_EQ(peers.size(), static_cast<size_t>(kPeers));
  // Clients that read again take both replies whole, framed as the upstream's length says.
  mhttp::testutil::ReadBackWhole(peers, 2, !tc.sized, content);
  for (auto& p : peers) p->Close();
  // Every upstream body is closed once its reply is out or its client gone.
  EXPECT_TRUE(mconc::Eventually([&] { return upstream->closed.load() == answered.load(); }))
      << upstream->closed.load() << " of " << answered.load();
}

}  // namespace
}  // namespace vellicor::httpservice
