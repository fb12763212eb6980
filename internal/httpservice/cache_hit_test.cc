// Cache hits of the download and source routes as the editor receives them: the stored file,
// byte for byte, at sizes around the server's buffer and the file path's piece size.
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/httpservice/tandrel_test_util.h"
#include "pkg/mbase64/base64.h"

namespace vellicor::httpservice {
namespace {

using testutil::Request;
using testutil::UnixNow;

std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return s;
}

TEST(CacheHit, StoredFileIsServedWhole) {
  // As in the agent, a peer that goes away cannot kill the process, so the server may send the
  // file straight from its descriptor.
  ::signal(SIGPIPE, SIG_IGN);
  testutil::TandrelInstance t;
  const std::string url = t.storage().SignedURL("GET", "/b/obj", UnixNow() + 3600);
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{4096}, size_t{(64 << 10) + 1}, size_t{(3 << 20) + 5}}) {
    const std::string content = Content(size);
    const std::string sha = fakes::FakeSHA256Hex(content);
    const std::string md5 = fakes::FakeMD5Hex(content);
    t.Store("proj", sha, content);
    t.Store("proj", md5, content);
    struct Route {
      std::string name;
      std::string target;
      std::string hash;
    } routes[] = {
        {"download", "/agent-download-sha256/proj/" + sha + "/" + mbase64::EncodeRawURL(url), sha},
        {"source", fakes::VersionControlFake::SourcePath("proj", md5), md5},
    };
    for (const Route& route : routes) {
      SCOPED_TRACE(fmt::format("{}, {} bytes", route.name, size));
      const double hits = t.Counter("http", "cache_hits");
      const double out = t.Counter("http", "cache_bytes_out");
      const double cached_out = t.Counter("downstream", "cached_bytes_out");
      auto reply = t.served().Do(Request("GET", route.target, "agent.test", {t.Auth("proj")}));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body.size(), content.size());
      EXPECT_TRUE(reply.body == content) << "the body differs from the entry";
      EXPECT_EQ(reply.Get("Content-Length"), std::to_string(size));
      EXPECT_EQ(reply.Get("Etag"), "\"" + route.hash + "\"");
      EXPECT_EQ(t.Counter("http", "cache_hits"), hits + 1);
      EXPECT_EQ(t.Counter("http", "cache_bytes_out"), out + static_cast<double>(size));
      EXPECT_EQ(t.Counter("downstream", "cached_bytes_out"),
                cached_out + static_cast<double>(size));
    }
  }
  // Every answer came from the store.
  EXPECT_EQ(t.storage().count(), 0u);
  EXPECT_EQ(t.vcs().count(), 0u);
}

}  // namespace
}  // namespace vellicor::httpservice
