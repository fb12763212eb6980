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
#include "tests/testchild/child.h"

namespace vellicor::oneport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/oneport-e2e-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The server process, with its standard output on a pipe; killed and reaped if a test leaves it.
class Server {
 public:
  explicit Server(const std::string& persist) {
    EXPECT_TRUE(child_.Start(
        {.args = {VELLICOR_TEST_SERVER, "--persist", persist, "--listen", "127.0.0.1:0"},
         .pipe_out = true}));
    const std::string line = child_.ReadLine();
    if (line.starts_with("READY ")) port_ = line.substr(6);
  }

  const std::string& port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + port_; }

  // SIGTERM, then the exit status once the process has ended (-1 when it has not within ~60 s).
  int Terminate() {
    kill(child_.pid(), SIGTERM);
    return child_.Wait(60s);
  }

 private:
  testchild::Child child_;
  std::string port_;
};

struct CurlReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request by curl (certificate checks off), its status line and header as printed.
CurlReply Curl(const std::string& url) {
  const std::string cmd = "curl -sS -k -i --max-time 30 '" + url + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = pclose(p);
  EXPECT_EQ(WEXITSTATUS(rc), 0) << out;
  CurlReply r;
  const size_t end = out.find("\r\n\r\n");
  r.head = out.substr(0, end);
  if (end != std::string::npos) r.body = out.substr(end + 4);
  if (out.size() > 12) r.status = std::atoi(out.substr(9, 3).c_str());
  return r;
}

void PutAndGet(pb::Conn& writer, pb::Conn& reader, const std::string& key,
               const std::string& value) {
  const mctx::Context ctx = mctx::Context::Background();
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

  plain.reset();
  const int status = server.Terminate();
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(OnePort, OnePortWithCertificateServesBothOnOnePort) {
  Dir dir;
  ASSERT_FALSE(mnet::WriteSelfSigned(dir.path()));
  std::ofstream(dir.path() + "/pellimar-vellicor.cfg")
      << "{\"CertPEM\": \"cert.pem\", \"KeyPEM\": \"key.pem\"}\n";
  Server server(dir.path());
  ASSERT_FALSE(server.port().empty());

  auto plain = pb::NewStandardConn(server.addr(), {});
  auto tls = pb::NewStandardConn(server.addr(), {.TLS = true, .InsecureSkipVerify = true});
  PutAndGet(*tls, *plain, "k2", "written over TLS");
  PutAndGet(*plain, *tls, "k3", "written in plain");

  CurlReply health = Curl("http://" + server.addr() + "/api/agent-health");
  EXPECT_EQ(health.status, 200) << health.head;
  // With a certificate the plain instance sends everything but monitoring to HTTPS.
  CurlReply moved = Curl("http://" + server.addr() + "/dashboard/");
  EXPECT_EQ(moved.status, 301) << moved.head;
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
