// The connection service over loopback: preamble, framing, dispatch and stopping.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "internal/pbservice/conn_task.h"
#include "internal/pbservice/frame_reader.h"
#include "internal/pbservice/read_gate.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/eventually.h"
#include "pkg/mnet/poller.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/test_gate.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/wire.h"
#include "tests/pbservice/fixture.h"

namespace vellicor::pbservice {

// The service's record of one connection, for the tests of its rules.
struct StandardPBServiceTestPeer {
  using ConnTask = StandardPBService::ConnTask;
};

}  // namespace vellicor::pbservice

namespace vellicor::pbservicetest {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

CacheServer::HeadRequest Head(std::string ns, std::string key) {
  CacheServer::HeadRequest h;
  h.set_nspace(std::move(ns));
  h.set_key(std::move(key));
  return h;
}

// Sends a head of a missing key and expects its KEY_NOT_FOUND reply: the connection serves.
void ExpectServes(RawClient& c, uint32_t id) {
  ASSERT_FALSE(c.Send(id, Head("ns", "missing")));
  uint32_t got_id = 0;
  auto r = c.ReadAs<CacheServer::HeadResponse>(&got_id);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(got_id, id);
  EXPECT_EQ(r->code(), CacheServer::HeadResponse::KEY_NOT_FOUND);
}

using mconc::Eventually;

// A body of exactly `size` bytes that decodes as a Segment with a payload of an unknown type.
std::string UnknownPayloadBody(uint32_t id, size_t size) {
  Rpc::Segment seg;
  seg.set_id(id);
  seg.mutable_payload()->set_type_url("type.googleapis.com/CacheServer.NoSuchRequest");
  for (size_t n = size; n > 0; --n) {
    seg.mutable_payload()->set_value(std::string(n, 'v'));
    if (seg.ByteSizeLong() == size) return seg.SerializeAsString();
  }
  return {};
}

TEST(PreambleTest, Answers) {
  struct Case {
    std::string name;
    uint32_t version;
    bool tls_required;
    bool tls;
    std::string answer;
    std::string reason;  // logged for a refusal
  };
  const Case cases[] = {
      {"ORVIX_CACHE", 1, false, false, "OK", ""},
      {"ORVIX_CACHE", 1, false, true, "OK", ""},
      {"ORVIX_CACHEXXXXX", 1, false, false, "ERR VERSION", "name mismatch"},  // 16, no zero
      {"ORVIX_CACHEX", 1, false, false, "ERR VERSION", "name mismatch"},
      {"ORVIX_CACHE", 2, false, false, "ERR VERSION", "version mismatch"},
      {"OTHER", 2, false, false, "ERR VERSION", "name mismatch"},
      {"ORVIX_CACHE", 1, true, false, "ERR TLS_REQUIRED", "tls required"},
      {"ORVIX_CACHE", 1, true, true, "OK", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " v" + std::to_string(c.version) + (c.tls ? " tls" : " plain") +
                 (c.tls_required ? " tls-required" : ""));
    auto f = MustStart(
        {.tls = c.tls, .edit = [&](config::Config& s) { s.ProtobufTLSRequired = c.tls_required; }});
    ASSERT_TRUE(f);
    auto client = RawClient::Dial(f->Addr(), c.tls);
    ASSERT_TRUE(client) << client.error().Text();
    ASSERT_FALSE((*client)->SendPreamble(c.name, c.version));
    auto answer = (*client)->ReadPreambleReply();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(f->Counter("bytes_in"), 20);
    EXPECT_EQ(f->AwaitCounter("bytes_out", 20), 20);
    if (c.reason.empty()) {
      ExpectServes(**client, 7);
    } else {
      EXPECT_TRUE((*client)->AwaitClosed());
      EXPECT_TRUE(f->logs().Await("\"reason\":\"" + c.reason + "\""));
      EXPECT_NE(f->logs().All().find("\"msg\":\"preamble failed\""), std::string::npos);
    }
  }
}

TEST(PreambleTest, SilenceUntilTheStaleTimeOutClosesTheConnection) {
  auto f = MustStart({.edit = [](config::Config& s) { s.ProtobufStaleConnectionTimeout = 100ms; }});
  ASSERT_TRUE(f);
  auto during_preamble = RawClient::Dial(f->Addr(), false);
  ASSERT_TRUE(during_preamble);
  EXPECT_TRUE((*during_preamble)->AwaitClosed());
  EXPECT_TRUE(f->logs().Await("Timed out while reading 20 bytes, timeout period: 100ms"));

  auto between_frames = MustConnect(*f);
  ASSERT_TRUE(between_frames);
  EXPECT_TRUE(between_frames->AwaitClosed());
  EXPECT_TRUE(f->logs().Await("Timed out while reading 4 bytes"));
}

TEST(FramingTest, Table) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  struct Case {
    std::string name;
    std::string body;
    bool closes;     // the server ends the connection without a reply
    int error_code;  // else: the Rpc.Error reply's code (-1: the reply is not an Error)
    std::string details;
    uint32_t reply_id;
  };
  Rpc::Chunk chunk;
  chunk.set_value("x");
  CacheServer::HeadRequest bad_head;
  Rpc::Segment bad;  // a HeadRequest URL over bytes that are not a HeadRequest
  bad.set_id(12);
  bad.mutable_payload()->set_type_url(pb::TypeURL(bad_head));
  bad.mutable_payload()->set_value("\xff\xff\xff");
  const Case cases[] = {
      {"empty frame", "", false, Rpc::Error::ERROR, "segment with no payload", 0},
      {"largest frame", UnknownPayloadBody(3, 131072), false, Rpc::Error::NOT_IMPLEMENTED, "", 3},
      {"frame too large", UnknownPayloadBody(4, 131073), true, 0, "", 0},
      {"undecodable segment", "\xff\xff\xff\xff", true, 0, "", 0},
      {"unknown type", UnknownPayloadBody(5, 100), false, Rpc::Error::NOT_IMPLEMENTED, "", 5},
      {"undecodable payload", bad.SerializeAsString(), false, Rpc::Error::ERROR,
       "error unmarshaling payload: ", 12},
      {"chunk without stream", *pb::EncodeSegment(9, chunk, false), false, -1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MustConnect(*f);
    ASSERT_TRUE(client);
    if (c.closes) {
      // The server may end the connection before the whole frame is written (it reads the
      // length first), so the write itself may or may not fail.
      (void)client->SendFrame(c.body);
      EXPECT_TRUE(client->AwaitClosed());
      continue;
    }
    ASSERT_FALSE(client->SendFrame(c.body));
    if (c.error_code >= 0) {
      uint32_t id = 99;
      auto err = client->ReadAs<Rpc::Error>(&id);
      ASSERT_TRUE(err) << err.error().Text();
      EXPECT_EQ(id, c.reply_id);
      EXPECT_EQ(err->code(), c.error_code);
      EXPECT_TRUE(err->details().starts_with(c.details)) << err->details();
      if (c.details.empty()) {
        EXPECT_EQ(err->details(), "");
      }
    }
    ExpectServes(*client, 21);  // later requests on the connection are served
  }
  EXPECT_TRUE(f->logs().Await("size 131073 is > max size 131072"));
}

// The log lines that contain `text`.
std::vector<std::string> LinesWith(const std::string& all, std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

TEST(FramingTest, BadSegmentsAreLoggedClippedAndAtMostOnceASecond) {
  mconc::FakeClock clock;
  auto f = MustStart({.clock = &clock});
  ASSERT_TRUE(f);
  auto client = MustConnect(*f);
  ASSERT_TRUE(client);
  // A HeadRequest type over 100000 bytes that are not one.
  Rpc::Segment bad;
  bad.mutable_payload()->set_type_url(pb::TypeURL(CacheServer::HeadRequest()));
  bad.mutable_payload()->set_value(std::string(100000, '\xff'));
  auto send_bad = [&](uint32_t id) {
    bad.set_id(id);
    ASSERT_FALSE(client->SendFrame(bad.SerializeAsString()));
    auto err = client->ReadAs<Rpc::Error>();
    ASSERT_TRUE(err) << err.error().Text();  // every bad segment is still answered
    EXPECT_EQ(err->code(), Rpc::Error::ERROR);
  };
  for (uint32_t id = 1; id <= 5; ++id) send_bad(id);
  ExpectServes(*client, 20);
  auto lines = LinesWith(f->logs().All(), "error unmarshaling payload");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 3000u);
  EXPECT_TRUE(lines[0].contains("100")) << lines[0];  // the segment's length
  EXPECT_FALSE(lines[0].contains("not_logged"));

  clock.Advance(1s);
  send_bad(6);
  ExpectServes(*client, 21);
  lines = LinesWith(f->logs().All(), "error unmarshaling payload");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].contains("\"bad_segments_not_logged\":4")) << lines[1];
}

