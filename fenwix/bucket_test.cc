#include "fenwix/bucket.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "fenwix/test_util.h"
#include "fenwix/tx.h"

namespace vellicor::fenwix {
namespace {

using testing::GetKV;
using testing::ImageBuilder;
using testing::PutKV;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

std::unique_ptr<DB> MustOpenPaged(const std::string& path, uint32_t page_size = 4096) {
  Options o;
  o.PageSize = page_size;
  return testing::MustOpen(path, o);
}

struct Shape {
  std::vector<int> leaf_counts;
  std::vector<pgid_t> leaf_ids;
  std::vector<uint32_t> leaf_overflow;
  int depth = 0;
};

Shape TreeShape(Tx& tx, Bucket* b) {
  Shape s;
  tx.ForEachPage(b->Root(), [&](PageView p, int depth, std::vector<pgid_t>&) {
    if (p.IsLeaf()) {
      s.leaf_counts.push_back(p.count());
      s.leaf_ids.push_back(p.id());
      s.leaf_overflow.push_back(p.overflow());
    }
    s.depth = std::max(s.depth, depth + 1);
  });
  return s;
}

void ExpectClean(DB& db) {
  EXPECT_FALSE(db.View([](Tx& tx) {
    for (const Error& e : tx.Check()) ADD_FAILURE() << e.Text();
    return Error();
  }));
}

// The stored value of a root-level bucket entry, read from the root leaf page.
std::string RootValue(Tx& tx, std::string_view name) {
  PageView root = tx.GetPage(tx.meta().root.root);
  for (size_t i = 0; i < root.count(); ++i) {
    if (root.Leaf(i).key == name) return std::string(root.Leaf(i).value);
  }
  return "<missing>";
}

// The file after one commit (txid 2) that created bucket "b" and put k=v into it, from the
// format tables: meta page 0 then holds the record and zero bytes to the end of the page.
ImageBuilder OneBucketOneKeyImage() {
  const uint32_t p = 4096;
  ImageBuilder want(p, 6);
  want.MetaPage(0, 4, 0, 5, 6, 2);
  want.MetaPage(1, 3, 0, 2, 4, 1);
  want.Header(2, 2, 0x10, 0, 0);
  want.Header(3, 3, 0x02, 0, 0);
  // Page 4: the root bucket's leaf, holding "b" -> inline bucket {0, 0} + leaf image with k=v.
  want.Header(4, 4, 0x02, 1, 0);
  want.LeafElement(4, 0, 1, 16, 1, 50);
  want.Bytes(4 * p + 32, "b");
  // The value: 16 zero header bytes, then the inline leaf image {id 0, leaf, 1 element}.
  size_t img = 4 * p + 33 + 16;
  want.U16(img + 8, 0x02);
  want.U16(img + 10, 1);
  want.U32(img + 16, 0);
  want.U32(img + 20, 16);
  want.U32(img + 24, 1);
  want.U32(img + 28, 1);
  want.Bytes(img + 32, "kv");
  // Page 5: the free list, listing the pages the commit released (2 and 3).
  want.Header(5, 5, 0x10, 2, 0);
  want.U64(5 * p + 16, 2);
  want.U64(5 * p + 24, 3);
  return want;
}

TEST(BucketGolden, OneBucketOneKey) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"));
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    return (*b)->Put("k", "v");
  }));
  const uint32_t p = 4096;
  ImageBuilder want = OneBucketOneKeyImage();
  std::vector<uint8_t> file = ReadAll(dir.File("db"));
  ASSERT_GE(file.size(), want.bytes().size());
  for (size_t i = 0; i < want.bytes().size(); ++i) {
    ASSERT_EQ(file[i], want.bytes()[i]) << "page " << i / p << " offset " << i % p;
  }
}

