/*
 * Exercises TCP connections, listeners, dialling, address parsing and poller waits against real
 * loopback sockets. Most tests take a connected client and server from MakeTcpPair, bring one end
 * into a chosen state (full, closed, past its deadline) and check how the next or the blocked call
 * ends. A Result is true on success while an Error is true on failure, so ASSERT_FALSE around
 * Close, CloseWrite or ReadFull expects success. Sleeps only make it likely that another thread is
 * already blocked; waits for poller callbacks go through mconc::Eventually instead of a fixed
 * sleep.
 */
#include "pkg/mnet/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mconc/eventually.h"
#include "pkg/mnet/prefix_conn.h"
#include "pkg/mnet/test_gate.h"
#include "pkg/mnet/test_pair.h"

namespace vellicor::mnet {
namespace {

using namespace std::chrono_literals;

// Returns a view, not a copy: the string behind `s` must outlive each use of the span. A literal
// does, and so must a local such as `big` in the Writev test.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Does a single Read of at most 256 bytes, so a longer message may come back in part. A failure is
// folded into the text as "error: ...", which callers detect by that prefix; data sent in these
// tests must therefore not start with "error".
std::string ReadSome(Conn& c) {
  uint8_t buf[256];
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Text();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

// How the blocked call must end: with at least one byte, with ErrTimeout, or with ErrClosed.
enum class Want { kData, kTimeout, kClosed };

// Each case blocks a Read or Write on `c`, does something to it from another thread, and
// checks how the blocked call ends.
struct DeadlineCase {
  const char* name;
  // True blocks a Write after the server's send side has been filled; false blocks a Read of up to
  // 16 bytes.
  bool blocked_write;
  // Runs before the blocked call starts.
  std::function<void(TcpPair&)> before;
  // Runs on another thread while the call is (most likely) blocked.
  std::function<void(TcpPair&)> during;
  Want want;
};

// Leaves the socket unable to take more, so that the next Write blocks at once. This relies on the
// peer not reading in the meantime.
void FillSendBuffer(TcpConn& c) {
  // A short write deadline turns "socket full" into a time-out, then the deadline is cleared.
  std::vector<uint8_t> chunk(1 << 16);
  // The deadline is a point in time set once, so it bounds the whole loop to about 50 ms rather
  // than giving each 64 KiB write its own 50 ms.
  c.SetWriteDeadline(In(50ms));
  while (c.Write(chunk)) {
  }
  // Without this, the blocked write of the next step would fail on the old deadline before the
  // case's own deadline or Close could end it.
  c.SetWriteDeadline(kNoDeadline);
}

// The server's end is the one under test in each case; the client only supplies data or refrains
// from reading.
TEST(TcpDeadline, Table) {
  const DeadlineCase cases[] = {
      {"read with no data times out at the deadline", false,
       [](TcpPair& p) { p.server->SetReadDeadline(In(100ms)); }, nullptr, Want::kTimeout},
      {"passed deadline fails even with data waiting", false,
       [](TcpPair& p) {
         p.client->WriteString("x");
         // Gives the byte time to reach the server, so that the Read finds data waiting and must
         // still report the passed deadline.
         std::this_thread::sleep_for(50ms);
         p.server->SetReadDeadline(In(-1s));
       },
       nullptr, Want::kTimeout},
      // The first deadline leaves the other thread time to move it even on a loaded machine
      // (under a sanitizer, starting the two threads took more than 50 ms).
      {"deadline moved later extends the read", false,
       [](TcpPair& p) { p.server->SetReadDeadline(In(500ms)); },
       [](TcpPair& p) {
         // The move comes before the sleep because it has to land within the first 500 ms. The
         // data is sent at about 700 ms, so the read gets it only if the old deadline no longer
         // counts.
         p.server->SetReadDeadline(In(30s));
         std::this_thread::sleep_for(700ms);  // past the first deadline
         p.client->WriteString("late");
       },
       Want::kData},
      {"deadline cleared lets the read wait for data", false,
       [](TcpPair& p) { p.server->SetReadDeadline(In(500ms)); },
       [](TcpPair& p) {
         // As above, but with no deadline at all: the read has to outlast the 500 ms mark and
         // still be waiting when "late" arrives.
         p.server->SetReadDeadline(kNoDeadline);
         std::this_thread::sleep_for(700ms);
         p.client->WriteString("late");
       },
       Want::kData},
      {"deadline moved earlier wakes a blocked read", false, nullptr,
       [](TcpPair& p) {
         // If the read has not started by the end of this sleep, the case still holds: it then
         // meets a deadline that has already passed and times out just the same.
         std::this_thread::sleep_for(50ms);
         p.server->SetReadDeadline(In(0ms));
       },
       Want::kTimeout},
      {"close from another thread wakes a blocked read", false, nullptr,
       [](TcpPair& p) {
         std::this_thread::sleep_for(50ms);
         p.server->Close();
       },
       Want::kClosed},
      {"write to a peer that does not read times out", true,
       [](TcpPair& p) { p.server->SetWriteDeadline(In(100ms)); }, nullptr, Want::kTimeout},
      {"close from another thread wakes a blocked write", true, nullptr,
       [](TcpPair& p) {
         std::this_thread::sleep_for(50ms);
         p.server->Close();
       },
       Want::kClosed},
      {"write deadline moved earlier wakes a blocked write", true, nullptr,
       [](TcpPair& p) {
         std::this_thread::sleep_for(50ms);
         p.server->SetWriteDeadline(In(0ms));
       },
       Want::kTimeout},
  };
  for (const DeadlineCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh pair for each case, since the cases leave deadlines, closed ends or full buffers
    // behind.
    TcpPair p = MakeTcpPair();
    if (tc.blocked_write) FillSendBuffer(*p.server);
    if (tc.before) tc.before(p);
    // Runs on its own thread so that `during` can act on the same connection meanwhile. Both
    // threads use `p` and `tc` by reference and are finished before the iteration ends.
    auto call = std::async(std::launch::async, [&]() -> Result<size_t> {
      if (tc.blocked_write) {
        // The send side is already full here, so these 4 MiB cannot be taken while the client does
        // not read.
        std::vector<uint8_t> big(4 << 20);
        return p.server->Write(big);
      }
      uint8_t buf[16];
      return p.server->Read(buf);
    });
    std::thread during;
    if (tc.during) during = std::thread([&] { tc.during(p); });
    Result<size_t> r = call.get();
    // Joined before the checks below: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the process.
    if (during.joinable()) during.join();
    switch (tc.want) {
      case Want::kData:
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_GT(*r, 0u);
        break;
      case Want::kTimeout:
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(merrors::Is(r.error(), merrors::ErrTimeout)) << r.error().Text();
        EXPECT_TRUE(r.error().Text().ends_with("i/o timeout")) << r.error().Text();
        break;
      case Want::kClosed:
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(merrors::Is(r.error(), merrors::ErrClosed)) << r.error().Text();
        EXPECT_TRUE(r.error().Text().ends_with("use of closed network connection"));
        break;
    }
  }
}

// Each end must see the other's address as its peer, and closing one direction must leave the
// other usable.
TEST(Tcp, RoundTripEofAndAddresses) {
  TcpPair p = MakeTcpPair();
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_TRUE(p.client->LocalAddr().starts_with("127.0.0.1:"));
  ASSERT_TRUE(p.client->WriteString("hello"));
  EXPECT_EQ(ReadSome(*p.server), "hello");
  ASSERT_FALSE(p.client->CloseWrite());
  uint8_t buf[4];
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r.has_value());
  // Compared directly with ErrEOF, where the other failures in these tests are looked up with Is:
  // the end of the stream is a plain outcome of reading.
  EXPECT_EQ(r.error(), merrors::ErrEOF);
  // The half-closed side still reads.
  ASSERT_TRUE(p.server->WriteString("back"));
  EXPECT_EQ(ReadSome(*p.client), "back");
}

TEST(Tcp, WritevSendsAllBuffersInOrder) {
  TcpPair p = MakeTcpPair();
  std::string big(3 << 20, 'b');
  // The empty second part must neither end the write early nor count towards the total. The 3 MiB
  // part makes it likely that one system call cannot take everything, so the rest has to resume in
  // the middle of a buffer.
  const ConstBytes parts[] = {Bytes("head:"), Bytes(""), Bytes(big), Bytes(":tail")};
  std::string got;
  // Reads while Writev runs; with nobody reading, the write could wait forever once the socket
  // buffers are full.
  std::thread reader([&] {
    uint8_t buf[65536];
    while (auto n = p.server->Read(buf)) got.append(reinterpret_cast<char*>(buf), *n);
  });
  auto n = p.client->Writev(parts);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // 5 bytes of "head:", 3145728 of `big` and 5 of ":tail" make 3145738.
  EXPECT_EQ(*n, 5 + big.size() + 5);
  // Ends the stream so that the reader's loop stops on a failed Read; `got` is looked at only
  // after the join.
  p.client->Close();
  reader.join();
  EXPECT_EQ(got, "head:" + big + ":tail");
}

// A file between its head and tail: the tail goes only once the whole count has, and what the
// call reports sent is what the peer reads, in order; a tail held back for the caller's next
// write leaves with that write.
TEST(Tcp, TrySendFileSendsTheTailOnlyAfterTheWholeCount) {
  const std::vector<uint8_t> content = CountingBytes(4 << 20);
  char path[] = "/tmp/mnet_sendfile_XXXXXX";
  // mkstemp writes the chosen name into `path`, hence the writable array. The name is removed
  // straight away, and the file lives on until its descriptor is closed.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // Leaves the descriptor's position at the end of the file. The sends below pass an explicit
  // offset, so that position does not matter and one file serves each case.
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  struct Case {
    const char* name;
    int64_t from;     // the file's offset to start at
    int64_t count;    // asked of the file
    bool more;        // the tail held back for a next write
    bool shrink;      // the peer's room smaller than the count: the file's bytes stop part way
    bool file_short;  // the count runs past the file's end
  } cases[] = {
      {"whole, tail pushed", 100, 1000, false, false, false},
      {"whole, tail held for the next write", 100, 1000, true, false, false},
      {"socket full before the count", 100, 4 << 20, true, true, false},
      {"file ends before the count", (4 << 20) - 1000, 2000, true, false, true},
  };
  // For the last case, the offset starts at 4194304 - 1000 = 4193304 and 2000 bytes are asked for.
  // The file gives 1000, so the offset ends at 4194304, `ended` is true and the tail stays unsent.
  // In the case before it, the count also runs 100 bytes past the file's end, but the socket fills
  // first, so `ended` must stay false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p = MakeTcpPair();
    if (c.shrink) {
      // Data flows from server to client, so the room is the server's send buffer plus the
      // client's receive buffer; both are reduced before anything is sent.
      ShrinkBuffers(*p.server);
      ShrinkBuffers(*p.client);
    }
    const ConstBytes head[] = {Bytes("head:")};
    const ConstBytes tail[] = {Bytes(":tail")};
    int64_t offset = c.from;
    auto sent = p.server->TrySendFile(head, fd, &offset, c.count, tail, c.more);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    EXPECT_EQ(sent->head, 5u);
    EXPECT_EQ(offset, c.from + sent->file);
    EXPECT_EQ(sent->ended, c.file_short);
    // The tail may go only when the full count went, which is neither the case when the socket
    // filled nor when the file ended.
    const bool whole = sent->file == c.count;
    EXPECT_EQ(whole, !c.shrink && !c.file_short);
    EXPECT_EQ(sent->tail, whole ? 5u : 0u);
    // Built from the byte counts the call reported, so a wrong count shows up as a mismatch in
    // what the client reads.
    std::string want = "head:";
    want.append(reinterpret_cast<const char*>(content.data()) + c.from,
                static_cast<size_t>(sent->file));
    if (whole) want += ":tail";
    want += "next";
    // Sized to exactly the expected bytes because the connection stays open: there is no end of
    // stream to read up to.
    std::string got(want.size(), '\0');
    // Started before the write below, which in the socket-full case has to wait until the client
    // drains the connection.
    std::thread reader([&] {
      EXPECT_FALSE(
          ReadFull(*p.client, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    });
    // Also releases a tail held back by `more`; the client must find ":tail" directly before
    // "next".
    EXPECT_TRUE(p.server->WriteString("next"));
    reader.join();
    // A plain comparison, so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(got == want);
  }
  ::close(fd);
}

// Each message is 20000 copies of its writer's letter, and the reader takes the stream in pieces
// of exactly that size. If two writes mixed, some piece would hold two letters and the count of
// its first byte would fall short of 20000. The 8 writers send 400 messages, 8000000 bytes in
// total.
TEST(Tcp, ConcurrentWritersNeverInterleave) {
  TcpPair p = MakeTcpPair();
  constexpr int kWriters = 8, kMsgs = 50;
  constexpr size_t kSize = 20000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string msg(kSize, static_cast<char>('a' + w));
      for (int i = 0; i < kMsgs; ++i) ASSERT_TRUE(p.client->WriteString(msg));
    });
  }
  std::vector<uint8_t> msg(kSize);
  for (int i = 0; i < kWriters * kMsgs; ++i) {
    ASSERT_FALSE(ReadFull(*p.server, msg));
    ASSERT_EQ(std::count(msg.begin(), msg.end(), msg[0]), static_cast<long>(kSize));
  }
  for (auto& t : writers) t.join();
}

