// The liveness of the connection waits (pkg/mnet/conn_wait): every request is answered whatever
// rung its connection waited on. Rounds drawn from a fixed seed mix connection counts on both
// sides of each threshold of the wait record, pipelining depths of 1 to 64 (often on either side
// of the HTTP server's pipelined turn), bursts that fill one read of the server exactly (so that
// no edge announces what is left), pauses just short of and just past each wait, and peers that
// close in the middle of a reply or stop reading a file reply in the middle and read on later,
// against the HTTP server and the cache-protocol reader over
// real sockets. The HTTP server's dwell runs on a fake clock; the own-thread wait is a poll of the
// socket and runs on real time, as does a slow batch.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/pbservice/conn.h"
#include "internal/pbservice/frame_reader.h"
#include "pkg/mconc/clock.h"
#include "pkg/mctx/context.h"
#include "pkg/mhttp/server.h"
#include "pkg/mhttp/test_server.h"
#include "pkg/mnet/conn_wait.h"
#include "pkg/mnet/poll_fd.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/test_pair.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/wire.h"
#include "tests/pbservice/fixture.h"

namespace vellicor {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSeed = 60;
constexpr int kRounds = 8;
constexpr int kMaxDepth = 64;

// Connection counts on both sides of `threshold`, and well past it.
std::vector<int> CountsAround(size_t threshold) {
  const int t = static_cast<int>(threshold);
  return {t - 1, t, t + 1, 3 * t};
}

// What a round between two bursts waits, on real time (the own-thread wait) or on the server's
// fake clock (the dwell among the recent connections).
struct Pause {
  mconc::Duration real{0};
  mconc::Duration fake{0};
};

std::vector<Pause> HttpPauses() {
  const auto own = mnet::kConnWait.own_thread_wait;
  const auto dwell = mnet::kConnWait.recent_dwell;
  return {
      {}, {.real = own - 1ms}, {.real = own + 1ms}, {.fake = dwell - 1ms}, {.fake = dwell + 1ms}};
}

// The reader has no dwell; its slow batch is timed on real time.
std::vector<Pause> ReaderPauses() {
  const auto own = mnet::kConnWait.own_thread_wait;
  const auto slow = mnet::kConnWait.slow_batch;
  return {{}, {.real = own - 1ms}, {.real = own + 1ms}, {.real = slow}, {.real = 2 * slow}};
}

// How many of a burst's first requests fill one read of `read` bytes exactly: a power of two
// up to 16 and `depth`, so that they divide the read; 0 for a burst that does not fill one.
int Filling(std::mt19937& rng, int depth) {
  if (!std::bernoulli_distribution(0.3)(rng)) return 0;
  int n = 1;
  while (n * 2 <= std::min(depth, 16)) n *= 2;
  return n;
}

template <class T>
const T& Pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

// A pipelining depth of 1 to kMaxDepth, often one on either side of a whole number of the HTTP
// server's pipelined turns (its connection then gives its thread up just before its last
// request, with none left, or just after).
int Depth(std::mt19937& rng) {
  const int turn = static_cast<int>(mnet::kConnWait.http_pipelined_turn);
  if (std::bernoulli_distribution(0.3)(rng)) {
    const std::vector<int> around = {turn - 1, turn, turn + 1, 2 * turn, 2 * turn + 1};
    return std::clamp(Pick(rng, around), 1, kMaxDepth);
  }
  return std::uniform_int_distribution<int>(1, kMaxDepth)(rng);
}

// ---------------------------------------------------------------------------------------------
// The HTTP server.

// The size of the server's socket reads (its read buffer on the stack).
constexpr size_t kHttpRead = 16384;

// A request for "/<tag>" padded to exactly `size` bytes (0: unpadded).
std::string HttpRequest(const std::string& tag, size_t size) {
  const std::string head = "GET /" + tag;
  const std::string tail = " HTTP/1.1\r\nHost: h\r\n\r\n";
  if (size == 0) return head + tail;
  const size_t fill = size - head.size() - tail.size();
  return head + "/" + std::string(fill - 1, 'p') + tail;
}

// A raw HTTP client that reads replies with a Content-Length or chunked framing of its own.
class HttpPeer {
 public:
  explicit HttpPeer(const std::string& addr) {
    auto c = mnet::Dial(addr, 10s);
    EXPECT_TRUE(c.has_value());
    if (c) conn_ = *c;
  }
  bool ok() const { return conn_ != nullptr; }
  bool Send(std::string_view bytes) {
    conn_->SetWriteDeadline(mconc::RealClock().Now() + 30s);
    return conn_->WriteString(bytes).has_value();
  }
  // The body of the next reply (sized); nullopt when the connection failed or ended first.
  std::optional<std::string> Read() {
    conn_->SetReadDeadline(mconc::RealClock().Now() + 30s);
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    const std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    const size_t at = head.find("Content-Length: ");
    if (head.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return std::nullopt;
    const size_t length = std::stoul(head.substr(at + 16));
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    std::string body = buf_.substr(0, length);
    buf_.erase(0, length);
    return body;
  }
  // Reads what has come of the next reply's first bytes and no more: a peer that stops reading
  // in the middle of it (Read goes on from there).
  void ReadSome() {
    conn_->SetReadDeadline(mconc::RealClock().Now() + 30s);
    (void)Fill();
  }
  // Reads the first bytes of a reply, then closes: a peer that leaves in the middle of it.
  void ReadSomeAndClose() {
    conn_->SetReadDeadline(mconc::RealClock().Now() + 30s);
    (void)Fill();
    conn_->Close();
  }
  void Close() { conn_->Close(); }
  // Small kernel buffers: what the peer does not read backs up to the server soon.
  void ShrinkBuffers() { mnet::ShrinkBuffers(*conn_); }

 private:
  bool Fill() {
    uint8_t chunk[16384];
    auto n = conn_->Read(chunk);
    if (!n || *n == 0) return false;
    buf_.append(reinterpret_cast<const char*>(chunk), *n);
    return true;
  }

  std::shared_ptr<mnet::TcpConn> conn_;
  std::string buf_;
};

// The 1 MiB file that "/file" sends from its descriptor.
constexpr size_t kFileBytes = 1 << 20;
const std::string& FilePath() {
  static const std::string path = [] {
    const std::string p =
        (std::filesystem::temp_directory_path() / fmt::format("connwait-liveness-{}", ::getpid()))
            .string();
    std::ofstream(p, std::ios::binary) << mhttp::testutil::Pattern(kFileBytes);
    return p;
  }();
  return path;
}

// Replies "/<tag>" with the tag (the path up to its padding); "/big" with 1 MiB, which a
// leaving peer never takes whole; "/file" with the 1 MiB file, which a pausing peer takes in
// part, then whole once the other peers are read.
void Answer(mhttp::ResponseWriter& w, mhttp::Request& r) {
  if (r.path == "/file") {
    mhttp::testutil::TestFile file(FilePath(), kFileBytes);
    w.WriteFrom(file);
    return;
  }
  if (r.path == "/big") {
    const std::string piece(64 << 10, 'b');
    w.Header().Set("Content-Length", fmt::to_string(16 * piece.size()));
    for (int i = 0; i < 16; ++i) {
      if (!w.WriteString(piece)) return;
    }
    return;
  }
  const size_t pad = r.path.find('/', 1);
  w.WriteString(r.path.substr(1, pad == std::string::npos ? std::string::npos : pad - 1));
}

TEST(ConnWaitLiveness, HttpServerAnswersEveryRequest) {
  std::mt19937 rng(kSeed);
  mconc::FakeClock clock;
  mhttp::HandlerFunc handler(Answer);
  mhttp::ServerOptions options;
  options.clock = &clock;
  options.stall_timeout = 5s;  // a leaving peer's reply fails at once; a bound all the same
  mhttp::Server server(handler, options);
  auto listener = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  // Small send buffers (the accepted sockets take the listener's), so that a file reply that is
  // not read waits in the server rather than in the kernel.
  const int send_buffer = 64 << 10;
  ::setsockopt((*listener)->poll_fd().fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer,
               sizeof send_buffer);
  const std::string addr = (*listener)->Addr();
  std::thread serve([&] { (void)server.Serve(*listener); });
  // Files go out with sendfile, as in the agent, which ignores the signal.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string file = mhttp::testutil::Pattern(kFileBytes);

  std::vector<int> counts = CountsAround(mnet::kConnWait.http_own_thread_conns);
  const std::vector<Pause> pauses = HttpPauses();
  std::vector<std::unique_ptr<HttpPeer>> peers;
  int unanswered = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int conns = Pick(rng, counts);
    while (static_cast<int>(peers.size()) < conns) {
      peers.push_back(std::make_unique<HttpPeer>(addr));
      ASSERT_TRUE(peers.back()->ok());
    }
    peers.resize(conns);
    struct Burst {
      std::vector<std::string> tags;
      bool leaves = false;  // ends with "/big", read in part before the close
      // Ends with "/file" and one more request: the file reply is read in part, the rest once
      // every other peer's replies are read.
      bool pauses = false;
    };
    std::vector<Burst> bursts(conns);
    for (int c = 0; c < conns; ++c) {
      Burst& b = bursts[c];
      const int depth = Depth(rng);
      // Some bursts fill one read of the server exactly with their first requests.
      const int filling = Filling(rng, depth);
      std::string bytes;
      for (int i = 0; i < depth; ++i) {
        b.tags.push_back(fmt::format("r{}c{}i{}", round, c, i));
        bytes += HttpRequest(b.tags.back(), i < filling ? kHttpRead / filling : 0);
      }
      b.leaves = std::bernoulli_distribution(0.1)(rng);
      b.pauses = !b.leaves && std::bernoulli_distribution(0.15)(rng);
      if (b.leaves) bytes += HttpRequest("big", 0);
      if (b.pauses) {
        bytes += HttpRequest("file", 0) + HttpRequest(b.tags.back() + "after", 0);
        peers[c]->ShrinkBuffers();
      }
      ASSERT_TRUE(peers[c]->Send(bytes)) << round << " " << c;
    }
    for (int c = 0; c < conns; ++c) {
      for (const std::string& tag : bursts[c].tags) {
        const std::optional<std::string> body = peers[c]->Read();
        if (body != tag) ++unanswered;
      }
      if (bursts[c].leaves) {
        peers[c]->ReadSomeAndClose();
        peers[c] = std::make_unique<HttpPeer>(addr);
        ASSERT_TRUE(peers[c]->ok());
      }
      if (bursts[c].pauses) peers[c]->ReadSome();
    }
    for (int c = 0; c < conns; ++c) {
      if (!bursts[c].pauses) continue;
      if (peers[c]->Read() != file) ++unanswered;
      if (peers[c]->Read() != bursts[c].tags.back() + "after") ++unanswered;
    }
    ASSERT_EQ(unanswered, 0) << "round " << round;
    const Pause& pause = Pick(rng, pauses);
    std::this_thread::sleep_for(pause.real);
    clock.Advance(pause.fake);
  }
  // The server is still live for a newcomer, and every connection ends on a graceful stop: none
  // was left in a wait nobody ends.
  HttpPeer fresh(addr);
  ASSERT_TRUE(fresh.Send(HttpRequest("fresh", 0)));
  EXPECT_EQ(fresh.Read(), "fresh");
  fresh.Close();
  for (auto& p : peers) p->Close();
  auto [ctx, cancel] = mctx::WithTimeout(mctx::Context::Background(), 30s);
  EXPECT_TRUE(server.Shutdown(ctx).IsNil());
  cancel();
  serve.join();
  std::filesystem::remove(FilePath());
}

// ---------------------------------------------------------------------------------------------
// The cache-protocol reader.

CacheServer::GetRequest GetReq(std::string key, std::string ns = "ns") {
  CacheServer::GetRequest r;
  r.set_nspace(std::move(ns));
  r.set_key(std::move(key));
  return r;
}

// The frame (length word and body) of get `id` of `key` in `ns`.
std::string GetFrame(uint32_t id, const std::string& key, const std::string& ns = "ns") {
  auto body = pb::EncodeSegment(id, GetReq(key, ns), false);
  EXPECT_TRUE(body.has_value());
  const auto head = pb::EncodeFrameHeader(static_cast<uint32_t>(body->size()));
  return std::string(head.begin(), head.end()) + *body;
}

// The frame of get `id` of a key beginning with `key`, padded (its key, and its namespace where
// a length's encoding grows by more than a byte) so that the frame is exactly `size` bytes.
std::string GetFrameOfSize(uint32_t id, const std::string& key, size_t size) {
  // Each byte of padding adds a byte to the frame, bar the lengths' encodings: start near.
  const size_t bare = GetFrame(id, key).size();
  for (size_t pad = size > bare + 8 ? size - bare - 8 : 0;; ++pad) {
    const std::string padded = key + std::string(pad, 'p');
    if (GetFrame(id, padded).size() > size) break;
    for (size_t ns_pad = 0; ns_pad < 8; ++ns_pad) {
      std::string frame = GetFrame(id, padded, "ns" + std::string(ns_pad, 'n'));
      if (frame.size() == size) return frame;
    }
  }
  ADD_FAILURE() << "no get frame of " << size << " bytes";
  return GetFrame(id, key);
}

// Gets of keys beginning "slow" wait past the slow batch in the store, so that the batch that
// holds one hands its reading on.
class SlowCache final : public pbservicetest::ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  merrors::Result<std::unique_ptr<mcache::File>> Open(std::string_view ns,
                                                      std::string_view key) override {
    if (key.starts_with("slow")) std::this_thread::sleep_for(2 * mnet::kConnWait.slow_batch);
    return ForwardingCache::Open(ns, key);
  }
};

