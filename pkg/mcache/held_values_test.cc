// The values held in memory on their own: a value is served only while the counts its open saw
// stand, queued access times are bounded and dropped with their entry's change, and the bytes
// held stay within their bound, least recently found first. The store's use of them (which
// changes move which counts, and when) is tested in open_race_test.cc.
#include "pkg/mcache/held_values.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace vellicor::mcache {
namespace {

class HeldValuesTest : public ::testing::Test {
 protected:
  static constexpr int64_t kQueueLimit = 4;

  // Holds `value` for (ns, key) under the counts as they stand now.
  void HoldNow(HeldValues& held, const std::string& ns, const std::string& key,
               const std::string& value, int64_t creation_sec = 1700000000) {
    DbEntry record;
    record.BlobHash = 7;
    record.Creation = mtime::Time::FromUnix(creation_sec, 0);
    held.Hold(ns, key, held.Look(HeldValues::SlotOf(ns, key)),
              std::make_shared<const std::string>(value), 99, record);
  }
  std::optional<HeldValues::Hit> Find(HeldValues& held, const std::string& ns,
                                      const std::string& key,
                                      HeldValues::Queueing* queueing = nullptr) {
    return held.Find(ns, key, HeldValues::SlotOf(ns, key), queueing, {});
  }

  HeldValues held_{kQueueLimit};
};

TEST_F(HeldValuesTest, AHitServesTheValueAsHeld) {
  HoldNow(held_, "ns", "k", "value", 1700000123);
  auto hit = Find(held_, "ns", "k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit->bytes, "value");
  EXPECT_EQ(hit->checksum, 99u);
  EXPECT_EQ(hit->blob_hash, 7u);
  EXPECT_EQ(hit->creation.Unix(), 1700000123);
  EXPECT_FALSE(Find(held_, "ns", "other"));
  EXPECT_FALSE(Find(held_, "other", "k"));
  EXPECT_EQ(held_.Count(), std::make_pair(size_t{1}, int64_t{5}));
}

// Each kind of change makes the entry's value stale: it is dropped at its next find. A value
// held under counts that had moved before the hold is never served.
TEST_F(HeldValuesTest, EveryKindOfChangeEndsTheValue) {
  struct Case {
    const char* name;
    std::function<void(HeldValues&, const std::string& key)> change;
  };
  const Case cases[] = {
      {"a change of the entry", [](HeldValues& h, const std::string& k) { h.NoteChange("ns", k); }},
      {"its record removed",
       [](HeldValues& h, const std::string& k) { h.NoteRecordRemoved("ns", k); }},
      {"a namespace's deletion", [](HeldValues& h, const std::string&) { h.NoteTreeRemoval(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldValues held(kQueueLimit);
    HoldNow(held, "ns", "k", "value");
    HoldNow(held, "ns", "unchanged", "other");
    ASSERT_TRUE(Find(held, "ns", "k"));
    c.change(held, "k");
    EXPECT_FALSE(Find(held, "ns", "k"));
    EXPECT_EQ(held.Count().first, 1u);

    const HeldValues::Seen before = held.Look(HeldValues::SlotOf("ns", "late"));
    c.change(held, "late");
    held.Hold("ns", "late", before, std::make_shared<const std::string>("v"), 0, DbEntry{});
    EXPECT_FALSE(Find(held, "ns", "late"));
    EXPECT_EQ(held.Count().first, 1u);
  }
}

TEST_F(HeldValuesTest, AChangeOfAnotherEntryLeavesTheValueUnlessTheyShareASlot) {
  HoldNow(held_, "ns", "k", "value");
  std::string neighbour;
  std::string stranger;
  for (int i = 0; neighbour.empty() || stranger.empty(); ++i) {
    const std::string key = "n" + std::to_string(i);
    const bool same = HeldValues::SlotOf("ns", key) == HeldValues::SlotOf("ns", "k");
    if (same && neighbour.empty()) neighbour = key;
    if (!same && stranger.empty()) stranger = key;
  }
  held_.NoteChange("ns", stranger);
  held_.NoteRecordRemoved("ns", stranger);
  EXPECT_TRUE(Find(held_, "ns", "k"));
  held_.NoteChange("ns", neighbour);
  EXPECT_FALSE(Find(held_, "ns", "k"));
}

// Hits queue at most the bound of access times, one per entry (the latest wins); a full queue
// serves nothing so that the hit's access goes the store's own way.
TEST_F(HeldValuesTest, QueuedAccessTimesAreBoundedAndTakenOnce) {
  for (int i = 0; i <= kQueueLimit; ++i) HoldNow(held_, "ns", "k" + std::to_string(i), "v");
  for (int i = 0; i < kQueueLimit; ++i) {
    HeldValues::Queueing q{mtime::Time::FromUnix(100 + i, 0)};
    ASSERT_TRUE(Find(held_, "ns", "k" + std::to_string(i), &q)) << i;
    EXPECT_EQ(q.queued, i + 1);
    EXPECT_FALSE(q.no_room);
  }
  HeldValues::Queueing again{mtime::Time::FromUnix(500, 0)};
  ASSERT_TRUE(Find(held_, "ns", "k0", &again));
  EXPECT_EQ(again.queued, 0) << "an entry already queued takes no more room";
  HeldValues::Queueing earlier{mtime::Time::FromUnix(50, 0)};
  ASSERT_TRUE(Find(held_, "ns", "k1", &earlier));
  HeldValues::Queueing full{mtime::Time::FromUnix(600, 0)};
  EXPECT_FALSE(Find(held_, "ns", "k" + std::to_string(kQueueLimit), &full));
  EXPECT_TRUE(full.no_room);
  EXPECT_EQ(held_.QueuedCount(), kQueueLimit);

  held_.NoteChange("ns", "k2");  // its hit's time names a version that is gone
  std::map<std::string, int64_t> taken;
  for (const HeldValues::QueuedAccess& a : held_.TakeQueuedAccesses()) {
    taken[a.cache_key] = a.at.Unix();
  }
  const std::string sep(1, '\0');
  EXPECT_EQ(taken,
            (std::map<std::string, int64_t>{
                {"ns" + sep + "k0", 500}, {"ns" + sep + "k1", 101}, {"ns" + sep + "k3", 103}}));
  EXPECT_EQ(held_.QueuedCount(), 0);
  EXPECT_TRUE(held_.TakeQueuedAccesses().empty());
}

TEST_F(HeldValuesTest, BytesStayWithinTheBoundLeastRecentlyFoundFirst) {
  HeldValues held(kQueueLimit, 10);
  HoldNow(held, "ns", "a", "1234");
  HoldNow(held, "ns", "b", "1234");
  ASSERT_TRUE(Find(held, "ns", "a"));  // now "b" is the least recently found
  HoldNow(held, "ns", "c", "1234");
  EXPECT_EQ(held.Count(), std::make_pair(size_t{2}, int64_t{8}));
  EXPECT_TRUE(Find(held, "ns", "a"));
  EXPECT_FALSE(Find(held, "ns", "b"));
  EXPECT_TRUE(Find(held, "ns", "c"));
  // Holding an entry again replaces its value rather than adding one.
  HoldNow(held, "ns", "c", "12");
  EXPECT_EQ(held.Count(), std::make_pair(size_t{2}, int64_t{6}));
  EXPECT_EQ(*Find(held, "ns", "c")->bytes, "12");
}

}  // namespace
}  // namespace vellicor::mcache