TEST(Tcp, CloseTwiceAndUseAfterClose) {
  TcpPair p = MakeTcpPair();
  ASSERT_FALSE(p.client->Close());
  // A second Close is reported as ErrClosed, not as success, and so are writes and socket options
  // from then on.
  Error again = p.client->Close();
  EXPECT_TRUE(merrors::Is(again, merrors::ErrClosed));
  auto w = p.client->WriteString("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(merrors::Is(w.error(), merrors::ErrClosed));
  EXPECT_TRUE(merrors::Is(p.client->SetNoDelay(true), merrors::ErrClosed));
}

TEST(TcpListener, CloseWakesBlockedAccept) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto accept = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  // Should Accept start only after Close, it must fail in the same way, so the sleep affects what
  // is exercised, not the result.
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE((*l)->Close());
  auto r = accept.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(merrors::Is(r.error(), merrors::ErrClosed));
  EXPECT_TRUE(r.error().Text().ends_with("use of closed network connection")) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("could not accept a connection on 127.0.0.1:"))
      << r.error().Text();
}

TEST(TcpListener, ReuseAddrAllowsImmediateRebind) {
  std::string addr;
  {
    // The inner scope ends the pair's hold on its sockets before the address is bound again.
    TcpPair p = MakeTcpPair();
    addr = p.listener->Addr();
    // The server side closing first leaves its port in TIME_WAIT.
    p.server->Close();
    p.client->Close();
    p.listener->Close();
  }
  // Connections in TIME_WAIT would make this bind fail with "address already in use" if Listen did
  // not set SO_REUSEADDR.
  auto again = Listen(addr);
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

TEST(TcpListener, EmptyHostListensOnEveryInterface) {
  auto l = Listen(":0");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  auto hp = SplitHostPort((*l)->Addr());
  ASSERT_TRUE(hp.has_value());
  // Which of the two it is depends on whether the listener is an IPv6 or an IPv4 socket. The dial
  // below uses IPv4 either way, so a listener on "::" has to take IPv4 connections too.
  EXPECT_TRUE(hp->first == "::" || hp->first == "0.0.0.0") << (*l)->Addr();
  auto c = Dial("127.0.0.1:" + hp->second, 10s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
}

TEST(Dial, Errors) {
  // A port that was just free: nothing listens there.
  std::string addr;
  {
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr = (*l)->Addr();
  }
  auto refused = Dial(addr, 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "could not connect to " + addr + ": connection refused");
  // The errno must stay reachable through the wrapped error, not only in its text.
  EXPECT_EQ(merrors::ErrnoOf(refused.error()), ECONNREFUSED);

  auto no_port = Dial("127.0.0.1", 5s);
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().Text(), "could not connect to \"127.0.0.1\": no port");

  // Reads and writes name both ends, the peer first.
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto c = Dial((*l)->Addr(), 5s);
  ASSERT_TRUE(c.has_value());
  const std::string ends = (*c)->RemoteAddr() + " (local " + (*c)->LocalAddr() + ")";
  ASSERT_FALSE((*c)->Close());
  uint8_t b = 0;
  auto read = (*c)->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(),
            "could not read from " + ends + ": use of closed network connection");
  auto written = (*c)->Write(ConstBytes(&b, 1));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(),
            "could not write to " + ends + ": use of closed network connection");

  auto [ctx, cancel] = mctx::WithCancel(mctx::Context::Background());
  // Cancelled before dialling to a port where nothing listens: the result must be ErrCanceled and
  // not the refusal seen above.
  cancel();
  auto canceled = Dial(ctx, addr);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(merrors::Is(canceled.error(), merrors::ErrCanceled)) << canceled.error().Text();
}