TEST(ConnWaitLiveness, CacheProtocolReaderAnswersEveryGet) {
  std::mt19937 rng(kSeed);
  auto f = pbservicetest::MustStart(
      {.wrap_cache = [](auto inner) { return std::make_shared<SlowCache>(std::move(inner)); }});
  ASSERT_TRUE(f);
  std::vector<int> counts = CountsAround(mnet::kConnWait.reader_own_thread_conns);
  const size_t waiters = mnet::kConnWait.reader_own_thread_waiters;
  if (waiters != mnet::kConnWait.reader_own_thread_conns) {
    for (int n : CountsAround(waiters)) counts.push_back(n);
  }
  const std::vector<Pause> pauses = ReaderPauses();
  constexpr size_t kRead = pbservice::kConnKnobs.idle_read_bytes;
  std::vector<std::unique_ptr<pbservicetest::RawClient>> peers;
  int unanswered = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int conns = Pick(rng, counts);
    while (static_cast<int>(peers.size()) < conns) {
      peers.push_back(pbservicetest::MustConnect(*f));
      ASSERT_TRUE(peers.back());
    }
    peers.resize(conns);
    std::vector<std::set<uint32_t>> sent(conns);
    std::vector<bool> leaves(conns);
    for (int c = 0; c < conns; ++c) {
      const int depth = Depth(rng);
      const int filling = Filling(rng, depth);
      std::string bytes;
      size_t filled = 0;
      for (int i = 0; i < depth; ++i) {
        const auto id = static_cast<uint32_t>(i + 1);
        const bool slow = std::bernoulli_distribution(0.05)(rng);
        const std::string key = fmt::format("{}r{}c{}i{}", slow ? "slow" : "k", round, c, i);
        if (i < filling) {
          // The last filling frame takes what is left of the read, exactly.
          const size_t size = i + 1 == filling ? kRead - filled : kRead / filling;
          std::string frame = GetFrameOfSize(id, key, size);
          filled += frame.size();
          bytes += frame;
        } else {
          bytes += GetFrame(id, key);
        }
        sent[c].insert(id);
      }
      if (filling > 0) {
        EXPECT_EQ(filled, kRead) << "the filling frames must fill the read";
      }
      leaves[c] = std::bernoulli_distribution(0.1)(rng);
      ASSERT_FALSE(peers[c]->SendRaw(pbservicetest::Bytes(bytes))) << round << " " << c;
    }
    for (int c = 0; c < conns; ++c) {
      // A leaving peer takes half its replies and closes with the rest on their way.
      const size_t want = leaves[c] ? sent[c].size() / 2 : sent[c].size();
      for (size_t i = 0; i < want; ++i) {
        uint32_t id = 0;
        auto reply = peers[c]->ReadAs<CacheServer::GetResponse>(&id);
        if (!reply || reply->code() != CacheServer::GetResponse::KEY_NOT_FOUND ||
            sent[c].erase(id) != 1) {
          ++unanswered;
        }
      }
      if (leaves[c]) {
        peers[c]->Close();
        peers[c] = pbservicetest::MustConnect(*f);
        ASSERT_TRUE(peers[c]);
      }
    }
    ASSERT_EQ(unanswered, 0) << "round " << round;
    const Pause& pause = Pick(rng, pauses);
    std::this_thread::sleep_for(pause.real);
  }
  // A newcomer is answered, and once every peer has gone no connection is left open.
  auto fresh = pbservicetest::MustConnect(*f);
  ASSERT_TRUE(fresh);
  ASSERT_FALSE(fresh->Send(1, GetReq("fresh")));
  auto reply = fresh->ReadAs<CacheServer::GetResponse>();
  ASSERT_TRUE(reply) << reply.error().Text();
  fresh->Close();
  for (auto& p : peers) p->Close();
  for (int i = 0; i < 1000 && f->Gauge("current_connections") > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(f->Gauge("current_connections"), 0);
}

}  // namespace
}  // namespace vellicor
