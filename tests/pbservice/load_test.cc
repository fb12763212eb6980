// The connection service under a peer that sends more than it reads.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/pbservice/conn.h"
#include "internal/pbservice/frame_reader.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mconc/eventually.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mctx/context.h"
#include "pkg/mio/read_all.h"
#include "pkg/mnet/poller.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "tests/pbservice/fixture.h"

namespace vellicor::pbservicetest {
namespace {

using namespace std::chrono_literals;
using mconc::Eventually;

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

size_t BusyGoThreads() {
  const mconc::PoolStats stats = mconc::TaskPoolStats();
  return stats.threads - stats.idle;
}

std::string Value(size_t size) {
  std::string v(size, '\0');
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<char>('a' + i % 23);
  return v;
}

// Gets `key` through the codebase's client and reads the whole value.
merrors::Result<std::string> GetWhole(pb::Conn& conn, std::string_view key) {
  auto got = conn.Get(mctx::Context::Background(), "ns", key);
  if (!got) return merrors::Fail(got.error());
  return mio::ReadAll(*got->body);
}

// Open descriptors of this process.
size_t OpenFiles() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Connections that pipeline gets of `key` and read nothing; each sender blocks in its write once
// the buffers are full, until its connection ends.
struct StalledClients {
  StalledClients(Fixture& f, int count, uint32_t gets, std::string key) {
    for (int i = 0; i < count; ++i) {
      clients.push_back(MustConnect(f));
      senders.emplace_back([c = clients.back().get(), gets, key] {
        for (uint32_t id = 1; id <= gets; ++id) {
          if (c->Send(id, GetReq(key))) return;
        }
      });
    }
  }
  ~StalledClients() { Close(); }
  void Close() {
    for (auto& c : clients) c->Close();
    for (auto& t : senders) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::thread> senders;
};

// The two timers of an idle service: the metrics task's and the write watch's.
constexpr size_t kIdleTimers = 2;

// The agent's own batching of access times. The fixture commits each change at once, so every
// get of a stored value would wait, under the store lock, for a tracking-file sync; on a busy
// disk the gets' workers then queue behind those syncs, which is not what these tests watch.
void BatchedAccessTimes(config::Config& c) {
  c.CacheMaxPending = config::DefaultConfig().CacheMaxPending;
}

// The process's bound on get workers, set for one test.
struct WorkerLimit {
  explicit WorkerLimit(int64_t n) : old(concurrency::WorkerPool::ProcessLimit().exchange(n)) {}
  ~WorkerLimit() { concurrency::WorkerPool::ProcessLimit().store(old); }
  const int64_t old;
};

TEST(LoadTest, PipelinedGetsThatAreNeverReadHoldNoThreadAndFewFilesUntilTheWriteTimeOut) {
  constexpr int64_t kWorkers = 16;
  const WorkerLimit limit(kWorkers);
  mconc::FakeClock clock;
  auto f = MustStart({.edit = BatchedAccessTimes, .clock = &clock});
  ASSERT_TRUE(f);
  const std::string value = Value(256 * 1024);
  {
    auto client = f->Client();
    mio::BytesReader reader(value);
    ASSERT_FALSE(client->Put(mctx::Context::Background(), "ns", "big", clock.Now(), value.size(), 1,
                             reader));
  }
  auto second = f->Client();
  ASSERT_EQ(GetWhole(*second, "big").value_or(""), value);
  const size_t baseline = ThreadCount();
  const size_t files_baseline = OpenFiles();
  const size_t busy_baseline = BusyGoThreads();

  // Several connections, each more gets than its requests in flight and its pool's workers.
  constexpr int kConns = 8;
  constexpr uint32_t kGets = 3000;
  StalledClients stalled(*f, kConns, kGets, "big");
  ASSERT_TRUE(Eventually([&] { return f->Counter("get_requests_received") >= kConns * 64; }));
  // Their gets wait parked: no worker, reader or value file of theirs stays busy.
  ASSERT_TRUE(Eventually([&] { return BusyGoThreads() <= busy_baseline + 2; }));
  // The values kept open are the parked gets' budget at most.
  EXPECT_LE(OpenFiles(), files_baseline + pbservice::ReplyBounds::Process().parked_open_files + 8);

  // Another client is served all along, whole values included.
  for (int i = 0; i < 5; ++i) {
    auto got = GetWhole(*second, "big");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == value);
  }
  // Threads came only for work: the process's workers, and a reader and a parked run at a time
  // per connection; none of them waits for the peer.
  EXPECT_LE(ThreadCount(), baseline + kWorkers + 2 * kConns + 8);
  EXPECT_LE(concurrency::WorkerPool::ProcessWorkersRunning(), kWorkers);
  // Their readers stopped reading: far from every get was taken in.
  EXPECT_LT(f->Counter("get_requests_received"), kConns * kGets / 2);

