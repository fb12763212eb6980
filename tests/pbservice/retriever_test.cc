// The item retriever: its schedule, its resume points, which keys it fetches, and the outcomes
// it reports.
#include "internal/pbservice/retriever.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "pkg/mcache/hasher.h"
#include "pkg/mconc/clock.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/crc32.h"
#include "rollcall/signal.h"
#include "tests/pbservice/fixture.h"
#include "tests/pbservice/replication_util.h"

namespace vellicor::pbservicetest {
namespace {

using pbservice::ItemRetriever;
using pbservice::kRetrieverZeroTime;

struct Outcome {
  std::string addr, ns, key;
  mconc::TimePoint timestamp;
  bool superceded = false;
  int64_t bytes = 0;
  std::string err;
};

// Collects the outcomes a retriever reports, from any thread.
class Outcomes {
 public:
  pbservice::RetrieverCallback Callback() {
    return [this](const std::string& addr, const std::string& ns, const std::string& key,
                  mconc::TimePoint ts, bool superceded, int64_t bytes, const merrors::Error& err) {
      std::lock_guard lock(mu_);
      all_.push_back({addr, ns, key, ts, superceded, bytes, err ? err.Text() : ""});
    };
  }
  std::vector<Outcome> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<Outcome> all_;
};

struct RetrieverOptions {
  std::vector<std::string> endpoints;
  mconc::Clock* clock = nullptr;
  std::function<void(config::Config&)> edit;
  std::shared_ptr<pbservice::pbserviceCache> cache;
  mtime::Duration request_timeout;
};

std::unique_ptr<ItemRetriever> NewRetriever(Fixture& local, Outcomes& outcomes,
                                            RetrieverOptions o) {
  auto settings = std::make_shared<config::Config>(TestSettings(local.dir()));
  settings->ProtobufRetrieveItemsConcurrency = 4;
  if (o.edit) o.edit(*settings);
  pbservice::ItemRetrieverConfig c;
  c.Instrm = std::shared_ptr<i15n::I15N>(&local.instrm(), [](i15n::I15N*) {});
  c.Cache = o.cache ? o.cache : pbservice::NewMCacheView(&local.cache());
  c.Endpoints = o.endpoints;
  c.AgentCfg = settings;
  c.Callback = outcomes.Callback();
  c.Clock = o.clock;
  c.RequestTimeout = o.request_timeout;
  auto r = pbservice::NewItemRetriever(std::move(c));
  EXPECT_FALSE(r->Init());
  return r;
}

void RunOnce(ItemRetriever& r) { EXPECT_FALSE(r.RunOnce(rollcall::SignalChan(1))); }

// The stored resume point of a host's namespace, or "missing: <error>".
std::string Record(Fixture& local, const std::string& host, const std::string& ns) {
  auto v = pbservice::NewMCacheView(&local.cache())->Meta(pbservice::RetrieverRecordKey(host, ns));
  return v ? *v : "missing: " + v.error().Text();
}

mconc::TimePoint At(const Item& it) { return it.creation.ToTimePoint(); }

TEST(RetrieverTest, RecordKeyQuotesHostAndNamespace) {
  EXPECT_EQ(pbservice::RetrieverRecordKey("10.0.0.5:10080", "shaders"),
            "item_retriever:\"10.0.0.5:10080\":\"shaders\"");
  EXPECT_EQ(pbservice::RetrieverRecordKey("h:1", "a\"b\\c\n"),
            "item_retriever:\"h:1\":\"a\\\"b\\\\c\\n\"");
}

TEST(RetrieverTest, EmptyNamespaceStoresTheEmptyMarkerAndTheZeroTime) {
  auto remote = MustStart();
  auto local = MustStart();
  ASSERT_TRUE(remote && local);
  Outcomes outcomes;
  auto r =
      NewRetriever(*local, outcomes, {.endpoints = {"protobuf://" + remote->Addr() + "/none"}});
  RunOnce(*r);
  EXPECT_EQ(Record(*local, remote->Addr(), "none"),
            "{\"Key\":\"\",\"Timestamp\":-6795364578871345152}");
  EXPECT_TRUE(outcomes.All().empty());
  EXPECT_EQ(local->Counter("retriever_keys_since"), 1);
}

TEST(RetrieverTest, FetchesOnlyKeysWhoseLocalCopyIsOlderOrMissing) {
  struct Case {
    std::string key;
    std::chrono::seconds local_offset;  // of the local copy's creation; none when 0 and absent
    bool local;
    bool superceded;
  };
  const Case cases[] = {
      {"missing", std::chrono::seconds(0), false, false},
      {"older", std::chrono::seconds(-1), true, false},
      {"same", std::chrono::seconds(0), true, true},
      {"newer", std::chrono::seconds(1), true, true},
  };
  auto remote = MustStart();
  auto local = MustStart();
  ASSERT_TRUE(remote && local);
  std::vector<Item> remote_items;
  for (const Case& c : cases) {
    Item it{"ns", c.key, "remote " + c.key, mcache::ModifiedXXH64("remote " + c.key)};
    StoreItem(remote->cache(), it);
    remote_items.push_back(it);
    if (c.local) {
      StoreItem(local->cache(),
                {"ns", c.key, "local", 5,
                 mtime::Time::FromTimePoint(At(it) + std::chrono::nanoseconds(c.local_offset))});
    }
  }
  // A large one too, in pieces.
  const Item large{"ns", "large", Pattern(200000), mcache::ModifiedXXH64(Pattern(200000))};
  StoreItem(remote->cache(), large);

  Outcomes outcomes;
  auto r = NewRetriever(*local, outcomes, {.endpoints = {"protobuf://" + remote->Addr() + "/ns"}});
  RunOnce(*r);
  const auto all = outcomes.All();
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    auto it =
        std::find_if(all.begin(), all.end(), [&](const Outcome& o) { return o.key == c.key; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->superceded, c.superceded);
    EXPECT_EQ(it->err, "");
    EXPECT_EQ(it->addr, remote->Addr());
    EXPECT_EQ(it->timestamp, At(remote_items[i]));
    if (c.superceded) {
      EXPECT_EQ(it->bytes, 0);
      EXPECT_EQ(Content(local->cache(), "ns", c.key), "local");
    } else {
      EXPECT_EQ(it->bytes, static_cast<int64_t>(remote_items[i].value.size()));
      ExpectSameEntry(remote->cache(), local->cache(), remote_items[i]);
    }
  }
  ExpectSameEntry(remote->cache(), local->cache(), large);
  EXPECT_EQ(local->Counter("retriever_supercededs"), 2);
  EXPECT_EQ(local->Counter("retriever_items"), 3);
  EXPECT_EQ(local->Counter("retriever_errors"), 0);
}

TEST(RetrieverTest, ResumesAfterARestartFromTheStoredPoint) {
  auto remote = MustStart();
  auto local = MustStart();
  ASSERT_TRUE(remote && local);
  const Item a{"ns", "a", "1", 0, mtime::Time::FromUnix(1700000000, 0)};
  const Item b{"ns", "b", "2", 0, mtime::Time::FromUnix(1700000001, 0)};
  StoreItem(remote->cache(), a);
  StoreItem(remote->cache(), b);
  const std::vector<std::string> endpoints = {"protobuf://" + remote->Addr()};
  {
    Outcomes outcomes;
    auto r = NewRetriever(*local, outcomes, {.endpoints = endpoints});
    RunOnce(*r);
    EXPECT_EQ(outcomes.All().size(), 2u);
  }
  EXPECT_EQ(Record(*local, remote->Addr(), "ns"),
            fmt::format("{{\"Key\":\"b\",\"Timestamp\":{}}}", 1700000001000000000LL));
  const Item c{"ns", "c", "3", 0, mtime::Time::FromUnix(1700000002, 0)};
  StoreItem(remote->cache(), c);
  // A new retriever knows only what the store remembers; the local copies of a and b are
  // deleted so that fetching them again would show.
  ASSERT_FALSE(local->cache().Delete("ns", "a", 255));
  ASSERT_FALSE(local->cache().Delete("ns", "b", 255));
  Outcomes outcomes;
  auto r = NewRetriever(*local, outcomes, {.endpoints = endpoints});
  RunOnce(*r);
  const auto all = outcomes.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].key, "c");
  EXPECT_EQ(Content(local->cache(), "ns", "c"), "3");
  EXPECT_NE(Content(local->cache(), "ns", "a"), "1");
}

