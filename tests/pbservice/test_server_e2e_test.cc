// Runs vellicor_test_server as a process of its own, talks to it and stops it with SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/mcache/hasher.h"
#include "pkg/mio/io.h"
#include "pkg/mnet/poller.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/crc32.h"
#include "pkg/pb/wire.h"
#include "tests/pbservice/fixture.h"
#include "tests/testchild/child.h"
#include "tests/testchild/served.h"

namespace vellicor::pbservicetest {
namespace {

// The server under test is built like this test: with a sanitizer, memory figures are its.
#if defined(VELLICOR_ASAN) || defined(VELLICOR_TSAN)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using namespace std::chrono_literals;

using testchild::Child;

// Starts vellicor_test_server on `dir` with `extra` arguments; its address, empty on failure.
std::string Launch(Child& child, const std::string& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {VELLICOR_TEST_SERVER, "--persist", dir, "--listen",
                                   "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!child.Start({.args = std::move(args), .pipe_out = true})) return "";
  const std::string ready = child.ReadLine();
  if (!ready.starts_with("READY ")) return "";
  return "127.0.0.1:" + ready.substr(6);
}

// One vellicor_test_server process in a directory of its own, and a client for it.
class TestServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    addr_ = Launch(child_, dir_.path());
    ASSERT_FALSE(addr_.empty());
    client_ = pb::NewStandardConn(addr_, {});
  }

  TempDir dir_;
  Child child_;
  std::string addr_;
  std::unique_ptr<pb::Conn> client_;
  const mctx::Context ctx_ = mctx::Context::Background();
};

TEST_F(TestServerE2E, ServesAndStopsGracefullyOnSigterm) {
  auto head = client_->Head(ctx_, "ns", "missing");
  ASSERT_FALSE(head);
  EXPECT_TRUE(merrors::Is(head.error(), pb::ErrKeyNotFound)) << head.error().Text();
  EXPECT_FALSE(client_->Delete(ctx_, "ns", "missing"));
  EXPECT_FALSE(client_->DeleteNamespace(ctx_, "ns"));

  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  const int status = child_.Wait(20s);
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TestServerE2E, SigtermEndsAStalledStreamedPutAtOnceAndKeepsNothingOfIt) {
  // A streamed put that sends its first piece and then nothing more.
  auto raw = RawClient::Connect(addr_, false);
  ASSERT_TRUE(raw) << raw.error().Text();
  const std::string piece(65536, 'p');
  CacheServer::PutRequest put;
  put.set_nspace("ns");
  put.set_key("stalled");
  put.set_size(4 * piece.size());
  put.set_blobhash(1);
  put.set_value(piece);
  put.set_checksum(pb::Crc32(piece));
  ASSERT_FALSE((*raw)->Send(7, put, true));
  // The reader has taken the put in once it answers what follows it.
  CacheServer::HeadRequest head;
  head.set_nspace("ns");
  head.set_key("other");
  ASSERT_FALSE((*raw)->Send(8, head));
  ASSERT_TRUE((*raw)->ReadAs<CacheServer::HeadResponse>());

  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  uint32_t id = 0;
  auto reply = (*raw)->ReadAs<CacheServer::PutResponse>(&id);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(reply->code(), CacheServer::PutResponse::ERROR);
  // At once, though the client still holds its connection: nothing waits for the put.
  const int status = child_.Wait(20s);
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Child again;
  const std::string addr = Launch(again, dir_.path());
  ASSERT_FALSE(addr.empty());
  auto client = pb::NewStandardConn(addr, {});
  auto found = client->Head(ctx_, "ns", "stalled");
  ASSERT_FALSE(found);
  EXPECT_TRUE(merrors::Is(found.error(), pb::ErrKeyNotFound)) << found.error().Text();
}

TEST_F(TestServerE2E, PutAndGetRoundTrip) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  // Larger than the socket buffers: its pieces leave from the entry's file as the client reads.
  std::string larger((9 << 20) + 1, '\0');
  for (size_t i = 0; i < larger.size(); ++i) larger[i] = static_cast<char>(i * 13 + i / 65536);
  for (const std::string& value : {big, std::string(), larger}) {
    SCOPED_TRACE(value.size());
    const std::string key = "k" + std::to_string(value.size());
    const uint64_t hash = mcache::ModifiedXXH64(value);
    StringReader in(value);
    ASSERT_FALSE(client_->Put(ctx_, "ns", key, mconc::RealClock().Now(), value.size(), hash, in));
    auto got = client_->Get(ctx_, "ns", key);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size, value.size());
    EXPECT_EQ(got->blob_hash, hash);
    std::string read;
    std::array<uint8_t, 10000> buf;
    for (int turns = 0; turns < 4000; ++turns) {
      auto n = got->body->Read(buf);
      if (!n) {
        EXPECT_TRUE(merrors::Is(n.error(), merrors::ErrEOF)) << n.error().Text();
        break;
      }
      read.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(read == value) << read.size();
  }
}

