// Keys-since and list-namespaces paging, page cuts at the frame limit, store failures and the
// policy gate; the information reply.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/i15n/registry.h"
#include "pkg/mconc/spawn.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/codec.h"
#include "product/product.h"
#include "tests/pbservice/fixture.h"

namespace vellicor::pbservicetest {
namespace {

using CacheServer::KeysSinceRequest;
using CacheServer::KeysSinceResponse;
using CacheServer::ListNamespacesRequest;
using CacheServer::ListNamespacesResponse;

// The largest value a uint32 count can hold (2^32 - 1). With it the count never ends a page in
// these tests, so a page ends at the frame limit or at the end of the listing.
constexpr uint32_t kAll = 4294967295u;
// Nanoseconds in a second. 1700000000 * kSecond is 1.7e18, which still fits in an int64_t (about
// 9.2e18).
constexpr int64_t kSecond = 1000000000;

// Stores a one-byte entry created `created_ns` nanoseconds after the Unix epoch.
void StoreCreatedAt(Fixture& f, std::string_view ns, std::string_view key, int64_t created_ns) {
  // The whole time goes in as nanoseconds with zero seconds, so tests can place entries a single
  // nanosecond apart.
  auto w = f.cache().Create(ns, key, mtime::Time::FromUnix(0, created_ns),
                            mtime::Time::FromUnix(0, 0), 0, 0, 1, nullptr, nullptr, 0);
  // A failed ASSERT in this helper returns from the helper only; the calling test records the
  // failure and goes on.
  ASSERT_TRUE(w) << w.error().Text();
  const uint8_t byte = 'v';
  ASSERT_TRUE((*w)->Write({&byte, 1}));
  // Close gives an error, which is true on failure, while Write above gives a result that is true
  // on success; hence the opposite assertions.
  ASSERT_FALSE((*w)->Close());
}

// One request and its reply of type R, which must carry the request's id.
template <class R>
merrors::Result<R> Ask(RawClient& raw, uint32_t id, const google::protobuf::Message& request) {
  if (auto err = raw.Send(id, request)) return merrors::Fail(err);
  uint32_t got = 0;
  auto reply = raw.ReadAs<R>(&got);
  // The id is compared only when a reply was decoded, so a failed read keeps its own error. This
  // takes the next reply on the connection, so a caller must have no other request waiting for an
  // answer.
  if (reply && got != id) return merrors::Fail(merrors::Errorf("reply under id {}", got));
  return reply;
}

// `marker` and `since_ns` together say where a page starts. To page on, pass the last key of the
// previous page and that key's own timestamp; an empty marker with time 0 starts at the beginning.
merrors::Result<KeysSinceResponse> KeysSince(RawClient& raw, uint32_t id, std::string ns,
                                             std::string marker, int64_t since_ns, uint32_t count) {
  KeysSinceRequest req;
  req.set_namespace_(std::move(ns));
  req.set_marker(std::move(marker));
  req.set_timestampns(since_ns);
  req.set_count(count);
  return Ask<KeysSinceResponse>(raw, id, req);
}

// Here the marker alone is the position: the last name of the previous page, or empty for the
// first page.
merrors::Result<ListNamespacesResponse> Namespaces(RawClient& raw, uint32_t id, std::string marker,
                                                   uint32_t count) {
  ListNamespacesRequest req;
  req.set_marker(std::move(marker));
  req.set_count(count);
  return Ask<ListNamespacesResponse>(raw, id, req);
}

std::vector<std::string> KeysOf(const KeysSinceResponse& r) {
  return {r.keys().begin(), r.keys().end()};
}
// Parallel to KeysOf: the time at index i belongs to the key at index i.
std::vector<int64_t> Times(const KeysSinceResponse& r) {
  return {r.timestampnses().begin(), r.timestampnses().end()};
}
std::vector<std::string> Names(const ListNamespacesResponse& r) {
  return {r.namespaces().begin(), r.namespaces().end()};
}

// The frame body that carries `reply` under `id`.
size_t FrameSize(uint32_t id, const google::protobuf::Message& reply) {
  auto body = pb::EncodeSegment(id, reply, false);
  // ASSERT cannot be used in a function that returns a value, so a failed encoding is recorded
  // here and sized 0. The 0 would pass a check against an upper limit, but the test has failed by
  // then.
  EXPECT_TRUE(body);
  return body ? body->size() : 0;
}

// The store view with its listings replaced; everything else goes to the real store.
class ListingFake : public ForwardingCache {
 public:
  using KeysFn = std::function<mcache::Listing<pb::KeyTimestamp>(const mctx::Context&)>;
  using NamesFn = std::function<mcache::Listing<std::string>(const mctx::Context&)>;

