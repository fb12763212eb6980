/*
 * Drives the free list through its public calls and checks which ids end up free, pending or
 * recorded as allocated. Most tests seed a list with ReadIDs, take pages with Allocate so that an
 * allocating transaction is on record, free them, and then release, roll back or reload. Txids are
 * plain numbers chosen by each test, so the order of transactions is simulated without a database.
 */
#include "fenwix/freelist.h"

#include <gtest/gtest.h>

namespace vellicor::fenwix {
namespace {

TEST(Freelist, ArrayAllocationTable) {
  struct Case {
    std::vector<pgid_t> ids;
    size_t n;
    pgid_t want;
    std::vector<pgid_t> left;
  };
  const Case cases[] = {
      {{5, 7, 8, 9, 12}, 3, 7, {5, 12}},
      {{3, 4, 5}, 2, 3, {5}},
      {{5, 7}, 2, 0, {5, 7}},
      {{}, 1, 0, {}},
      {{3, 4, 5, 6}, 4, 3, {}},
      {{2, 5, 6}, 1, 2, {5, 6}},
  };
  for (const Case& c : cases) {
    auto fl = Freelist::New("array");
    fl->ReadIDs(c.ids);
    EXPECT_EQ(fl->Allocate(10, c.n), c.want);
    EXPECT_EQ(fl->GetFreePageIDs(), c.left);
    // A want of 0 is a refusal, which leaves no allocation record, so at() would throw for it.
    if (c.want) {
      EXPECT_EQ(fl->allocs().at(c.want), 10u);
      EXPECT_FALSE(fl->Freed(c.want));
    }
  }
}

TEST(Freelist, ArrayRefusesMetaPagesInTheList) {
  auto fl = Freelist::New("array");
  fl->ReadIDs({1, 2});
  try {
    fl->Allocate(3, 1);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.error().Text(), "invalid page allocation: 1");
  }
}

TEST(Freelist, HashmapAllocatesRunsAndMergesSpans) {
  auto fl = Freelist::New("hashmap");
  fl->ReadIDs({5, 7, 8, 9, 12});
  pgid_t got = fl->Allocate(4, 3);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(fl->GetFreePageIDs(), (std::vector<pgid_t>{5, 12}));
  // Only 5 and 12 are left, and they are not adjacent. Freeing and releasing page 6 then joins it
  // to 5, which is why the same request succeeds at 5 further down.
  EXPECT_EQ(fl->Allocate(4, 2), 0u);
  fl->Free(4, 6, 0, false);
  fl->Release(4);
  EXPECT_EQ(fl->GetFreePageIDs(), (std::vector<pgid_t>{5, 6, 12}));
  EXPECT_EQ(fl->Allocate(5, 2), 5u);
  EXPECT_EQ(fl->FreeCount(), 1u);
  EXPECT_THROW(fl->ReadIDs({4, 3}), InternalError);
}

TEST(Freelist, FreeRefusals) {
  auto fl = Freelist::New("array");
  fl->ReadIDs({9});
  try {
    fl->Free(5, 1, 0, false);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.error().Text(), "cannot free page 0 or 1: 1");
  }
  try {
    fl->Free(5, 8, 1, false);  // pages 8 and 9; 9 is free
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.error().Text(), "page 9 already freed");
  }
  fl->Free(5, 20, 0, false);
  // Page 20 is still pending for transaction 5, and a pending page counts as freed even for
  // another transaction.
  EXPECT_THROW(fl->Free(6, 20, 0, false), InternalError);
}

TEST(Freelist, FreeRecordsTheAllocatingTransaction) {
  auto fl = Freelist::New("array");
  fl->ReadIDs({4, 5});
  ASSERT_EQ(fl->Allocate(7, 2), 4u);
  fl->Free(9, 4, 1, false);   // allocation recorded: tx 7
  fl->Free(9, 10, 0, true);   // free-list page without record: previous tx
  fl->Free(9, 11, 0, false);  // unknown
  const auto& p = fl->pending().at(9);
  EXPECT_EQ(p.ids, (std::vector<pgid_t>{4, 5, 10, 11}));
  EXPECT_EQ(p.alloctx, (std::vector<txid_t>{7, 7, 8, 0}));
  EXPECT_EQ(fl->PendingCount(), 4u);
  EXPECT_EQ(fl->CopyAll(), (std::vector<pgid_t>{4, 5, 10, 11}));
}