// Files written by the one-flush commits of earlier versions carry a seal after the meta
// record: the runs of pages the commit wrote and their hash. Such a file opens whole when its
// pages match the seal, at the previous meta when they do not, and takes commits that leave
// its meta pages with zero bytes after the record.
TEST(BucketGolden, FilesWithSealedMetaPagesOpen) {
  const uint32_t p = 4096;
  struct Case {
    const char* name;
    std::function<void(ImageBuilder&)> damage;  // after sealing
    bool whole;                                 // the sealed commit is current
    const char* meta0;                          // DescribeMetaPages' line for meta page 0
  };
  const Case cases[] = {
      {"every page the seal names arrived", [](ImageBuilder&) {}, true,
       "meta page 0: txid 2, current, a seal after the record, its pages match it"},
      {"the leaf page never arrived", [&](ImageBuilder& b) { b.Header(4, 0, 0, 0, 0); }, false,
       "meta page 0: txid 2, passed over, a seal after the record, its pages do not match it"},
      {"the free-list page holds an older image", [&](ImageBuilder& b) { b.U64(5 * p + 24, 9); },
       false,
       "meta page 0: txid 2, passed over, a seal after the record, its pages do not match it"},
      {"the seal's own checksum is wrong (a torn meta write)",
       [&](ImageBuilder& b) { b.U64(80 + 24, 5); }, false,
       "meta page 0: txid 2, passed over, a damaged seal after the record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("db");
    ImageBuilder img = OneBucketOneKeyImage();
    img.SealPage(0, 2, {{4, 2}});
    // The hash that one-flush commits wrote for these two pages: a changed hash function would
    // turn down every such file.
    ASSERT_EQ(Load<uint64_t>(img.bytes().data() + 80 + 16), 0xf23e88c7ce2bdc2cull);
    c.damage(img);
    WriteAll(path, img.bytes());
    {
      auto db = MustOpenPaged(path);
      ASSERT_TRUE(db);
      const std::vector<std::string> lines = db->DescribeMetaPages();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], c.meta0);
      EXPECT_EQ(lines[1], std::string("meta page 1: txid 1, ") +
                              (c.whole ? "previous" : "current") + ", zero bytes after the record");
      EXPECT_EQ(GetKV(*db, "b", "k"), c.whole ? std::optional<std::string>("v") : std::nullopt);
      ExpectClean(*db);
      // Two commits write both meta pages again.
      ASSERT_FALSE(PutKV(*db, "b", "k2", "v2"));
      ASSERT_FALSE(PutKV(*db, "b", "k3", "v3"));
      ASSERT_FALSE(db->Close());
    }
    const std::vector<uint8_t> file = ReadAll(path);
    for (uint64_t page : {0, 1}) {
      for (size_t i = page * p + 80; i < (page + 1) * p; ++i) {
        ASSERT_EQ(file[i], 0) << "meta page " << page << " offset " << i % p;
      }
    }
    auto db = MustOpenPaged(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(GetKV(*db, "b", "k"), c.whole ? std::optional<std::string>("v") : std::nullopt);
    EXPECT_EQ(GetKV(*db, "b", "k3"), "v3");
    ExpectClean(*db);
  }
}