  // Either function may be empty, which leaves that listing to the real store. The functions get
  // only the context: namespace, marker, time and count are dropped, so a fake delivers the same
  // items whatever page was asked for.
  ListingFake(std::shared_ptr<pbserviceCache> inner, KeysFn keys, NamesFn names)
      : ForwardingCache(std::move(inner)), keys_(std::move(keys)), names_(std::move(names)) {}

  mcache::Listing<pb::KeyTimestamp> KeysSince(const mctx::Context& ctx, std::string_view ns,
                                              std::string_view marker, mconc::TimePoint since,
                                              int64_t count) override {
    return keys_ ? keys_(ctx) : inner().KeysSince(ctx, ns, marker, since, count);
  }
  mcache::Listing<std::string> Namespaces(const mctx::Context& ctx, std::string_view marker,
                                          int64_t count) override {
    return names_ ? names_(ctx) : inner().Namespaces(ctx, marker, count);
  }

 private:
  KeysFn keys_;
  NamesFn names_;
};

// A listing filled by `body(items, errors)` from a task of its own, as the store fills its
// listings: the queues are closed when `body` returns, then `ended` is set.
template <class T>
mcache::Listing<T> FakeListing(
    std::function<void(const mconc::Chan<T>&, const mconc::Chan<merrors::Error>&)> body,
    mconc::Event ended) {
  // The task below and the caller each hold a copy of this listing, and both copies refer to the
  // same two bounded queues. A body that sends more than they hold waits until the handler reads.
  mcache::Listing<T> l{mconc::Chan<T>(mcache::kListingChanSize),
                       mconc::Chan<merrors::Error>(mcache::kListingChanSize)};
  mconc::Spawn([l, body = std::move(body), ended] {
    body(l.items, l.errors);
    // Errors are closed before items, so a reader that sees the items end finds each error already
    // queued. `ended` comes last: waiting on it means that the body has returned and both queues
    // are closed.
    l.errors.Close();
    l.items.Close();
    ended.Set();
  });
  return l;
}

// `items`, then `err` when set, then `tail`; each send gives up once `ctx` is done.
template <class T>
mcache::Listing<T> ScriptedListing(const mctx::Context& ctx, std::vector<T> items,
                                   merrors::Error err, std::vector<T> tail, mconc::Event ended) {
  return FakeListing<T>(
      [ctx, items = std::move(items), err, tail = std::move(tail)](
          const mconc::Chan<T>& out, const mconc::Chan<merrors::Error>& errors) {
        for (const T& item : items) {
          // A refused send means the context is done. Returning is enough, since FakeListing
          // closes the queues after the body.
          if (!out.SendOr(item, ctx.Done())) return;
        }
        // An unset error skips the send. Errors travel in a queue of their own, so sending this
        // one before `tail` does not settle which of them the reader sees first; tests must expect
        // the same reply either way.
        if (err && !errors.SendOr(err, ctx.Done())) return;
        for (const T& item : tail) {
          if (!out.SendOr(item, ctx.Done())) return;
        }
      },
      ended);
}

// A listing that never ends on its own: item(i) for i = 0, 1, ... until `ctx` is done.
template <class T>
mcache::Listing<T> EndlessListing(const mctx::Context& ctx, std::function<T(size_t)> item,
                                  mconc::Event ended) {
  return FakeListing<T>(
      [ctx, item = std::move(item)](const mconc::Chan<T>& out,
                                    const mconc::Chan<merrors::Error>& errors) {
        // Like the store's own listings, it looks at the cancellation before each item: a
        // send still succeeds while there is room, so a producer that stopped only on a refused
        // send would go on for as long as the cancelled handler drains it.
        for (size_t i = 0; !ctx.Done().IsSet() && out.SendOr(item(i), ctx.Done()); ++i) {
        }
        // The listing reports its own cancellation as an error. AFullPageEndsTheStoresTask depends
        // on this: it checks that the handler does not log such an error as a failure of the
        // store.
        errors.TrySend(ctx.Err());
      },
      ended);
}

// A fixture whose store view answers listings with `keys` and `names`.
std::unique_ptr<Fixture> StartWithListings(ListingFake::KeysFn keys, ListingFake::NamesFn names) {
  // The lambda refers to this function's parameters and moves out of them, so it has to run before
  // MustStart returns, and only once: a second call would find both functions moved from.
  return MustStart({.wrap_cache = [&](std::shared_ptr<pbservice::pbserviceCache> inner) {
    return std::make_shared<ListingFake>(std::move(inner), std::move(keys), std::move(names));
  }});
}

class ListingTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use both pointers
  // without checking them.
  void SetUp() override {
    f_ = MustStart();
    ASSERT_TRUE(f_);
    raw_ = MustConnect(*f_);
    ASSERT_TRUE(raw_);
  }
  std::unique_ptr<Fixture> f_;
  // Declared after the fixture and so destroyed before it: the client goes away while the server
  // still exists.
  std::unique_ptr<RawClient> raw_;
};

TEST_F(ListingTest, KeysSincePages) {
  // c is only 7 ns after b, and a is 1 ns past a whole second, so the pages below come out right
  // only if times keep their full nanosecond precision.
  const int64_t a = 1700000000 * kSecond + 1, b = a + kSecond, c = b + 7;
  StoreCreatedAt(*f_, "ns", "A", a);
  StoreCreatedAt(*f_, "ns", "B", b);
  StoreCreatedAt(*f_, "ns", "C", c);
  // Created in the same nanosecond; stored in the order that their keys do not sort in.
  StoreCreatedAt(*f_, "twins", "y", a);
  StoreCreatedAt(*f_, "twins", "x", a);
  struct Case {
    std::string name, ns, marker;
    int64_t since;
    uint32_t count;
    std::vector<std::string> keys;
    std::vector<int64_t> times;
  };
  // An entry belongs to a page when its time is after `since`, or equal to it with a key that
  // sorts after `marker`. From ("B", b), B itself is left out and C follows; from ("", b), B is
  // included, as its key sorts after the empty marker; from ("x", a), the twin y follows at the
  // same time.
  const Case cases[] = {
      {"first page", "ns", "", 0, 2, {"A", "B"}, {a, b}},
      {"second page from B", "ns", "B", b, 2, {"C"}, {c}},
      {"third page from C", "ns", "C", c, 2, {}, {}},
      {"count 0", "ns", "", 0, 0, {}, {}},
      {"negative timestamp", "ns", "", -5, 10, {"A", "B", "C"}, {a, b, c}},
      {"the largest count", "ns", "", 0, kAll, {"A", "B", "C"}, {a, b, c}},
      {"created at the time, empty marker", "ns", "", b, 10, {"B", "C"}, {b, c}},
      {"missing namespace", "nowhere", "", 0, 10, {}, {}},
      {"equal times by key", "twins", "", 0, 10, {"x", "y"}, {a, a}},
      {"equal times from the first", "twins", "x", a, 10, {"y"}, {a}},
  };
  uint32_t id = 1;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = KeysSince(*raw_, id++, tc.ns, tc.marker, tc.since, tc.count);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->code(), KeysSinceResponse::OK);
    EXPECT_EQ(r->namespace_(), tc.ns);
    EXPECT_EQ(KeysOf(*r), tc.keys);
    EXPECT_EQ(Times(*r), tc.times);
  }
  // Replies with code OK are counted under "0". Every case adds one, including those with an empty
  // page and the missing namespace.
  EXPECT_EQ(f_->AwaitRequests("keys_since", "0", std::size(cases)), std::size(cases));
  EXPECT_TRUE(f_->logs().Await("\"msg\":\"handled KeysSinceRequest\""));
}

