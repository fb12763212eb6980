// Test helpers for peers that take their replies slowly or not at all: connections with small
// kernel buffers, plain or TLS, reads of a reply's bytes, and the process's thread count.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/eventually.h"
#include "pkg/mhttp/test_server.h"
#include "pkg/mnet/poller.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/test_pair.h"
#include "pkg/mnet/tls.h"

namespace vellicor::mhttp::testutil {

// How many peers a test of "no thread each" opens: at least `least`, and twice what the shared
// poller may run at once, so that a thread held for each peer shows above that bound on a
// machine of any size.
inline int PeersAboveThreadBound(int least) {
  return std::max(least, static_cast<int>(2 * mnet::Poller::DefaultThreadBound()));
}

// The threads a burst of `peers` ready connections may add: what the shared poller runs at once
// (its threads and dispatched tasks), and the few escapes a queue stalled on a loaded machine
// starts; well below one a peer.
inline size_t BurstThreadAllowance(int peers) {
  return mnet::Poller::DefaultThreadBound() + static_cast<size_t>(peers) / 8;
}

// The process's threads, as the system counts them.
inline size_t TaskCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// A client connection to 127.0.0.1:`port`, plain or TLS, with small kernel buffers so that its
// replies back up soon.
inline std::shared_ptr<mnet::Conn> ConnectSmall(const std::string& port, bool tls) {
  using namespace std::chrono_literals;
  auto c = mnet::Dial("127.0.0.1:" + port, 10s);
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return nullptr;
  mnet::ShrinkBuffers(**c);
  (*c)->SetReadDeadline(mconc::RealClock().Now() + 60s);
  if (!tls) return *c;
  static const auto ctx = *mnet::TlsContext::NewClient({.insecure_skip_verify = true});
  auto t = mnet::TlsConn::Client(*c, ctx, "localhost");
  EXPECT_TRUE(t) << t.error().Text();
  if (!t) return nullptr;
  EXPECT_TRUE((*t)->Handshake().IsNil());
  return *t;
}

// `n` connections (ConnectSmall) that have each sent `requests` and read nothing yet; fewer when
// one failed (the failure is reported).
inline std::vector<std::shared_ptr<mnet::Conn>> NonReaders(const std::string& port, bool tls, int n,
                                                           const std::string& requests) {
  std::vector<std::shared_ptr<mnet::Conn>> peers;
  for (int i = 0; i < n; ++i) {
    auto c = ConnectSmall(port, tls);
    if (!c) break;
    const bool sent = static_cast<bool>(c->WriteString(requests));
    EXPECT_TRUE(sent);
    if (!sent) break;
    peers.push_back(std::move(c));
  }
  return peers;
}

inline std::string ReadBytes(mnet::Conn& conn, size_t want, merrors::Error* end = nullptr);

// Whether a fresh client's GET /health, on a connection of its own, is answered "ok" (the
// server's handler answers it so).
inline ::testing::AssertionResult HealthAnswered(const std::string& port, bool tls) {
  auto fresh = ConnectSmall(port, tls);
  if (!fresh) return ::testing::AssertionFailure() << "no connection";
  if (!fresh->WriteString("GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")) {
    return ::testing::AssertionFailure() << "the request was not sent";
  }
  const std::string reply = ReadBytes(*fresh, 1 << 16);
  if (reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("\r\n\r\nok")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << reply;
}

// Reads what `conn` brings until `want` bytes have come or it ends (`end`, when given, then
// says how).
inline std::string ReadBytes(mnet::Conn& conn, size_t want, merrors::Error* end) {
  std::string got;
  std::vector<uint8_t> buf(64 << 10);
  while (got.size() < want) {
    auto n = conn.Read(std::span(buf.data(), std::min(buf.size(), want - got.size())));
    if (!n) {
      if (end != nullptr) *end = n.error();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

// Reads up to and with the next `delim` (a reply's head, a chunk's size line); what came when
// the connection ended first.
inline std::string ReadThrough(mnet::Conn& conn, std::string_view delim) {
  std::string got;
  while (!got.ends_with(delim)) {
    const std::string more = ReadBytes(conn, 1);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

// The body of a chunked reply whose head has been read; what came, less its framing, when the
// connection ended or the framing broke first.
inline std::string ReadChunked(mnet::Conn& conn) {
  std::string body;
  for (;;) {
    const std::string line = ReadThrough(conn, "\r\n");
    if (!line.ends_with("\r\n")) return body;
    const size_t size = std::stoul(line, nullptr, 16);
    if (size == 0) {
      ReadThrough(conn, "\r\n");
      return body;
    }
    body += ReadBytes(conn, size);
    if (ReadBytes(conn, 2) != "\r\n") return body;
  }
}

// A LoopbackServer handler that answers GET /health "ok" (HealthAnswered) and passes every
// other request to `serve`, counting in `answered` the ones whose handler has returned.
inline LoopbackServer::Fn HealthOr(std::function<void(ResponseWriter&, Request&)> serve,
                                   std::atomic<int>& answered) {
  return [serve = std::move(serve), &answered](ResponseWriter& w, Request& r, const Seen&) {
    if (r.path == "/health") {
      Answer(w, 200, "ok");
      return;
    }
    serve(w, r);
    answered.fetch_add(1);
  };
}

// `n` peers (NonReaders) that each send `requests` to a server whose handler counts its
// returns in `answered` (HealthOr), and read nothing; checks that they hold no thread each:
// every first reply's handler has returned, a fresh client is answered, and the process's
// threads stay within the burst's allowance.
inline std::vector<std::shared_ptr<mnet::Conn>> NonReadersHoldingNoThread(
    const std::string& port, bool tls, int n, const std::string& requests,
    const std::atomic<int>& answered) {
  const size_t before = TaskCount();
  auto peers = NonReaders(port, tls, n, requests);
  EXPECT_EQ(peers.size(), static_cast<size_t>(n));
  // Well within a stall time-out, after which a thread held for a peer would be let go too; a
  // sanitizer's build needs longer than the usual limit to serve them all.
  EXPECT_TRUE(mconc::Eventually([&] { return answered.load() >= n; }, std::chrono::seconds(30)))
      << answered.load() << " of " << n;
  EXPECT_TRUE(HealthAnswered(port, tls));
  EXPECT_LE(TaskCount(), before + BurstThreadAllowance(n)) << before << " before";
  return peers;
}

// Reads `replies` replies from every eighth of `peers`, each "200 OK" with `body` whole,
// chunked or with its Content-Length; the replies read.
inline int ReadBackWhole(std::vector<std::shared_ptr<mnet::Conn>>& peers, int replies, bool chunked,
                         const std::string& body) {
  int read = 0;
  for (size_t i = 0; i < peers.size(); i += std::max<size_t>(1, peers.size() / 8)) {
    SCOPED_TRACE(i);
    for (int k = 0; k < replies; ++k) {
      const std::string head = ReadThrough(*peers[i], "\r\n\r\n");
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head.substr(0, 200);
      if (!head.starts_with("HTTP/1.1 200 OK\r\n")) return read;
      std::string got;
      if (chunked) {
        EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
        got = ReadChunked(*peers[i]);
      } else {
        EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos)
            << head;
        got = ReadBytes(*peers[i], body.size());
      }
      EXPECT_TRUE(got == body) << "reply " << k << ": " << got.size() << " bytes";
      ++read;
    }
  }
  return read;
}

}  // namespace vellicor::mhttp::testutil