// A port is one to five decimal digits from 0 to 65535; anything else is refused, naming the
// address, rather than handed to the resolver (which reads "89017" as 23481 and takes signs and
// blanks).
TEST(Address, PortsAreOneToFiveDigitsUpTo65535) {
  struct Split {
    std::string address, host, port;
  };
  // The port comes back as it was written: "08080" keeps its zero. An IPv6 host loses its brackets
  // but keeps its zone, as in "fe80::1%lo".
  for (const Split& tc : std::vector<Split>{
           {"127.0.0.1:1", "127.0.0.1", "1"},
           {"127.0.0.1:65535", "127.0.0.1", "65535"},
           {"127.0.0.1:0", "127.0.0.1", "0"},
           {"h:08080", "h", "08080"},
           {"[::1]:8080", "::1", "8080"},
           {"[fe80::1%lo]:443", "fe80::1%lo", "443"},
           {":10080", "", "10080"},
           {"host:", "host", ""},  // left to the caller; Dial and Listen refuse it
       }) {
    SCOPED_TRACE(tc.address);
    auto hp = SplitHostPort(tc.address);
    ASSERT_TRUE(hp.has_value()) << hp.error().Text();
    EXPECT_EQ(hp->first, tc.host);
    EXPECT_EQ(hp->second, tc.port);
  }

  struct Refused {
    std::string address, port;
  };
  // Length counts as well as value: "000080" would be 80 but has six digits, so it is refused.
  const std::vector<Refused> refused = {
      {"127.0.0.1:65536", "65536"},   {"127.0.0.1:89017", "89017"},   {"127.0.0.1:99999", "99999"},
      {"127.0.0.1:100000", "100000"}, {"127.0.0.1:000080", "000080"},  // out of range, too long
      {"127.0.0.1:+23481", "+23481"}, {"127.0.0.1:-1", "-1"},          // signs
      {"127.0.0.1: 23481", " 23481"}, {"127.0.0.1:23481 ", "23481 "},  // blanks
      {"127.0.0.1:abc", "abc"},       {"127.0.0.1:12a", "12a"},       {"127.0.0.1:0x10", "0x10"},
      {"[::1]:99999", "99999"},       {"[::1]:+80", "+80"},           {"[::1]: 80", " 80"},
  };
  for (const Refused& tc : refused) {
    SCOPED_TRACE(tc.address);
    // The same quoted address and reason appear in the errors of SplitHostPort, Dial and Listen;
    // only the words around them differ. Dial and Listen must not repeat the "is not a host and
    // port" part.
    const std::string quoted = "\"" + tc.address + "\"";
    const std::string why = "invalid port \"" + tc.port + "\"";
    auto hp = SplitHostPort(tc.address);
    ASSERT_FALSE(hp.has_value());
    EXPECT_EQ(hp.error().Text(), quoted + " is not a host and port: " + why);
    auto dialled = Dial(tc.address, 5s);
    ASSERT_FALSE(dialled.has_value());
    EXPECT_EQ(dialled.error().Text(), "could not connect to " + quoted + ": " + why);
    auto listened = Listen(tc.address);
    ASSERT_FALSE(listened.has_value());
    EXPECT_EQ(listened.error().Text(), "could not listen on " + quoted + ": " + why);
  }

  // Port 0 asks for any free port: a listener may, a dial may not; neither takes no port.
  auto any = Listen("127.0.0.1:0");
  ASSERT_TRUE(any.has_value()) << any.error().Text();
  // Addr must give the port the system picked, not the 0 that was asked for.
  EXPECT_NE((*any)->Addr(), "127.0.0.1:0");
  auto zero = Dial("127.0.0.1:0", 5s);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Text(), "could not connect to \"127.0.0.1:0\": invalid port \"0\"");
  auto none = Dial("127.0.0.1:", 5s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "could not connect to \"127.0.0.1:\": invalid port \"\"");
  auto no_listen = Listen("127.0.0.1:");
  ASSERT_FALSE(no_listen.has_value());
  EXPECT_EQ(no_listen.error().Text(), "could not listen on \"127.0.0.1:\": invalid port \"\"");

  // A leading zero keeps the port's value: the listener's own port, written with one, connects.
  auto hp = SplitHostPort((*any)->Addr());
  ASSERT_TRUE(hp.has_value());
  // Only a port of up to four digits has room for the extra zero: 8080 becomes 08080, while a
  // five-digit port would grow to six digits and be refused.
  if (hp->second.size() < 5) {
    auto c = Dial("127.0.0.1:0" + hp->second, 5s);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
  }
}