TEST(FramingTest, AnIdleConnectionGivesItsLargeFrameBufferBack) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto client = MustConnect(*f);
  ASSERT_TRUE(client);
  constexpr int64_t kIdleLimit = 64 * 1024;
  for (uint32_t id : {1u, 2u}) {
    ASSERT_FALSE(
        client->SendFrame(UnknownPayloadBody(id, pbservice::StandardPBService::kMaxSegmentSize)));
    auto err = client->ReadAs<Rpc::Error>();
    ASSERT_TRUE(err) << err.error().Text();
    EXPECT_EQ(err->code(), Rpc::Error::NOT_IMPLEMENTED);
    // Nothing more is sent: the reader gives its large buffer back before it waits.
    EXPECT_TRUE(Eventually([&] { return f->service().ReaderBufferBytes() <= kIdleLimit; }))
        << f->service().ReaderBufferBytes();
  }
  ExpectServes(*client, 3);
  EXPECT_TRUE(Eventually([&] { return f->service().ReaderBufferBytes() <= kIdleLimit; }));
}

TEST(FrameBufferTest, ALargeBufferIsKeptWhileBytesWaitAndGivenBackOnAQuietSocket) {
  constexpr size_t kMax = 131072;
  constexpr size_t kSmall = pbservice::kConnKnobs.idle_read_bytes;
  struct Frame {
    size_t size;
    bool bytes_waiting_after;
  };
  struct Case {
    std::string name;
    std::vector<Frame> frames;
    uint64_t want_allocations;
    size_t want_capacity;
  };
  const std::vector<Case> cases = {
      {"small frames share one small buffer",
       {{100, false}, {kSmall, false}, {1, false}},
       1,
       kSmall},
      {"large frames back to back reuse one buffer",
       {{kMax, true}, {70000, true}, {10, true}, {kMax, true}},
       1,
       kMax},
      {"a large frame then a quiet socket", {{kMax, false}}, 1, 0},
      {"large frames with quiet between them", {{kMax, false}, {kSmall + 1, false}}, 2, 0},
      {"a small frame first, then large ones back to back",
       {{10, true}, {kMax, true}, {kMax, false}},
       2,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int64_t> held{0};
    {
      pbservice::FrameBuffer buf(kMax, &held);
      for (const Frame& fr : c.frames) {
        auto room = buf.Get(fr.size);
        ASSERT_EQ(room.size(), fr.size);
        room[0] = 1;
        room[fr.size - 1] = 2;
        buf.Settle([&] { return fr.bytes_waiting_after; });
        EXPECT_EQ(held.load(), static_cast<int64_t>(buf.capacity()));
      }
      EXPECT_EQ(buf.allocations(), c.want_allocations);
      EXPECT_EQ(buf.capacity(), c.want_capacity);
    }
    EXPECT_EQ(held.load(), 0);
  }
}

TEST(FrameBufferTest, BytesWaitingSeesUnreadBytesOnTheSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto a = mnet::TcpConn::FromFd(fds[0]);
  auto b = mnet::TcpConn::FromFd(fds[1]);
  EXPECT_FALSE(pbservice::BytesWaiting(*b));
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(a->Write(bytes));
  EXPECT_TRUE(Eventually([&] { return pbservice::BytesWaiting(*b); }));
  uint8_t got[3];
  size_t n = 0;
  ASSERT_FALSE(pbservice::readFull(*b, got, 10s, &n));
  EXPECT_FALSE(pbservice::BytesWaiting(*b));
  b->Close();
  EXPECT_FALSE(pbservice::BytesWaiting(*b));  // a closed connection has nothing to read
  a->Close();
}

TEST(FramingTest, CountersCountEveryByteAndSegment) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto client = MustConnect(*f);
  ASSERT_TRUE(client);
  const auto request = *pb::EncodeSegment(7, Head("ns", "missing"), false);
  ASSERT_FALSE(client->SendFrame(request));
  auto seg = client->Read();
  ASSERT_TRUE(seg);
  EXPECT_EQ(f->Counter("bytes_in"), 20 + 4 + request.size());
  EXPECT_EQ(f->Counter("segments_in"), 1);
  EXPECT_EQ(f->AwaitCounter("bytes_out", 20 + 4 + seg->ByteSizeLong()),
            20 + 4 + seg->ByteSizeLong());
  EXPECT_EQ(f->AwaitCounter("segments_out", 1), 1);
  EXPECT_EQ(f->Counter("connects"), 1);
  EXPECT_EQ(f->Gauge("current_connections"), 1);
}

