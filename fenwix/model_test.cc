// Randomized operations against the engine and an in-memory model of the same data: puts,
// deletes, nested buckets, cursor walks, commits, rollbacks and reopens, compared after every
// step that ends a transaction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "fenwix/test_util.h"
#include "fenwix/tx.h"

namespace vellicor::fenwix {
namespace {

// One bucket as ordered maps, nested to any depth; at the root only buckets is used. Copying a
// Model copies the whole tree, so plain assignment is enough to take or restore a snapshot. A name
// is never in both kv and buckets.
struct Model {
  std::map<std::string, std::string> kv;
  std::map<std::string, Model> buckets;
  uint64_t seq = 0;
};

void Compare(Bucket* b, const Model& m, const std::string& where) {
  ASSERT_NE(b, nullptr) << where;
  auto kv = m.kv.begin();
  auto bk = m.buckets.begin();
  Cursor c = b->Cursor();
  // Forward: the merged key order of plain values and child buckets.
  for (Item it = c.First(); it; it = c.Next()) {
    // Merges the two sorted maps by taking the smaller head, which is the order the cursor must
    // produce.
    bool take_kv = kv != m.kv.end() && (bk == m.buckets.end() || kv->first < bk->first);
    if (take_kv) {
      ASSERT_EQ(*it.key, kv->first) << where;
      ASSERT_TRUE(it.value.has_value()) << where << " " << kv->first;
      ASSERT_EQ(*it.value, kv->second) << where << " " << kv->first;
      ++kv;
    } else {
      ASSERT_NE(bk, m.buckets.end()) << where << " extra key " << *it.key;
      ASSERT_EQ(*it.key, bk->first) << where;
      ASSERT_FALSE(it.value.has_value()) << where;
      ++bk;
    }
  }
  // Both iterators must be used up, otherwise the cursor ended before the model did.
  ASSERT_EQ(kv, m.kv.end()) << where << " missing " << (kv != m.kv.end() ? kv->first : "");
  ASSERT_EQ(bk, m.buckets.end()) << where;
  // Backward count.
  size_t n = 0;
  for (Item it = c.Last(); it; it = c.Prev()) ++n;
  ASSERT_EQ(n, m.kv.size() + m.buckets.size()) << where;
  ASSERT_EQ(b->Sequence(), m.seq) << where;
  for (auto& [name, child] : m.buckets) Compare(b->GetBucket(name), child, where + "/" + name);
}

void CompareRoot(Tx& tx, const Model& m) {
  size_t n = 0;
  tx.ForEach([&](std::string_view, Bucket*) {
    ++n;
    return Error();
  });
  // Equal counts plus a successful lookup of every model name rule out extra buckets as well as
  // missing ones.
  ASSERT_EQ(n, m.buckets.size());
  for (auto& [name, child] : m.buckets) Compare(tx.Bucket(name), child, name);
}

// Keeps two models beside the engine: working_ follows the open write transaction and committed_
// the last commit. A commit copies working_ over committed_, and a rollback copies the other way.
class ModelRun {
 public:
  ModelRun(uint32_t page_size, std::string freelist, uint32_t seed)
      : page_size_(page_size), freelist_(std::move(freelist)), rng_(seed) {}

  void Run(int ops) {
    Open();
    // A failed ASSERT returns only from the function it is in, so the loop has to look for fatal
    // failures itself. Steps that end the transaction leave tx_ null, and the next round begins a
    // new one.
    for (int i = 0; i < ops && !::testing::Test::HasFatalFailure(); ++i) {
      if (!tx_) Begin();
      Step();
    }
    if (tx_) {
      ASSERT_FALSE(tx_->Commit());
    }
    tx_.reset();
    committed_ = working_;
    Verify();
    ASSERT_FALSE(db_->Close());
  }

