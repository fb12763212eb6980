// vellicor_test_server as the one-port stand-in of the agent: the cache protocol client plain
// and over TLS, and curl over http and https, all on the one port it prints; SIGTERM stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mio/io.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/pb/conn.h"
#include "tests/oneport/e2e_util.h"

namespace vellicor::oneport {
namespace {

using namespace std::chrono_literals;
using testutil::Curl;
using testutil::CurlReply;
using testutil::Dir;
using testutil::Server;

// Writes value through one connection and reads it back through the other, which may be the same
// one. An ASSERT that fails here returns from this helper only, so the calling test goes on to its
// next step.
void PutAndGet(pb::Conn& writer, pb::Conn& reader, const std::string& key,
               const std::string& value) {
  const mctx::Context ctx = mctx::Context::Background();
  // Feeds Put from a string: each Read copies what fits and advances pos, and the end is reported
  // by a later call that finds nothing left. For "plain value" and a 4096-byte buffer the first
  // call gives 11 and the second ErrEOF.
  struct Reader : mio::Reader {
    explicit Reader(std::string s) : s(std::move(s)) {}
    merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
      if (pos == s.size()) return merrors::Fail(merrors::ErrEOF);
      const size_t n = std::min(buf.size(), s.size() - pos);
      std::memcpy(buf.data(), s.data() + pos, n);
      pos += n;
      return n;
    }
    std::string s;
    size_t pos = 0;
  } in(value);
  ASSERT_FALSE(writer.Put(ctx, "ns", key, mconc::RealClock().Now(), value.size(), 0, in));
  auto got = reader.Get(ctx, "ns", key);
  ASSERT_TRUE(got) << got.error().Text();
  std::string read;
  uint8_t buf[4096];
  // A failed read ends the loop whether it is the end or a real error; a value cut short then
  // shows in the comparison below. The bound of 1000 reads keeps an endless body from hanging the
  // test.
  for (int i = 0; i < 1000; ++i) {
    auto n = got->body->Read(buf);
    if (!n) break;
    read.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(read, value);
}

TEST(OnePort, OnePortWithoutCertificateServesPlainOnly) {
  Dir dir;
  Server server(dir.path());
  ASSERT_FALSE(server.port().empty());
  auto plain = pb::NewStandardConn(server.addr(), {});
  PutAndGet(*plain, *plain, "k1", "plain value");

  CurlReply health = Curl("http://" + server.addr() + "/api/agent-health");
  EXPECT_EQ(health.status, 200) << health.head;
  EXPECT_TRUE(health.body.starts_with("{\"version\":")) << health.body;
  CurlReply entry = Curl("http://" + server.addr() + "/");
  EXPECT_EQ(entry.status, 302) << entry.head;
  EXPECT_NE(entry.head.find("Location: /dashboard/"), std::string::npos) << entry.head;

  // The client's connection goes first, because the server's stop waits until every cache protocol
  // connection has ended.
  plain.reset();
  const int status = server.Terminate();
  ASSERT_NE(status, -1) << "the server did not stop";
  // This is the raw wait status, so a death by signal fails here even though the process did end.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(OnePort, OnePortWithCertificateServesBothOnOnePort) {
  Dir dir;
  ASSERT_FALSE(mnet::WriteSelfSigned(dir.path()));
  // The temporary stream is closed at the end of this statement, so the settings are complete on
  // disk before the server starts.
  std::ofstream(dir.path() + "/pellimar-vellicor.cfg")
      << "{\"CertPEM\": \"cert.pem\", \"KeyPEM\": \"key.pem\"}\n";
  Server server(dir.path());
  ASSERT_FALSE(server.port().empty());

  auto plain = pb::NewStandardConn(server.addr(), {});
  // The certificate is self-signed, so the client is told not to verify it.
  auto tls = pb::NewStandardConn(server.addr(), {.TLS = true, .InsecureSkipVerify = true});
  // Each value is written through one instance and read through the other, which works only if
  // both use the same store.
  PutAndGet(*tls, *plain, "k2", "written over TLS");
  PutAndGet(*plain, *tls, "k3", "written in plain");

  CurlReply health = Curl("http://" + server.addr() + "/api/agent-health");
  EXPECT_EQ(health.status, 200) << health.head;
  // With a certificate the plain instance sends everything but monitoring to HTTPS.
  CurlReply moved = Curl("http://" + server.addr() + "/dashboard/");
  EXPECT_EQ(moved.status, 301) << moved.head;
  // The redirect has to keep the port, since TLS is answered on the same one.
  EXPECT_NE(moved.head.find("Location: https://127.0.0.1:" + server.port() + "/dashboard/"),
            std::string::npos)
      << moved.head;
  CurlReply secure = Curl("https://" + server.addr() + "/api/agent-health");
  EXPECT_EQ(secure.status, 200) << secure.head;
  EXPECT_TRUE(secure.body.starts_with("{\"version\":")) << secure.body;
  CurlReply entry = Curl("https://" + server.addr() + "/");
  EXPECT_EQ(entry.status, 302) << entry.head;

  plain.reset();
  tls.reset();
  const int status = server.Terminate();
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vellicor::oneport