TEST(FramingTest, AuthenticationRequiredRefusesAHead) {
  auto f = MustStart({.edit = [](config::Config& s) { s.ProtobufAuthRequired = true; }});
  ASSERT_TRUE(f);
  auto client = MustConnect(*f);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(3, Head("ns", "k")));
  uint32_t id = 0;
  auto err = client->ReadAs<Rpc::Error>(&id);
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(err->code(), Rpc::Error::NOT_AUTHORIZED);
  EXPECT_EQ(err->details(), "authorization required");

  // Authentication requests are answered; outside a test build a basic credential is refused.
  Rpc::AuthRequest auth;
  auth.set_token("Basic:user:pw");
  ASSERT_FALSE(client->Send(4, auth));
  auto reply = client->ReadAs<Rpc::AuthResponse>(&id);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(reply->code(), Rpc::AuthResponse::ERROR);
  EXPECT_EQ(reply->details(), "Invalid basic auth; not a test build.");
}

// A streamed request kind for tests: the handler takes follow-up segments only once `take` is
// set, counts them, and replies OK when the stream ends and `release` is set.
struct StreamProbe {
  mconc::Event take;
  mconc::Event release;
  mconc::Event entered;
  std::atomic<int> taken{0};
  std::atomic<int> returned{0};
  bool read_stream = true;