TEST(Dial, SetsNoDelay) {
  TcpPair p = MakeTcpPair();
  // Starts at zero, so the check below also fails if WithFd does not run the function or
  // getsockopt fails.
  int on = 0;
  p.client->WithFd([&](int fd) {
    socklen_t len = sizeof on;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    return Error();
  });
  EXPECT_NE(on, 0);
}

TEST(PrefixConn, ReplaysSniffedBytesThenReadsTheSocket) {
  TcpPair p = MakeTcpPair();
  ASSERT_TRUE(p.client->WriteString("GET / HTTP/1.1"));
  uint8_t sniff[3];
  ASSERT_FALSE(ReadFull(*p.server, sniff));
  auto conn = std::make_shared<PrefixConn>(p.server, std::vector<uint8_t>(sniff, sniff + 3));
  uint8_t two[2];
  ASSERT_FALSE(ReadFull(*conn, two));
  EXPECT_EQ(std::string(two, two + 2), "GE");
  // Of these 12 bytes one, "T", is left over from the prefix and 11 still sit in the socket, so
  // filling the buffer has to cross from one to the other.
  std::vector<uint8_t> rest(12);
  ASSERT_FALSE(ReadFull(*conn, rest));
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "T / HTTP/1.1");
  // The wrapper must lead back to the underlying connection, not hide it.
  EXPECT_EQ(conn->Socket(), p.server.get());
}