TEST(Freelist, ReleaseWithReadersTable) {
  // One reader on snapshot 10. Page: (freeing tx, allocating tx or 0) -> released now?
  struct Case {
    pgid_t page;
    txid_t freed_by;
    txid_t alloc_by;  // 0: unknown
    bool released;
  };
  const Case cases[] = {
      {20, 8, 0, true},                         // freed before the snapshot
      {21, 9, 3, true},                         // freed by 9
      {22, 10, 0, false},                       // freed by the reader's own snapshot transaction
      {23, 11, 11, true},                       // allocated and freed after 10
      {24, 12, 11, true}, {25, 12, 10, false},  // allocated at 10, visible to the reader
      {26, 13, 0, false},                       // allocation unknown
  };
  std::unique_ptr<Freelist> real = Freelist::New("array");
  for (const Case& c : cases) {
    if (c.alloc_by) {
      // ReadIDs replaces the whole free list, so each round offers exactly one page and Allocate
      // must return it. The allocation record it leaves is what Free picks up later.
      real->ReadIDs({c.page});
      ASSERT_EQ(real->Allocate(c.alloc_by, 1), c.page);
    }
  }
  real->ReadIDs({});
  for (const Case& c : cases) real->Free(c.freed_by, c.page, 0, false);
  // This runs Release(9), which frees 20 and 21, and then ReleaseRange from 11 upward, which frees
  // 23 and 24. Page 22 was freed by 10, below that range; 25 was allocated by 10 and 26 has
  // allocation 0, so both fail the lower bound.
  real->ReleaseForReaders({10});
  for (const Case& c : cases) {
    std::vector<pgid_t> free_now = real->GetFreePageIDs();
    bool is_free = std::find(free_now.begin(), free_now.end(), c.page) != free_now.end();
    EXPECT_EQ(is_free, c.released) << "page " << c.page;
    EXPECT_TRUE(real->Freed(c.page)) << "free and pending pages both count as freed";
  }
  // Once the reader has ended everything is released.
  real->ReleaseForReaders({});
  EXPECT_EQ(real->FreeCount(), std::size(cases));
  EXPECT_EQ(real->PendingCount(), 0u);
}

TEST(Freelist, ReleaseRangeSkipsRecordsScannedWithTheSameBegin) {
  auto fl = Freelist::New("array");
  fl->ReadIDs({30});
  ASSERT_EQ(fl->Allocate(12, 1), 30u);
  fl->Free(12, 30, 0, false);
  fl->Free(12, 31, 0, false);  // unknown allocation: stays
  // Page 30 was allocated and freed by 12, inside the range, while 31 has allocation 0 and stays.
  // The surviving record remembers begin 11, so the repeated call skips it.
  fl->ReleaseRange(11, 20);
  EXPECT_EQ(fl->GetFreePageIDs(), (std::vector<pgid_t>{30}));
  EXPECT_EQ(fl->pending().at(12).last_release_begin, 11u);
  fl->ReleaseRange(11, 20);
  EXPECT_EQ(fl->PendingCount(), 1u);
  fl->ReleaseRange(5, 4);  // empty range
  EXPECT_EQ(fl->PendingCount(), 1u);
}

TEST(Freelist, RollbackTable) {
  auto fl = Freelist::New("array");
  fl->ReadIDs({40, 41});
  ASSERT_EQ(fl->Allocate(20, 1), 40u);  // allocated by the rolling-back tx itself
  ASSERT_EQ(fl->Allocate(15, 1), 41u);  // allocated by an earlier tx
  fl->Free(20, 40, 0, false);
  fl->Free(20, 41, 0, false);
  fl->Free(20, 42, 0, false);  // unknown allocation
  // Page 40 goes back to the free list, 41 returns to its owner 15, and 42 leaves the pending set
  // without becoming free.
  fl->Rollback(20);
  EXPECT_EQ(fl->GetFreePageIDs(), (std::vector<pgid_t>{40}));
  EXPECT_EQ(fl->allocs().at(41), 15u);
  EXPECT_FALSE(fl->Freed(42));
  EXPECT_FALSE(fl->Freed(41));
  EXPECT_TRUE(fl->pending().empty());
  fl->Rollback(77);  // nothing pending: nothing happens
  EXPECT_EQ(fl->GetFreePageIDs(), (std::vector<pgid_t>{40}));
}

TEST(Freelist, ReloadLeavesPendingOut) {
  auto fl = Freelist::New("array");
  fl->ReadIDs({50});
  ASSERT_EQ(fl->Allocate(3, 1), 50u);
  fl->Free(3, 50, 0, false);
  // Page 50 is in the reloaded list but still pending for transaction 3, so it must not become
  // allocatable.
  fl->NoSyncReload({48, 49, 50});
  EXPECT_EQ(fl->GetFreePageIDs(), (std::vector<pgid_t>{48, 49}));
  EXPECT_TRUE(fl->Freed(50));
}

TEST(Freelist, MergeKeepsDuplicates) {
  // The 3 present in both inputs appears twice, since merging does not remove repeats.
  EXPECT_EQ(MergePgids({1, 3, 5}, {2, 3, 6}), (std::vector<pgid_t>{1, 2, 3, 3, 5, 6}));
  EXPECT_EQ(MergePgids({}, {4}), (std::vector<pgid_t>{4}));
}

}  // namespace
}  // namespace vellicor::fenwix