TEST(RetrieverTest, NamespaceNamedTwiceResumesWhereItsFirstPassEnded) {
  auto remote = MustStart();
  auto local = MustStart();
  ASSERT_TRUE(remote && local);
  StoreItem(remote->cache(), {"ns", "a", "1", 0});
  Outcomes outcomes;
  auto r = NewRetriever(
      *local, outcomes,
      {.endpoints = {"protobuf://" + remote->Addr() + "/ns", "protobuf://" + remote->Addr()}});
  RunOnce(*r);
  EXPECT_EQ(outcomes.All().size(), 1u);
  // "ns": a page and an empty page; then, from the point reached, one empty page.
  EXPECT_EQ(local->Counter("retriever_keys_since"), 3);
  EXPECT_EQ(local->Counter("retriever_list_namespaces"), 2);
}

TEST(RetrieverTest, RunOnceWithOnlyBadEndpointsReturnsWithoutACallback) {
  auto local = MustStart();
  ASSERT_TRUE(local);
  Outcomes outcomes;
  auto r = NewRetriever(*local, outcomes, {.endpoints = {"ftp://h:1", "h:1/ns", "%%"}});
  RunOnce(*r);
  EXPECT_TRUE(outcomes.All().empty());
  EXPECT_EQ(local->Counter("retriever_keys_since"), 0);
  EXPECT_TRUE(local->logs().Await("\"msg\":\"skipping endpoint\""));
}