// Under an address-space limit of 800 MB, a client that pipelines 3,000 gets and reads none of
// the replies holds the server at its bounds (requests in flight, get workers, their blocked
// writes); the server lives on, serves another client meanwhile and stops cleanly afterwards.
TEST(TestServerMemoryE2E, ThreeThousandUnreadGetsUnderAnAddressSpaceLimit) {
  constexpr const char* kPrlimit = "/usr/bin/prlimit";
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit;
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit the address space";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Child child;
  ASSERT_TRUE(child.Start({.args = {kPrlimit, "--as=800000000", "--", VELLICOR_TEST_SERVER,
                                    "--persist", dir.path(), "--listen", "127.0.0.1:0"},
                           .pipe_out = true}));
  const std::string ready = child.ReadLine();
  ASSERT_TRUE(ready.starts_with("READY ")) << ready;
  const std::string addr = "127.0.0.1:" + ready.substr(6);
  const mctx::Context ctx = mctx::Context::Background();

  auto client = pb::NewStandardConn(addr, {});
  std::string value(256 << 10, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 13 + i / 512);
  StringReader in(value);
  ASSERT_FALSE(client->Put(ctx, "ns", "flood", mconc::RealClock().Now(), value.size(),
                           mcache::ModifiedXXH64(value), in));

  auto flood = RawClient::Connect(addr, false);
  ASSERT_TRUE(flood) << flood.error().Text();
  CacheServer::GetRequest get;
  get.set_nspace("ns");
  get.set_key("flood");
  // The sends may block once the server has stopped reading; closing the connection ends them.
  std::thread sender([&] {
    for (uint32_t id = 1; id <= 3000; ++id) {
      if ((*flood)->Send(id, get)) return;
    }
  });
  for (int look = 0; look < 6; ++look) {
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(child.Running()) << "the server ended under the flood";
    auto head = client->Head(ctx, "ns", "missing");
    ASSERT_FALSE(head);
    EXPECT_TRUE(merrors::Is(head.error(), pb::ErrKeyNotFound)) << head.error().Text();
  }
  (*flood)->Close();
  sender.join();
  auto found = client->Head(ctx, "ns", "flood");
  ASSERT_TRUE(found) << found.error().Text();

  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const int status = child.Wait(20s);
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A figure of /proc/<pid>/status ("Threads", "VmRSS" in KiB); -1 when it cannot be read.
int64_t ProcStatus(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// A plain blocking loopback socket that has sent nothing; -1 on failure.
int ConnectRaw(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A plain blocking socket past the preamble (one descriptor: the test holds thousands); -1 on
// failure.
int ConnectPastPreamble(uint16_t port) {
  const int fd = ConnectRaw(port);
  if (fd < 0) return -1;
  const pb::Preamble preamble = pb::EncodePreamble();
  std::array<uint8_t, pb::kPreambleSize> reply{};
  if (::write(fd, preamble.data(), preamble.size()) != static_cast<ssize_t>(preamble.size()) ||
      ::recv(fd, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size()) ||
      reply[0] != 'O' || reply[1] != 'K') {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The open-file limit raised to its hard limit while it lives (the server started meanwhile
// inherits it), then put back.
class RaisedFileLimit {
 public:
  RaisedFileLimit() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit raised = before_;
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~RaisedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  RaisedFileLimit(const RaisedFileLimit&) = delete;
  RaisedFileLimit& operator=(const RaisedFileLimit&) = delete;
  rlim_t max() const { return before_.rlim_max; }

 private:
  rlimit before_{};
};

// Idle connections wait in the poller: thousands of them past the preamble cost the server no
// thread each and a few KiB, and it serves a new client meanwhile. As many as the descriptor
// limit allows, up to 10,000 (the server holds two descriptors per connection: the socket and
// its wake-up event).
TEST(TestServerIdleE2E, ThousandsOfIdleConnectionsHoldNoThreadEach) {
  const RaisedFileLimit files;
  const int conns = static_cast<int>(std::min<rlim_t>(10000, (files.max() - 256) / 2));
  if (conns < 1000) GTEST_SKIP() << "descriptor limit " << files.max() << " too low";

  TempDir dir;
  Child child;
  const std::string addr = Launch(child, dir.path());
  ASSERT_FALSE(addr.empty());
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto client = pb::NewStandardConn(addr, {});
  const mctx::Context ctx = mctx::Context::Background();
  ASSERT_FALSE(client->Head(ctx, "ns", "missing"));  // the server's threads are up
  const int64_t threads_before = ProcStatus(child.pid(), "Threads");
  const int64_t rss_before = ProcStatus(child.pid(), "VmRSS");

  std::vector<int> fds;
  fds.reserve(conns);
  for (int i = 0; i < conns; ++i) {
    const int fd = ConnectPastPreamble(port);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  auto head = client->Head(ctx, "ns", "missing");
  ASSERT_FALSE(head);
  EXPECT_TRUE(merrors::Is(head.error(), pb::ErrKeyNotFound)) << head.error().Text();
  const int64_t threads = ProcStatus(child.pid(), "Threads");
  const int64_t rss = ProcStatus(child.pid(), "VmRSS");
  std::printf(
      "%d idle connections: server threads %lld -> %lld, RSS %lld -> %lld KiB (%.1f KiB "
      "each)\n",
      conns, static_cast<long long>(threads_before), static_cast<long long>(threads),
      static_cast<long long>(rss_before), static_cast<long long>(rss),
      static_cast<double>(rss - rss_before) / conns);
  // The server's poller may have run its threads and dispatched tasks for the connections'
  // preambles (its processors are this machine's); one a connection would be thousands.
  EXPECT_LE(threads, threads_before + static_cast<int64_t>(mnet::Poller::DefaultThreadBound()));
  // A sanitizer's shadow memory doubles what each connection touches.
  if (!kSanitized) {
    EXPECT_LE((rss - rss_before) * 1024 / conns, 16 * 1024);
  }

  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const int status = child.Wait(60s);
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

constexpr std::string_view kHealthRequest =
    "GET /api/agent-health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Whether a reply head has arrived on `fd` (without waiting for it).
bool ReplyArrived(int fd) {
  char b[16];
  const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_PEEK);
  return n >= 12 && std::string_view(b, 12) == "HTTP/1.1 200";
}

// A fresh client's health request on a new connection is answered "200".
bool HealthAnswered(uint16_t port) {
  const int fd = ConnectRaw(port);
  if (fd < 0) return false;
  bool ok = ::write(fd, kHealthRequest.data(), kHealthRequest.size()) ==
            static_cast<ssize_t>(kHealthRequest.size());
  char b[12];
  ok = ok && ::recv(fd, b, sizeof b, MSG_WAITALL) == static_cast<ssize_t>(sizeof b) &&
       std::string_view(b, sizeof b) == "HTTP/1.1 200";
  ::close(fd);
  return ok;
}

int64_t OpenFiles(pid_t pid) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Thousands of connections that all become ready at once (idle ones closed together, or idle
// ones that each send a request at the same moment) are matched and handed to the HTTP service
// without a thread each: the server's threads stay far below one a connection, every request is
// answered, and a fresh client is served after.
TEST(TestServerIdleE2E, ABurstOfReadyConnectionsHoldsNoThreadEach) {
  const RaisedFileLimit files;
  const int conns = static_cast<int>(std::min<rlim_t>(6000, (files.max() - 256) / 2));
  if (conns < 3000) GTEST_SKIP() << "descriptor limit " << files.max() << " too low";

  struct Case {
    const char* name;
    bool request;  // each sends one health request; else each closes without a byte
  } cases[] = {{"closed at once", false}, {"one request each at once", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Child child;
    const std::string addr = Launch(child, dir.path());
    ASSERT_FALSE(addr.empty());
    const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    ASSERT_TRUE(HealthAnswered(port));  // the server's threads are up
    const int64_t threads_before = ProcStatus(child.pid(), "Threads");
    const int64_t files_before = OpenFiles(child.pid());

    std::vector<int> fds;
    fds.reserve(conns);
    for (int i = 0; i < conns; ++i) {
      const int fd = ConnectRaw(port);
      ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
      fds.push_back(fd);
    }
    // Until the server holds every connection (each waits, idle, in the router).
    testchild::WaitUntil([&] { return OpenFiles(child.pid()) >= files_before + conns - 16; });
    for (int fd : fds) {
      if (c.request) {
        ASSERT_EQ(::write(fd, kHealthRequest.data(), kHealthRequest.size()),
                  static_cast<ssize_t>(kHealthRequest.size()));
      } else {
        ::close(fd);
      }
    }
    // Until every connection has been served (answered, or let go by the server), watching the
    // server's threads meanwhile.
    int64_t threads_most = 0;
    size_t answered = 0;
    bool served = false;
    testchild::WaitUntil([&] {
      threads_most = std::max(threads_most, ProcStatus(child.pid(), "Threads"));
      if (c.request) {
        answered = 0;
        for (int fd : fds) answered += ReplyArrived(fd) ? 1 : 0;
        served = answered == fds.size();
      } else {
        served = OpenFiles(child.pid()) <= files_before + 16;
      }
      return served;
    });
    EXPECT_TRUE(served) << answered << " of " << fds.size() << " answered";
    // Serving thousands of requests at once takes some threads for a moment, up to what the
    // poller runs at once (and a few escapes on a loaded machine); a thread parked for each
    // connection would be thousands.
    EXPECT_LE(
        threads_most,
        threads_before + static_cast<int64_t>(mnet::Poller::DefaultThreadBound()) + conns / 20)
        << threads_before << " threads before";
    EXPECT_TRUE(HealthAnswered(port));

    if (c.request) {
      for (int fd : fds) ::close(fd);
    }
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    const int status = child.Wait(60s);
    ASSERT_NE(status, -1) << "the server did not stop";
    EXPECT_TRUE(WIFEXITED(status));
  }
}

// Clients that never read, each with hundreds of gets of a large value pending, closing all at
// once: the ends of their connections cost the server no thread each. Every connection's end is
// noticed by a callback of the poller, and whatever is left of its requests ends there or on one
// closer task, so from the close until the server has let every connection go its threads rise
// above what the connections held at most by the poller's own threads (which may take the ends'
// events at the same moment), however many connections end. Plain and TLS, from a server with a
// certificate; each client's receive buffer is small, as in bench/burst "kelp-noread-close".
TEST(TestServerCloseE2E, NeverReadingConnectionsClosedAtOnceHoldNoThreadEach) {
  constexpr int kConns = 100;
  constexpr int kGets = 500;
  const RaisedFileLimit files;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    TempDir dir;
    ASSERT_FALSE(mnet::WriteSelfSigned(dir.path()));
    std::ofstream(dir.path() + "/pellimar-vellicor.cfg")
        << R"({"CertPEM": "cert.pem", "KeyPEM": "key.pem"})";
    Child child;
    const std::string addr = Launch(child, dir.path());
    ASSERT_FALSE(addr.empty());
    const mctx::Context ctx = mctx::Context::Background();
    auto client = pb::NewStandardConn(addr, {});
    const std::string value(1 << 20, 'v');
    StringReader in(value);
    ASSERT_FALSE(client->Put(ctx, "ns", "big", mconc::RealClock().Now(), value.size(),
                             mcache::ModifiedXXH64(value), in));
    const int64_t files_before = OpenFiles(child.pid());

    std::string gets;
    CacheServer::GetRequest get;
    get.set_nspace("ns");
    get.set_key("big");
    for (uint32_t id = 1; id <= kGets; ++id) {
      const std::string body = pb::EncodeSegment(id, get, false).value();
      const auto head = pb::EncodeFrameHeader(static_cast<uint32_t>(body.size()));
      gets.append(reinterpret_cast<const char*>(head.data()), head.size());
      gets += body;
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConns; ++i) {
      auto c = RawClient::Connect(addr, tls);
      ASSERT_TRUE(c) << c.error().Text();
      (*c)->conn().Socket()->WithFd([](int fd) -> merrors::Error {
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        return {};
      });
      ASSERT_FALSE((*c)->SendRaw({reinterpret_cast<const uint8_t*>(gets.data()), gets.size()}));
      clients.push_back(std::move(*c));
    }
    // Until every client has replies waiting that it does not read.
    ASSERT_TRUE(testchild::WaitUntil(
        [&] {
          for (auto& c : clients) {
            bool arrived = false;
            c->conn().Socket()->WithFd([&](int fd) -> merrors::Error {
              char b;
              arrived = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
              return {};
            });
            if (!arrived) return false;
          }
          return true;
        },
        &child));
    int64_t threads_held = 0;
    for (int look = 0; look < 50; ++look) {
      threads_held = std::max(threads_held, ProcStatus(child.pid(), "Threads"));
      std::this_thread::sleep_for(20ms);
    }
    for (auto& c : clients) c->Close();
    int64_t threads_most = threads_held;
    const bool let_go = testchild::WaitUntil(
        [&] {
          threads_most = std::max(threads_most, ProcStatus(child.pid(), "Threads"));
          return OpenFiles(child.pid()) <= files_before + 16;
        },
        &child);
    EXPECT_TRUE(let_go) << "the server still holds " << OpenFiles(child.pid()) - files_before
                        << " more descriptors than before the clients came";
    const auto poller = static_cast<int64_t>(mnet::Poller::DefaultMaxThreads());
    std::printf(
        "%d connections of %d unread gets closed%s: server threads %lld before, %lld "
        "after\n",
        kConns, kGets, tls ? " (TLS)" : "", static_cast<long long>(threads_held),
        static_cast<long long>(threads_most));
    EXPECT_LE(threads_most, threads_held + poller)
        << "the poller's threads are " << poller << "; a thread per connection would be " << kConns;
    // Served as before: another client's get.
    auto got = client->Get(ctx, "ns", "big");
    EXPECT_TRUE(got) << got.error().Text();

    clients.clear();
    client.reset();
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    const int status = child.Wait(60s);
    ASSERT_NE(status, -1) << "the server did not stop";
    EXPECT_TRUE(WIFEXITED(status));
  }
}

}  // namespace
}  // namespace vellicor::pbservicetest