TEST_F(ListingTest, ListNamespacesPages) {
  // Stored out of order and with equal times, so the sorted replies come neither from the order of
  // storing nor from the times.
  for (const char* ns : {"b", "a", "c"}) StoreCreatedAt(*f_, ns, "k", 1700000000 * kSecond);
  struct Case {
    std::string name, marker;
    uint32_t count;
    std::vector<std::string> names;
  };
  // A marker need not name a namespace that exists: "aa" sorts between "a" and "b", so the page
  // starts at "b".
  const Case cases[] = {
      {"first page", "", 2, {"a", "b"}},
      {"second page from b", "b", 2, {"c"}},
      {"third page from c", "c", 2, {}},
      {"count 0", "", 0, {}},
      {"marker between names", "aa", 10, {"b", "c"}},
      {"the largest count", "", kAll, {"a", "b", "c"}},
  };
  uint32_t id = 1;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Namespaces(*raw_, id++, tc.marker, tc.count);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->code(), ListNamespacesResponse::OK);
    EXPECT_EQ(Names(*r), tc.names);
  }
  EXPECT_EQ(f_->AwaitRequests("list_namespaces", "0", std::size(cases)), std::size(cases));
}

// A page as large as a count allows is cut where its frame would pass the limit; paging on from
// the last entry of each page reaches every entry once, and the end shows as an empty page.
TEST_F(ListingTest, PagesAreCutAtTheFrameLimit) {
  constexpr int kEntries = 40;
  std::vector<std::string> want_keys, want_names;
  for (int i = 0; i < kEntries; ++i) {
    // 10000-byte texts: about 13 fit in one frame.
    std::string text = fmt::format("{:03}", i) + std::string(9997, 'k');
    // Sharing times makes a cut fall inside a pair. If a page ends at entry 12, entry 13 has the
    // same time (12 / 2 = 13 / 2 = 6), and only the key marker keeps 12 from coming again and 13
    // from being lost.
    StoreCreatedAt(*f_, "big", text, 1700000000 * kSecond + i / 2);  // pairs share a nanosecond
    // Each text is also the name of a namespace, which gives the namespace listing below names
    // long enough to fill frames.
    StoreCreatedAt(*f_, text, "k", 1700000000 * kSecond);
    want_keys.push_back(text);
    want_names.push_back(text);
  }
  // Listed last because the other names start with a digit, which sorts before a letter.
  want_names.push_back("big");

  uint32_t id = 1;
  std::vector<std::string> keys;
  std::string marker;
  int64_t since = 0;
  int pages = 0;
  // Each page that goes on holds at least one entry, so 40 pages are enough for correct paging;
  // the bound of 80 ends the test if markers stop making progress.
  for (; pages < 2 * kEntries; ++pages) {
    const uint32_t this_id = id++;
    auto r = KeysSince(*raw_, this_id, "big", marker, since, kAll);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->code(), KeysSinceResponse::OK);
    ASSERT_EQ(r->keys_size(), r->timestampnses_size());
    // Leaving here also protects the rbegin() reads below, which need a last entry.
    if (r->keys().empty()) break;
    const size_t size = FrameSize(this_id, *r);
    EXPECT_LE(size, pbservice::StandardPBService::kMaxSegmentSize);
    keys.insert(keys.end(), r->keys().begin(), r->keys().end());
    marker = *r->keys().rbegin();
    since = *r->timestampnses().rbegin();
    if (keys.size() < want_keys.size()) {
      // The next entry would not have fitted.
      KeysSinceResponse more = *r;
      // keys.size() is now the index of the next entry. With 13 keys read that is entry 13, at the
      // base time plus 13 / 2 = 6 ns, just as it was stored. If adding it stayed within the limit,
      // the page was cut too early.
      more.add_keys(want_keys[keys.size()]);
      more.add_timestampnses(1700000000 * kSecond + static_cast<int64_t>(keys.size()) / 2);
      EXPECT_GT(FrameSize(this_id, more), pbservice::StandardPBService::kMaxSegmentSize);
    }
  }
  EXPECT_EQ(keys, want_keys);
  // The final empty page is not counted, as the break skips the increment. At about 13 entries a
  // frame, 40 entries take four pages; asking for three leaves room for a different fit.
  EXPECT_GE(pages, 3);

  std::vector<std::string> names;
  marker.clear();
  for (pages = 0; pages < 2 * kEntries; ++pages) {
    const uint32_t this_id = id++;
    auto r = Namespaces(*raw_, this_id, marker, kAll);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->code(), ListNamespacesResponse::OK);
    if (r->namespaces().empty()) break;
    EXPECT_LE(FrameSize(this_id, *r), pbservice::StandardPBService::kMaxSegmentSize);
    names.insert(names.end(), r->namespaces().begin(), r->namespaces().end());
    // The page is not empty here, so the last name collected is the last name of this page.
    marker = names.back();
    if (names.size() < want_names.size()) {
      ListNamespacesResponse more = *r;
      more.add_namespaces(want_names[names.size()]);
      EXPECT_GT(FrameSize(this_id, more), pbservice::StandardPBService::kMaxSegmentSize);
    }
  }
  EXPECT_EQ(names, want_names);
  EXPECT_GE(pages, 3);

  // The pb client reads the same pages.
  auto client = f_->Client();
  auto page = client->KeysSince(mctx::Context::Background(), "big", "", mconc::TimePoint(), kAll);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_FALSE(page->empty());
  // The client returns a single page and does not page on by itself, so even the largest count
  // yields fewer than the 40 keys.
  EXPECT_LT(page->size(), want_keys.size());
  EXPECT_EQ(page->front().Key, want_keys.front());
}

