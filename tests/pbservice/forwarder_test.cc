// The put forwarder: which hosts get a committed entry, what a failure costs a host, and the
// worker that reads the committed-keys queue.
#include "internal/pbservice/forwarder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "pkg/mconc/clock.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "rollcall/signal.h"
#include "tests/pbservice/fixture.h"
#include "tests/pbservice/replication_util.h"

namespace vellicor::pbservicetest {
namespace {

using pbservice::PutForwarder;

// A forwarder over the store of `src` with the settings of `edit`.
std::unique_ptr<PutForwarder> NewForwarder(Fixture& src, const std::vector<std::string>& endpoints,
                                           mconc::Clock* clock,
                                           const std::function<void(config::Config&)>& edit = {},
                                           std::shared_ptr<pbservice::pbserviceCache> cache = {}) {
  auto settings = std::make_shared<config::Config>(TestSettings(src.dir()));
  settings->ProtobufForwardPutsConcurrency = -1;
  if (edit) edit(*settings);
  pbservice::PutForwarderConfig c;
  c.Instrm = std::shared_ptr<i15n::I15N>(&src.instrm(), [](i15n::I15N*) {});
  c.Cache = cache ? cache : pbservice::NewMCacheView(&src.cache());
  c.Endpoints = endpoints;
  c.AgentCfg = settings;
  c.Clock = clock;
  auto f = pbservice::NewPutForwarder(std::move(c));
  EXPECT_FALSE(f->Init());
  return f;
}

// Puts the server received for the namespace.
int PutsAt(pbfake::FakeServer& server, const std::string& ns) {
  int n = 0;
  for (const pbfake::Received& r : server.ReceivedSegments()) {
    if (r.type() != "CacheServer.PutRequest") continue;
    CacheServer::PutRequest put;
    if (r.segment.payload().UnpackTo(&put) && put.nspace() == ns) ++n;
  }
  return n;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ForwarderTest, RoutesByNamespaceToNamedAndAllNamespaceHosts) {
  struct Case {
    std::string name;
    std::string endpoints;  // {A} and {B} stand for the two servers
    std::string ns;
    int at_a;
    int at_b;
  };
  const Case cases[] = {
      {"named and all", "protobuf://{A}/ns1 protobuf://{B}", "ns1", 1, 1},
      {"only all for another namespace", "protobuf://{A}/ns1 protobuf://{B}", "ns2", 0, 1},
      {"slash alone is all", "protobuf://{A}/", "x", 1, 0},
      {"upper-case scheme", "PROTOBUF://{A}", "x", 1, 0},
      {"nested namespace", "protobuf://{A}/a/b", "a/b", 1, 0},
      // The first scheme named for a host wins: the TLS endpoint reuses the plain connection,
      // and the namespace's item goes to the host once per endpoint.
      {"one host, two schemes", "protobuf://{A}/a protobuftls://{A}", "a", 2, 0},
      {"one host, two schemes, other namespace", "protobuf://{A}/a protobuftls://{A}", "z", 1, 0},
      {"another scheme is skipped", "ftp://{A} protobuf://{B}", "x", 0, 1},
      {"no endpoint", "", "x", 0, 0},
  };
  mconc::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = StartMemoryServer();
    auto b = StartMemoryServer();
    auto src = MustStart();
    ASSERT_TRUE(a.server && b.server && src);
    const std::string text =
        Replace(Replace(c.endpoints, "{A}", a.server->Addr()), "{B}", b.server->Addr());
    auto fwd = NewForwarder(*src, pbservice::SplitEndpoints(text), &clock);
    StoreItem(src->cache(), {c.ns, "k", "value", 7});
    fwd->forward(c.ns, "k");
    EXPECT_EQ(PutsAt(*a.server, c.ns), c.at_a);
    EXPECT_EQ(PutsAt(*b.server, c.ns), c.at_b);
    EXPECT_EQ(src->Counter("forwarder_puts"), c.at_a + c.at_b);
    EXPECT_EQ(src->Counter("forwarder_errors"), 0);
    if (c.name == "another scheme is skipped") {
      EXPECT_TRUE(src->logs().Await("\"msg\":\"skipping endpoint\""));
      EXPECT_NE(src->logs().All().find("\"error\":\"unknown scheme \\\"ftp\\\"\""),
                std::string::npos)
          << src->logs().All();
    }
  }
}

TEST(ForwarderTest, HostThatFailsPastItsLimitIsSkippedForThePunishment) {
  struct Case {
    std::string name;
    int64_t limit_setting;
  };
  // 0 settles to the defaults: 60 failures a minute, an hour of punishment.
  for (const Case& c : {Case{"defaults", 60}, Case{"zero", 0}}) {
    SCOPED_TRACE(c.name);
    mconc::FakeClock clock;
    auto a = StartMemoryServer();
    auto src = MustStart();
    ASSERT_TRUE(a.server && src);
    a.cache->SetCode("CacheServer.PutRequest", 1);
    auto fwd =
        NewForwarder(*src, {"protobuf://" + a.server->Addr()}, &clock, [&](config::Config& s) {
          s.ProtobufForwardPutsErrorRateLimit = c.limit_setting;
          s.ProtobufForwardPutsErrorRateInterval = std::chrono::seconds(60);
          s.ProtobufForwardPutsErrorRatePunishment = std::chrono::hours(1);
        });
    StoreItem(src->cache(), {"ns", "k", "v", 1});
    // A burst of 60 failures passes.
    for (int i = 0; i < 60; ++i) fwd->forward("ns", "k");
    EXPECT_EQ(PutsAt(*a.server, "ns"), 60);
    // One second (interval / limit) later the bucket has one token again.
    clock.Advance(std::chrono::seconds(1));
    fwd->forward("ns", "k");
    EXPECT_EQ(PutsAt(*a.server, "ns"), 61);
    // At once after it, the limiter refuses: this failure still counts, then the host rests.
    fwd->forward("ns", "k");
    EXPECT_EQ(PutsAt(*a.server, "ns"), 62);
    EXPECT_EQ(src->Counter("forwarder_errors"), 62);
    fwd->forward("ns", "k");
    clock.Advance(std::chrono::minutes(59));
    fwd->forward("ns", "k");
    EXPECT_EQ(PutsAt(*a.server, "ns"), 62);
    EXPECT_EQ(src->Counter("forwarder_puts"), 62);
    // The punishment ends an hour after the refusal.
    clock.Advance(std::chrono::minutes(1) + std::chrono::milliseconds(1));
    fwd->forward("ns", "k");
    EXPECT_EQ(PutsAt(*a.server, "ns"), 63);
  }
}

TEST(ForwarderTest, NegativeLimitNeverPunishes) {
  mconc::FakeClock clock;
  auto a = StartMemoryServer();
  auto src = MustStart();
  ASSERT_TRUE(a.server && src);
  a.cache->SetCode("CacheServer.PutRequest", 1);
  // The settled limit is 2^63-1 per second: the refill arithmetic must not overflow.
  auto fwd = NewForwarder(*src, {"protobuf://" + a.server->Addr()}, &clock,
                          [](config::Config& s) { s.ProtobufForwardPutsErrorRateLimit = -1; });
  StoreItem(src->cache(), {"ns", "k", "v", 1});
  for (int i = 0; i < 150; ++i) {
    fwd->forward("ns", "k");
    if (i % 50 == 0) clock.Advance(std::chrono::hours(24 * 365));
  }
  EXPECT_EQ(PutsAt(*a.server, "ns"), 150);
  EXPECT_EQ(src->Counter("forwarder_errors"), 150);
}

TEST(ForwarderTest, SupersededPutIsCountedAndIsNoError) {
  mconc::FakeClock clock;
  auto a = StartMemoryServer();
  auto src = MustStart();
  ASSERT_TRUE(a.server && src);
  a.cache->SetCode("CacheServer.PutRequest", 2);
  auto fwd = NewForwarder(*src, {"protobuf://" + a.server->Addr()}, &clock);
  StoreItem(src->cache(), {"ns", "k", "value", 1});
  fwd->forward("ns", "k");
  EXPECT_EQ(src->Counter("forwarder_supercededs"), 1);
  EXPECT_EQ(src->Counter("forwarder_errors"), 0);
  EXPECT_EQ(src->Counter("forwarder_puts"), 1);
  EXPECT_EQ(src->Counter("forwarder_bytes"), 5);
}

TEST(ForwarderTest, TlsPeersCertificateIsVerified) {
  mconc::FakeClock clock;
  // A self-signed certificate that no trust store knows.
  auto server =
      pbfake::FakeServer::Start({.tls = true}, [](pbfake::Session&, const Rpc::Segment&) {});
  ASSERT_TRUE(server) << server.error().Text();
  auto src = MustStart();
  ASSERT_TRUE(src);
  auto fwd = NewForwarder(*src, {"protobuftls://" + (*server)->Addr()}, &clock);
  StoreItem(src->cache(), {"ns", "k", "v", 1});
  fwd->forward("ns", "k");
  EXPECT_EQ(src->Counter("forwarder_errors"), 1);
  EXPECT_TRUE((*server)->ReceivedSegments().empty());
  EXPECT_TRUE(src->logs().Await("\"msg\":\"error forwarding\""));
  EXPECT_NE(src->logs().All().find("certificate not verified"), std::string::npos)
      << src->logs().All();
}

// Every open fails with an error of the disk.
class BrokenOpens : public ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  merrors::Result<std::unique_ptr<mcache::File>> Open(std::string_view, std::string_view) override {
    ++opens;
    return merrors::Fail(merrors::New("input/output error"));
  }
  std::atomic<int> opens{0};
};