  std::map<std::string, pbservice::pbServicePayloadTranslator> Rows() {
    pbservice::pbServicePayloadTranslator row;
    row.payload = [] { return std::make_unique<CacheServer::PutRequest>(); };
    row.payloadHandler = [this](const mlog::Logger&, const Rpc::Segment& seg,
                                google::protobuf::Message&, pbservice::pbServiceConn& conn,
                                const pbservice::StreamQueue* q, const mconc::Event&) {
      entered.Set();
      take.Wait();
      if (q && read_stream) {
        while (q->Recv()) ++taken;
      }
      release.Wait();
      CacheServer::PutResponse r;
      const bool ok = !conn.SendPayload(seg.id(), r);
      ++returned;
      return ok;
    };
    return {{pb::TypeURL(CacheServer::PutRequest()), row}};
  }
};

Rpc::Chunk Piece(bool) {
  Rpc::Chunk c;
  c.set_value("piece");
  return c;
}

// A service whose put row is the probe and whose streams buffer nothing, so that every piece is
// handed over to the handler itself.
std::unique_ptr<Fixture> StartUnbuffered(mconc::FakeClock& clock, StreamProbe& probe) {
  return MustStart({.edit = [](config::Config& s) { s.ProtobufPerStreamBuffer = 0; },
                    .clock = &clock,
                    .rows = probe.Rows()});
}

TEST(StreamTest, StalledHandlerEndsTheConnectionAfterThirtySeconds) {
  mconc::FakeClock clock;
  StreamProbe probe;
  auto f = StartUnbuffered(clock, probe);
  ASSERT_TRUE(f);
  auto client = MustConnect(*f);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(5, CacheServer::PutRequest(), true));
  ASSERT_TRUE(probe.entered.WaitFor(kLimit));
  ASSERT_FALSE(client->Send(5, Piece(true), true));
  // The metrics task's timer, the write watch's and the hand-over's.
  ASSERT_TRUE(clock.AwaitTimers(3));
  clock.Advance(29s);
  EXPECT_FALSE(client->AwaitClosed(50ms));
  clock.Advance(1s);
  EXPECT_TRUE(f->logs().Await("timed out queueing segment for processing"));
  // The reader has ended: nothing more is read. The transport closes once the stalled request
  // is done; its stream was closed under it.
  ASSERT_FALSE(client->Send(6, Head("ns", "k")));
  probe.take.Set();
  probe.release.Set();
  uint32_t id = 0;
  auto put = client->ReadAs<CacheServer::PutResponse>(&id);
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(probe.taken.load(), 0);
  EXPECT_TRUE(client->AwaitClosed());
}

TEST(StreamTest, AFinishedRequestsQueueIsClosedAndTheReaderReadsOn) {
  mconc::FakeClock clock;
  StreamProbe probe;
  auto f = StartUnbuffered(clock, probe);
  ASSERT_TRUE(f);
  auto client = MustConnect(*f);
  ASSERT_TRUE(client);
  // The handler returns without reading its stream while the reader waits to hand a piece over.
  probe.read_stream = false;
  probe.release.Set();
  ASSERT_FALSE(client->Send(5, CacheServer::PutRequest(), true));
  ASSERT_TRUE(probe.entered.WaitFor(kLimit));
  ASSERT_FALSE(client->Send(5, Piece(true), true));
  ASSERT_TRUE(clock.AwaitTimers(3));  // the reader is blocked in the hand-over
  probe.take.Set();
  uint32_t id = 0;
  auto put = client->ReadAs<CacheServer::PutResponse>(&id);
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(id, 5u);
  // ...and the connection goes on serving.
  ExpectServes(*client, 6);
}

TEST(ShutdownTest, CloseReturnsAtOnceAndClosesConnections) {
  StreamProbe probe;
  auto f = MustStart({.rows = probe.Rows()});
  ASSERT_TRUE(f);
  auto client = MustConnect(*f);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(5, CacheServer::PutRequest(), true));  // a handler that keeps running
  ASSERT_TRUE(probe.entered.WaitFor(kLimit));
  EXPECT_FALSE(f->service().Close());
  EXPECT_TRUE(f->ServeReturned().WaitFor(kLimit));
  EXPECT_FALSE(f->ServeResult());
  EXPECT_TRUE(client->AwaitClosed());
  EXPECT_EQ(f->service().OpenConnections(), 1u);  // its handler still runs
  EXPECT_EQ(f->Gauge("current_connections"), 1);
  probe.take.Set();
  probe.release.Set();
  f->service().WaitConnections();
  EXPECT_EQ(probe.returned.load(), 1);
  EXPECT_EQ(f->Gauge("current_connections"), 0);
}