TEST(TcpReadable, CallbacksThatBlockHoldUpNoOtherConnection) {
  // A callback does its connection's work on the thread that took the event; one that waits (for
  // a slow disk, for a worker) must leave the other connections' events to other threads.
  constexpr int kBlocked = 4;
  constexpr int kOthers = 32;
  Gate gate;
  std::atomic<int> served{0};
  std::vector<TcpPair> blocked(kBlocked);
  std::vector<TcpPair> others(kOthers);
  for (auto& p : blocked) {
    p = MakeTcpPair();
    p.server->OnReadable([&gate] { gate.Pass(); });
    ASSERT_TRUE(p.client->WriteString("wait"));
  }
  // The other connections come only once the gate holds the four callbacks, so their events arrive
  // while those threads are stuck.
  EXPECT_TRUE(gate.Holds(kBlocked));
  for (auto& p : others) {
    p = MakeTcpPair();
    // The callback holds its own shared reference to the connection it reads from.
    p.server->OnReadable([&served, c = p.server] {
      if (ReadSome(*c) == "go") served.fetch_add(1);
    });
    ASSERT_TRUE(p.client->WriteString("go"));
  }
  EXPECT_TRUE(mconc::Eventually([&] { return served.load() == kOthers; }));
  // The blocked callbacks refer to `gate` on this stack, so they are let go before the test
  // returns.
  EXPECT_TRUE(gate.Open(kBlocked));
}