// A page that stops before the listing's end cancels the store's task: a listing that would
// otherwise never end stops, and its cancellation is not reported as a store failure.
TEST(ListingCancelTest, AFullPageEndsTheStoresTask) {
  struct Case {
    std::string name;
    bool keys;
    uint32_t count;
  };
  // A page can stop early in three ways: the count is reached, the count is 0 so that nothing is
  // wanted at all, or the frame is full. The listing has to be cancelled in each.
  const Case cases[] = {
      {"keys since, count reached", true, 3},  {"keys since, frame full", true, kAll},
      {"namespaces, count reached", false, 3}, {"namespaces, count 0", false, 0},
      {"namespaces, frame full", false, kAll},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new event for each case, since one set by the previous case would satisfy the wait at
    // once. It is declared before the fixture because the listing functions refer to it.
    mconc::Event ended;
    auto f = StartWithListings(
        [&](const mctx::Context& ctx) {
          return EndlessListing<pb::KeyTimestamp>(
              ctx,
              [](size_t i) {
                return pb::KeyTimestamp{fmt::format("{:08}", i) + std::string(200, 'k'),
                                        mconc::TimePoint(std::chrono::nanoseconds(i))};
              },
              ended);
        },
        [&](const mctx::Context& ctx) {
          return EndlessListing<std::string>(
              ctx, [](size_t i) { return fmt::format("{:08}", i) + std::string(200, 'n'); }, ended);
        });
    ASSERT_TRUE(f);
    auto raw = MustConnect(*f);
    ASSERT_TRUE(raw);
    size_t got = 0;
    if (tc.keys) {
      auto r = KeysSince(*raw, 1, "ns", "", 0, tc.count);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->code(), KeysSinceResponse::OK);
      got = r->keys_size();
      if (got > 0) {
        EXPECT_EQ(r->keys(0), fmt::format("{:08}", 0) + std::string(200, 'k'));
      }
    } else {
      auto r = Namespaces(*raw, 1, "", tc.count);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->code(), ListNamespacesResponse::OK);
      got = r->namespaces_size();
    }
    if (tc.count == kAll) {
      // A frame that takes about 13 texts of 10000 bytes has room for several hundred of these
      // 208-byte texts, so the check shows that the frame ended the page without depending on the
      // exact cut.
      EXPECT_GT(got, 100u);
    } else {
      EXPECT_EQ(got, tc.count);
    }
    // The endless body returns only once its context is done. The fixture and the connection are
    // both still open here, so neither closing down can be what ended it.
    EXPECT_TRUE(ended.WaitFor(std::chrono::seconds(10)));
    // The cancellation the handler caused is not reported as a store failure.
    EXPECT_EQ(f->logs().All().find("error from cache."), std::string::npos);
  }
}