TEST(ShutdownTest, ShutdownLetsRunningStreamsFinishAndRefusesNewRequests) {
  StreamProbe probe;
  auto f = MustStart({.rows = probe.Rows()});
  ASSERT_TRUE(f);
  auto client = MustConnect(*f);
  ASSERT_TRUE(client);
  auto idle = MustConnect(*f);  // a connection without requests closes at once
  ASSERT_TRUE(idle);
  ASSERT_FALSE(client->Send(5, CacheServer::PutRequest(), true));
  ASSERT_TRUE(probe.entered.WaitFor(kLimit));
  probe.take.Set();
  EXPECT_FALSE(f->service().Shutdown(mctx::Context::Background()));
  EXPECT_TRUE(idle->AwaitClosed());

  ASSERT_FALSE(client->Send(8, Head("ns", "k")));
  uint32_t id = 0;
  auto refused = client->ReadAs<Rpc::Error>(&id);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(id, 8u);
  EXPECT_EQ(refused->code(), Rpc::Error::ERROR);
  EXPECT_EQ(refused->details(), "shutting down");

  // A piece of the running stream still reaches it.
  ASSERT_FALSE(client->Send(5, Piece(true), true));
  ASSERT_FALSE(client->Send(5, Piece(false), false));
  ASSERT_TRUE(Eventually([&] { return probe.taken.load() == 2; }));
  EXPECT_FALSE(f->ServeReturned().IsSet());
  probe.release.Set();
  auto put = client->ReadAs<CacheServer::PutResponse>(&id);
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(id, 5u);
  EXPECT_TRUE(client->AwaitClosed());
  EXPECT_TRUE(f->ServeReturned().WaitFor(kLimit));
  EXPECT_FALSE(f->ServeResult());
  EXPECT_EQ(f->Gauge("current_connections"), 0);
}

TEST(ShutdownTest, CurrentConnectionsDropsOnlyAfterHandlersReturn) {
  StreamProbe probe;
  auto f = MustStart({.rows = probe.Rows()});
  ASSERT_TRUE(f);
  auto client = MustConnect(*f);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(5, CacheServer::PutRequest(), false));
  ASSERT_TRUE(probe.entered.WaitFor(kLimit));
  client->Close();
  ASSERT_TRUE(f->logs().Await("disconnect due to received EOF"));
  EXPECT_EQ(f->Gauge("current_connections"), 1);
  probe.take.Set();
  probe.release.Set();
  EXPECT_TRUE(Eventually([&] { return f->Gauge("current_connections") == 0; }));
  EXPECT_EQ(probe.returned.load(), 1);
}

// Connections whose clients go while their requests still run end without a thread each
// meanwhile: every reader ends as soon as it sees its client go, no thread waits for the
// requests, and the last request of each hands its connection to the closer. Plain and TLS.
TEST(ShutdownTest, ConnectionsLeftWithRequestsRunningHoldNoThreadWhileTheyFinish) {
  constexpr int kConns = 24;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    mnet::Gate gate;
    // Whatever the test finds, the held requests go before the service.
    struct OpenAtEnd {
      mnet::Gate& gate;
      ~OpenAtEnd() { gate.Open(0); }
    };
    pbservice::pbServicePayloadTranslator row;
    row.payload = [] { return std::make_unique<CacheServer::PutRequest>(); };
    row.payloadHandler = [&gate](const mlog::Logger&, const Rpc::Segment&,
                                 google::protobuf::Message&, pbservice::pbServiceConn&,
                                 const pbservice::StreamQueue*, const mconc::Event&) {
      gate.Pass();
      return true;
    };
    auto f = MustStart({.tls = tls, .rows = {{pb::TypeURL(CacheServer::PutRequest()), row}}});
    ASSERT_TRUE(f);
    const OpenAtEnd open_at_end{gate};
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConns; ++i) {
      auto c = RawClient::Connect(f->Addr(), tls);
      ASSERT_TRUE(c) << c.error().Text();
      ASSERT_FALSE((*c)->Send(1, CacheServer::PutRequest()));
      clients.push_back(std::move(*c));
    }
    ASSERT_TRUE(gate.Holds(kConns));
    for (auto& c : clients) c->Close();
    auto ended = [&] {
      const std::string all = f->logs().All();
      int n = 0;
      for (size_t at = all.find("Still have outstanding operations"); at != std::string::npos;
           at = all.find("Still have outstanding operations", at + 1)) {
        ++n;
      }
      return n;
    };
    EXPECT_TRUE(Eventually([&] { return ended() == kConns; })) << ended() << " readers ended";
    // No thread is held for the connections' ends: the poller runs no callback and no task.
    mnet::Poller& poller = mnet::Poller::Shared();
    EXPECT_TRUE(Eventually([&] {
      const mnet::Poller::ThreadFigures t = poller.Threads();
      return t.alive == t.waiting && poller.Dispatched().running == 0;
    })) << poller.Threads().alive - poller.Threads().waiting
        << " poller threads busy, dispatched tasks running " << poller.Dispatched().running;
    EXPECT_EQ(f->service().OpenConnections(), static_cast<size_t>(kConns));
    EXPECT_TRUE(gate.Open(kConns));
    EXPECT_TRUE(Eventually([&] { return f->service().OpenConnections() == 0; }));
    EXPECT_EQ(f->Gauge("current_connections"), 0);
  }
}

