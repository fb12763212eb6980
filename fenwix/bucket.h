// Buckets and cursors. A bucket is a named collection of key/value pairs in ascending byte
// order that may hold child buckets under some of its keys; a small child bucket without
// children of its own is stored inline in its parent's leaf, any other one has its own pages.
//
// Bucket and Cursor objects belong to their transaction and must not be used after it ends.
// Returned keys and values are views valid until the transaction ends. Operations that return
// no error raise InternalError on a damaged file (see db.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenwix/errors.h"
#include "fenwix/format.h"

namespace vellicor::fenwix {

class Tx;
class Node;
class Cursor;

struct BucketStats {
  int64_t BranchPageN = 0;
  int64_t BranchOverflowN = 0;
  int64_t LeafPageN = 0;
  int64_t LeafOverflowN = 0;
  int64_t KeyN = 0;
  int64_t Depth = 0;
  int64_t BranchAlloc = 0;
  int64_t BranchInuse = 0;
  int64_t LeafAlloc = 0;
  int64_t LeafInuse = 0;
  int64_t BucketN = 0;
  int64_t InlineBucketN = 0;
  int64_t InlineBucketInuse = 0;

  void Add(const BucketStats& o);
};

// One entry returned by a cursor: an absent key means there is no entry in that direction; a
// child bucket's entry has an absent value.
struct Item {
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
  explicit operator bool() const { return key.has_value(); }
};

class Bucket {
 public:
  fenwix::Tx* Tx() const { return tx_; }
  // The root page id; 0 for an inline bucket.
  pgid_t Root() const { return header_.root; }
  bool Writable() const;
  uint64_t Sequence() const { return header_.sequence; }

  // The child bucket under `name`, or nullptr (missing, or a plain value). The same object for
  // the same name within a read-write transaction.
  // (Named GetBucket because a C++ class cannot have a member named like itself.)
  fenwix::Bucket* GetBucket(std::string_view name);
  Result<fenwix::Bucket*> CreateBucket(std::string_view key);
  Result<fenwix::Bucket*> CreateBucketIfNotExists(std::string_view key);
  Error DeleteBucket(std::string_view key);

  // The value under `key`; nullopt when missing or when the key holds a child bucket.
  std::optional<std::string_view> Get(std::string_view key);
  Error Put(std::string_view key, std::string_view value);
  Error Delete(std::string_view key);

  Error SetSequence(uint64_t v);
  Result<uint64_t> NextSequence();

  // fn(key, value) for every entry in key order; a child bucket comes with a null value. The
  // bucket must not change during the walk. The first error of fn ends it.
  Error ForEach(const std::function<Error(std::string_view, std::optional<std::string_view>)>& fn);
  Error ForEachBucket(const std::function<Error(std::string_view)>& fn);

  fenwix::Cursor Cursor();
  BucketStats Stats();

  // Fill fraction used when splitting this bucket's nodes (not stored).
  double FillPercent = 0.5;

 private:
  friend class Tx;
  friend class DB;
  friend class Node;
  friend class fenwix::Cursor;
  friend class Checker;

  explicit Bucket(fenwix::Tx* tx);

  // A materialised node for `pgid` (from the inline image or the transaction's page).
  Node* GetNode(pgid_t pgid, Node* parent);
  // The node when one is materialised, else the page image.
  void PageNode(pgid_t id, PageView* page, Node** node);
  fenwix::Bucket* OpenBucket(std::string_view value);
  void Rebalance();
  Error Spill();
  void Dereference();
  void Free();
  bool Inlineable() const;
  size_t MaxInlineBucketSize() const;
  // The stored value of an inline bucket: header plus its root node as a leaf image.
  std::string_view WriteInline();
  // Every page or node of the tree, depth first.
  void ForEachPageNode(const std::function<void(PageView, Node*, int)>& fn);
  void ForEachPageNodeAt(pgid_t id, int depth, const std::function<void(PageView, Node*, int)>& fn);
  Error CheckWritable() const;

  BucketHeader header_;
  fenwix::Tx* tx_;
  std::unordered_map<std::string, fenwix::Bucket*> buckets_;
  PageView page_;
  Node* root_node_ = nullptr;
  std::unordered_map<pgid_t, Node*> nodes_;
  // The tree's last leaf as materialised by a put, while no rebalance or spill has changed the
  // tree's shape; a key above its last key belongs at its end.
  Node* last_leaf_ = nullptr;
  uint64_t walk_budget_ = 0;
};

struct ElemRef {
  PageView page;
  Node* node = nullptr;
  int index = 0;
  int Count() const;
  bool IsLeaf() const;
};

// The cursor's path from the bucket's root to its leaf, kept inside the cursor: a lookup then
// allocates nothing. Trees are never deeper than kCapacity levels (deeper is damage).
class ElemStack {
 public:
  static constexpr size_t kCapacity = 64;
  ElemStack() = default;
  ElemStack(const ElemStack& o) : size_(o.size_) { std::copy_n(o.data(), size_, data()); }
  ElemStack& operator=(const ElemStack& o) {
    size_ = o.size_;
    std::copy_n(o.data(), size_, data());
    return *this;
  }
  void push_back(const ElemRef& e) { new (data() + size_++) ElemRef(e); }
  ElemRef& back() { return data()[size_ - 1]; }
  const ElemRef& back() const { return data()[size_ - 1]; }
  ElemRef& operator[](size_t i) { return data()[i]; }
  const ElemRef& operator[](size_t i) const { return data()[i]; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  void resize(size_t n) { size_ = n; }  // shrinking only

 private:
  ElemRef* data() { return std::launder(reinterpret_cast<ElemRef*>(buf_)); }
  const ElemRef* data() const { return std::launder(reinterpret_cast<const ElemRef*>(buf_)); }
  alignas(ElemRef) unsigned char buf_[kCapacity * sizeof(ElemRef)];
  size_t size_ = 0;
};

class Cursor {
 public:
  fenwix::Bucket* Bucket() const { return bucket_; }
  Item First();
  Item Last();
  Item Next();
  Item Prev();
  Item Seek(std::string_view key);
  // Removes the current entry; "incompatible value" when it is a child bucket.
  Error Delete();

 private:
  friend class fenwix::Bucket;
  friend class Tx;
  explicit Cursor(fenwix::Bucket* b);

  struct Raw {
    bool found = false;
    std::string_view key;
    std::string_view value;
    uint32_t flags = 0;
  };
  Raw SeekRaw(std::string_view key);
  void SearchAt(std::string_view key, pgid_t pgid);
  void SearchNode(std::string_view key, Node* n);
  void SearchPage(std::string_view key, PageView p);
  void NSearch(std::string_view key);
  Raw FirstRaw();
  void Descend(bool to_last);
  void GoFirst();
  void GoLast();
  Raw NextRaw();
  Raw PrevRaw();
  Raw KeyValue() const;
  Node* LeafNode();
  // Whether the cursor's leaf is the tree's last: every branch above it at its last entry.
  bool OnLastLeaf() const;
  void CheckOpen() const;
  static Item ToItem(const Raw& r);

  fenwix::Bucket* bucket_;
  ElemStack stack_;
  // Set after Delete removed the current entry from a materialised leaf: the successor now
  // sits at the current index, so the next Next returns it instead of stepping over it.
  bool after_delete_ = false;
};

}  // namespace vellicor::fenwix