TEST(ListingErrorTest, AStoreErrorAnswersErrorWithWhatWasDelivered) {
  const auto at = [](int64_t ns) { return mconc::TimePoint(std::chrono::nanoseconds(ns)); };
  struct Case {
    std::string name;
    bool keys;
    // Delivered before and after the error.
    std::vector<pb::KeyTimestamp> keys_before, keys_after;
    std::vector<std::string> names_before, names_after;
    std::vector<std::string> want;
  };
  // `want` holds the items from before and after the error: a store error changes the reply's code
  // but does not cut its contents.
  const Case cases[] = {
      {"keys since", true, {{"a", at(10)}, {"b", at(20)}}, {}, {}, {}, {"a", "b"}},
      {"keys since, entries after the error",
       true,
       {{"a", at(10)}, {"b", at(20)}},
       {{"c", at(30)}},
       {},
       {},
       {"a", "b", "c"}},
      {"namespaces", false, {}, {}, {"x", "y"}, {}, {"x", "y"}},
      {"namespaces, names after the error", false, {}, {}, {"x", "y"}, {"z"}, {"x", "y", "z"}},
  };
  const merrors::Error broken = merrors::New("tracking file unreadable");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    mconc::Event ended;
    auto f = StartWithListings(
        [&](const mctx::Context& ctx) {
          return ScriptedListing(ctx, tc.keys_before, broken, tc.keys_after, ended);
        },
        [&](const mctx::Context& ctx) {
          return ScriptedListing(ctx, tc.names_before, broken, tc.names_after, ended);
        });
    ASSERT_TRUE(f);
    auto raw = MustConnect(*f);
    ASSERT_TRUE(raw);
    if (tc.keys) {
      // The fake ignores these arguments, which is why "a" and "b" are delivered although they
      // sort before the marker "m". The values serve the log check below, and a count of 10 is
      // more than any case delivers, so the page is not cut before the error.
      auto r = KeysSince(*raw, 7, "ns", "m", 5, 10);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->code(), KeysSinceResponse::ERROR);
      EXPECT_EQ(r->namespace_(), "ns");
      EXPECT_EQ(KeysOf(*r), tc.want);
      std::vector<int64_t> want_times;
      for (const auto* list : {&tc.keys_before, &tc.keys_after}) {
        for (const auto& kt : *list) want_times.push_back(kt.Timestamp.time_since_epoch().count());
      }
      EXPECT_EQ(Times(*r), want_times);
      // Replies with code ERROR are counted under "1".
      EXPECT_EQ(f->AwaitRequests("keys_since", "1", 1), 1);
      EXPECT_TRUE(f->logs().Await("\"msg\":\"error from cache.KeysSince\""));
      // Taken only after Await has found the message, because the reply may reach the client
      // before the line is in the log.
      const std::string logs = f->logs().All();
      EXPECT_NE(logs.find("\"namespace\":\"ns\",\"marker\":\"m\",\"timestamp\":5,\"count\":10,"
                          "\"error\":\"tracking file unreadable\""),
                std::string::npos)
          << logs;
    } else {
      auto r = Namespaces(*raw, 7, "m", 10);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->code(), ListNamespacesResponse::ERROR);
      EXPECT_EQ(Names(*r), tc.want);
      EXPECT_EQ(f->AwaitRequests("list_namespaces", "1", 1), 1);
      EXPECT_TRUE(f->logs().Await("\"msg\":\"error from cache.Namespaces\""));
      const std::string logs = f->logs().All();
      EXPECT_NE(logs.find("\"marker\":\"m\",\"count\":10,\"error\":\"tracking file unreadable\""),
                std::string::npos)
          << logs;
    }
    EXPECT_TRUE(ended.WaitFor(std::chrono::seconds(10)));
  }
}

