/*
 * Tests the listings and the metadata records on a store made by the fixture. A test calls Start,
 * puts entries, commits them and then drains a listing to compare items and errors. Entry counts
 * are mostly chosen above kListingChanSize, so that results span several pages and a cancelled
 * listing still has items left to send.
 */
#include "pkg/mcache/listings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/mcache/meta.h"
#include "pkg/mcache/store_fixture.h"
#include "pkg/mconc/select.h"

namespace vellicor::mcache {
namespace {

using merrors::Error;

using testutil::Drain;

// Four digits keep byte order equal to numeric order up to 9999; unpadded, "ns10" would sort
// before "ns9".
std::string Name(int i) { return fmt::format("ns{:04d}", i); }

class ListingsTest : public testutil::StoreFixture {
 protected:
  // One entry per namespace is enough to make its name appear in the listing. The commit follows
  // all the puts, so tests list committed entries.
  void PutNamespaces(int n) {
    for (int i = 0; i < n; ++i) MustPut(Name(i), "k", "x");
    cache_->CommitPending();
  }
  // Never cancelled, so a listing that uses it runs to its own end.
  mctx::Context ctx_ = mctx::Context::Background();
};

TEST_F(ListingsTest, NamespacesArePagedInByteOrder) {
  Start();
  // Fills three pages of 1024, 1024 and 452 names; the check of each position below would show a
  // name lost or repeated where pages meet.
  PutNamespaces(2500);
  auto all = Drain(Namespaces(*cache_, ctx_, "", 3000));
  EXPECT_TRUE(all.errors.empty());
  ASSERT_EQ(all.items.size(), 2500u);
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(all.items[i], Name(i));

  struct Case {
    std::string marker;
    int64_t count;
    // Holds just the first and last names wanted. A single name serves as both, and an empty list
    // skips the comparison.
    std::vector<std::string> want_first;
    size_t want_size;
  };
  // Counts of 0 and -5 still give one name, since the count is tested after a send. A marker need
  // not exist: "ns1023a" sorts between two names and the listing goes on with the later one.
  const Case cases[] = {
      {"", 10, {Name(0), Name(9)}, 10},
      {"", 0, {Name(0)}, 1},
      {"", -5, {Name(0)}, 1},
      {Name(1023), 3, {Name(1024), Name(1026)}, 3},  // a namespace itself: the next one
      {"ns1023a", 2, {Name(1024), Name(1025)}, 2},   // between two names: the second
      {Name(2499), 5, {}, 0},
  };
  for (const Case& c : cases) {
    auto got = Drain(Namespaces(*cache_, ctx_, c.marker, c.count));
    EXPECT_TRUE(got.errors.empty());
    ASSERT_EQ(got.items.size(), c.want_size) << c.marker << " " << c.count;
    if (!c.want_first.empty()) {
      EXPECT_EQ(got.items.front(), c.want_first.front());
      EXPECT_EQ(got.items.back(), c.want_first.back());
    }
  }
}

TEST_F(ListingsTest, NamespacesKeepEmptiedNamespaceUntilDeleted) {
  Start();
  MustPut("a", "k", "x");
  MustPut("b", "k", "x");
  cache_->CommitPending();
  // An Error is true when it holds a failure, so ASSERT_FALSE asserts success. The delete removes
  // the only key of "a", yet the name stays listed until DeleteNamespace.
  ASSERT_FALSE(cache_->Delete("a", "k", 255));
  cache_->CommitPending();
  EXPECT_EQ(Drain(Namespaces(*cache_, ctx_, "", 10)).items, (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(cache_->DeleteNamespace("a"));
  EXPECT_EQ(Drain(Namespaces(*cache_, ctx_, "", 10)).items, (std::vector<std::string>{"b"}));
}

TEST_F(ListingsTest, KeysSinceInCreationOrderAcrossPages) {
  Start();
  // Two full pages of 1024 and a last one of 52.
  constexpr int kKeys = 2100;
  const int64_t base = 1700000000 * kSec;
  // Keys in reverse name order so that creation order, not key order, is what shows.
  for (int i = 0; i < kKeys; ++i) {
    // The first entry is "k2100" and the last "k0001", each 1000 ns after the one before, so no
    // two share a creation time.
    MustPut("ns", fmt::format("k{:04d}", kKeys - i), "x", {.creation_ns = base + i * 1000});
  }
  // Created between the first two entries of "ns", so it would turn up near the start if
  // namespaces were mixed.
  MustPut("other", "k", "x", {.creation_ns = base + 500});
  cache_->CommitPending();

  auto all = Drain(KeysSince(*cache_, ctx_, "ns", "", mconc::TimePoint{}, 100000));
  EXPECT_TRUE(all.errors.empty());
  ASSERT_EQ(all.items.size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(all.items[i].Key, fmt::format("k{:04d}", kKeys - i));
    ASSERT_EQ(all.items[i].Timestamp.time_since_epoch().count(), base + i * 1000);
  }

  // The creation time of the entry with i = 5, "k2095".
  const mconc::TimePoint at5{std::chrono::nanoseconds(base + 5000)};
  struct Case {
    std::string marker;
    mconc::TimePoint since;
    int64_t count;
    size_t want_size;
    std::string want_first;
  };
  // With marker "k2095" that entry itself is skipped, leaving 2094 from "k2094" on; with an empty
  // marker it is included, which makes 2095. A count of 1500 ends inside the second page, after
  // 1024 and 476 items. The last case starts 1000 ns after the newest entry and finds nothing.
  const Case cases[] = {
      {fmt::format("k{:04d}", kKeys - 5), at5, 100000, kKeys - 6u,
       fmt::format("k{:04d}", kKeys - 6)},
      {"", at5, 100000, kKeys - 5u, fmt::format("k{:04d}", kKeys - 5)},
      {"", at5, 1500, 1500, fmt::format("k{:04d}", kKeys - 5)},
      {"", at5, 0, 0, ""},
      {"", mconc::TimePoint{std::chrono::nanoseconds(base + kKeys * 1000)}, 10, 0, ""},
  };
  for (const Case& c : cases) {
    auto got = Drain(KeysSince(*cache_, ctx_, "ns", c.marker, c.since, c.count));
    EXPECT_TRUE(got.errors.empty());
    ASSERT_EQ(got.items.size(), c.want_size) << c.marker << " " << c.count;
    if (c.want_size > 0) {
      EXPECT_EQ(got.items.front().Key, c.want_first);
    }
  }
  auto none = Drain(KeysSince(*cache_, ctx_, "missing", "", mconc::TimePoint{}, 10));
  EXPECT_TRUE(none.items.empty());
  EXPECT_TRUE(none.errors.empty());
}

TEST_F(ListingsTest, LeastEvictableGoesFromMostToLeastEvictable) {
  Start();
  MustPut("ns", "r1-old", "x", {.retention = 1});
  // Gives the two entries of retention 1 different access times. With equal times the key text
  // would decide, and the backward walk would list "r1-old" before "r1-new".
  clock_.Advance(std::chrono::seconds(1));
  MustPut("ns", "r1-new", "x", {.retention = 1});
  MustPut("ns", "r5-rank0", "x", {.retention = 5});
  MustPut("ns", "r5-rank2", "x", {.retention = 5, .rank = 2});
  cache_->CommitPending();
  auto got = Drain(FenwixCacheKeysByLeastEvictable(*cache_, ctx_));
  EXPECT_TRUE(got.errors.empty());
  const std::vector<std::string> want = {CacheKey("ns", "r5-rank2"), CacheKey("ns", "r5-rank0"),
                                         CacheKey("ns", "r1-new"), CacheKey("ns", "r1-old")};
  EXPECT_EQ(got.items, want);
}

TEST_F(ListingsTest, LeastEvictablePagesAndReportsMalformedKeys) {
  Start();
  for (int i = 0; i < 1500; ++i) MustPut("ns", fmt::format("k{:04d}", i), "x");
  cache_->CommitPending();
  // The single byte 0x01 holds no 0x00, so it cannot be split into a cache key. It is reached on
  // the second page, after the remaining 476 valid keys.
  ASSERT_FALSE(cache_->db().Update([](fenwix::Tx& tx) -> Error {
    // Sorts first: listed last.
    return tx.Bucket(kEvictionBucket)->Put(std::string("\x01", 1), "");
  }));
  auto got = Drain(FenwixCacheKeysByLeastEvictable(*cache_, ctx_));
  EXPECT_EQ(got.items.size(), 1500u);
  EXPECT_EQ(got.errors, (std::vector<std::string>{"invalid eviction key"}));
  // With 1500 items received, 1500 distinct ones prove that no key was sent twice across the page
  // boundary.
  std::set<std::string> unique(got.items.begin(), got.items.end());
  EXPECT_EQ(unique.size(), 1500u);
}

// A consumer that reads one item and cancels its context: the task stops waiting on the full
// queue and closes both queues. `total` is what the listing would yield, well over a queue's room.
template <class T, class Start>
void ExpectCancelEndsProducer(Start start, size_t total) {
  auto [ctx, cancel] = mctx::WithCancel(mctx::Context::Background());
  Listing<T> l = start(ctx);
  // Receiving one item first makes sure the task is running and sending before the cancellation.
  ASSERT_TRUE(l.items.Recv());
  cancel();
  // Reads only the error queue: its closing shows that the task has finished, although more
  // than a queue's room of items was never read.
  while (auto e = l.errors.Recv()) EXPECT_TRUE(merrors::Is(*e, merrors::ErrCanceled)) << e->Text();
  // The data queue closes right after the error queue.
  for (int spin = 0; spin < 1000000 && !l.items.IsClosed(); ++spin) std::this_thread::yield();
  // The wait above is bounded, so a data queue that stays open becomes a failed check here.
  EXPECT_TRUE(l.items.IsClosed());
  // At most 1024 items can be left in the queue, far fewer than the total, so the producer cannot
  // have delivered everything.
  EXPECT_LT(l.items.Len(), total);
}

TEST_F(ListingsTest, CancelledConsumerEndsTheProducer) {
  Start();
  PutNamespaces(2500);
  // The count of 3000 exceeds the 2500 names, so the cancellation and not the count ends the
  // listing.
  ExpectCancelEndsProducer<std::string>(
      [&](const mctx::Context& ctx) { return Namespaces(*cache_, ctx, "", 3000); }, 2500);
  // The same 2500 entries serve here, as each also has a record in the eviction bucket.
  ExpectCancelEndsProducer<std::string>(
      [&](const mctx::Context& ctx) { return FenwixCacheKeysByLeastEvictable(*cache_, ctx); },
      2500);
}

TEST_F(ListingsTest, CancelledKeysSinceConsumerEndsTheProducer) {
  Start();
  constexpr int kKeys = 2500;
  for (int i = 0; i < kKeys; ++i) MustPut("ns", fmt::format("k{:04d}", i), "x");
  cache_->CommitPending();
  ExpectCancelEndsProducer<pb::KeyTimestamp>(
      [&](const mctx::Context& ctx) {
        return KeysSince(*cache_, ctx, "ns", "", mconc::TimePoint{}, 100000);
      },
      kKeys);
}

// A small type for the JSON round trip. Its to_json and from_json must stay in the same namespace,
// where nlohmann::json finds them by argument-dependent lookup.
struct Marker {
  std::string name;
  int64_t pos = 0;
  friend bool operator==(const Marker&, const Marker&) = default;
};
void to_json(nlohmann::json& j, const Marker& m) { j = {{"name", m.name}, {"pos", m.pos}}; }
void from_json(const nlohmann::json& j, Marker& m) {
  // at() throws when the field is absent, so a partial record does not pass as a complete one.
  j.at("name").get_to(m.name);
  j.at("pos").get_to(m.pos);
}

TEST_F(ListingsTest, MetaStore) {
  Start();
  EXPECT_TRUE(merrors::Is(Meta(*cache_, "never").error(), merrors::ErrNotExist));
  ASSERT_FALSE(SetMeta(*cache_, "marker", "v1"));
  auto first = Meta(*cache_, "marker");
  ASSERT_TRUE(first);
  ASSERT_FALSE(SetMeta(*cache_, "marker", "v2"));
  // The earlier result owns its text, so the second write does not change it.
  EXPECT_EQ(*first, "v1");
  EXPECT_EQ(*Meta(*cache_, "marker"), "v2");
  // Storing an empty value succeeds but reads back as absent.
  ASSERT_FALSE(SetMeta(*cache_, "marker", ""));
  EXPECT_TRUE(merrors::Is(Meta(*cache_, "marker").error(), merrors::ErrNotExist));
  // An empty key is refused with an error.
  EXPECT_TRUE(SetMeta(*cache_, "", "x"));

  const Marker m{"item", 42};
  ASSERT_FALSE(SetMetaJSON(*cache_, "json", m));
  // nlohmann::json keeps object fields sorted by name, which makes the exact text predictable.
  EXPECT_EQ(*Meta(*cache_, "json"), R"({"name":"item","pos":42})");
  Marker back;
  ASSERT_FALSE(MetaJSON(*cache_, "json", back));
  EXPECT_EQ(back, m);
  EXPECT_TRUE(merrors::Is(MetaJSON(*cache_, "missing", back), merrors::ErrNotExist));
  ASSERT_FALSE(SetMeta(*cache_, "text", "not json"));
  Error err = MetaJSON(*cache_, "text", back);
  EXPECT_TRUE(err);
  // A record that is present but is not JSON must be distinguishable from a missing one.
  EXPECT_FALSE(merrors::Is(err, merrors::ErrNotExist));
  // The store's own counters live beside the records of others.
  MustPut("ns", "k", "abc");
  cache_->CommitPending();
  // The counter is stored as decimal text: "abc" adds 3 bytes.
  EXPECT_EQ(*Meta(*cache_, kBytesInCacheKey), "3");
}

}  // namespace
}  // namespace vellicor::mcache