  // No reply byte is taken for just under the write time-out: the connections stay. The
  // watch looks at every advance; between them the other client is served.
  const auto timeout = pbservice::StandardPBService::kDefaultWriteTimeout;
  for (auto step : {timeout / 2, timeout / 2 - 1s}) {
    ASSERT_TRUE(clock.AwaitTimers(kIdleTimers));
    clock.Advance(step);
    ASSERT_TRUE(clock.AwaitTimers(kIdleTimers));  // the watch has looked
    EXPECT_EQ(f->service().OpenConnections(), kConns + 1u);
    EXPECT_TRUE(GetWhole(*second, "big").value_or("") == value);
  }
  EXPECT_FALSE(f->logs().All().contains("dropping a connection"));
  // Past it, the connections are dropped, their parked gets end and free what they held.
  clock.Advance(2s);
  EXPECT_TRUE(f->logs().Await("dropping a connection whose peer takes no replies"));
  EXPECT_TRUE(Eventually([&] { return f->service().OpenConnections() == 1; }));
  stalled.Close();
  EXPECT_TRUE(GetWhole(*second, "big").value_or("") == value);
  EXPECT_TRUE(Eventually([&] { return BusyGoThreads() <= busy_baseline; }));
  EXPECT_TRUE(Eventually([&] { return OpenFiles() <= files_baseline; }));
}

// Large values one after the other, each read at once: gets that park and go on between their
// pieces never leave the next request unread.
TEST(LoadTest, LargeGetsOneAfterTheOtherAllArrive) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  const std::string value = Value(1 << 20);
  {
    auto client = f->Client();
    mio::BytesReader reader(value);
    ASSERT_FALSE(client->Put(mctx::Context::Background(), "ns", "big", mconc::RealClock().Now(),
                             value.size(), 1, reader));
  }
  auto client = f->Client();
  for (int i = 0; i < 300; ++i) {
    auto got = GetWhole(*client, "big");
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(*got == value) << i;
  }
}

// A peer that goes away while its gets wait parked frees what they held: the connection ends
// with them, and no thread or file of theirs is left.
TEST(LoadTest, APeerThatGoesAwayWhileItsGetsWaitFreesEverything) {
  auto f = MustStart({.edit = BatchedAccessTimes});
  ASSERT_TRUE(f);
  const std::string value = Value(256 * 1024);
  {
    auto client = f->Client();
    mio::BytesReader reader(value);
    ASSERT_FALSE(client->Put(mctx::Context::Background(), "ns", "big", mconc::RealClock().Now(),
                             value.size(), 1, reader));
  }
  const size_t files_baseline = OpenFiles();
  const size_t busy_baseline = BusyGoThreads();
  StalledClients stalled(*f, 4, 2000, "big");
  ASSERT_TRUE(Eventually([&] { return f->Counter("get_requests_received") >= 4 * 64; }));
  ASSERT_TRUE(Eventually([&] { return BusyGoThreads() <= busy_baseline + 2; }));
  stalled.Close();
  EXPECT_TRUE(Eventually([&] { return f->service().OpenConnections() == 0; }));
  EXPECT_TRUE(Eventually([&] { return BusyGoThreads() <= busy_baseline; }));
  EXPECT_TRUE(Eventually([&] { return OpenFiles() <= files_baseline; }));
}

// Stores `big` and `small` under the keys "big" and "small".
void PutBigAndSmall(Fixture& f, const std::string& big, const std::string& small) {
  auto client = f.Client();
  for (auto [key, v] : {std::pair{"big", &big}, std::pair{"small", &small}}) {
    mio::BytesReader reader(*v);
    ASSERT_FALSE(client->Put(mctx::Context::Background(), "ns", key, mconc::RealClock().Now(),
                             v->size(), 1, reader));
  }
}

// The replies that waited parked all arrive, whole and each in its order, once the peer reads.
// The gets go out in one write, which the server takes in with one read before any reply
// exists. Sent one at a time, on a slow run the later gets came after the first replies had
// backed up and the read gate had shut, and stayed in the socket until the client read, which
// it does only once every get is in.
TEST(LoadTest, RepliesThatWaitedForTheirPeerArriveWholeAndInOrder) {
  auto f = MustStart({.edit = BatchedAccessTimes});
  ASSERT_TRUE(f);
  const std::string big = Value(300 * 1024);  // five pieces
  const std::string small = Value(100);
  PutBigAndSmall(*f, big, small);
  const size_t busy_baseline = BusyGoThreads();
  auto c = MustConnect(*f);
  ASSERT_TRUE(c);
  constexpr uint32_t kGets = 120;
  std::string gets;
  for (uint32_t id = 1; id <= kGets; ++id) {
    gets += FrameOf(id, GetReq(id % 3 == 0 ? "small" : "big"));
  }
  ASSERT_LE(gets.size(), pbservice::kConnKnobs.idle_read_bytes) << "more than one read takes in";
  ASSERT_FALSE(c->SendRaw(Bytes(gets)));
  ASSERT_TRUE(Eventually([&] { return f->Counter("get_requests_received") == kGets; }));
  ASSERT_TRUE(Eventually([&] { return BusyGoThreads() <= busy_baseline + 2; }));
  // Now the client reads: each get's pieces come in order and make its whole value.
  std::map<uint32_t, std::string> got;
  std::map<uint32_t, bool> ended;
  size_t done = 0;
  while (done < kGets) {
    auto seg = c->Read();
    ASSERT_TRUE(seg) << seg.error().Text();
    const uint32_t id = seg->id();
    ASSERT_FALSE(ended[id]) << id;
    CacheServer::GetResponse head;
    Rpc::Chunk chunk;
    if (seg->payload().UnpackTo(&head)) {
      ASSERT_EQ(head.code(), CacheServer::GetResponse::OK) << id;
      ASSERT_TRUE(got[id].empty()) << id;
      got[id] = head.value();
    } else {
      ASSERT_TRUE(seg->payload().UnpackTo(&chunk)) << seg->payload().type_url();
      ASSERT_EQ(chunk.offset(), got[id].size()) << id;
      got[id] += chunk.value();
    }
    if (!seg->continues()) {
      ended[id] = true;
      ++done;
      EXPECT_TRUE(got[id] == (id % 3 == 0 ? small : big)) << id;
    }
  }
}

// Reads the next frame in reads of at most `step` bytes with a pause after each: a peer that
// takes replies slower than the service writes them.
merrors::Result<Rpc::Segment> ReadFrameSlowly(RawClient& c, size_t step) {
  auto read = [&](uint8_t* p, size_t n) -> merrors::Error {
    for (size_t got = 0; got < n;) {
      auto r = c.conn().Read({p + got, std::min(step, n - got)});
      if (!r) return r.error();
      if (*r == 0) return merrors::ErrEOF;
      got += *r;
      std::this_thread::sleep_for(20us);
    }
    return {};
  };
  c.conn().SetReadDeadline(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
      10s);
  std::array<uint8_t, pb::kFrameHeaderSize> head;
  if (merrors::Error err = read(head.data(), head.size())) return merrors::Fail(err);
  auto size = pb::DecodeFrameHeader(head, pb::kMaxReplyFrameSize);
  if (!size) return merrors::Fail(size.error());
  std::string body(*size, '\0');
  if (merrors::Error err = read(reinterpret_cast<uint8_t*>(body.data()), body.size())) {
    return merrors::Fail(err);
  }
  Rpc::Segment seg;
  if (merrors::Error err = pb::DecodeSegment(Bytes(body), &seg)) return merrors::Fail(err);
  return seg;
}

// Gets that wait parked behind a peer that reads slowly take turns: a small value is not held
// behind large ones asked for before it, and no more values are under way at once than the
// connection has get workers.
TEST(LoadTest, ParkedGetsTakeTurnsWithinThePoolsWorkers) {
  // Larger than what the sockets' buffers take in before the client reads (up to 4 MiB of
  // loopback send buffer): the first value too waits for its peer.
  const std::string big = Value(8 << 20);
  const std::string small = Value(100);
  struct Case {
    int64_t workers;
    bool small_first;  // the small value ends before every large one
    size_t max_under_way;
  };
  for (const Case& c : {Case{64, true, 4}, Case{2, false, 2}}) {
    SCOPED_TRACE(c.workers);
    auto f = MustStart({.edit = [&](config::Config& cfg) {
      BatchedAccessTimes(cfg);
      cfg.ProtobufGetWorkerPoolSize = c.workers;
    }});
    ASSERT_TRUE(f);
    PutBigAndSmall(*f, big, small);
    const size_t busy_baseline = BusyGoThreads();
    auto conn = MustConnect(*f);
    ASSERT_TRUE(conn);
    // Three large gets, then a small one, in one write; nothing is read until they all wait.
    constexpr uint32_t kSmall = 4;
    std::string gets;
    for (uint32_t id = 1; id <= kSmall; ++id)
      gets += FrameOf(id, GetReq(id == kSmall ? "small" : "big"));
    ASSERT_FALSE(conn->SendRaw(Bytes(gets)));
    ASSERT_TRUE(Eventually([&] { return f->Counter("get_requests_received") == kSmall; }));
    ASSERT_TRUE(Eventually([&] { return BusyGoThreads() <= busy_baseline + 2; }));
    // The first get runs on the reader's own thread, a poller callback, until it parks: on a
    // loaded machine reading before then lets a peer that keeps pace take that value whole.
    mnet::Poller& poller = mnet::Poller::Shared();
    ASSERT_TRUE(Eventually([&] {
      const mnet::Poller::ThreadFigures t = poller.Threads();
      return t.alive == t.waiting && poller.Dispatched().running == 0;
    })) << poller.Threads().alive - poller.Threads().waiting
        << " poller threads busy";

    std::map<uint32_t, std::string> got;
    std::vector<uint32_t> ended;  // ids in the order of their last pieces
    size_t under_way = 0;
    size_t max_under_way = 0;
    while (ended.size() < kSmall) {
      auto seg = ReadFrameSlowly(*conn, 16 * 1024);
      ASSERT_TRUE(seg) << seg.error().Text();
      const uint32_t id = seg->id();
      ASSERT_TRUE(id >= 1 && id <= kSmall) << id;
      ASSERT_EQ(std::find(ended.begin(), ended.end(), id), ended.end()) << id;
      CacheServer::GetResponse head;
      Rpc::Chunk chunk;
      if (seg->payload().UnpackTo(&head)) {
        ASSERT_EQ(head.code(), CacheServer::GetResponse::OK) << id;
        ASSERT_FALSE(got.contains(id)) << id;
        got[id] = head.value();
        max_under_way = std::max(max_under_way, ++under_way);
      } else {
        ASSERT_TRUE(seg->payload().UnpackTo(&chunk)) << seg->payload().type_url();
        ASSERT_TRUE(got.contains(id)) << id;
        ASSERT_EQ(chunk.offset(), got[id].size()) << id;
        got[id] += chunk.value();
      }
      if (!seg->continues()) {
        ended.push_back(id);
        --under_way;
        EXPECT_TRUE(got[id] == (id == kSmall ? small : big)) << id;
      }
    }
    if (c.small_first) {
      EXPECT_EQ(ended.front(), kSmall);
    }
    EXPECT_EQ(max_under_way, c.max_under_way);
  }
}

// A pool of one thread, held by a task of its own until the holder goes.
struct HeldPool {
  HeldPool() {
    pool.Submit([this] { release.Wait(); });
  }
  ~HeldPool() { release.Set(); }
  mconc::Event release;  // outlives the pool, whose end waits for the holding task
  mconc::TaskPool pool{1h, 1};
};

TEST(LoadTest, ARequestWithoutAThreadIsAnsweredWithError) {
  // No thread left for requests (the connection itself waits in the poller and holds none).
  // Requests that need a thread of their own are refused; those that run on the reader are
  // served, and so is a get that can be served on the reader's thread.
  HeldPool held;
  mconc::TaskPool& threads = held.pool;
  auto f = MustStart({.threads = &threads});
  ASSERT_TRUE(f);
  auto raw = MustConnect(*f);
  ASSERT_TRUE(raw);
  CacheServer::PutRequest put;
  put.set_nspace("ns");
  put.set_key("k");
  put.set_size(1);
  put.set_value("v");
  ASSERT_FALSE(raw->Send(1, put));
  CacheServer::DeleteNamespaceRequest del;
  del.set_nspace("ns");
  ASSERT_FALSE(raw->Send(2, del));
  for (uint32_t want : {1u, 2u}) {
    uint32_t id = 0;
    auto err = raw->ReadAs<Rpc::Error>(&id);
    ASSERT_TRUE(err) << err.error().Text();
    EXPECT_EQ(id, want);
    EXPECT_EQ(err->code(), Rpc::Error::ERROR);
  }
  CacheServer::HeadRequest head;
  head.set_nspace("ns");
  head.set_key("k");
  ASSERT_FALSE(raw->Send(3, head));
  auto reply = raw->ReadAs<CacheServer::HeadResponse>();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->code(), CacheServer::HeadResponse::KEY_NOT_FOUND);
  ASSERT_FALSE(raw->Send(4, GetReq("k")));
  auto got = raw->ReadAs<CacheServer::GetResponse>();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->code(), CacheServer::GetResponse::KEY_NOT_FOUND);
  raw->Close();
  f.reset();
}