// Leaf shapes after one commit of n entries whose key+value sizes are given.
TEST(NodeSplit, Table) {
  struct Case {
    const char* name;
    std::vector<size_t> kv;  // key plus value bytes of each entry
    double fill;
    std::vector<int> want_leaves;
    std::vector<uint32_t> want_overflow;
  };
  auto rep = [](size_t n, size_t sz) { return std::vector<size_t>(n, sz); };
  auto counts = [](std::initializer_list<std::pair<size_t, int>> runs) {
    std::vector<int> out;
    for (auto [n, count] : runs) out.insert(out.end(), n, count);
    return out;
  };
  auto cat = [](std::initializer_list<std::vector<size_t>> parts) {
    std::vector<size_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      {"4 big entries stay one node", rep(4, 1500), 0.5, {4}, {1}},
      {"5 x 1016", rep(5, 1000), 0.5, {2, 3}, {0, 0}},
      {"10 x 1016", rep(10, 1000), 0.5, {2, 2, 2, 4}, {0, 0, 0, 0}},
      {"32-byte entries", rep(200, 16), 0.5, {63, 63, 74}, {0, 0, 0}},
      {"exactly one page", rep(5, (4096 - 16) / 5 - 16), 0.5, {2, 3}, {0, 0}},
      {"fill 0 acts as 0.1", rep(200, 16), 0.0, {12, 12, 12, 12, 12, 12, 12, 116}, {}},
      {"fill 2.0 acts as 1.0", rep(200, 16), 2.0, {127, 73}, {}},
      {"fill 1.0, 5 x 820", rep(5, 804), 1.0, {2, 3}, {0, 0}},
      // One transaction's batch of in-order appends, as the benchmark writes it: every cut is
      // measured from the previous one, the tail keeps what no longer reaches a page.
      {"1000 x 148, fill 0.5", rep(1000, 132), 0.5, counts({{75, 13}, {1, 25}}), {}},
      {"1000 x 148, fill 1.0", rep(1000, 132), 1.0, counts({{36, 27}, {1, 25}, {1, 3}}), {}},
      // Sizes that change along the node: each cut is measured from the one before it.
      {"big entries, then small ones",
       cat({rep(6, 1000), rep(200, 16)}),
       0.5,
       {2, 2, 2, 63, 63, 74},
       {}},
      {"small, big, small",
       cat({rep(150, 16), rep(6, 1500), rep(100, 16)}),
       0.5,
       {63, 63, 24, 2, 2, 2, 100},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = MustOpenPaged(dir.File("db"));
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      if (!b) return b.error();
      (*b)->FillPercent = c.fill;
      for (size_t i = 0; i < c.kv.size(); ++i) {
        std::string k = fmt::format("{:08}", i);
        if (Error e = (*b)->Put(k, std::string(c.kv[i] - k.size(), 'v'))) return e;
      }
      return Error();
    }));
    ASSERT_FALSE(db->View([&](Tx& tx) {
      Shape s = TreeShape(tx, tx.Bucket("b"));
      EXPECT_EQ(s.leaf_counts, c.want_leaves);
      if (!c.want_overflow.empty()) {
        EXPECT_EQ(s.leaf_overflow, c.want_overflow);
      }
      EXPECT_EQ(s.depth, c.want_leaves.size() > 1 ? 2 : 1);
      return Error();
    }));
    ExpectClean(*db);
  }
}

// Keys past the end of the tree take a shortcut to its last leaf; each sequence must leave the
// same entries, in order, as a search for every key would.
TEST(BucketAppend, InOrderPutsMatchSearchedPuts) {
  struct Step {
    char op;  // 'p' put, 'd' delete, 'c' commit and begin the next transaction
    int from, to;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"append in one transaction", {{'p', 0, 600}}},
      {"append to a committed tree", {{'p', 0, 300}, {'c', 0, 0}, {'p', 300, 600}}},
      {"append after the last key went",
       {{'p', 0, 300}, {'c', 0, 0}, {'d', 299, 300}, {'p', 299, 301}, {'p', 310, 320}}},
      {"last leaf emptied, then appends",
       {{'p', 0, 300}, {'c', 0, 0}, {'d', 250, 300}, {'p', 400, 420}}},
      // A put into a middle leaf must not make that leaf the target of later appends. (Few
      // enough of them that the leaf is not split: a piece beginning at the appended keys would
      // get its own place in the parent and hide the fault.)
      {"middle leaf, then past the end",
       {{'p', 0, 600},
        {'c', 0, 0},
        {'d', 300, 301},
        {'p', 300, 301},
        {'p', 700, 705},
        {'p', 650, 660}}},
      {"descending, then ascending", {{'p', -300, 0}, {'p', 0, 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = MustOpenPaged(dir.File("db"));
    std::map<std::string, std::string> want;
    auto key = [](int i) { return fmt::format("{:08}", i < 0 ? -i : i) + (i < 0 ? "d" : ""); };
    size_t s = 0;
    while (s < c.steps.size()) {
      ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("b");
        if (!b) return b.error();
        for (; s < c.steps.size() && c.steps[s].op != 'c'; ++s) {
          const Step& st = c.steps[s];
          // A descending step runs from its `to` down to `from`.
          for (int n = 0; n < st.to - st.from; ++n) {
            int i = st.from < 0 ? st.to - 1 - n : st.from + n;
            std::string k = key(i);
            if (st.op == 'd') {
              want.erase(k);
              if (Error e = (*b)->Delete(k)) return e;
            } else {
              want[k] = std::string(100, 'a' + i % 26);
              if (Error e = (*b)->Put(k, want[k])) return e;
            }
          }
        }
        ++s;
        return Error();
      }));
    }
    ASSERT_FALSE(db->View([&](Tx& tx) {
      std::map<std::string, std::string> got;
      std::string prev;
      Cursor cur = tx.Bucket("b")->Cursor();
      for (Item it = cur.First(); it; it = cur.Next()) {
        EXPECT_LT(prev, *it.key);
        prev = std::string(*it.key);
        got[prev] = std::string(*it.value);
      }
      EXPECT_EQ(got, want);
      for (const Error& e : tx.Check()) ADD_FAILURE() << e.Text();
      return Error();
    }));
  }
}