// The policy is asked with the empty namespace, so it cannot tell namespaces apart; the
// information request is answered whatever it says.
TEST(ListingPolicyTest, RefusalsAnswerDenied) {
  for (const RefusingPolicy& tc : RefusingPolicies()) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::vector<std::string> asked;
    auto f = MustStart(
        {.policy = [&](std::string_view ns, std::string_view host, std::string_view action) {
          // The policy runs on the server's side while the test thread owns the list, so both take
          // the lock.
          std::lock_guard lock(mu);
          // Recorded before the tested policy is asked, so the call shows up however that policy
          // refuses.
          asked.push_back(std::string(ns) + "|" + std::string(host) + "|" + std::string(action));
          return tc.policy(ns, host, action);
        }});
    ASSERT_TRUE(f);
    // With an entry in the store, an empty reply below can only come from the refusal and not from
    // having nothing to list.
    StoreCreatedAt(*f, "ns", "k", 1700000000 * kSecond);
    auto raw = MustConnect(*f);
    ASSERT_TRUE(raw);

    auto keys = KeysSince(*raw, 1, "ns", "", 0, 10);
    ASSERT_TRUE(keys) << keys.error().Text();
    EXPECT_EQ(keys->code(), KeysSinceResponse::DENIED);
    // The reply still names the requested namespace, although the policy was asked with an empty
    // one.
    EXPECT_EQ(keys->namespace_(), "ns");
    EXPECT_TRUE(keys->keys().empty());
    auto names = Namespaces(*raw, 2, "", 10);
    ASSERT_TRUE(names) << names.error().Text();
    EXPECT_EQ(names->code(), ListNamespacesResponse::DENIED);
    EXPECT_TRUE(names->namespaces().empty());
    Rpc::InfoRequest info;
    info.set_info("{}");
    auto answer = Ask<Rpc::InfoResponse>(*raw, 3, info);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->code(), Rpc::InfoResponse::OK);

    // Replies with code DENIED are counted under "2".
    EXPECT_EQ(f->AwaitRequests("keys_since", "2", 1), 1);
    EXPECT_EQ(f->AwaitRequests("list_namespaces", "2", 1), 1);
    std::lock_guard lock(mu);
    // The empty part before the first bar is the namespace. The comparison is exact, so it also
    // shows that the information request did not ask the policy.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"|127.0.0.1|keys_since", "|127.0.0.1|list_namespaces"}));
  }
}