TEST(ForwarderTest, OpenFailureAtTheFirstTargetSkipsTheRest) {
  mconc::FakeClock clock;
  auto a = StartMemoryServer();
  auto b = StartMemoryServer();
  auto src = MustStart();
  ASSERT_TRUE(a.server && b.server && src);
  const std::vector<std::string> endpoints = {"protobuf://" + a.server->Addr() + "/ns",
                                              "protobuf://" + b.server->Addr()};
  {
    auto broken = std::make_shared<BrokenOpens>(pbservice::NewMCacheView(&src->cache()));
    auto fwd = NewForwarder(*src, endpoints, &clock, {}, broken);
    fwd->forward("ns", "k");
    EXPECT_EQ(broken->opens, 1);
    EXPECT_TRUE(src->logs().Await("\"msg\":\"error opening cache file\""));
  }
  // An entry that is gone by its turn is dropped without a word.
  auto fwd = NewForwarder(*src, endpoints, &clock);
  fwd->forward("ns", "gone");
  EXPECT_EQ(PutsAt(*a.server, "ns") + PutsAt(*b.server, "ns"), 0);
  EXPECT_EQ(src->Counter("forwarder_puts"), 0);
  EXPECT_EQ(src->Counter("forwarder_errors"), 0);
  EXPECT_EQ(src->logs().All().find("error opening cache file", 0),
            src->logs().All().rfind("error opening cache file"));
}