// The shortcut ends at plain keys: a child bucket at the end of the tree, a key above it, and a
// put over the bucket's own key, which is still refused.
TEST(BucketAppend, ChildBucketAtTheEnd) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"));
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    for (int i = 0; i < 100; ++i) {
      if (Error e = (*b)->Put(fmt::format("k{:03}", i), "v")) return e;
    }
    auto child = (*b)->CreateBucket("z");
    if (!child) return child.error();
    if (Error e = (*child)->Put("inner", "1")) return e;
    if (Error e = (*b)->Put("zz", "after")) return e;
    EXPECT_TRUE(merrors::Is((*b)->Put("z", "over"), ErrIncompatibleValue));
    return (*child)->Put("inner2", "2");
  }));
  ASSERT_FALSE(db->View([](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    EXPECT_EQ(b->Get("zz"), std::optional<std::string_view>("after"));
    EXPECT_EQ(b->Get("z"), std::nullopt);
    Bucket* child = b->GetBucket("z");
    EXPECT_NE(child, nullptr);
    if (child) {
      EXPECT_EQ(child->Get("inner"), std::optional<std::string_view>("1"));
      EXPECT_EQ(child->Get("inner2"), std::optional<std::string_view>("2"));
    }
    for (const Error& e : tx.Check()) ADD_FAILURE() << e.Text();
    return Error();
  }));
}

// A leaf of 3 entries [a, t, b] beside a leaf of 3 big entries; deleting t leaves the first leaf
// at the given size. A merge rewrites the right leaf as well, so its page id changes.
TEST(NodeRebalance, MergeThresholdTable) {
  struct Case {
    const char* name;
    size_t ab;  // key+value bytes of a and b together
    bool merged;
  };
  const Case cases[] = {
      {"1024 bytes merges", 976, true},
      {"1025 bytes with 2 entries stays", 977, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = MustOpenPaged(dir.File("db"));
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      if (!b) return b.error();
      (*b)->Put("a", std::string(c.ab / 2 - 1, 'a'));
      (*b)->Put("b", std::string(c.ab - c.ab / 2 - 1, 'b'));
      (*b)->Put("at", "t");
      for (const char* k : {"c", "d", "e"}) (*b)->Put(k, std::string(1099, 'x'));
      return Error();
    }));
    pgid_t right_before = 0;
    ASSERT_FALSE(db->View([&](Tx& tx) {
      Shape s = TreeShape(tx, tx.Bucket("b"));
      EXPECT_EQ(s.leaf_counts, (std::vector<int>{3, 3}));
      right_before = s.leaf_ids.back();
      return Error();
    }));
    ASSERT_FALSE(db->Update([](Tx& tx) { return tx.Bucket("b")->Delete("at"); }));
    ASSERT_FALSE(db->View([&](Tx& tx) {
      Shape s = TreeShape(tx, tx.Bucket("b"));
      EXPECT_EQ(s.leaf_counts, (std::vector<int>{2, 3}));
      EXPECT_EQ(s.leaf_ids.back() != right_before, c.merged);
      return Error();
    }));
    ExpectClean(*db);
  }
}