// A transport whose Close holds its caller at `gate` until the test lets it go. Once let go it
// touches nothing of itself, so that a test can free it meanwhile and see that it was freed.
class HeldCloseConn final : public mnet::Conn {
 public:
  explicit HeldCloseConn(mnet::Gate& gate) : gate_(gate) {}
  merrors::Result<size_t> Read(std::span<uint8_t>) override {
    return merrors::Fail(merrors::ErrClosed);
  }
  merrors::Result<size_t> Write(mnet::ConstBytes) override {
    return merrors::Fail(merrors::ErrClosed);
  }
  merrors::Result<size_t> Writev(std::span<const mnet::ConstBytes>) override {
    return merrors::Fail(merrors::ErrClosed);
  }
  merrors::Error SetReadDeadline(mconc::TimePoint) override { return {}; }
  merrors::Error SetWriteDeadline(mconc::TimePoint) override { return {}; }
  merrors::Error Close() override {
    gate_.Pass();
    return {};
  }
  merrors::Error CloseWrite() override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }

 private:
  mnet::Gate& gate_;
};

// A stopping connection's transport is closed by whoever leaves it with no request: the last
// request as it ends, or the drain itself when none runs. The connection's end, finding no
// request left (EndOnceIdle), frees the record, which may come while the close still runs on the
// other thread: the transport must stay until its close returns.
TEST(ConnRecordTest, TheTransportOutlivesTheRecordWhileItsCloseRuns) {
  using ConnTask = pbservice::StandardPBServiceTestPeer::ConnTask;
  struct Case {
    const char* name;
    bool request_left;  // when the drain begins
  };
  const Case cases[] = {
      {"closed by the last request", true},
      {"closed by the drain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mnet::Gate gate;
    mconc::FakeClock clock;
    auto record = std::make_shared<ConnTask>(clock);
    auto transport = std::make_shared<HeldCloseConn>(gate);
    const std::weak_ptr<HeldCloseConn> watched = transport;
    record->transport = std::move(transport);
    if (c.request_left) {
      record->HoldOp();
      record->BeginDrain();
    }
    std::thread last([&task = *record, &c] {
      if (c.request_left) {
        task.EndOp();
      } else {
        task.BeginDrain();
      }
    });
    const bool closing = gate.Holds(1);
    EXPECT_TRUE(closing) << "the transport was not closed";
    if (closing) {
      // The connection's end: nothing runs any more, and its record goes.
      EXPECT_TRUE(record->EndOnceIdle([] {}));
      record.reset();
      EXPECT_FALSE(watched.expired()) << "freed while its close ran";
    }
    EXPECT_TRUE(gate.Open(closing ? 1 : 0));
    last.join();
    EXPECT_TRUE(watched.expired());
  }
}

// Whatever one connection's work throws closes that connection alone, with one error line; the
// service goes on serving the connections it has and new ones.
TEST(ExceptionBoundaryTest, AThrowClosesItsConnectionOnly) {
  using Runs = pbservice::pbServicePayloadTranslator::Runs;
  struct Case {
    std::string name;
    Runs runs;
    bool in_factory;  // thrown while the reader makes the payload, before any dispatch
    std::function<void()> raise;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"reader's handler", Runs::kReader, false, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"get worker", Runs::kGetPool, false, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"own task", Runs::kOwnTask, false, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"payload factory", Runs::kOwnTask, true, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"not a std::exception", Runs::kReader, false, [] { throw 7; }, "unknown exception"},
  };
  constexpr std::string_view kLine = "closing the connection after an exception while serving it";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbservice::pbServicePayloadTranslator row;
    row.runs = c.runs;
    row.payload = [&c]() -> std::unique_ptr<google::protobuf::Message> {
      if (c.in_factory) c.raise();
      return std::make_unique<CacheServer::DeleteRequest>();
    };
    row.payloadHandler = [&c](const mlog::Logger&, const Rpc::Segment&, google::protobuf::Message&,
                              pbservice::pbServiceConn&, const pbservice::StreamQueue*,
                              const mconc::Event&) {
      c.raise();
      return true;
    };
    auto f = MustStart({.rows = {{pb::TypeURL(CacheServer::DeleteRequest()), row}}});
    ASSERT_TRUE(f);
    auto bystander = MustConnect(*f);
    auto victim = MustConnect(*f);
    ASSERT_TRUE(bystander && victim);
    ExpectServes(*bystander, 1);

    CacheServer::DeleteRequest del;
    del.set_nspace("ns");
    del.set_key("k");
    ASSERT_FALSE(victim->Send(2, del));
    EXPECT_TRUE(victim->AwaitClosed());
    ASSERT_TRUE(f->logs().Await(kLine));
    // The closed connection is gone from the service: none of its work is left waiting.
    EXPECT_TRUE(Eventually([&] { return f->service().OpenConnections() == 1; }));

    ExpectServes(*bystander, 3);
    auto later = MustConnect(*f);
    ASSERT_TRUE(later);
    ExpectServes(*later, 4);

    const std::string all = f->logs().All();
    size_t lines = 0;
    for (size_t at = all.find(kLine); at != std::string::npos; at = all.find(kLine, at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << all;
    EXPECT_NE(all.find(c.logged), std::string::npos) << all;
  }
}

// Reads one frame from a raw socket: its segment.
merrors::Result<Rpc::Segment> ReadSegment(mnet::Conn& c) {
  std::array<uint8_t, pb::kFrameHeaderSize> header{};
  size_t got = 0;
  if (auto err = pbservice::readFull(c, header, 10s, &got)) return merrors::Fail(err);
  auto size = pb::DecodeFrameHeader(header, 1 << 24);
  if (!size) return merrors::Fail(size.error());
  std::vector<uint8_t> body(*size);
  if (auto err = pbservice::readFull(c, body, 10s, &got)) return merrors::Fail(err);
  Rpc::Segment seg;
  if (auto err = pb::DecodeSegment(body, &seg)) return merrors::Fail(err);
  return seg;
}

// A connection over a socket pair, its peer end and its two counters.
struct ConnOverPair {
  std::shared_ptr<mnet::TcpConn> server_side;
  std::shared_ptr<mnet::TcpConn> peer;
  std::shared_ptr<i15n::I15N> instrm = i15n::New("test", mlog::Logger(), "unittest", "", {});
  std::shared_ptr<i15n::Counter> bytes_out = instrm->Counter("protobuf", "bytes_out");
  std::shared_ptr<i15n::Counter> segments_out = instrm->Counter("protobuf", "segments_out");
  std::unique_ptr<pbservice::pbServiceConn> conn;

  static std::unique_ptr<ConnOverPair> Make() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
    auto p = std::make_unique<ConnOverPair>();
    p->server_side = mnet::TcpConn::FromFd(fds[0]);
    p->peer = mnet::TcpConn::FromFd(fds[1]);
    p->conn = std::make_unique<pbservice::pbServiceConn>(
        p->server_side, 1, p->bytes_out, p->segments_out, 1, mlog::Logger(), mconc::RealClock());
    return p;
  }
  ~ConnOverPair() {
    if (peer) peer->Close();
    if (server_side) server_side->Close();
  }
};

