/*
 * Exercises the lookup over loopback alone, so no outside host is needed: the results of a lookup,
 * the port chosen for each form of URL, and the error texts for a URL that does not parse and a
 * connection that is refused.
 */
#include "pkg/mnet/our_ip.h"

#include <gtest/gtest.h>

#include "pkg/mnet/tcp.h"

namespace vellicor::mnet {
namespace {

using namespace std::chrono_literals;

TEST(OurIPToReachURL, EmptyUrlIsLoopbackWithoutDialling) {
  // A dial could hardly finish within 1 ns, so success shows that none was tried.
  auto ip = OurIPToReachURL("", 1ns);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(*ip, "127.0.0.1");
}

TEST(OurIPToReachURL, LocalAddressOfTheConnection) {
  // Port 0 lets the system choose a free port, which Addr() reports. The test accepts nothing: the
  // kernel completes the handshake for a listening socket.
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto ip = OurIPToReachURL("http://" + (*l)->Addr() + "/ingest?x=1", 10s);
  ASSERT_TRUE(ip.has_value()) << ip.error().Text();
  EXPECT_EQ(*ip, "127.0.0.1");
}

TEST(UrlDialAddress, PortChoice) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://example.com/x", "example.com:443"},
      {"HTTPS://example.com", "example.com:443"},
      {"http://example.com", "example.com:80"},
      {"wss://example.com", "example.com:80"},
      {"ftp://example.com:2121/f", "example.com:2121"},
      {"https://example.com:8443", "example.com:8443"},
      {"https://[::1]:9000/", "[::1]:9000"},
      {"https://[::1]/", "[::1]:443"},
  };
  for (const Case& tc : cases) {
    auto got = UrlDialAddress(tc.url);
    ASSERT_TRUE(got.has_value()) << tc.url << ": " << got.error().Text();
    EXPECT_EQ(*got, tc.want) << tc.url;
  }
}

TEST(OurIPToReachURL, Errors) {
  auto bad = OurIPToReachURL("http://[oops/", 1s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("unable to parse url \"http://[oops/\": "))
      << bad.error().Text();

  // The address outlives the listener, which the inner scope destroys, so nothing listens there
  // when the dial comes.
  std::string addr;
  {
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr = (*l)->Addr();
  }
  auto refused = OurIPToReachURL("http://" + addr, 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "unable to dial \"" + addr + "\": could not connect to " +
                                        addr + ": connection refused");
}

}  // namespace
}  // namespace vellicor::mnet