TEST(RetrieverTest, FailedListingsAreReportedOncePerEndpoint) {
  auto closed = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(closed);
  const std::string nothing = (*closed)->Addr();
  (*closed)->Close();
  auto local = MustStart();
  ASSERT_TRUE(local);
  Outcomes outcomes;
  auto r = NewRetriever(*local, outcomes,
                        {.endpoints = {"protobuf://" + nothing + "/ns", "protobuf://" + nothing}});
  RunOnce(*r);
  const auto all = outcomes.All();
  ASSERT_EQ(all.size(), 2u);
  for (const Outcome& o : all) {
    EXPECT_EQ(o.addr, nothing);
    EXPECT_EQ(o.ns, "");
    EXPECT_EQ(o.key, "");
    EXPECT_EQ(o.timestamp, kRetrieverZeroTime);
    EXPECT_NE(o.err, "");
  }
  EXPECT_EQ(local->Counter("retriever_errors"), 2);
  EXPECT_TRUE(local->logs().Await("\"msg\":\"unable to request new keys since\""));
  EXPECT_TRUE(local->logs().Await("\"msg\":\"unable to list namespaces\""));
}

// A store whose writers declare no size, as a store that does not check it.
class UncheckedSizes : public ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  merrors::Result<std::unique_ptr<mcache::File>> Create(
      std::string_view ns, std::string_view key, const pbservice::EntryMeta& meta,
      std::unique_ptr<mcache::Hasher> hasher, std::function<std::string()> hasher_hash) override {
    pbservice::EntryMeta m = meta;
    m.size = -1;
    return ForwardingCache::Create(ns, key, m, std::move(hasher), std::move(hasher_hash));
  }
};