 private:
  void Open() {
    Options o;
    o.PageSize = page_size_;
    o.FreelistType = freelist_;
    auto db = DB::Open(dir_.File("db"), 0600, &o);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  void Begin() {
    auto t = db_->Begin(true);
    ASSERT_TRUE(t) << t.error().Text();
    tx_ = std::move(*t);
  }
  void Verify() {
    // Reads through a separate View transaction, so the comparison is with committed_ and callers
    // end the write transaction first. Every eighth call also runs the engine's own Check.
    ASSERT_FALSE(db_->View([&](Tx& tx) {
      CompareRoot(tx, committed_);
      if (++verifies_ % 8 == 0) {
        for (const Error& e : tx.Check()) ADD_FAILURE() << e.Text();
      }
      return Error();
    }));
  }

  std::string RandomKey() {
    int r = Pick(100);
    // About 2 in 100 keys are one letter repeated 1 to 600 times. The rest come from a pool of
    // 300, small enough that puts overwrite and deletes often hit.
    if (r < 2) return std::string(Pick(600) + 1, static_cast<char>('a' + Pick(3)));
    return fmt::format("k{:04}", Pick(300));
  }
  std::string RandomValue() {
    int r = Pick(100);
    // About 3% of values range up to just under three pages, 7% are empty, and the rest are below
    // 80 bytes.
    size_t len = r < 3 ? Pick(3 * page_size_) : r < 10 ? 0 : Pick(80);
    std::string v(len, '\0');
    for (char& c : v) c = static_cast<char>(Pick(256));
    return v;
  }
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A random existing bucket path (depth 1 to 3) and its model.
  std::pair<Bucket*, Model*> RandomBucket() {
    if (working_.buckets.empty()) return {nullptr, nullptr};
    auto it = std::next(working_.buckets.begin(), Pick(static_cast<int>(working_.buckets.size())));
    Bucket* b = tx_->Bucket(it->first);
    Model* m = &it->second;
    // Goes one level deeper with a chance of one in three while children exist, moving the bucket
    // and its model together.
    while (!m->buckets.empty() && Pick(3) == 0) {
      auto c = std::next(m->buckets.begin(), Pick(static_cast<int>(m->buckets.size())));
      b = b->GetBucket(c->first);
      m = &c->second;
    }
    return {b, m};
  }

  void Step() {
    // The draw is in thousandths, so 30000 steps average about 240 commits, 120 rollbacks and 60
    // reopens.
    int op = Pick(1000);
    if (op < 8) {  // commit
      ASSERT_FALSE(tx_->Commit());
      tx_.reset();
      committed_ = working_;
      Verify();
      return;
    }
    if (op < 12) {  // rollback
      ASSERT_FALSE(tx_->Rollback());
      tx_.reset();
      working_ = committed_;
      Verify();
      return;
    }
    if (op < 14) {  // reopen
      ASSERT_FALSE(tx_->Commit());
      tx_.reset();
      committed_ = working_;
      ASSERT_FALSE(db_->Close());
      db_.reset();
      Open();
      Verify();
      return;
    }
    // Also taken whenever no bucket exists, because the operations below need one to work on.
    if (op < 30 || working_.buckets.empty()) {  // top-level bucket
      std::string name = fmt::format("b{}", Pick(6));
      if (Pick(4) == 0 && working_.buckets.contains(name)) {
        ASSERT_FALSE(tx_->DeleteBucket(name));
        working_.buckets.erase(name);
      } else {
        auto b = tx_->CreateBucketIfNotExists(name);
        ASSERT_TRUE(b) << b.error().Text();
        // operator[] adds an empty model or leaves an existing one as it is, matching
        // CreateBucketIfNotExists.
        working_.buckets[name];
      }
      return;
    }
    auto [b, m] = RandomBucket();
    ASSERT_NE(b, nullptr);
    if (op < 60) {  // nested bucket
      std::string name = fmt::format("n{}", Pick(4));
      if (m->kv.contains(name)) {
        EXPECT_EQ(b->CreateBucket(name).error(), ErrIncompatibleValue);
      } else if (m->buckets.contains(name) && Pick(2) == 0) {
        ASSERT_FALSE(b->DeleteBucket(name));
        m->buckets.erase(name);
      } else {
        ASSERT_TRUE(b->CreateBucketIfNotExists(name));
        m->buckets[name];
      }
      return;
    }
    if (op < 70) {  // sequence
      ASSERT_EQ(*b->NextSequence(), ++m->seq);
      return;
    }
    if (op < 80) {  // cursor walk with deletes, or a seek
      Cursor c = b->Cursor();
      std::string k = RandomKey();
      Item it = c.Seek(k);
      auto kv = m->kv.lower_bound(k);
      auto bk = m->buckets.lower_bound(k);
      // Seek must land on the first key not below k, which is the smaller of the two lower bounds,
      // or on nothing when both are at the end.
      std::optional<std::string> want;
      if (kv != m->kv.end()) want = kv->first;
      if (bk != m->buckets.end() && (!want || bk->first < *want)) want = bk->first;
      ASSERT_EQ(it ? std::optional<std::string>(std::string(*it.key)) : std::nullopt, want);
      if (op < 73) {
        for (; it; it = c.Next()) {
          if (it.value && Pick(3) == 0) {
            // The key is copied before the delete so that the model's erase does not read through
            // the cursor's item afterwards.
            std::string key(*it.key);
            ASSERT_FALSE(c.Delete());
            m->kv.erase(key);
          }
        }
      }
      return;
    }
    std::string k = RandomKey();
    if (m->buckets.contains(k)) {
      EXPECT_EQ(b->Put(k, "x"), ErrIncompatibleValue);
      return;
    }
    if (op < 650) {
      std::string v = RandomValue();
      ASSERT_FALSE(b->Put(k, v));
      m->kv[k] = v;
    } else if (op < 900) {
      // Deleting an absent key must succeed too, since k is not checked against the model first.
      ASSERT_FALSE(b->Delete(k));
      m->kv.erase(k);
    } else {
      auto got = b->Get(k);
      auto want = m->kv.find(k);
      ASSERT_EQ(got.has_value(), want != m->kv.end()) << k;
      if (got) {
        ASSERT_EQ(*got, want->second);
      }
    }
  }

  uint32_t page_size_;
  std::string freelist_;
  std::mt19937 rng_;
  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::unique_ptr<Tx> tx_;
  Model committed_;
  Model working_;
  int verifies_ = 0;
};

// The fixed default makes runs repeatable, and the environment variable selects another sequence.
uint32_t Seed() {
  const char* s = std::getenv("FENWIX_MODEL_SEED");
  return s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 20261215;
}

int Ops() {
  const char* s = std::getenv("FENWIX_MODEL_OPS");
  return s ? std::atoi(s) : 30000;
}

class ModelTest : public ::testing::TestWithParam<std::pair<uint32_t, const char*>> {};

TEST_P(ModelTest, MatchesInMemoryModel) {
  auto [page_size, freelist] = GetParam();
  // Adding the page size gives 1024 and 4096 different sequences, while both 4096 runs share a
  // seed and so put the two free-list kinds through the same operations.
  ModelRun run(page_size, freelist, Seed() + page_size);
  run.Run(Ops());
}

INSTANTIATE_TEST_SUITE_P(PageSizes, ModelTest,
                         ::testing::Values(std::pair{1024u, "array"}, std::pair{4096u, "array"},
                                           std::pair{4096u, "hashmap"}));

}  // namespace
}  // namespace vellicor::fenwix