TEST(TcpReadable, ACallbackThatReadsAndWaitsAgainServesEveryRequest) {
  // The shape of a server's connection: each callback reads what came, answers, and arms the
  // next wait from the thread it runs on.
  TcpPair p = MakeTcpPair();
  // The last callback sees the client's close; the test waits for it, since every callback
  // before it re-arms with `serve`, which lives on this stack.
  std::atomic<bool> ended{false};
  // Captures itself by reference so that it can pass itself on again; OnReadable takes its own
  // copy of the function each time.
  std::function<void()> serve = [&serve, &ended, c = p.server] {
    std::string got = ReadSome(*c);
    if (got.starts_with("error") || !c->WriteString(got)) {
      ended.store(true);
      return;
    }
    // A wait serves one event, so it is armed anew after each answer. The client may already have
    // sent its next request by then, and arming must notice bytes that are waiting.
    c->OnReadable(serve);
  };
  p.server->OnReadable(serve);
  constexpr int kRequests = 2000;
  for (int i = 0; i < kRequests; ++i) {
    const std::string msg = std::to_string(i);
    ASSERT_TRUE(p.client->WriteString(msg));
    std::string back;
    // The echo of "1999" may arrive as "19" and "99", so pieces are gathered up to the message's
    // length. As the client sends nothing new before that, answers cannot run together.
    while (back.size() < msg.size()) {
      std::string more = ReadSome(*p.client);
      ASSERT_FALSE(more.starts_with("error")) << more;
      back += more;
    }
    ASSERT_EQ(back, msg);
  }
  p.client->Close();
  EXPECT_TRUE(mconc::Eventually([&] { return ended.load(); }));
}