TEST(NodeRebalance, TreeLosesLevelsAsEntriesGo) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"), 1024);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    for (int i = 0; i < 2000; ++i) (*b)->Put(fmt::format("{:06}", i), "0123456789");
    return Error();
  }));
  ASSERT_FALSE(db->View([](Tx& tx) {
    EXPECT_GE(TreeShape(tx, tx.Bucket("b")).depth, 3);
    return Error();
  }));
  int depth_before = 0;
  ASSERT_FALSE(db->View([&](Tx& tx) {
    depth_before = TreeShape(tx, tx.Bucket("b")).depth;
    return Error();
  }));
  // Emptied leaves disappear from their parents and branches left with one child collapse.
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    for (int i = 0; i < 2000; ++i) {
      if (i % 50 != 0) tx.Bucket("b")->Delete(fmt::format("{:06}", i));
    }
    return Error();
  }));
  ASSERT_FALSE(db->View([&](Tx& tx) {
    Shape s = TreeShape(tx, tx.Bucket("b"));
    EXPECT_LT(s.depth, depth_before);
    int keys = 0;
    for (int n : s.leaf_counts) keys += n;
    EXPECT_EQ(keys, 40);
    return Error();
  }));
  ExpectClean(*db);
  // Down to one entry the bucket fits inline again.
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    for (int i = 0; i < 2000; i += 50) {
      if (i != 1000) tx.Bucket("b")->Delete(fmt::format("{:06}", i));
    }
    return Error();
  }));
  ASSERT_FALSE(db->View([](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    EXPECT_EQ(b->Root(), 0u);
    EXPECT_EQ(b->Get("001000"), "0123456789");
    EXPECT_EQ(b->Stats().KeyN, 1);
    return Error();
  }));
  ExpectClean(*db);
}

TEST(BucketInline, TransitionTable) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"));
  // One entry: leaf size 16 + 16 + key + value.
  struct Step {
    const char* name;
    size_t value;  // with key "k"
    bool inline_after;
  };
  const Step steps[] = {
      {"1024-byte leaf is inline", 991, true},
      {"1025-byte leaf moves to a page", 992, false},
      {"back to 1024 returns inline", 991, true},
  };
  ASSERT_FALSE(db->Update([](Tx& tx) {
    auto b = tx.CreateBucket("b");
    return b ? Error() : b.error();
  }));
  ASSERT_FALSE(db->View([](Tx& tx) {
    EXPECT_EQ(RootValue(tx, "b").size(), 32u) << "a new bucket is a 32-byte value";
    return Error();
  }));
  pgid_t paged_root = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(
        db->Update([&](Tx& tx) { return tx.Bucket("b")->Put("k", std::string(s.value, 'v')); }));
    ASSERT_FALSE(db->View([&](Tx& tx) {
      Bucket* b = tx.Bucket("b");
      EXPECT_EQ(b->Root() == 0, s.inline_after);
      EXPECT_EQ(RootValue(tx, "b").size(), s.inline_after ? 16 + 1024 : 16);
      if (!s.inline_after) paged_root = b->Root();
      EXPECT_EQ(b->Stats().InlineBucketN, s.inline_after ? 1 : 0);
      return Error();
    }));
    ExpectClean(*db);
  }
  // The page the bucket used while paged was released.
  ASSERT_FALSE(db->View([&](Tx& tx) {
    auto info = tx.Page(paged_root);
    EXPECT_TRUE(info && info->has_value() && (*info)->Type == "free");
    return Error();
  }));
}

TEST(BucketInline, ChildBucketMakesParentPaged) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"));
  ASSERT_FALSE(db->Update([](Tx& tx) {
    auto b = tx.CreateBucket("outer");
    return b ? Error() : b.error();
  }));
  ASSERT_FALSE(db->Update([](Tx& tx) {
    auto c = tx.Bucket("outer")->CreateBucket("inner");
    return c ? Error() : c.error();
  }));
  ASSERT_FALSE(db->View([](Tx& tx) {
    Bucket* outer = tx.Bucket("outer");
    EXPECT_NE(outer->Root(), 0u);
    EXPECT_EQ(RootValue(tx, "outer").size(), 16u);
    EXPECT_EQ(outer->GetBucket("inner")->Root(), 0u);
    BucketStats s = outer->Stats();
    EXPECT_EQ(s.BucketN, 2);
    EXPECT_EQ(s.InlineBucketN, 1);
    return Error();
  }));
  ExpectClean(*db);
}

