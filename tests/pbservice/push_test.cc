// Push: copying the store to another cache server, its replies, its error handling and the
// bounds on a destination that stops answering.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mcache/keys.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "tests/pbfake/fake_server.h"
#include "tests/pbservice/fixture.h"
#include "tests/pbservice/replication_util.h"

namespace vellicor::pbservicetest {
namespace {

using CacheServer::PushResponse;

// The summary of a push whose counts are all as given, at fake time 0.
std::string Completed(const std::string& dest, int namespaces, int keys, uint64_t bytes,
                      int supercededs, int errors, std::string_view elapsed = "0s") {
  return fmt::format(
      "{{\"msg\":\"push completed\",\"destination\":\"{}\",\"namespaces\":{},\"keys\":{},"
      "\"bytes\":{},\"supercededs\":{},\"errors\":{},\"elapsed\":\"{}\"}}",
      dest, namespaces, keys, bytes, supercededs, errors, elapsed);
}

// Sends a push over a raw connection and reads its first reply.
PushResponse RawPush(RawClient& c, const std::string& dest, uint32_t id = 5) {
  CacheServer::PushRequest req;
  req.set_destination(dest);
  EXPECT_FALSE(c.Send(id, req));
  auto reply = c.ReadAs<PushResponse>();
  EXPECT_TRUE(reply) << reply.error().Text();
  return reply ? *reply : PushResponse();
}

TEST(PushTest, EmptyStoreGivesOneSummaryWithZeroCounts) {
  mconc::FakeClock clock;
  auto dest = MustStart();
  auto src = MustStart({.clock = &clock});
  ASSERT_TRUE(dest && src);
  const auto replies = Push(*src, dest->Addr());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].detail, Completed(dest->Addr(), 0, 0, 0, 0, 0));
  EXPECT_FALSE(replies[0].err);
  EXPECT_EQ(src->AwaitRequests("push", "0", 1), 1);
}

TEST(PushTest, CopiesEveryEntryWithItsCreationAndBlobHash) {
  mconc::FakeClock clock;
  auto dest = MustStart();
  auto src = MustStart({.clock = &clock});
  ASSERT_TRUE(dest && src);
  // Empty, one piece, just over one piece, several pieces; two namespaces.
  const std::vector<Item> items = {
      {"ns1", "empty", "", 11},
      {"ns1", "small", Pattern(1000), 12},
      {"ns2", "over", Pattern(65537), 13},
      {"ns2", "large", Pattern(300000), 0x1234},
  };
  uint64_t total = 0;
  for (const Item& it : items) {
    StoreItem(src->cache(), it);
    total += it.value.size();
  }
  // The destination already holds one of them in the same version.
  const Item held{"ns1", "held", "same", 14};
  StoreItem(src->cache(), held);
  StoreItem(dest->cache(), held);
  total += held.value.size();

  const auto replies = Push(*src, dest->Addr());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].detail, Completed(dest->Addr(), 2, 5, total, 1, 0));
  for (const Item& it : items) ExpectSameEntry(src->cache(), dest->cache(), it);
}

TEST(PushTest, RefusedAtTheProbeAnswersErrorAndClosesTheConnection) {
  // A port where nothing listens.
  auto closed = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(closed);
  const std::string nothing = (*closed)->Addr();
  (*closed)->Close();
  // A destination that wants authentication answers the probe with an error.
  auto guarded = MustStart({.edit = [](config::Config& c) { c.ProtobufAuthRequired = true; }});
  ASSERT_TRUE(guarded);

  for (const std::string& dest : {nothing, guarded->Addr()}) {
    SCOPED_TRACE(dest);
    auto src = MustStart();
    ASSERT_TRUE(src);
    StoreItem(src->cache(), {"ns", "k", "v", 1});
    auto c = MustConnect(*src);
    ASSERT_TRUE(c);
    const PushResponse reply = RawPush(*c, dest);
    EXPECT_EQ(reply.code(), PushResponse::ERROR);
    const std::string prefix =
        "{\"msg\":\"push unable to connect\",\"destination\":\"" + dest + "\",\"error\":\"";
    EXPECT_TRUE(reply.detail().starts_with(prefix)) << reply.detail();
    EXPECT_TRUE(c->AwaitClosed());
    EXPECT_EQ(src->AwaitRequests("push", "1", 1), 1);
  }
}