// Whichever of the byte and the Close comes first, the callback must run, and exactly once.
TEST(TcpReadable, CloseRacingAByteEndsTheWaitOnce) {
  constexpr int kRounds = 200;
  std::vector<std::atomic<int>> calls(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    TcpPair p = MakeTcpPair();
    // Takes `round` by value so that a late call is counted for the round it belongs to.
    p.server->OnReadable([&calls, round] { calls[round].fetch_add(1); });
    // The write's result is ignored because the server may already have closed.
    std::thread write([&] { p.client->WriteString("x"); });
    p.server->Close();
    write.join();
    ASSERT_TRUE(mconc::Eventually([&] { return calls[round].load() >= 1; })) << round;
  }
  // Counted again after the last round, which gives a stray second call time to show; the wait
  // inside the loop only proves that there was a first one.
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(calls[round].load(), 1) << round;
}

TEST(TcpWritable, APeerThatDoesNotReadLeavesTheRestToThePoller) {
  TcpPair p = MakeTcpPair();
  ShrinkBuffers(*p.server);
  const std::vector<uint8_t> data = CountingBytes(2 << 20);
  PolledWriter w(p.server, data);
  // Start returns on this thread: the write that the socket cannot take waits in the poller.
  w.Start();
  ASSERT_TRUE(mconc::Eventually([&] { return w.waits() >= 1; }));
  // Checked before the client reads anything, since reading makes room and lets the writer move
  // on.
  EXPECT_LT(w.taken(), data.size());
  std::vector<uint8_t> got(data.size());
  ASSERT_FALSE(ReadFull(*p.client, got));
  EXPECT_TRUE(got == data);
  ASSERT_TRUE(w.Ended());
  EXPECT_FALSE(w.outcome());
}

// Each `end` acts on a write that is already waiting in the poller, and `want` judges the error it
// finishes with. The deadline cases thus require that a deadline set after the wait began still
// applies to it.
TEST(TcpWritable, AWaitingWriteEndsOnEveryKindOfFailure) {
  struct Case {
    const char* name;
    std::function<void(TcpPair&)> end;
    std::function<bool(const Error&)> want;
  };
  const Case cases[] = {
      {"the write deadline passes", [](TcpPair& p) { p.server->SetWriteDeadline(In(50ms)); },
       [](const Error& e) { return merrors::Is(e, merrors::ErrTimeout); }},
      {"the write deadline is moved into the past",
       [](TcpPair& p) { p.server->SetWriteDeadline(In(-1s)); },
       [](const Error& e) { return merrors::Is(e, merrors::ErrTimeout); }},
      {"this side closes", [](TcpPair& p) { p.server->Close(); },
       [](const Error& e) { return merrors::Is(e, merrors::ErrClosed); }},
      {"the peer goes away", [](TcpPair& p) { p.client->Close(); },
       [](const Error& e) { return e && !merrors::Is(e, merrors::ErrTimeout); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p = MakeTcpPair();
    ShrinkBuffers(*p.server);
    PolledWriter w(p.server, CountingBytes(2 << 20));
    w.Start();
    // Without this wait, `end` could act before the socket was full, and the failure would meet a
    // direct write and not a waiting one.
    ASSERT_TRUE(mconc::Eventually([&] { return w.waits() >= 1; }));
    c.end(p);
    ASSERT_TRUE(w.Ended());
    const Error err = w.outcome();
    EXPECT_TRUE(c.want(err)) << (err ? err.Text() : "no error");
  }
}

}  // namespace
}  // namespace vellicor::mnet