TEST(ForwarderTest, RunForwardsCommittedEntriesUntilItsSignal) {
  auto dest = MustStart();
  auto src = MustStart();
  ASSERT_TRUE(dest && src);
  auto fwd = NewForwarder(*src, {"protobuf://" + dest->Addr()}, nullptr,
                          [](config::Config& s) { s.ProtobufForwardPutsConcurrency = 4; });
  EXPECT_EQ(fwd->concurrency(), 4);
  rollcall::SignalChan signals(1);
  std::thread run([&] { EXPECT_FALSE(fwd->Run(signals)); });
  // A key the store could not have made is dropped with a warning.
  src->cache().CommittedChan().Send(std::string("no separator"));
  const std::vector<Item> items = {{"ns1", "a", Pattern(10), 3}, {"ns2", "b", Pattern(200000), 4}};
  for (const Item& it : items) StoreItem(src->cache(), it);
  EXPECT_EQ(src->AwaitCounter("forwarder_puts", 2), 2);
  for (const Item& it : items) ExpectSameEntry(src->cache(), dest->cache(), it);
  EXPECT_EQ(src->Counter("forwarder_bytes"), 200010);
  EXPECT_TRUE(src->logs().Await("got a strange cacheKey from cache's CommittedChan"));
  signals.Send(std::make_shared<rollcall::DefaultSignal>(SIGINT));
  run.join();
}

// A signal breaks off a put under way at once (the clock, a fake one, never moves, so no time
// limit could end it): Run returns, and the broken-off put is no failure of the host's.
TEST(ForwarderTest, SignalBreaksOffAPutUnderWay) {
  auto dest = StartMemoryServer();
  ASSERT_TRUE(dest.server);
  dest.cache->Ignore("CacheServer.PutRequest");
  auto src = MustStart();
  ASSERT_TRUE(src);
  mconc::FakeClock clock;
  auto fwd = NewForwarder(*src, {"protobuf://" + dest.server->Addr()}, &clock);
  rollcall::SignalChan signals(1);
  mconc::Event done;
  std::thread run([&] {
    EXPECT_FALSE(fwd->Run(signals));
    done.Set();
  });
  StoreItem(src->cache(), {"ns", "k", Pattern(100), 1});
  ASSERT_TRUE(dest.server->AwaitReceived(1));
  EXPECT_FALSE(done.WaitFor(std::chrono::milliseconds(100)));
  signals.Send(std::make_shared<rollcall::DefaultSignal>(SIGINT));
  const bool stopped = AwaitEvent(done);
  if (!stopped) dest.server->DropAll();
  run.join();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(src->Counter("forwarder_errors"), 0);
  EXPECT_EQ(src->Counter("forwarder_puts"), 1);
}

}  // namespace
}  // namespace vellicor::pbservicetest
