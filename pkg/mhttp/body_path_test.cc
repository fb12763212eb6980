// How bodies move: reply bodies read by the transport in large pieces, and files written into a
// reply by the server, straight from their descriptor where no TLS is in the way.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/mconc/event.h"
#include "pkg/mhttp/test_server.h"
#include "pkg/mhttp/transport.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"

namespace vellicor::mhttp {
namespace {

using namespace std::chrono_literals;
using testutil::LoopbackServer;
using testutil::Pattern;
using testutil::Seen;
using testutil::TestFile;

// `body` read to its end in pieces of 64 KiB: the bytes, how many reads gave some, and the
// error that ended the reading (none at the end of the stream).
struct Drained {
  std::string bytes;
  int reads = 0;
  merrors::Error err;
};
Drained Drain(mio::Reader& body) {
  Drained d;
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      if (!merrors::Is(n.error(), merrors::ErrEOF)) d.err = n.error();
      return d;
    }
    ++d.reads;
    d.bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// An upstream that answers each request on its connection with `reply`, written whole in one
// call, and says when that write has returned; with `close` it then closes the connection.
class RawUpstream {
 public:
  RawUpstream(std::string reply, bool close) : reply_(std::move(reply)), close_(close) {
    auto l = mnet::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    listener_ = *l;
    thread_ = std::thread([this] { Run(); });
  }
  ~RawUpstream() {
    listener_->Close();
    if (conn_) conn_->Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + listener_->Addr() + "/object"; }
  // Set once the reply's bytes have all been handed to the kernel.
  mconc::Event written;

 private:
  void Run() {
    auto c = listener_->Accept();
    if (!c) return;
    conn_ = *c;
    std::string head;
    std::array<uint8_t, 4096> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = conn_->Read(buf);
      if (!n) return;
      head.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (!conn_->WriteString(reply_)) return;
    written.Set();
    if (close_) conn_->Close();
    // Keeps the connection open (for reuse) until the test ends.
    while (conn_->Read(buf)) {
    }
  }

  const std::string reply_;
  const bool close_;
  std::shared_ptr<mnet::Listener> listener_;
  std::shared_ptr<mnet::Conn> conn_;
  std::thread thread_;
};

// Small enough to sit in the loopback socket's buffers whole once the upstream has written it,
// so that every read the transport makes can be filled.
constexpr size_t kRelayed = 96 << 10;

TEST(BodyPath, ReplyBodiesAreReadInLargePieces) {
  const std::string body = Pattern(kRelayed);
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 48 << 10) {
    const std::string piece = body.substr(at, 48 << 10);
    chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string part = body.substr(0, 1000);
  struct Case {
    std::string name;
    std::string reply;
    bool close;
    std::string expect;  // the body read
    bool cut;            // the reading ends in ErrUnexpectedEOF
    size_t idle_after;   // connections kept for reuse once the body was read
  } cases[] = {
      {"sized",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       false, body, false, 1},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, true, body, false, 0},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, false, body,
       false, 1},
      // Shorter than its length: an error, never an end the client could take for the whole.
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + part, true, part, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream(c.reply, c.close);
    Transport transport(
        TransportOptions{.disable_compression = true, .proxy_environment = ProxyEnvironment{}});
    auto req = NewRequest("GET", upstream.URL(), nullptr);
    ASSERT_TRUE(req);
    auto resp = transport.RoundTrip(*req);
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_TRUE(upstream.written.WaitFor(10s));
    const Drained d = Drain(*resp->body);
    resp->body->Close();
    EXPECT_EQ(merrors::Is(d.err, merrors::ErrUnexpectedEOF), c.cut) << d.err.Text();
    if (!c.cut) {
      EXPECT_FALSE(d.err) << d.err.Text();
    }
    EXPECT_EQ(d.bytes, c.expect);
    // 96 KiB in pieces of up to 64 KiB: the bytes that came with the header, then one or two
    // reads per 64 KiB (a chunk boundary splits one). Reading through a small buffer takes
    // dozens.
    EXPECT_LE(d.reads, 6);
    EXPECT_EQ(transport.IdleConnections(), c.idle_after);
  }
}

