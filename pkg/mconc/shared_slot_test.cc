#include "pkg/mconc/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vellicor::mconc {
namespace {

// Each stored record carries its number twice; a reader that ever sees them differ, or sees the
// numbers go backwards, got a torn or stale pointer. Under ThreadSanitizer this is also the case
// that reports a race for a slot whose load is not ordered before the next store.
struct Record {
  explicit Record(int64_t n) : number(n), check(n) {}
  const int64_t number;
  const int64_t check;
};

// One writer stores records 1..kStores, in one case replacing each by the next, in the other
// emptying the slot between them (an empty slot is read without the lock): a reader sees
// nothing (only in the second case) or a whole record, never one older than a record it saw.
TEST(SharedSlotTest, ReadersSeeWholeRecordsInStoreOrderWhileOneWriterReplacesThem) {
  constexpr int64_t kStores = 2000;
  constexpr int kReaders = 3;
  struct Case {
    const char* name;
    bool empties;
  } cases[] = {{"replaced by the next", false}, {"emptied between records", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedSlot<const Record> slot(c.empties ? nullptr : std::make_shared<const Record>(0));
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        int64_t last = 0;
        // Bounded: the writer makes kStores stores and every reader stops at the last one.
        while (last < kStores) {
          const std::shared_ptr<const Record> rec = slot.Load();
          if (!rec && c.empties) continue;
          if (!rec || rec->number != rec->check || rec->number < last) {
            bad.fetch_add(1);
            return;
          }
          last = rec->number;
        }
      });
    }
    for (int64_t i = 1; i <= kStores; ++i) {
      slot.Store(std::make_shared<const Record>(i));
      if (c.empties && i < kStores) slot.Store(nullptr);
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(slot.Load()->number, kStores);
  }
}

TEST(SharedSlotTest, StoreReleasesTheReplacedValueAndAnEmptySlotLoadsNull) {
  SharedSlot<int> slot;
  EXPECT_EQ(slot.Load(), nullptr);
  auto first = std::make_shared<int>(1);
  slot.Store(first);
  EXPECT_EQ(first.use_count(), 2);
  slot.Store(std::make_shared<int>(2));
  EXPECT_EQ(first.use_count(), 1);  // the slot no longer holds it
  EXPECT_EQ(*slot.Load(), 2);
  slot.Store(nullptr);
  EXPECT_EQ(slot.Load(), nullptr);
}

}  // namespace
}  // namespace vellicor::mconc
