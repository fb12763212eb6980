// Pull: one retriever pass for a request, its replies, and what it leaves behind; and the gate
// that push and pull share.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "pkg/mcache/hasher.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "tests/pbfake/fake_server.h"
#include "tests/pbservice/fixture.h"
#include "tests/pbservice/replication_util.h"

namespace vellicor::pbservicetest {
namespace {

constexpr std::string_view kNoNewData = "{\"msg\":\"pull encountered no new data\"}";

std::string PullCompleted(int namespaces, int keys, uint64_t bytes, int supercededs, int errors,
                          std::string_view elapsed) {
  return fmt::format(
      "{{\"msg\":\"pull completed\",\"namespaces\":{},\"keys\":{},\"bytes\":{},"
      "\"supercededs\":{},\"errors\":{},\"elapsed\":\"{}\"}}",
      namespaces, keys, bytes, supercededs, errors, elapsed);
}

TEST(PullTest, NothingNewGivesNoNewDataThenTheSummary) {
  auto remote = MustStart();
  ASSERT_TRUE(remote);
  StoreItem(remote->cache(), {"ns", "k", "v", 1});
  struct Case {
    std::string name;
    std::vector<std::string> endpoints;
  };
  const Case cases[] = {
      {"no endpoints", {}},
      {"only bad endpoints", {"ftp://h:1", "nonsense"}},
      {"an empty namespace", {"protobuf://" + remote->Addr() + "/none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mconc::FakeClock clock;
    auto local = MustStart({.clock = &clock});
    ASSERT_TRUE(local);
    const auto replies = Pull(*local, c.endpoints);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].detail, kNoNewData);
    EXPECT_EQ(replies[1].detail, PullCompleted(0, 0, 0, 0, 0, "0s"));
    EXPECT_EQ(local->AwaitRequests("pull", "0", 1), 1);
  }
}

TEST(PullTest, FetchesTheNewItemsAndASecondPullFindsNothingNew) {
  auto remote = MustStart();
  mconc::FakeClock clock;
  auto local = MustStart({.clock = &clock});
  ASSERT_TRUE(remote && local);
  const std::vector<Item> items = {
      {"a", "k1", "one", 1},
      {"a", "k2", Pattern(70000), mcache::ModifiedXXH64(Pattern(70000))},
      {"b", "k3", "three", mcache::ModifiedXXH64("three")}};
  for (const Item& it : items) StoreItem(remote->cache(), it);
  // One of them is here already, in the same version.
  StoreItem(local->cache(), items[0]);
  const std::vector<std::string> endpoints = {"protobuf://" + remote->Addr()};

  auto replies = Pull(*local, endpoints);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].detail, PullCompleted(2, 3, 70005, 1, 0, "0s"));
  for (const Item& it : items) ExpectSameEntry(remote->cache(), local->cache(), it);

  // The pass has ended: its connections to the remote server are closed.
  for (int i = 0; i < 1000 && remote->service().OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(remote->service().OpenConnections(), 0u);

  // The resume points stayed in the store.
  replies = Pull(*local, endpoints);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].detail, kNoNewData);
  EXPECT_EQ(replies[1].detail, PullCompleted(0, 0, 0, 0, 0, "0s"));
}

// A peer that damaged pieces or whose value does not match the blob hash it gave: nothing of
// such a value is stored, each is logged with its key and counted as an error of the pull,
// and the sound values beside them are stored.
TEST(PullTest, ValuesThatFailTheirChecksumsOrBlobHashAreNotStored) {
  MemoryServer peer = StartMemoryServer();
  ASSERT_TRUE(peer.server);
  struct Case {
    std::string key, value;
    uint64_t blob_hash;
    int64_t damaged_piece;  // -1: none
    bool stored;
  };
  const std::string big = Pattern(150000);
  const Case cases[] = {
      {"one-piece-damaged", "one piece", 0, 0, false},
      {"third-piece-damaged", big, mcache::ModifiedXXH64(big), 2 * 65536, false},
      {"blob-hash-of-other-bytes", "the value", mcache::ModifiedXXH64("other bytes"), -1, false},
      {"sound", big, mcache::ModifiedXXH64(big), -1, true},
      {"sound-without-hash", "no hash", 0, -1, true},
  };
  int64_t creation = 1700000000000000000LL;
  for (const Case& c : cases) {
    peer.cache->Store("ns", c.key, c.value, c.blob_hash, ++creation);
    if (c.damaged_piece >= 0) peer.cache->DamageChecksum("ns", c.key, c.damaged_piece);
  }
  mconc::FakeClock clock;
  auto local = MustStart({.clock = &clock});
  ASSERT_TRUE(local);
  const auto replies = Pull(*local, {"protobuf://" + peer.server->Addr() + "/ns"});
  ASSERT_FALSE(replies.empty());
  const std::string& summary = replies.back().detail;
  EXPECT_NE(summary.find("\"keys\":5,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"errors\":3,"), std::string::npos) << summary;
  size_t pull_errors = 0;
  for (const Reply& r : replies) pull_errors += r.detail.starts_with("{\"msg\":\"pull error\"");
  EXPECT_EQ(pull_errors, 3u);
  EXPECT_EQ(local->Counter("retriever_errors"), 3);
  std::vector<std::string> lines;
  {
    std::istringstream all(local->logs().All());
    for (std::string l; std::getline(all, l);) lines.push_back(l);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string content = Content(local->cache(), "ns", c.key);
    if (c.stored) {
      EXPECT_EQ(content, c.value);
      continue;
    }
    EXPECT_TRUE(content.starts_with("open: ")) << "nothing of it is kept";
    const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("error copying content for mirroring") != std::string::npos &&
             l.find("\"key\":\"" + c.key + "\"") != std::string::npos &&
             (l.find("checksum mismatch") != std::string::npos ||
              l.find("blob hash mismatch") != std::string::npos);
    });
    EXPECT_TRUE(logged) << local->logs().All();
  }
}