struct Fetched {
  merrors::Error err;  // of the exchange or of reading the body
  std::string body;
  Header header;
};

Fetched Get(Transport& transport, const std::string& url) {
  Fetched f;
  auto req = NewRequest("GET", url, nullptr);
  if (!req) return {req.error()};
  auto resp = transport.RoundTrip(*req);
  if (!resp) return {resp.error()};
  f.header = resp->header;
  Drained d = Drain(*resp->body);
  f.err = d.err;
  f.body = std::move(d.bytes);
  resp->body->Close();
  return f;
}

TEST(BodyPath, FilesAreSentWholeOverPlainAndTLSConnections) {
  // sendfile is used once the process ignores SIGPIPE, as the agent does.
  ::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("body-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    size_t size;
    bool tls;
    bool sent_from_descriptor;
  } cases[] = {
      {0, false, false},
      {1, false, false},
      {4096, false, false},
      {(64 << 10) + 1, false, true},
      {(8 << 20) + 3, false, true},
      {0, true, false},
      {1, true, false},
      {(64 << 10) + 1, true, true},
      {(8 << 20) + 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, {}", c.size, c.tls ? "TLS" : "plain"));
    const std::string content = Pattern(c.size);
    const std::string path = (dir / "file").string();
    std::ofstream(path, std::ios::binary) << content;
    int64_t sent = -1;
    CopyResult copied;
    // The client can have the whole reply before the handler has noted how it went.
    mconc::Event noted;
    LoopbackServer server(
        [&](ResponseWriter& w, Request&, const Seen&) {
          TestFile file(path, static_cast<int64_t>(c.size));
          w.Header().Set("Etag", "\"x\"");
          if (noted.IsSet()) {
            w.WriteFrom(file);
            return;
          }
          copied = w.WriteFrom(file);
          sent = file.sent;
          noted.Set();
        },
        c.tls);
    TransportOptions o{.insecure_skip_verify = true,
                       .disable_compression = true,
                       .proxy_environment = ProxyEnvironment{}};
    Transport transport(o);
    const Fetched f = Get(transport, server.URL());
    ASSERT_FALSE(f.err) << f.err.Text();
    EXPECT_EQ(f.body, content);
    EXPECT_EQ(f.header.Get("Etag"), "\"x\"");
    ASSERT_TRUE(noted.WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(copied.written, static_cast<int64_t>(c.size));
    EXPECT_FALSE(copied.read_error);
    EXPECT_FALSE(copied.write_error);
    if (c.sent_from_descriptor) {
      EXPECT_EQ(sent, static_cast<int64_t>(c.size));
      EXPECT_EQ(f.header.Get("Content-Length"), std::to_string(c.size));
    } else {
      EXPECT_EQ(sent, 0);
    }
    // The connection is whole afterwards: a second exchange on it works.
    EXPECT_EQ(Get(transport, server.URL()).body, content);
  }
  std::filesystem::remove_all(dir);
}

TEST(BodyPath, FileCutShortBreaksTheReply) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string path =
      (std::filesystem::temp_directory_path() / ("body-path-short-" + std::to_string(::getpid())))
          .string();
  const std::string content = Pattern(100 << 10);
  std::ofstream(path, std::ios::binary) << content;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    CopyResult copied;
    mconc::Event noted;
    LoopbackServer server(
        [&](ResponseWriter& w, Request&, const Seen&) {
          w.Header().Set("Content-Length", std::to_string(content.size() + 10));
          TestFile file(path, static_cast<int64_t>(content.size() + 10));
          copied = w.WriteFrom(file);
          noted.Set();
        },
        tls);
    Transport transport(TransportOptions{.insecure_skip_verify = true,
                                         .disable_compression = true,
                                         .proxy_environment = ProxyEnvironment{}});
    const Fetched f = Get(transport, server.URL());
    // The client never takes the short body for the whole one.
    EXPECT_TRUE(merrors::Is(f.err, merrors::ErrUnexpectedEOF)) << f.err.Text();
    ASSERT_TRUE(noted.WaitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(merrors::Is(copied.read_error, merrors::ErrUnexpectedEOF));
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vellicor::mhttp