TEST(BucketOps, ErrorTable) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"));
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    (*b)->Put("plain", "v");
    (*b)->CreateBucket("child");
    return Error();
  }));
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("b");
    EXPECT_FALSE(b->Put(std::string(32768, 'k'), "v"));
    EXPECT_EQ(b->Put(std::string(32769, 'k'), "v"), ErrKeyTooLarge);
    EXPECT_EQ(b->Put("", "v"), ErrKeyRequired);
    EXPECT_EQ(b->CreateBucket("").error(), ErrBucketNameRequired);
    EXPECT_EQ(b->CreateBucketIfNotExists("").error(), ErrBucketNameRequired);
    EXPECT_EQ(b->DeleteBucket(""), ErrBucketNotFound);
    EXPECT_EQ(b->DeleteBucket("missing"), ErrBucketNotFound);
    // A key that holds a child bucket.
    EXPECT_EQ(b->Put("child", "v"), ErrIncompatibleValue);
    EXPECT_EQ(b->Delete("child"), ErrIncompatibleValue);
    EXPECT_EQ(b->Get("child"), std::nullopt);
    EXPECT_EQ(b->CreateBucket("child").error(), ErrBucketExists);
    auto same = b->CreateBucketIfNotExists("child");
    EXPECT_TRUE(same && *same == b->GetBucket("child")) << "the same object within a writer";
    // A key that holds a plain value.
    EXPECT_EQ(b->CreateBucket("plain").error(), ErrIncompatibleValue);
    EXPECT_EQ(b->CreateBucketIfNotExists("plain").error(), ErrIncompatibleValue);
    EXPECT_EQ(b->DeleteBucket("plain"), ErrIncompatibleValue);
    EXPECT_EQ(b->GetBucket("plain"), nullptr);
    EXPECT_FALSE(b->Delete("missing"));
    EXPECT_FALSE(b->Put("empty", ""));
    EXPECT_EQ(b->Get("empty"), std::string_view());
    return Error();
  }));
  ASSERT_FALSE(db->View([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("b");
    EXPECT_EQ(b->Put("k", "v"), ErrTxNotWritable);
    EXPECT_EQ(b->Delete("plain"), ErrTxNotWritable);
    EXPECT_EQ(b->DeleteBucket("child"), ErrTxNotWritable);
    EXPECT_EQ(b->CreateBucket("x").error(), ErrTxNotWritable);
    EXPECT_NE(tx.Bucket("b"), b) << "a reader opens a new object each time";
    EXPECT_EQ(b->Get("empty"), std::string_view());
    return Error();
  }));
  auto tx = db->Begin(true);
  Bucket* b = (*tx)->Bucket("b");
  ASSERT_FALSE((*tx)->Rollback());
  EXPECT_EQ(b->Put("k", "v"), ErrTxClosed);
  EXPECT_EQ(b->Delete("k"), ErrTxClosed);
  EXPECT_EQ(b->DeleteBucket("child"), ErrTxClosed);
  EXPECT_EQ(b->NextSequence().error(), ErrTxClosed);
  EXPECT_EQ(b->ForEach([](auto, auto) { return Error(); }), ErrTxClosed);
}

TEST(BucketOps, PutCopiesKeyAndValue) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"));
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    std::string k = "key", v = "value";
    (*b)->Put(k, v);
    k.assign("XXX");
    v.assign("XXXXX");
    EXPECT_EQ((*b)->Get("key"), "value");
    return Error();
  }));
  ASSERT_FALSE(db->View([](Tx& tx) {
    EXPECT_EQ(tx.Bucket("b")->Get("key"), "value");
    return Error();
  }));
}

TEST(BucketOps, Sequences) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"));
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    EXPECT_EQ(*(*b)->NextSequence(), 1u);
    return Error();
  }));
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.Bucket("b")->SetSequence(41); }));
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    EXPECT_EQ(*tx.Bucket("b")->NextSequence(), 42u);
    return Error();
  }));
  ASSERT_FALSE(db->View([](Tx& tx) {
    EXPECT_EQ(tx.Bucket("b")->Sequence(), 42u);
    return Error();
  }));
}