// Reports a constant load, so that the whole information text can be compared exactly.
class FixedLoad : public resourcemonitor::ResourceMetrics {
 public:
  explicit FixedLoad(int64_t load) : load_(load) {}
  int64_t Usage() override { return load_; }

 private:
  int64_t load_;
};

TEST(InfoTest, TextIsVersionAndLoad) {
  struct Case {
    std::string name;
    std::shared_ptr<resourcemonitor::ResourceMetrics> cpu;
    std::string load;
  };
  // Without a monitor the load reads 0, the same as for an idle machine; the reply does not tell
  // them apart.
  const Case cases[] = {
      {"no monitor", nullptr, "0"},
      {"idle", std::make_shared<FixedLoad>(0), "0"},
      {"busy", std::make_shared<FixedLoad>(37), "37"},
      {"full", std::make_shared<FixedLoad>(100), "100"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = MustStart({.cpu = tc.cpu});
    ASSERT_TRUE(f);
    auto text = f->Client()->Info(mctx::Context::Background(), "{\"client\":\"test\"}");
    ASSERT_TRUE(text) << text.error().Text();
    // The load is a bare JSON number: the busy case ends in "load":37} with no quotes around 37.
    EXPECT_EQ(*text, "{\"agent_version\":\"" + std::string(product::Version()) +
                         "\",\"load\":" + tc.load + "}");
  }
}

TEST(InfoTest, AnyInfoTextIsAnswered) {
  struct Case {
    std::string name, info;
    std::string log;  // expected in the debug line
  };
  // 50000 arrays inside each other, about 100 kB of text. A reader that recursed once per level
  // would need 50000 nested calls, so this case checks that depth alone neither fails the request
  // nor marks the text as strange.
  const std::string deep = "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
  // An object or null counts as received. An array is valid JSON and still strange, as is an
  // object with more bytes after it; each of them gets the same OK reply, and only the log line
  // differs.
  const Case cases[] = {
      {"object", "{ \"os\" : \"linux\",\n \"n\" : [1, 2] }", "\"msg\":\"protobuf info received\""},
      {"null", "null", "\"msg\":\"protobuf info received\""},
      {"not JSON", "hello", "\"msg\":\"strange protobuf InfoRequest\""},
      {"empty", "", "\"msg\":\"strange protobuf InfoRequest\""},
      {"array", "[1,2]", "\"msg\":\"strange protobuf InfoRequest\""},
      {"trailing bytes", "{} {}", "\"msg\":\"strange protobuf InfoRequest\""},
      {"deeply nested", deep, "\"msg\":\"protobuf info received\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new fixture for each case keeps the log lines of earlier cases from satisfying the wait
    // below.
    auto f = MustStart();
    ASSERT_TRUE(f);
    auto raw = MustConnect(*f);
    ASSERT_TRUE(raw);
    Rpc::InfoRequest req;
    req.set_info(tc.info);
    auto r = Ask<Rpc::InfoResponse>(*raw, 9, req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->code(), Rpc::InfoResponse::OK);
    EXPECT_TRUE(r->info().starts_with("{\"agent_version\":"));
    // The failure output is cut to 4000 bytes, as the log may hold the very long nested text.
    EXPECT_TRUE(f->logs().Await(tc.log)) << f->logs().All().substr(0, 4000);
  }
}

TEST(InfoTest, DecodedInfoIsLoggedOnOneLine) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto raw = MustConnect(*f);
  ASSERT_TRUE(raw);
  Rpc::InfoRequest req;
  req.set_info("{ \"os\" : \"a b\\\"c\",\n\t\"n\" : [1, 2] }");
  ASSERT_TRUE(Ask<Rpc::InfoResponse>(*raw, 1, req));
  // Spaces, the newline and the tab between tokens are gone, while the space and the escaped quote
  // inside the string are kept. The info appears as a nested object and not as a quoted string.
  EXPECT_TRUE(f->logs().Await("\"info\":{\"os\":\"a b\\\"c\",\"n\":[1,2]}")) << f->logs().All();
}

TEST(InfoTest, NotCountedAsARequest) {
  auto f = MustStart();
  ASSERT_TRUE(f);
  auto client = f->Client();
  ASSERT_TRUE(client->Info(mctx::Context::Background(), "{}"));
  // A counted request after it: once it shows, the information request would have too.
  EXPECT_TRUE(client->Check(mctx::Context::Background(), "ns", "k"));
  // A check for a key that was never stored is counted under "3".
  EXPECT_EQ(f->AwaitRequests("check", "3", 1), 1);
  auto families = f->instrm().MetricsRegistry().Gather();
  ASSERT_TRUE(families) << families.error().Text();
  const std::string name = i15n::MetricName(f->instrm().Namespace(), "protobuf", "requests");
  size_t counted = 0;
  for (const auto& family : *families) {
    if (family.name != name) continue;
    for (const auto& m : family.metrics) {
      // A series that stands at 0 has counted nothing, so its presence does not matter.
      if (m.value == 0) continue;
      ++counted;
      for (const auto& label : m.labels) {
        if (label.name == "method") {
          EXPECT_EQ(label.value, "check");
        }
      }
    }
  }
  // Exactly one series has counted anything, and the label check above ties it to "check"; an
  // information request counted under another method would make it two.
  EXPECT_EQ(counted, 1u);
}

}  // namespace
}  // namespace vellicor::pbservicetest