TEST(PushTest, DestinationThatNeverAnswersTheProbeIsGivenUpAfterAMinute) {
  // Accepts connections and never says a word.
  auto silent = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(silent);
  std::vector<std::shared_ptr<mnet::Conn>> held;
  std::mutex held_mu;
  std::thread acceptor([&] {
    while (auto conn = (*silent)->Accept()) {
      std::lock_guard lock(held_mu);
      held.push_back(*conn);
    }
  });

  mconc::FakeClock clock;
  auto src = MustStart({.clock = &clock});
  ASSERT_TRUE(src);
  auto c = MustConnect(*src);
  ASSERT_TRUE(c);
  CacheServer::PushRequest req;
  req.set_destination((*silent)->Addr());
  const mconc::TimePoint start = clock.Now();
  ASSERT_FALSE(c->Send(5, req));
  merrors::Result<PushResponse> reply = merrors::Fail(merrors::New("no reply"));
  mconc::Event got;
  mconc::Spawn([&] {
    reply = c->ReadAs<PushResponse>();
    got.Set();
  });
  // Fake seconds, one at a time, until the reply comes (bounded).
  mconc::TimePoint answered{};
  for (int i = 0; i < 120 && !got.IsSet(); ++i) {
    answered = clock.Now();
    clock.Advance(std::chrono::seconds(1));
    got.WaitFor(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(AwaitEvent(got));
  EXPECT_GE(answered - start, std::chrono::seconds(59));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->code(), PushResponse::ERROR);
  EXPECT_NE(reply->detail().find("push unable to connect"), std::string::npos);
  EXPECT_TRUE(c->AwaitClosed());

  (*silent)->Close();
  acceptor.join();
  std::lock_guard lock(held_mu);
  for (auto& h : held) h->Close();
}

TEST(PushTest, EveryPutFailingStillEndsWithTheSummary) {
  auto fake = StartMemoryServer();
  ASSERT_TRUE(fake.server);
  fake.cache->SetCode("CacheServer.PutRequest", 1);
  mconc::FakeClock clock;
  // A limit of 1 would stop a worker at its second error in a row; every offered entry counts
  // the errors from 0 again.
  auto src = MustStart({.clock = &clock, .service = [](pbservice::Config& c) {
                          c.PushErrorLimit = 1;
                          c.PushWorkerCount = 2;
                        }});
  ASSERT_TRUE(src);
  for (int i = 0; i < 6; ++i) StoreItem(src->cache(), {"ns", fmt::format("k{}", i), "v", 1});

  const auto replies = Push(*src, fake.server->Addr());
  ASSERT_EQ(replies.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(
        replies[i].detail.starts_with("{\"msg\":\"push error\",\"namespace\":\"ns\",\"key\":"))
        << replies[i].detail;
    EXPECT_NE(replies[i].detail.find("\"error\":\"unexpected return code 1; expected OK 0\""),
              std::string::npos)
        << replies[i].detail;
  }
  EXPECT_EQ(replies[6].detail, Completed(fake.server->Addr(), 1, 6, 6, 0, 6));
}

// Lists `keys` cache keys of namespace "ns" (and, when set, one listing error first) whose
// entries cannot be opened: the store as it is when its files have become unreadable.
class UnreadableStore : public ForwardingCache {
 public:
  UnreadableStore(std::shared_ptr<pbservice::pbserviceCache> inner, int keys, bool listing_error)
      : ForwardingCache(std::move(inner)), keys_(keys), listing_error_(listing_error) {}

  mcache::Listing<std::string> FenwixCacheKeysByLeastEvictable(const mctx::Context& ctx) override {
    mcache::Listing<std::string> l{mconc::Chan<std::string>(mcache::kListingChanSize),
                                   mconc::Chan<merrors::Error>(mcache::kListingChanSize)};
    mconc::Spawn([l, ctx, n = keys_, error = listing_error_] {
      if (error) l.errors.Send(merrors::New("invalid eviction key"));
      for (int i = 0; i < n; ++i) {
        std::string key = mcache::CacheKey("ns", fmt::format("k{}", i));
        if (mconc::Select(mconc::Send(l.items, key), mctx::DoneCase(ctx)) == 1) break;
      }
      l.errors.Close();
      l.items.Close();
    });
    return l;
  }
  merrors::Result<std::unique_ptr<mcache::File>> OpenWithoutUpdatingAccessTime(
      std::string_view, std::string_view) override {
    return merrors::Fail(merrors::New("input/output error"));
  }

 private:
  const int keys_;
  const bool listing_error_;
};

TEST(PushTest, ErrorLimitStopsEveryWorkerAndThePushStillSendsItsSummary) {
  auto dest = MustStart();
  ASSERT_TRUE(dest);
  mconc::FakeClock clock;
  // Far more keys than the listing's queue holds: once the workers have stopped, the listing
  // waits on its full queue unless the push ends it.
  auto src =
      MustStart({.clock = &clock,
                 .service =
                     [](pbservice::Config& c) {
                       c.PushErrorLimit = 3;
                       c.PushWorkerCount = 4;
                     },
                 .wrap_cache =
                     [](std::shared_ptr<pbservice::pbserviceCache> inner) {
                       return std::make_shared<UnreadableStore>(std::move(inner), 5000, true);
                     }});
  ASSERT_TRUE(src);
  const auto replies = Push(*src, dest->Addr());
  ASSERT_FALSE(replies.empty());
  // The listing's error, then limit + workers item errors: every worker stops at its first
  // error once the count has passed the limit.
  int listing_errors = 0;
  int item_errors = 0;
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    if (replies[i].detail == "{\"msg\":\"push error\",\"error\":\"invalid eviction key\"}") {
      ++listing_errors;
    } else {
      EXPECT_TRUE(replies[i].detail.starts_with(
          "{\"msg\":\"error encountered during cache open\",\"namespace\":\"ns\",\"key\":\"k"))
          << replies[i].detail;
      EXPECT_NE(replies[i].detail.find("\"error\":\"input/output error\"}"), std::string::npos);
      ++item_errors;
    }
  }
  EXPECT_EQ(listing_errors, 1);
  EXPECT_EQ(item_errors, 3 + 4);
  EXPECT_EQ(replies.back().detail, Completed(dest->Addr(), 1, 7, 0, 0, 8));
}