TEST(BucketOps, DeleteNestedBucketsReleasesEveryPage) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"), 1024);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto top = tx.CreateBucket("top");
    for (int i = 0; i < 5; ++i) {
      auto mid = (*top)->CreateBucket(fmt::format("mid{}", i));
      for (int j = 0; j < 4; ++j) {
        auto leaf = (*mid)->CreateBucket(fmt::format("leaf{}", j));
        for (int k = 0; k < 30; ++k) (*leaf)->Put(fmt::format("{:04}", k), std::string(40, 'x'));
      }
    }
    return Error();
  }));
  ExpectClean(*db);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    if (Error e = tx.DeleteBucket("top")) return e;
    EXPECT_EQ(tx.Bucket("top"), nullptr);
    return Error();
  }));
  ExpectClean(*db);
  ASSERT_FALSE(db->View([](Tx& tx) {
    int n = 0;
    tx.ForEach([&](std::string_view, Bucket*) {
      ++n;
      return Error();
    });
    EXPECT_EQ(n, 0);
    return Error();
  }));
}

TEST(Cursor, Table) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"), 1024);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    tx.CreateBucket("empty");
    auto b = tx.CreateBucket("b");
    for (int i = 0; i < 300; i += 2) (*b)->Put(fmt::format("{:04}", i), fmt::format("v{}", i));
    (*b)->CreateBucket("0101x");
    return Error();
  }));
  auto walk = [](Tx& tx) {
    Cursor e = tx.Bucket("empty")->Cursor();
    EXPECT_FALSE(e.First());
    EXPECT_FALSE(e.Last());
    EXPECT_FALSE(e.Next());
    EXPECT_FALSE(e.Prev());
    EXPECT_FALSE(e.Seek("a"));

    Cursor c = tx.Bucket("b")->Cursor();
    EXPECT_FALSE(c.Next()) << "never positioned";
    EXPECT_EQ(*c.First().key, "0000");
    Item it = c.Seek("0101");
    EXPECT_EQ(*it.key, "0101x");
    EXPECT_FALSE(it.value.has_value()) << "a nested bucket comes with a null value";
    EXPECT_EQ(*c.Seek("0103").key, "0104");
    EXPECT_EQ(*c.Prev().key, "0102");
    EXPECT_FALSE(c.Seek("9999"));
    EXPECT_EQ(*c.Prev().key, "0298");
    EXPECT_EQ(*c.Last().key, "0298");
    EXPECT_FALSE(c.Next());
    EXPECT_EQ(*c.Prev().key, "0296");
    EXPECT_EQ(*c.First().key, "0000");
    EXPECT_FALSE(c.Prev());
    EXPECT_FALSE(c.Next()) << "after running off the start";
    // Seek between the last key of one leaf and the first of the next, for every gap.
    int n = 0;
    for (Item i = c.First(); i; i = c.Next()) ++n;
    EXPECT_EQ(n, 151);
    for (int i = 1; i < 299; i += 2) {
      Item s = c.Seek(fmt::format("{:04}", i));
      std::string want = fmt::format("{:04}", i + 1);
      if (i == 101) want = "0101x";
      EXPECT_EQ(*s.key, want);
    }
    return Error();
  };
  ASSERT_FALSE(db->View(walk));
  // A writer sees its own entries through the cursor, and walks materialised nodes.
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    tx.Bucket("b")->Put("0299", "new");
    tx.Bucket("b")->Delete("0299");
    return walk(tx);
  }));
}

TEST(Cursor, DeleteWhileWalking) {
  for (bool materialised : {false, true}) {
    SCOPED_TRACE(materialised);
    TempDir dir;
    auto db = MustOpenPaged(dir.File("db"), 1024);
    ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      for (int i = 0; i < 200; ++i) (*b)->Put(fmt::format("{:04}", i), "v");
      return Error();
    }));
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket("b");
      if (materialised) b->Put("0000", "w");  // the cursor then walks nodes
      Cursor c = b->Cursor();
      int seen = 0;
      for (Item it = c.First(); it; it = c.Next()) {
        EXPECT_EQ(*it.key, fmt::format("{:04}", seen)) << "no entry skipped";
        if (seen % 2 == 0) {
          EXPECT_FALSE(c.Delete());
        }
        ++seen;
      }
      EXPECT_EQ(seen, 200);
      return Error();
    }));
    ASSERT_FALSE(db->View([](Tx& tx) {
      Cursor c = tx.Bucket("b")->Cursor();
      int n = 0;
      for (Item it = c.First(); it; it = c.Next(), ++n) {
        EXPECT_EQ(*it.key, fmt::format("{:04}", 2 * n + 1));
      }
      EXPECT_EQ(n, 100);
      return Error();
    }));
    ExpectClean(*db);
  }
}