TEST(PullTest, UnreachableServerGivesOnePullErrorPerListing) {
  auto closed = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(closed);
  const std::string nothing = (*closed)->Addr();
  (*closed)->Close();
  mconc::FakeClock clock;
  auto local = MustStart({.clock = &clock});
  ASSERT_TRUE(local);
  const auto replies =
      Pull(*local, {"protobuf://" + nothing + "/ns", "protobuf://" + nothing + "/other"});
  ASSERT_EQ(replies.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(replies[i].detail.starts_with("{\"msg\":\"pull error\",\"error\":\""))
        << replies[i].detail;
  }
  // Each failed listing counts as a key and an error; the empty namespace counts as one.
  EXPECT_EQ(replies[2].detail, PullCompleted(1, 2, 0, 0, 2, "0s"));
}

TEST(PullTest, ProgressComesOnlyAfterFifteenSeconds) {
  auto remote = MustStart();
  ASSERT_TRUE(remote);
  for (int i = 0; i < 8; ++i) StoreItem(remote->cache(), {"ns", fmt::format("k{}", i), "v", 1});
  mconc::FakeClock clock;
  std::shared_ptr<GatedStore> gate;
  auto local =
      MustStart({.edit = [](config::Config& c) { c.ProtobufRetrieveItemsConcurrency = -1; },
                 .clock = &clock,
                 .wrap_cache =
                     [&](std::shared_ptr<pbservice::pbserviceCache> inner) {
                       gate = std::make_shared<GatedStore>(std::move(inner));
                       return gate;
                     }});
  ASSERT_TRUE(local);
  std::vector<Reply> replies;
  mconc::Event done;
  auto client = local->Client();
  mconc::Spawn([&] {
    replies = CollectPull(*client, {"protobuf://" + remote->Addr() + "/ns"});
    done.Set();
  });
  // Five fake seconds pass while each key is looked up: outcomes at 5, 10, ... 40 seconds.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(gate->AwaitWaiting()) << i;
    clock.Advance(std::chrono::seconds(5));
    gate->ReleaseOne();
  }
  ASSERT_TRUE(AwaitEvent(done));
  auto progress = [](int keys, std::string_view elapsed) {
    return fmt::format(
        "{{\"msg\":\"pull progress\",\"namespaces\":1,\"keys\":{},\"bytes\":{},"
        "\"supercededs\":0,\"errors\":0,\"elapsed\":\"{}\"}}",
        keys, keys, elapsed);
  };
  // More than 15 seconds since the start, then since the last progress.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].detail, progress(4, "20s"));
  EXPECT_EQ(replies[1].detail, progress(8, "40s"));
  EXPECT_EQ(replies[2].detail, PullCompleted(1, 8, 8, 0, 0, "40s"));
}

TEST(PullTest, PushAndPullDeniedByThePolicyGetOneDeniedReply) {
  for (const RefusingPolicy& p : RefusingPolicies()) {
    SCOPED_TRACE(p.name);
    auto f = MustStart({.policy = p.policy});
    ASSERT_TRUE(f);
    for (const std::string method : {"push", "pull"}) {
      auto replies = method == "push" ? Push(*f, "127.0.0.1:1") : Pull(*f, {"protobuf://h:1"});
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].detail, "denied");
      EXPECT_TRUE(replies[0].err);  // code 2
      EXPECT_EQ(f->AwaitRequests(method, "2", 1), 1);
    }
  }
}

// The service's stop breaks a pull off while a get is under way (the clock, a fake one, never
// moves): the pull says so and sends its summary, and nothing half-fetched is kept.
TEST(PullTest, ServiceStopBreaksThePullOff) {
  auto remote = StalledValueRemote(200000);
  ASSERT_TRUE(remote);
  mconc::FakeClock clock;
  auto local = MustStart({.clock = &clock});
  ASSERT_TRUE(local);
  std::vector<Reply> replies;
  mconc::Event done;
  auto client = local->Client();
  mconc::Spawn([&] {
    replies = CollectPull(*client, {"protobuf://" + remote->Addr() + "/ns"});
    done.Set();
  });
  ASSERT_TRUE(remote->AwaitReceived(2));  // the listing, then the get
  EXPECT_FALSE(local->service().Shutdown(mctx::Context::Background()));
  const bool ended = AwaitEvent(done);
  if (!ended) remote->DropAll();
  ASSERT_TRUE(ended);
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies[replies.size() - 2].detail,
            "{\"msg\":\"pull error\",\"error\":\"shutting down\"}");
  EXPECT_TRUE(replies.back().detail.starts_with("{\"msg\":\"pull completed\""))
      << replies.back().detail;
  EXPECT_TRUE(Content(local->cache(), "ns", "k").starts_with("open: "));
}

}  // namespace
}  // namespace vellicor::pbservicetest