// Small frames sent while another sender's frame is being written (the peer reads nothing) are
// left to that sender or wait behind its rest: either way the frames follow its frame, whole and
// in order, counted once written. Which of the two a sender meets depends on whether the first
// frame still holds the write turn, so the small ones are sent from a thread of their own: one
// that waits behind the rest for room goes on once the peer reads.
TEST(ConnWriteTest, SmallFramesLeftToTheSenderInTurnFollowItsFrame) {
  auto pair = ConnOverPair::Make();
  ASSERT_TRUE(pair);
  auto& [server_side, peer, instrm, bytes_out, segments_out, conn_ptr] = *pair;
  pbservice::pbServiceConn& conn = *conn_ptr;

  Rpc::Chunk big;
  big.set_value(std::string(4 << 20, 'b'));  // far more than the socket buffers hold
  std::thread holder([&] { EXPECT_FALSE(conn.SendPayload(100, big)); });
  ASSERT_TRUE(Eventually([&] { return pbservice::BytesWaiting(*peer); }));
  EXPECT_EQ(segments_out->Read(), 0);
  std::thread senders([&] {
    for (uint32_t id = 1; id <= 3; ++id) {
      EXPECT_FALSE(conn.sendError(id, Rpc::Error::ERROR, "left " + std::to_string(id)));
    }
  });

  std::vector<uint32_t> order;
  for (int i = 0; i < 4; ++i) {
    auto seg = ReadSegment(*peer);
    ASSERT_TRUE(seg) << seg.error().Text();
    order.push_back(seg->id());
    if (seg->id() != 100) {
      Rpc::Error e;
      ASSERT_TRUE(seg->payload().UnpackTo(&e));
      EXPECT_EQ(e.details(), "left " + std::to_string(seg->id()));
    }
  }
  holder.join();
  senders.join();
  conn.AwaitWritten();
  EXPECT_EQ(order, (std::vector<uint32_t>{100, 1, 2, 3}));
  EXPECT_EQ(segments_out->Read(), 4);
  peer->Close();
  server_side->Close();
}