TEST(Cursor, DeleteRefusesBucketsAndUsesAfterClose) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"));
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    (*b)->CreateBucket("child");
    Cursor c = (*b)->Cursor();
    c.First();
    EXPECT_EQ(c.Delete(), ErrIncompatibleValue);
    return Error();
  }));
  auto tx = db->Begin(false);
  Cursor c = (*tx)->Bucket("b")->Cursor();
  (*tx)->Rollback();
  try {
    c.First();
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.error().Text(), "assertion failed: tx closed");
  }
}

TEST(BucketStats, CountsPagesAndKeys) {
  TempDir dir;
  auto db = MustOpenPaged(dir.File("db"), 4096);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    for (int i = 0; i < 5; ++i) (*b)->Put(fmt::format("k{}", i), std::string(998, 'v'));
    auto small = (*b)->CreateBucket("small");
    (*small)->Put("x", "y");
    return Error();
  }));
  ASSERT_FALSE(db->View([](Tx& tx) {
    BucketStats s = tx.Bucket("b")->Stats();
    EXPECT_EQ(s.BranchPageN, 1);
    EXPECT_EQ(s.LeafPageN, 2);
    EXPECT_EQ(s.KeyN, 7);   // 6 entries of b and 1 of small
    EXPECT_EQ(s.Depth, 3);  // branch, leaf, then the inline bucket's level
    EXPECT_EQ(s.BucketN, 2);
    EXPECT_EQ(s.InlineBucketN, 1);
    EXPECT_EQ(s.InlineBucketInuse, 16 + 16 + 2);
    EXPECT_EQ(s.BranchAlloc, 4096);
    EXPECT_EQ(s.LeafAlloc, 2 * 4096);
    EXPECT_EQ(s.BranchInuse, 16 + 16 + 16 + 2 + 2);
    return Error();
  }));
}

// A hand-built file with a branch root whose two entries both point at page 4, a leaf whose
// keys are out of order, and page 5 that nothing references.
TEST(Check, ReportTexts) {
  TempDir dir;
  const uint32_t p = 4096;
  ImageBuilder b(p, 7);
  b.MetaPage(0, 3, 0, 2, 7, 4);
  b.MetaPage(1, 3, 0, 2, 7, 3);
  b.Header(2, 2, 0x10, 1, 0);
  b.U64(2 * p + 16, 6);
  b.Header(3, 3, 0x01, 2, 0);
  // Keys "a" and "m" after the element array, both entries naming page 4.
  b.BranchElement(3, 0, 32, 1, 4);
  b.BranchElement(3, 1, 17, 1, 4);
  b.Bytes(3 * p + 48, "am");
  b.Header(4, 4, 0x02, 2, 0);
  b.LeafElement(4, 0, 0, 32, 1, 0);
  b.LeafElement(4, 1, 0, 17, 1, 0);
  b.Bytes(4 * p + 48, "cb");
  b.Header(5, 5, 0x02, 0, 0);
  WriteAll(dir.File("db"), b.bytes());
  Options o;
  o.ReadOnly = true;
  o.PreLoadFreelist = true;
  auto db = DB::Open(dir.File("db"), 0600, &o);
  ASSERT_TRUE(db) << db.error().Text();
  std::vector<std::string> got;
  ASSERT_FALSE((*db)->View([&](Tx& tx) {
    for (const Error& e : tx.Check()) got.push_back(e.Text());
    return Error();
  }));
  std::vector<std::string> want = {
      "page 4: multiple references (stack: [3 4])",
      "key[1]=(hex)62 on leaf page(4) needs to be > (found <) than previous element (hex)63. "
      "Stack: [3 4]",
      // The second branch entry leads to page 4 again, now with "m" as its lower bound.
      "the first key[0]=(hex)63 on leaf page(4) needs to be >= the key in the ancestor (6d). "
      "Stack: [3 4]",
      "key[1]=(hex)62 on leaf page(4) needs to be > (found <) than previous element (hex)63. "
      "Stack: [3 4]",
      "page 5: unreachable unfreed",
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vellicor::fenwix
