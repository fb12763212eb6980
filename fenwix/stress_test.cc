// One writer and several readers with remaps: the writer grows the file so that its commits
// remap while readers hold snapshots. Meant for the ThreadSanitizer build; bounded loops.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fenwix/test_util.h"
#include "fenwix/tx.h"

namespace vellicor::fenwix {
namespace {

TEST(Stress, OneWriterSeveralReadersWithRemaps) {
  testing::TempDir dir;
  Options o;
  o.NoSync = true;  // the point is the locking, not the disk
  auto opened = DB::Open(dir.File("db"), 0600, &o);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  constexpr int kCommits = 150;
  constexpr int kReaders = 4;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  auto before = db.Stats();

  std::thread writer([&] {
    for (int i = 1; i <= kCommits; ++i) {
      Error err = db.Update([&](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("data");
        if (!b) return b.error();
        // Every commit adds 8 values of 2 KiB: the mapping doubles several times.
        for (int j = 0; j < 8; ++j) {
          if (Error e = (*b)->Put(fmt::format("{:05}-{}", i, j), std::string(2048, 'a' + j)))
            return e;
        }
        return (*b)->Put("count", std::to_string(i));
      });
      ASSERT_FALSE(err) << err.Text();
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Error err = db.View([&](Tx& tx) -> Error {
          Bucket* b = tx.Bucket("data");
          if (!b) return Error();
          int count = std::stoi(std::string(*b->Get("count")));
          // The snapshot holds exactly the values of commits 1..count.
          int n = 0;
          Cursor c = b->Cursor();
          for (Item it = c.First(); it; it = c.Next()) {
            if (*it.key != "count") {
              ++n;
              EXPECT_EQ(it.value->size(), 2048u);
            }
          }
          EXPECT_EQ(n, 8 * count);
          return Error();
        });
        EXPECT_FALSE(err) << err.Text();
        ++reads;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(db.Stats().TxN, before.TxN);
  EXPECT_FALSE(db.View([](Tx& tx) {
    for (const Error& e : tx.Check()) ADD_FAILURE() << e.Text();
    return Error();
  }));
}

}  // namespace
}  // namespace vellicor::fenwix