TEST(RetrieverTest, CopyThatEndsShortOfTheAnnouncedSizeIsAnError) {
  // Announces 10 bytes, sends 5.
  auto remote = OneKeyRemote([](pbfake::Session& s, uint32_t id) {
    CacheServer::GetResponse resp;
    resp.set_size(10);
    resp.set_value("12345");
    resp.set_checksum(pb::Crc32(resp.value()));
    s.Send(id, resp);
  });
  ASSERT_TRUE(remote);
  struct Case {
    std::string name;
    bool unchecked;
    std::string err;
  };
  const Case cases[] = {
      {"the store refuses at its close", false, "expected size mismatch 10 != 5"},
      {"the copy's own check", true,
       "error with final size while copying namespace \"ns\" key \"k\" for mirroring with host "
       "\"" +
           remote->Addr() + "\": 5 != 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = MustStart();
    ASSERT_TRUE(local);
    Outcomes outcomes;
    auto r = NewRetriever(*local, outcomes,
                          {.endpoints = {"protobuf://" + remote->Addr() + "/ns"},
                           .cache = c.unchecked ? std::make_shared<UncheckedSizes>(
                                                      pbservice::NewMCacheView(&local->cache()))
                                                : nullptr});
    RunOnce(*r);
    const auto all = outcomes.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].bytes, 5);
    EXPECT_EQ(all[0].err, c.err);
    EXPECT_EQ(local->Counter("retriever_errors"), 1);
  }
}

// A writer that tells when bytes were first written to it.
class SignalledWriter : public mcache::File {
 public:
  SignalledWriter(std::unique_ptr<mcache::File> inner, mconc::Event& wrote)
      : inner_(std::move(inner)), wrote_(wrote) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  merrors::Result<size_t> Write(std::span<const uint8_t> buf) override {
    auto n = inner_->Write(buf);
    wrote_.Set();
    return n;
  }
  merrors::Error Close() override { return inner_->Close(); }
  merrors::Result<uint64_t> BlobHash() override { return inner_->BlobHash(); }
  merrors::Error CloseWithBlobHash(uint64_t h) override { return inner_->CloseWithBlobHash(h); }
  mtime::Time Creation() override { return inner_->Creation(); }
  int64_t ExpectedSize() override { return inner_->ExpectedSize(); }
  merrors::Error SetExpectedSize(int64_t size) override { return inner_->SetExpectedSize(size); }
  merrors::Error Abandon() override { return inner_->Abandon(); }

 private:
  std::unique_ptr<mcache::File> inner_;
  mconc::Event& wrote_;
};

// Tells when the first bytes were written to a writer it made: the copy that writes them has
// counted them by then.
class WriteSignal : public ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  merrors::Result<std::unique_ptr<mcache::File>> Create(
      std::string_view ns, std::string_view key, const pbservice::EntryMeta& meta,
      std::unique_ptr<mcache::Hasher> hasher, std::function<std::string()> hasher_hash) override {
    auto f = ForwardingCache::Create(ns, key, meta, std::move(hasher), std::move(hasher_hash));
    if (!f) return f;
    return std::unique_ptr<mcache::File>(std::make_unique<SignalledWriter>(std::move(*f), wrote));
  }
  mconc::Event wrote;
};

TEST(RetrieverTest, GetThatFallsBelowTheLeastRateIsAnError) {
  auto remote = StalledValueRemote(100000);
  ASSERT_TRUE(remote);
  mconc::FakeClock clock;
  auto local = MustStart();
  ASSERT_TRUE(local);
  auto store = std::make_shared<WriteSignal>(pbservice::NewMCacheView(&local->cache()));
  Outcomes outcomes;
  auto r = NewRetriever(
      *local, outcomes,
      {.endpoints = {"protobuf://" + remote->Addr() + "/ns"}, .clock = &clock, .cache = store});
  mconc::Event done;
  std::thread run([&] {
    RunOnce(*r);
    done.Set();
  });
  // The clock moves only once nothing but the copy has a timer on it: the get has returned and
  // the copy has counted its first piece (it wrote it), and the listing has had its second,
  // empty page, whose request time-out the first minute would otherwise end. Then the first
  // minute has its bytes and the second has none, which ends the copy; the guard's own timing
  // is EndpointTest's.
  ASSERT_TRUE(AwaitEvent(store->wrote));
  ASSERT_EQ(local->AwaitCounter("retriever_keys_since", 2), 2);
  for (int i = 0; i < 5 && !done.IsSet(); ++i) {
    clock.Advance(std::chrono::seconds(60));
    done.WaitFor(std::chrono::milliseconds(200));
  }
  const bool finished = AwaitEvent(done);
  if (!finished) remote->DropAll();
  run.join();
  ASSERT_TRUE(finished) << local->logs().All();
  const auto all = outcomes.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].bytes, 65536);
  EXPECT_EQ(all[0].err, "less than 65536 bytes in 1m0s: context canceled");
  EXPECT_TRUE(Content(local->cache(), "ns", "k").starts_with("open: "));
}