// A batch's replies carry pieces whose owners it keeps instead of copies (the store's held
// values): the bytes on the wire are those of each frame encoded whole, in the order sent, and
// every owner is kept until its bytes are written, though its last other holder (the store)
// dropped it meanwhile; a batch past its bound writes what it holds ahead and goes on.
TEST(ConnWriteTest, ABatchWritesPiecesFromTheirOwnersBytes) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // of the pieces, one reply each
  } cases[] = {
      {"pieces small and large, and empty", {4096, 5, 0, 1023, 1024, 16000, 4096}},
      {"more than a batch holds", std::vector<size_t>(80, 4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = ConnOverPair::Make();
    ASSERT_TRUE(pair);
    auto& [server_side, peer, instrm, bytes_out, segments_out, conn_ptr] = *pair;
    pbservice::pbServiceConn& conn = *conn_ptr;

    std::string expected;
    std::vector<std::weak_ptr<const std::string>> owners;
    uint32_t id = 0;
    for (size_t size : c.sizes) {
      CacheServer::GetResponse whole;
      whole.set_code(CacheServer::GetResponse::OK);
      whole.set_nspace("ns");
      whole.set_key("k" + std::to_string(id));
      whole.set_size(size);
      whole.set_value(std::string(size, static_cast<char>('a' + id % 26)));
      expected += FrameOf(++id, whole);
      // Every other frame an error reply, copied into the batch as a whole.
      Rpc::Error error;
      error.set_code(Rpc::Error::ERROR);
      ++id;
      error.set_details("between " + std::to_string(id));
      expected += FrameOf(id, error);
    }
    std::string got(expected.size(), '\0');
    std::thread reader([&] {
      size_t n = 0;
      EXPECT_FALSE(pbservice::readFull(
          *peer, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()), 10s, &n));
    });

    const bool fits = expected.size() <= pbservice::kConnKnobs.left_bytes_limit;
    {
      pbservice::pbServiceConn::ReplyBatch batch(conn);
      id = 0;
      for (size_t size : c.sizes) {
        auto value = std::make_shared<const std::string>(size, static_cast<char>('a' + id % 26));
        owners.push_back(value);
        CacheServer::GetResponse head;
        head.set_code(CacheServer::GetResponse::OK);
        head.set_nspace("ns");
        head.set_key("k" + std::to_string(id));
        head.set_size(size);
        EXPECT_FALSE(conn.SendPiece(++id, head, CacheServer::GetResponse::kValueFieldNumber, *value,
                                    false, value));
        // The store lets go of its value: what the batch kept is all that keeps it.
        value.reset();
        ++id;
        EXPECT_FALSE(conn.sendError(id, Rpc::Error::ERROR, "between " + std::to_string(id)));
      }
      if (fits) {
        EXPECT_EQ(segments_out->Read(), 0);  // nothing written before the batch ends
        for (size_t i = 0; i < c.sizes.size(); ++i) {
          if (c.sizes[i] >= pbservice::kConnKnobs.refer_at_least) {
            EXPECT_FALSE(owners[i].expired()) << i;
          }
        }
      }
    }
    reader.join();
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(segments_out->Read(), 2.0 * static_cast<double>(c.sizes.size()));
    EXPECT_EQ(bytes_out->Read(), static_cast<double>(expected.size()));
    for (const auto& owner : owners) EXPECT_TRUE(owner.expired());
  }
}

TEST(ConcurrencyTest, FramesOfConcurrentRequestsStayWhole) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto client = MustConnect(*f);
  ASSERT_TRUE(client);
  constexpr uint32_t kRequests = 200;
  for (uint32_t id = 1; id <= kRequests; ++id) {
    ASSERT_FALSE(client->Send(id, Head("ns", "key" + std::to_string(id))));
  }
  std::set<uint32_t> ids;
  for (uint32_t i = 0; i < kRequests; ++i) {
    uint32_t id = 0;
    auto r = client->ReadAs<CacheServer::HeadResponse>(&id);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->key(), "key" + std::to_string(id));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), kRequests);
}

}  // namespace
}  // namespace vellicor::pbservicetest