TEST(LoadTest, RequestsWithoutAThreadAreLoggedAtMostOnceASecond) {
  mconc::FakeClock clock;
  HeldPool held;  // no thread left for requests
  mconc::TaskPool& threads = held.pool;
  auto f = MustStart({.clock = &clock, .threads = &threads});
  ASSERT_TRUE(f);
  auto raw = MustConnect(*f);
  ASSERT_TRUE(raw);
  constexpr std::string_view kLine = "unable to start a thread for the request";
  auto refused = [&](uint32_t id) {
    ASSERT_FALSE(raw->Send(id, CacheServer::PutRequest()));
    auto err = raw->ReadAs<Rpc::Error>();
    ASSERT_TRUE(err) << err.error().Text();  // every request is still answered
    EXPECT_EQ(err->code(), Rpc::Error::ERROR);
  };
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream all(f->logs().All());
    for (std::string line; std::getline(all, line);) {
      if (line.contains(kLine)) out.push_back(line);
    }
    return out;
  };
  for (uint32_t id = 1; id <= 5; ++id) refused(id);
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].contains("not_logged")) << got[0];

  clock.Advance(1s);
  refused(6);
  got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].contains("\"refusals_not_logged\":4")) << got[1];
  EXPECT_TRUE(got[1].contains("\"segment_id\":6")) << got[1];
  raw->Close();
  f.reset();
}