// The put's bytes leave at once, so its first minute counts as progress; the next minute brings
// less than the least rate (nothing at all), which ends it.
TEST(PushTest, PutBelowTheLeastRateIsAnItemError) {
  StalledPush p;
  ASSERT_TRUE(p.Start());
  p.clock.Advance(std::chrono::seconds(60));
  p.clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(p.done().WaitFor(std::chrono::milliseconds(50)));
  p.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(AwaitEvent(p.done()));
  const auto& replies = p.replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].detail,
            "{\"msg\":\"push error\",\"namespace\":\"ns\",\"key\":\"k\",\"error\":\"less than "
            "65536 bytes in 1m0s: context canceled\"}");
  EXPECT_EQ(replies[1].detail, Completed(p.dest.server->Addr(), 1, 1, 5, 0, 1, "2m0s"));
}

TEST(PushTest, ProgressComesFifteenSecondsAfterTheStartAndFifteenSecondsApart) {
  auto dest = MustStart();
  ASSERT_TRUE(dest);
  mconc::FakeClock clock;
  std::shared_ptr<GatedStore> gate;
  auto src = MustStart({.clock = &clock,
                        .service = [](pbservice::Config& c) { c.PushWorkerCount = 1; },
                        .wrap_cache =
                            [&](std::shared_ptr<pbservice::pbserviceCache> inner) {
                              gate = std::make_shared<GatedStore>(std::move(inner));
                              return gate;
                            }});
  ASSERT_TRUE(src);
  for (int i = 0; i < 8; ++i) StoreItem(src->cache(), {"ns", fmt::format("k{}", i), "v", 1});

  std::vector<Reply> replies;
  mconc::Event done;
  auto client = src->Client();
  mconc::Spawn([&] {
    replies = CollectPush(*client, dest->Addr());
    done.Set();
  });
  // Five fake seconds pass while each key is opened: the worker looks at the time as it takes
  // keys 2 to 8, at 5, 10, 15, ... 35 seconds.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(gate->AwaitWaiting()) << i;
    clock.Advance(std::chrono::seconds(5));
    gate->ReleaseOne();
  }
  ASSERT_TRUE(AwaitEvent(done));
  auto progress = [&](int keys, std::string_view elapsed) {
    return fmt::format(
        "{{\"msg\":\"push progress\",\"destination\":\"{}\",\"namespaces\":1,\"keys\":{},"
        "\"bytes\":{},\"supercededs\":0,\"errors\":0,\"elapsed\":\"{}\"}}",
        dest->Addr(), keys, keys, elapsed);
  };
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].detail, progress(3, "15s"));
  EXPECT_EQ(replies[1].detail, progress(6, "30s"));
  EXPECT_EQ(replies[2].detail, Completed(dest->Addr(), 1, 8, 8, 0, 0, "40s"));
}

// The service's stop breaks a push off, its put under way included (the clock, a fake one, never
// moves): the push says so and sends its summary, and the stop does not wait for the peer.
TEST(PushTest, ServiceStopBreaksThePushOff) {
  StalledPush p;
  ASSERT_TRUE(p.Start());
  EXPECT_FALSE(p.src->service().Shutdown(mctx::Context::Background()));
  ASSERT_TRUE(AwaitEvent(p.done()));
  const auto& replies = p.replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].detail, "{\"msg\":\"push error\",\"error\":\"shutting down\"}");
  EXPECT_EQ(replies[1].detail, Completed(p.dest.server->Addr(), 1, 1, 5, 0, 1));
}

}  // namespace
}  // namespace vellicor::pbservicetest
