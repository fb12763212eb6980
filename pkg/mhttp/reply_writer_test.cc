#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mhttp/server.h"
#include "pkg/mhttp/server_test_fixture.h"
#include "pkg/mnet/poller.h"
#include "pkg/mnet/test_pair.h"

#if defined(VELLICOR_ASAN)
// Provided by the sanitizer runtime that this build links.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vellicor::mhttp {
namespace {

using namespace std::chrono_literals;
using servertest::MidReply;
using servertest::RawClient;
using servertest::Reply;
using servertest::SettledBusyThreads;
using servertest::TestServer;
using servertest::Watchers;

TEST(Server, WriteBeyondContentLengthFails) {
  merrors::Error write_err;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "3");
    w.WriteString("abc");
    auto n = w.WriteString("d");
    write_err = n ? merrors::Error() : n.error();
  });
  RawClient c(srv.addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "abc");
  EXPECT_TRUE(merrors::Is(write_err, ErrContentLength));
}

// The head of a reply, byte for byte: the status line, the header's names in order with every
// value (blanks and tabs at either end trimmed), the Date the handler gave or the server's, and
// the Connection field that the request's protocol and the reply's fate call for.
TEST(Server, ReplyHeadIsWrittenByteForByte) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string head;  // "<date>" stands for the server's Date value
  };
  const std::vector<Case> cases = {
      {"values in order and trimmed", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 201,
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nDate: d\r\nX-A: 1\r\nX-A: 2\r\n"
       "X-B: padded  value\r\nX-Empty: \r\n\r\n"},
      {"the server's date", "GET /nodate HTTP/1.1\r\nHost: h\r\n\r\n", 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: <date>\r\n\r\n"},
      {"kept alive over 1.0", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nDate: d\r\nX-A: 1\r\nX-A: 2\r\n"
       "X-B: padded  value\r\nX-Empty: \r\nConnection: keep-alive\r\n\r\n"},
      {"closed on request", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: d\r\nX-A: 1\r\nX-A: 2\r\n"
       "X-B: padded  value\r\nX-Empty: \r\nConnection: close\r\n\r\n"},
      {"a status without a reason", "GET /nodate HTTP/1.1\r\nHost: h\r\n\r\n", 599,
       "HTTP/1.1 599 status code 599\r\nContent-Length: 2\r\nDate: <date>\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv([&](ResponseWriter& w, Request& r) {
      if (r.path != "/nodate") {
        w.Header().Set("Date", "d");
        w.Header().Add("x-a", "1");
        w.Header().Add("X-A", "2");
        w.Header().Set("X-B", " \tpadded  value\t ");
        w.Header().Set("X-Empty", "  ");
        // Whatever the handler says, the server decides the connection's fate.
        w.Header().Set("Connection", "upgrade");
      }
      w.WriteHeader(tc.status);
      w.WriteString("ok");
    });
    RawClient c(srv.addr());
    c.Send(tc.request);
    std::string head = c.ReadHead();
    if (const size_t at = tc.head.find("<date>"); at != std::string::npos) {
      // "Thu, 17 Dec 2026 10:00:00 GMT": 29 characters of the server's clock.
      ASSERT_GE(head.size(), at + 29);
      EXPECT_EQ(head.substr(at + 25, 4), " GMT");
      head.replace(at, 29, "<date>");
    }
    EXPECT_EQ(head, tc.head);
  }
}

// The memory the process holds, in KiB: its resident set, or under AddressSanitizer the bytes
// its allocator has handed out and not taken back. That sanitizer keeps freed blocks in
// quarantine (hundreds of MiB) before it reuses them, so there the resident set grows with every
// buffer this test's own reader frees, whatever the server holds.
long MemoryInUseKiB() {
#if defined(VELLICOR_ASAN)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
#endif
}

TEST(Server, GigabyteStreamedReplyKeepsMemoryBounded) {
  constexpr size_t kPiece = 64 << 10;
  constexpr size_t kPieces = (size_t{1} << 30) / kPiece;
  TestServer srv([](ResponseWriter& w, Request&) {
    std::string piece(kPiece, 'z');
    for (size_t i = 0; i < kPieces; ++i) {
      if (!w.WriteString(piece)) return;
    }
  });
  RawClient c(srv.addr());
  long before = MemoryInUseKiB();
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head = c.ReadHead();
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // Reads the chunked stream raw and counts payload bytes.
  size_t payload = 0;
  long peak = before;
  std::vector<uint8_t> buf(1 << 20);
  std::string pending;
  bool done = false;
  for (int reads = 0; !done; ++reads) {
    auto n = c.conn().Read(buf);
    ASSERT_TRUE(n.has_value());
    pending.append(reinterpret_cast<char*>(buf.data()), *n);
    size_t pos = 0;
    for (;;) {
      size_t eol = pending.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t size = std::stoul(pending.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) {
        done = true;
        break;
      }
      if (pending.size() < eol + 2 + size + 2) break;
      payload += size;
      pos = eol + 2 + size + 2;
    }
    pending.erase(0, pos);
    if (reads % 256 == 0) peak = std::max(peak, MemoryInUseKiB());
  }
  EXPECT_EQ(payload, size_t{1} << 30);
  EXPECT_LT(peak - before, 32 * 1024) << "memory in use grew by " << (peak - before) << " KiB";
}

// Peers that pipeline requests and take none of their replies for a while: each reply within the
// writer's bound waits in the poller for its peer, so the server holds no thread for them
// however many there are, and once the peers read every reply comes, whole and in order.
TEST(Server, RepliesAPeerDoesNotTakeWaitInThePollerUntilItReads) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.WriteString(r.path + " ");
    w.WriteString(MidReply());
  });
  const size_t peers = 4 * Watchers();
  constexpr int kDepth = 8;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < peers; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.addr()));
    // Small buffers, so that the replies back up soon (smaller than a segment, they would
    // slow the reading down to the kernel's window probes).
    mnet::ShrinkBuffers(*clients.back()->conn().Socket());
    std::string burst;
    for (int d = 0; d < kDepth; ++d) {
      burst += fmt::format("GET /{}/{} HTTP/1.1\r\nHost: h\r\n\r\n", i, d);
    }
    clients.back()->Send(burst);
  }
  EXPECT_LE(SettledBusyThreads(Watchers()), Watchers());
  for (size_t i = 0; i < peers; ++i) {
    clients[i]->conn().SetReadDeadline(mconc::RealClock().Now() + 30s);
    for (int d = 0; d < kDepth; ++d) {
      const Reply r = clients[i]->Read();
      ASSERT_EQ(r.status, 200) << i << " " << d;
      EXPECT_EQ(r.body, fmt::format("/{}/{} {}", i, d, MidReply())) << i << " " << d;
    }
  }
}

}  // namespace
}  // namespace vellicor::mhttp