TEST(LoadTest, AnIdleServiceTrimsTheHeapOnceAfterALoadAndNeverDuringIt) {
  mconc::FakeClock clock;
  std::atomic<int> trims{0};
  // Puts wait in their handler until `release` is set: a request in flight for as long as needed.
  mconc::Event entered;
  mconc::Event release;
  pbservice::pbServicePayloadTranslator held_put;
  held_put.payload = [] { return std::make_unique<CacheServer::PutRequest>(); };
  held_put.payloadHandler = [&](const mlog::Logger&, const Rpc::Segment& seg,
                                google::protobuf::Message&, pbservice::pbServiceConn& conn,
                                const pbservice::StreamQueue*, const mconc::Event&) {
    entered.Set();
    release.Wait();
    return !conn.SendPayload(seg.id(), CacheServer::PutResponse());
  };
  auto f = MustStart({.clock = &clock,
                      .rows = {{pb::TypeURL(CacheServer::PutRequest()), held_put}},
                      .service = [&](pbservice::Config& c) {
                        c.Trim = [&] { ++trims; };
                        // The quiet spells below may run the fake clock far past the write
                        // time-out while a reply's write is not yet marked done.
                        c.WriteTimeout = std::chrono::hours(1000);
                      }});
  ASSERT_TRUE(f);
  struct ReleaseOnExit {
    mconc::Event& release;
    ~ReleaseOnExit() { release.Set(); }  // before the fixture stops: the held put must end
  } release_on_exit{release};
  auto raw = MustConnect(*f);
  ASSERT_TRUE(raw);
  auto step = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(clock.AwaitTimers(kIdleTimers));
      clock.Advance(1s);
      ASSERT_TRUE(clock.AwaitTimers(kIdleTimers));  // the watch has looked
    }
  };
  uint32_t id = 0;
  auto request = [&] {
    ASSERT_FALSE(raw->Send(++id, GetReq("missing")));
    auto reply = raw->ReadAs<CacheServer::GetResponse>();
    ASSERT_TRUE(reply) << reply.error().Text();
  };

  // A request every second: never idle.
  for (int i = 0; i < 15; ++i) {
    request();
    step(1);
  }
  EXPECT_EQ(trims.load(), 0);
  // A request's operation ends on the service's thread after its reply has left, so the quiet
  // time starts at a look the test cannot name exactly, never before the last reply: no trim
  // before the idle time, then step until the trim comes, within a bound (a busy machine may
  // hold that thread back for many quick steps).
  const int after = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(pbservice::kConnKnobs.idle_trim_after)
          .count());
  auto step_until_trims = [&](int want) {
    for (int i = 0; i < 10000 * after && trims.load() < want; ++i) step(1);
  };
  // Quiet from here: one trim once the idle time has passed, and no other while it stays quiet.
  step(after - 1);
  EXPECT_EQ(trims.load(), 0);
  step_until_trims(1);
  EXPECT_EQ(trims.load(), 1);
  step(20);
  EXPECT_EQ(trims.load(), 1);

  // A request that stays in flight keeps the service busy although nothing else comes.
  ASSERT_FALSE(raw->Send(++id, CacheServer::PutRequest()));
  ASSERT_TRUE(entered.WaitFor(10s));
  step(30);
  EXPECT_EQ(trims.load(), 1);
  release.Set();
  auto put = raw->ReadAs<CacheServer::PutResponse>();
  ASSERT_TRUE(put) << put.error().Text();
  step_until_trims(2);
  EXPECT_EQ(trims.load(), 2);
  step(after + 2);
  EXPECT_EQ(trims.load(), 2) << "one trim for one quiet time";
  raw->Close();
  f.reset();
}

}  // namespace
}  // namespace vellicor::pbservicetest