// A remote that lists `count` keys k00, k01, ... of namespace "ns", one nanosecond apart, in
// pages after the point asked for, and answers each get with the key itself as the value. The
// first get of `hang` sends a first piece of a larger value and then nothing.
std::unique_ptr<pbfake::FakeServer> ListingRemote(int count, std::string hang = "") {
  constexpr int64_t kBase = 1700000000000000000LL;
  auto hung = std::make_shared<std::atomic<bool>>(false);
  auto server = pbfake::FakeServer::Start({}, [=](pbfake::Session& s, const Rpc::Segment& seg) {
    if (seg.payload().Is<CacheServer::KeysSinceRequest>()) {
      CacheServer::KeysSinceRequest req;
      seg.payload().UnpackTo(&req);
      CacheServer::KeysSinceResponse resp;
      for (int i = 0; i < count && resp.keys_size() < static_cast<int>(req.count()); ++i) {
        const std::string key = fmt::format("k{:02}", i);
        const int64_t ts = kBase + i;
        if (std::make_pair(ts, key) <= std::make_pair(req.timestampns(), req.marker())) continue;
        resp.add_keys(key);
        resp.add_timestampnses(ts);
      }
      s.Send(seg.id(), resp);
    } else if (seg.payload().Is<CacheServer::GetRequest>()) {
      CacheServer::GetRequest req;
      seg.payload().UnpackTo(&req);
      CacheServer::GetResponse resp;
      if (req.key() == hang && !hung->exchange(true)) {
        resp.set_size(200000);
        resp.set_value(std::string(65536, 'x'));
        resp.set_checksum(pb::Crc32(resp.value()));
        s.Send(seg.id(), resp, true);
        return;
      }
      resp.set_size(req.key().size());
      resp.set_value(req.key());
      resp.set_checksum(pb::Crc32(resp.value()));
      s.Send(seg.id(), resp);
    }
  });
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// The stored point after the entry `key` of ListingRemote.
std::string PointAt(const std::string& key) {
  return fmt::format("{{\"Key\":\"{}\",\"Timestamp\":{}}}", key,
                     1700000000000000000LL + std::stoi(key.substr(1)));
}

// Refuses to create `key` the first `times` times.
class RefusingStore : public ForwardingCache {
 public:
  RefusingStore(std::shared_ptr<pbservice::pbserviceCache> inner, std::string key, int times)
      : ForwardingCache(std::move(inner)), key_(std::move(key)), left_(times) {}
  merrors::Result<std::unique_ptr<mcache::File>> Create(
      std::string_view ns, std::string_view key, const pbservice::EntryMeta& meta,
      std::unique_ptr<mcache::Hasher> hasher, std::function<std::string()> hasher_hash) override {
    if (key == key_ && left_.fetch_sub(1) > 0) return merrors::Fail(merrors::New("disk full"));
    return ForwardingCache::Create(ns, key, meta, std::move(hasher), std::move(hasher_hash));
  }

 private:
  const std::string key_;
  std::atomic<int> left_;
};

// A failed entry holds the stored point back, so the next pass lists it again and fetches it; the
// entries after it that were stored meanwhile are then superseded, not fetched again.
TEST(RetrieverTest, FailedEntryHoldsThePointBackAndIsFetchedByTheNextPass) {
  auto remote = ListingRemote(10);
  auto local = MustStart();
  ASSERT_TRUE(remote && local);
  auto store = std::make_shared<RefusingStore>(pbservice::NewMCacheView(&local->cache()), "k04", 1);
  Outcomes first, second;
  const std::vector<std::string> endpoints = {"protobuf://" + remote->Addr() + "/ns"};
  auto r = NewRetriever(*local, first, {.endpoints = endpoints, .cache = store});
  RunOnce(*r);
  ASSERT_EQ(first.All().size(), 10u);
  EXPECT_EQ(Record(*local, remote->Addr(), "ns"), PointAt("k03"));
  EXPECT_TRUE(Content(local->cache(), "ns", "k04").starts_with("open: "));
  EXPECT_EQ(Content(local->cache(), "ns", "k09"), "k09");
  // A new retriever (a restart) starts from the stored point.
  auto again = NewRetriever(*local, second, {.endpoints = endpoints, .cache = store});
  RunOnce(*again);
  EXPECT_EQ(Content(local->cache(), "ns", "k04"), "k04");
  EXPECT_EQ(Record(*local, remote->Addr(), "ns"), PointAt("k09"));
  int fetched = 0;
  for (const Outcome& o : second.All()) {
    if (!o.superceded) {
      ++fetched;
      EXPECT_EQ(o.key, "k04");
      EXPECT_EQ(o.err, "");
    }
  }
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(second.All().size(), 6u) << "k04 and the five after it";
  EXPECT_EQ(local->Counter("retriever_errors"), 1);
}

// An entry that fails in every pass is fetched kItemAttempts times by one retriever, then given
// up, and the point moves past it.
TEST(RetrieverTest, EntryThatAlwaysFailsIsGivenUpAfterItsAttempts) {
  auto remote = ListingRemote(6);
  auto local = MustStart();
  ASSERT_TRUE(remote && local);
  auto store =
      std::make_shared<RefusingStore>(pbservice::NewMCacheView(&local->cache()), "k02", 1000);
  Outcomes outcomes;
  auto r = NewRetriever(*local, outcomes,
                        {.endpoints = {"protobuf://" + remote->Addr() + "/ns"}, .cache = store});
  for (int pass = 1; pass <= pbservice::kItemAttempts; ++pass) {
    RunOnce(*r);
    EXPECT_EQ(local->Counter("retriever_errors"), pass);
    EXPECT_EQ(Record(*local, remote->Addr(), "ns"),
              PointAt(pass < pbservice::kItemAttempts ? "k01" : "k05"))
        << "pass " << pass;
  }
  EXPECT_TRUE(local->logs().Await("giving up on an item that failed in every pass"));
  // Given up: the next pass lists nothing new and fetches nothing.
  RunOnce(*r);
  EXPECT_EQ(local->Counter("retriever_errors"), pbservice::kItemAttempts);
  EXPECT_TRUE(Content(local->cache(), "ns", "k02").starts_with("open: "));
}

// A stop breaks off a fetch that is under way at once, without any help from the clock (a fake
// one that never moves): the retriever returns, nothing half-fetched is kept, and the stored
// point stays before the broken-off entry, which the next start fetches.
TEST(RetrieverTest, StopBreaksOffAFetchAndThePointStaysBeforeIt) {
  auto remote = ListingRemote(10, "k02");
  auto local = MustStart();
  ASSERT_TRUE(remote && local);
  mconc::FakeClock clock;
  Outcomes outcomes;
  const std::vector<std::string> endpoints = {"protobuf://" + remote->Addr() + "/ns"};
  auto r = NewRetriever(*local, outcomes, {.endpoints = endpoints, .clock = &clock});
  rollcall::SignalChan signals(1);
  mconc::Event done;
  std::thread run([&] {
    EXPECT_FALSE(r->RunOnce(signals));
    done.Set();
  });
  // Every entry but the hanging one is stored.
  for (int i = 0; i < 1000 && outcomes.All().size() < 9; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(outcomes.All().size(), 9u);
  EXPECT_FALSE(done.WaitFor(std::chrono::milliseconds(100)));
  signals.Send(std::make_shared<rollcall::DefaultSignal>(SIGINT));
  const bool stopped = AwaitEvent(done);
  if (!stopped) remote->DropAll();
  run.join();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(Content(local->cache(), "ns", "k02").starts_with("open: "));
  EXPECT_EQ(Record(*local, remote->Addr(), "ns"), PointAt("k01"));

  Outcomes after;
  auto restarted = NewRetriever(*local, after, {.endpoints = endpoints});
  RunOnce(*restarted);
  EXPECT_EQ(Content(local->cache(), "ns", "k02"), "k02");
  EXPECT_EQ(Record(*local, remote->Addr(), "ns"), PointAt("k09"));
}

// Records the waits armed on a fake clock.
class RecordingClock : public mconc::Clock {
 public:
  mconc::TimePoint Now() override { return fake.Now(); }
  mconc::Timer AfterFunc(mconc::Duration d, std::function<void()> fn) override {
    // Recorded once armed: a test that sees the wait and moves the clock must find its timer
    // there, or the moves meant to end the wait come before it starts.
    mconc::Timer timer = fake.AfterFunc(d, std::move(fn));
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    return timer;
  }
  // The `n`th armed wait of at least `least` (bounded wait); 0 when none came.
  mconc::Duration AwaitWait(size_t n, mconc::Duration least) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        size_t seen = 0;
        for (mconc::Duration d : waits_) {
          if (d >= least && ++seen == n) return d;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return mconc::Duration(0);
  }

  mconc::FakeClock fake;

 private:
  std::mutex mu_;
  std::vector<mconc::Duration> waits_;
};

TEST(RetrieverTest, PassesComeOnAJitteredSchedule) {
  struct Case {
    mtime::Duration interval;
    std::chrono::seconds first_low, first_high;
  };
  const Case cases[] = {
      {std::chrono::minutes(10), std::chrono::seconds(54), std::chrono::seconds(66)},
      {std::chrono::seconds(30), std::chrono::seconds(27), std::chrono::seconds(33)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.String());
    auto remote = StartMemoryServer();
    auto local = MustStart();
    ASSERT_TRUE(remote.server && local);
    RecordingClock clock;
    Outcomes outcomes;
    // Listing deadlines are short, so the pass waits tell apart from them.
    auto r = NewRetriever(
        *local, outcomes,
        {.endpoints = {"protobuf://" + remote.server->Addr() + "/ns"},
         .clock = &clock,
         .edit = [&](config::Config& s) { s.ProtobufRetrieveItemsInterval = c.interval; },
         .request_timeout = std::chrono::seconds(5)});
    rollcall::SignalChan signals(1);
    std::thread run([&] { EXPECT_FALSE(r->Run(signals)); });
    const mconc::Duration least = c.first_low - std::chrono::seconds(1);
    const mconc::Duration first = clock.AwaitWait(1, least);
    EXPECT_GE(first, c.first_low);
    EXPECT_LE(first, c.first_high);
    clock.fake.Advance(first - std::chrono::nanoseconds(1));
    EXPECT_FALSE(remote.server->AwaitReceived(1, std::chrono::milliseconds(50)));
    clock.fake.Advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(remote.server->AwaitReceived(1));
    for (size_t pass = 2; pass <= 3; ++pass) {
      const mconc::Duration next = clock.AwaitWait(pass, least);
      EXPECT_GE(next, c.interval.chrono() * 9 / 10);
      EXPECT_LE(next, c.interval.chrono() * 11 / 10);
      remote.server->ClearReceived();
      clock.fake.Advance(next);
      ASSERT_TRUE(remote.server->AwaitReceived(1));
    }
    signals.Send(std::make_shared<rollcall::DefaultSignal>(SIGINT));
    run.join();
  }
}

}  // namespace
}  // namespace vellicor::pbservicetest
