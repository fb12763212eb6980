/*
 * Implements buckets, which are B+ trees of sorted keys nested in one another, and the cursor that
 * walks them. A bucket is reached through its parent's leaf value: a header with a root page id,
 * or with root 0 and the whole leaf inline behind it. Reads go straight to pages; a write finds
 * its leaf with a cursor, turns the path to it into nodes and edits those, and PageNode then
 * prefers nodes over pages. Spill finally writes from the innermost buckets outwards, since each
 * parent stores its children's new headers.
 */
#include "fenwix/bucket.h"

#include <fmt/format.h>

#include "fenwix/freelist.h"
#include "fenwix/node.h"
#include "fenwix/tx.h"

namespace vellicor::fenwix {
namespace {

// Equal to the cursor stack's capacity, so the depth checks before each push also keep a damaged
// or cyclic tree from overrunning the stack.
constexpr size_t kMaxCursorDepth = ElemStack::kCapacity;

std::string Hex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// Counters are summed, but Depth takes the larger value: depths 2 and 3 give 3, not 5.
void BucketStats::Add(const BucketStats& o) {
  BranchPageN += o.BranchPageN;
  BranchOverflowN += o.BranchOverflowN;
  LeafPageN += o.LeafPageN;
  LeafOverflowN += o.LeafOverflowN;
  KeyN += o.KeyN;
  if (Depth < o.Depth) Depth = o.Depth;
  BranchAlloc += o.BranchAlloc;
  BranchInuse += o.BranchInuse;
  LeafAlloc += o.LeafAlloc;
  LeafInuse += o.LeafInuse;
  BucketN += o.BucketN;
  InlineBucketN += o.InlineBucketN;
  InlineBucketInuse += o.InlineBucketInuse;
}

Bucket::Bucket(fenwix::Tx* tx) : tx_(tx) {}

bool Bucket::Writable() const { return tx_->Writable(); }

// The closed check comes first, so a finished transaction reports ErrTxClosed whether or not it
// was writable.
Error Bucket::CheckWritable() const {
  if (!tx_->DB()) return ErrTxClosed;
  if (!tx_->Writable()) return ErrTxNotWritable;
  return Error();
}

fenwix::Cursor Bucket::Cursor() {
  Inc(tx_->stats().CursorCount);
  return fenwix::Cursor(this);
}

// Returns nullptr both for a missing name and for a plain key of that name. In a write transaction
// the opened child is cached, so that repeated calls edit one object and Spill and Rebalance can
// find it; a read transaction opens a new one each time.
fenwix::Bucket* Bucket::GetBucket(std::string_view name) {
  if (tx_->Writable()) {
    auto it = buckets_.find(std::string(name));
    if (it != buckets_.end()) return it->second;
  }
  fenwix::Cursor c = Cursor();
  fenwix::Cursor::Raw r = c.SeekRaw(name);
  // SeekRaw stops at the first key not below the name, so a found entry may still be a different
  // key.
  if (!r.found || r.key != name || !(r.flags & kBucketLeafFlag)) return nullptr;
  fenwix::Bucket* child = OpenBucket(r.value);
  if (tx_->Writable()) buckets_.emplace(std::string(name), child);
  return child;
}

fenwix::Bucket* Bucket::OpenBucket(std::string_view value) {
  if (value.size() < kBucketHeaderSize) {
    Fatal(fmt::format("bucket value of {} bytes is shorter than its header", value.size()));
  }
  fenwix::Bucket* child = tx_->NewBucket();
  // A writer keeps its own copy: the mapping under the value may be replaced at commit.
  std::string_view v = tx_->Writable() ? tx_->CopyBytes(value) : value;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
  child->header_ = BucketHeader::Decode(p);
  // Root 0 marks an inline bucket, whose single leaf page follows the header in the same value.
  // With any other root the value's header is enough and the pages are fetched when needed.
  if (child->header_.root == 0) {
    if (v.size() < kBucketHeaderSize + kPageHeaderSize) {
      Fatal(fmt::format("inline bucket value of {} bytes is too short", v.size()));
    }
    child->page_ = PageView(p + kBucketHeaderSize, v.size() - kBucketHeaderSize);
  }
  return child;
}

// Stores a new child as an empty inline bucket, which takes no page of its own; Spill later
// decides whether it stays inline. A name held by a plain key gives ErrIncompatibleValue, not
// ErrBucketExists.
Result<fenwix::Bucket*> Bucket::CreateBucket(std::string_view key) {
  if (Error err = CheckWritable()) return merrors::Fail(err);
  if (key.empty()) return merrors::Fail(ErrBucketNameRequired);
  fenwix::Cursor c = Cursor();
  fenwix::Cursor::Raw r = c.SeekRaw(key);
  if (r.found && r.key == key) {
    return merrors::Fail((r.flags & kBucketLeafFlag) ? ErrBucketExists : ErrIncompatibleValue);
  }
  // An empty inline bucket: header {0, 0} and an empty leaf image with page id 0.
  uint8_t* v = tx_->AllocBytes(kBucketHeaderSize + kPageHeaderSize);
  std::memset(v, 0, kBucketHeaderSize + kPageHeaderSize);
  SetPageHeader(v + kBucketHeaderSize, 0, kLeafPageFlag, 0, 0);
  std::string_view k = tx_->CopyBytes(key);
  c.LeafNode()->Put(
      k, k, std::string_view(reinterpret_cast<const char*>(v), kBucketHeaderSize + kPageHeaderSize),
      0, kBucketLeafFlag);
  // If this bucket was inline, LeafNode has just loaded its image into root_node_, which holds the
  // new entry. The image is out of date from here on and is dropped.
  page_ = PageView();
  // Reads back the entry just put, which opens the child and caches it in buckets_ for Spill.
  return GetBucket(key);
}

Result<fenwix::Bucket*> Bucket::CreateBucketIfNotExists(std::string_view key) {
  auto b = CreateBucket(key);
  if (b) return b;
  // Only an existing bucket counts as success; a plain key of that name still returns its error.
  if (merrors::Is(b.error(), ErrBucketExists)) return GetBucket(key);
  return b;
}

// Removes nested buckets first, since freeing a child releases only the pages of its own tree and
// not those of buckets stored in its leaves. The recursion changes the child and never this
// bucket, so the cursor placed at the start can still be used for the final Del.
Error Bucket::DeleteBucket(std::string_view key) {
  if (Error err = CheckWritable()) return err;
  fenwix::Cursor c = Cursor();
  fenwix::Cursor::Raw r = c.SeekRaw(key);
  if (!r.found || r.key != key) return ErrBucketNotFound;
  if (!(r.flags & kBucketLeafFlag)) return ErrIncompatibleValue;
  fenwix::Bucket* child = GetBucket(key);
  // Collect first: every deletion changes the bucket being walked.
  std::vector<std::string> names;
  Error err = child->ForEachBucket([&](std::string_view k) -> Error {
    names.emplace_back(k);
    return Error();
  });
  if (err) return err;
  for (const std::string& name : names) {
    if (Error e = child->DeleteBucket(name)) {
      return merrors::WithCause("delete bucket: " + e.Text(), e);
    }
  }
  // Forgetting the child keeps Rebalance and Spill from visiting it. With its nodes dropped as
  // well, Free's walk meets the stored pages and releases them, ignoring edits made in this
  // transaction.
  buckets_.erase(std::string(key));
  child->nodes_.clear();
  child->root_node_ = nullptr;
  child->last_leaf_ = nullptr;
  child->Free();
  c.LeafNode()->Del(key);
  return Error();
}

// A sub-bucket is reported as absent, like a missing key. The result is a view into page or node
// memory, not a copy.
std::optional<std::string_view> Bucket::Get(std::string_view key) {
  fenwix::Cursor c = Cursor();
  fenwix::Cursor::Raw r = c.SeekRaw(key);
  if (!r.found || (r.flags & kBucketLeafFlag) || r.key != key) return std::nullopt;
  return r.value;
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  if (Error err = CheckWritable()) return err;
  if (key.empty()) return ErrKeyRequired;
  if (key.size() > kMaxKeySize) return ErrKeyTooLarge;
  // Key and value share one element, whose data may not reach 2^31 bytes.
  if (value.size() > kMaxValueSize || key.size() + value.size() > kMaxAllocSize) {
    return ErrValueTooLarge;
  }
  // A key past the last one of the tree's last leaf goes to that leaf's end, where a search
  // from the root would lead it too: in-order appends skip the search.
  if (Node* last = last_leaf_; last && !last->inodes.empty() && key > last->inodes.back().key) {
    last->inodes.push_back(Inode{0, 0, tx_->CopyBytes(key), tx_->CopyBytes(value)});
    return Error();
  }
  fenwix::Cursor c = Cursor();
  fenwix::Cursor::Raw r = c.SeekRaw(key);
  // Overwriting a sub-bucket's entry would lose its root id and leave its pages unreachable.
  if (r.found && r.key == key && (r.flags & kBucketLeafFlag)) return ErrIncompatibleValue;
  std::string_view k = tx_->CopyBytes(key);
  std::string_view v = tx_->CopyBytes(value);
  Node* leaf = c.LeafNode();
  leaf->Put(k, k, v, 0, 0);
  // Remembered only when the search ended in the rightmost leaf. Rebalance, Spill and Free reset
  // it, because nodes may be merged, split or released there.
  if (c.OnLastLeaf()) last_leaf_ = leaf;
  return Error();
}

Error Bucket::Delete(std::string_view key) {
  if (Error err = CheckWritable()) return err;
  fenwix::Cursor c = Cursor();
  fenwix::Cursor::Raw r = c.SeekRaw(key);
  // Deleting a key that isn't there succeeds and changes nothing.
  if (!r.found || r.key != key) return Error();
  if (r.flags & kBucketLeafFlag) return ErrIncompatibleValue;
  c.LeafNode()->Del(key);
  return Error();
}

Error Bucket::SetSequence(uint64_t v) {
  if (Error err = CheckWritable()) return err;
  // Loading the root node marks the bucket as changed: the parent's Spill skips a child without
  // one, and the new sequence would never reach the stored header.
  if (!root_node_) GetNode(header_.root, nullptr);
  header_.sequence = v;
  return Error();
}

Result<uint64_t> Bucket::NextSequence() {
  if (Error err = CheckWritable()) return merrors::Fail(err);
  if (!root_node_) GetNode(header_.root, nullptr);
  // Increments first, so a bucket whose sequence is 0 hands out 1.
  return ++header_.sequence;
}

// Visits entries in key order and passes nullopt as the value of a sub-bucket. The first error
// from fn ends the walk and is returned. fn should not change the bucket while it is being walked;
// DeleteBucket collects its names first for that reason.
Error Bucket::ForEach(
    const std::function<Error(std::string_view, std::optional<std::string_view>)>& fn) {
  if (!tx_->DB()) return ErrTxClosed;
  fenwix::Cursor c = Cursor();
  for (auto r = c.FirstRaw(); r.found; r = c.NextRaw()) {
    std::optional<std::string_view> v;
    if (!(r.flags & kBucketLeafFlag)) v = r.value;
    if (Error err = fn(r.key, v)) return err;
  }
  return Error();
}

Error Bucket::ForEachBucket(const std::function<Error(std::string_view)>& fn) {
  if (!tx_->DB()) return ErrTxClosed;
  fenwix::Cursor c = Cursor();
  for (auto r = c.FirstRaw(); r.found; r = c.NextRaw()) {
    if (!(r.flags & kBucketLeafFlag)) continue;
    if (Error err = fn(r.key)) return err;
  }
  return Error();
}

// Turns a page into an editable node once; later calls for the same id return the cached node, so
// edits gather in one place. A null parent means the root. The inline image, when present, takes
// the place of a page look-up, its id being 0.
Node* Bucket::GetNode(pgid_t pgid, Node* parent) {
  if (!tx_->Writable()) AssertFailed("nodes map expected");
  if (auto it = nodes_.find(pgid); it != nodes_.end()) return it->second;
  Node* n = tx_->NewNode();
  n->bucket = this;
  n->parent = parent;
  if (!parent) {
    root_node_ = n;
  } else {
    parent->children.push_back(n);
  }
  PageView p = page_ ? page_ : tx_->GetPage(pgid);
  n->Read(p);
  nodes_[pgid] = n;
  Inc(tx_->stats().NodeCount);
  return n;
}

// Sets exactly one of page and node. A node wins where both exist, because it holds this
// transaction's edits while the page still shows the old content. An inline bucket has one leaf,
// so 0 is the only id it accepts.
void Bucket::PageNode(pgid_t id, PageView* page, Node** node) {
  *page = PageView();
  *node = nullptr;
  if (header_.root == 0) {
    if (id != 0) Fatal(fmt::format("inline bucket non-zero page access(2): {} != 0", id));
    if (root_node_) {
      *node = root_node_;
    } else if (page_) {
      *page = page_;
    } else {
      AssertFailed("inline bucket without image or node");
    }
    return;
  }
  if (!nodes_.empty()) {
    if (auto it = nodes_.find(id); it != nodes_.end()) {
      *node = it->second;
      return;
    }
  }
  *page = tx_->GetPage(id);
}

void Bucket::Rebalance() {
  // Merging can remove the remembered leaf, which would leave the pointer on a node outside the
  // tree.
  last_leaf_ = nullptr;
  // Merging erases nodes from the cache, so walk a snapshot and skip the ones gone meanwhile.
  std::vector<std::pair<pgid_t, Node*>> snapshot(nodes_.begin(), nodes_.end());
  for (auto& [id, n] : snapshot) {
    auto it = nodes_.find(id);
    // Both id and pointer must match, as the id could be gone or belong to another node by now.
    if (it == nodes_.end() || it->second != n) continue;
    n->Rebalance();
  }
  for (auto& [name, child] : buckets_) child->Rebalance();
}

// True for a loaded root that is a leaf, holds no sub-buckets and fits the limit once the page
// header and each element's header, key and value are added up. An unloaded root gives false, so
// Spill goes on into that child, where deeper buckets may have changed.
bool Bucket::Inlineable() const {
  const Node* n = root_node_;
  if (!n || !n->is_leaf) return false;
  size_t size = kPageHeaderSize;
  for (const Inode& in : n->inodes) {
    size += kElementSize + in.key.size() + in.value.size();
    if (in.flags & kBucketLeafFlag) return false;
    if (size > MaxInlineBucketSize()) return false;
  }
  return true;
}

// A quarter of a page: 1024 bytes for 4096-byte pages.
size_t Bucket::MaxInlineBucketSize() const { return tx_->page_size() / 4; }

// Needs a loaded root node, and the header's root must already be 0 for the value to be read back
// as inline. Spill sees to that by calling Free first.
std::string_view Bucket::WriteInline() {
  size_t n = root_node_->Size();
  uint8_t* v = tx_->AllocBytes(kBucketHeaderSize + n);
  std::memset(v, 0, kBucketHeaderSize + n);
  header_.Encode(v);
  root_node_->Write(v + kBucketHeaderSize, n);
  return std::string_view(reinterpret_cast<const char*>(v), kBucketHeaderSize + n);
}

Error Bucket::Spill() {
  last_leaf_ = nullptr;
  // Children go first: each one's new header or inline image is put into this bucket's leaf before
  // this bucket's own nodes are written.
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->Inlineable()) {
      child->Free();
      value = child->WriteInline();
    } else {
      if (Error err = child->Spill()) return err;
      uint8_t* v = tx_->AllocBytes(kBucketHeaderSize);
      child->header_.Encode(v);
      value = std::string_view(reinterpret_cast<const char*>(v), kBucketHeaderSize);
    }
    // Without a root node the child was not changed, and the entry stored for it is still right.
    if (!child->root_node_) continue;
    fenwix::Cursor c = Cursor();
    fenwix::Cursor::Raw r = c.SeekRaw(name);
    if (!r.found || r.key != name) {
      Fatal(fmt::format("misplaced bucket header: {} -> {}", Hex(name), Hex(r.key)));
    }
    if (!(r.flags & kBucketLeafFlag)) {
      Fatal(fmt::format("unexpected bucket header flag: {:x}", r.flags));
    }
    std::string_view k = tx_->CopyBytes(name);
    // LeafNode loads this bucket's nodes if needed, so a change deep down makes each enclosing
    // bucket spill too.
    c.LeafNode()->Put(k, k, value, 0, kBucketLeafFlag);
  }
  if (!root_node_) return Error();
  if (Error err = root_node_->Spill()) return err;
  // Spilling may split the root and put a new node above it, so the top is looked up again before
  // its page id goes into the header.
  root_node_ = root_node_->Root();
  if (root_node_->pgid >= tx_->meta().pgid) {
    Fatal(fmt::format("pgid ({}) above high water mark ({})", root_node_->pgid, tx_->meta().pgid));
  }
  header_.root = root_node_->pgid;
  return Error();
}

void Bucket::Dereference() {
  if (root_node_) root_node_->Root()->Dereference();
  // Children are visited even when this bucket has no root node, since they may have loaded nodes
  // of their own.
  for (auto& [name, child] : buckets_) child->Dereference();
}

// Gives up the bucket's own pages, loaded or not, and leaves it with root 0, the inline state.
// That also makes a second call return at once instead of freeing the pages twice. An inline
// bucket owns no pages.
void Bucket::Free() {
  last_leaf_ = nullptr;
  if (header_.root == 0) return;
  Freelist* fl = tx_->freelist();
  ForEachPageNode([&](PageView p, Node* n, int) {
    if (p) {
      fl->Free(tx_->ID(), p.id(), p.overflow(), (p.flags() & kFreelistPageFlag) != 0);
    } else {
      n->Free();
    }
  });
  header_.root = 0;
}

void Bucket::ForEachPageNode(const std::function<void(PageView, Node*, int)>& fn) {
  if (header_.root == 0) {
    PageView p;
    Node* n;
    PageNode(0, &p, &n);
    fn(p, n, 0);
    return;
  }
  // Bounds the walk by the pages that can exist, so a cycle in a damaged tree ends in Fatal and
  // not in endless work. A size of 40960 with 4096-byte pages and a PageCount of 3 gives 10 + 3 +
  // 1 = 14 visits.
  walk_budget_ = tx_->Size() / tx_->page_size() + tx_->stats().PageCount + 1;
  ForEachPageNodeAt(header_.root, 0, fn);
}

// Calls fn on a page or node before its children. The child ids are read from it afterwards, so fn
// must leave its entries readable, even when it frees it.
void Bucket::ForEachPageNodeAt(pgid_t id, int depth,
                               const std::function<void(PageView, Node*, int)>& fn) {
  if (static_cast<size_t>(depth) >= kMaxCursorDepth) {
    Fatal(fmt::format("page {}: tree too deep", id));
  }
  if (walk_budget_-- == 0) Fatal(fmt::format("page {}: tree reaches more pages than exist", id));
  PageView p;
  Node* n;
  PageNode(id, &p, &n);
  fn(p, n, depth);
  if (p) {
    if (p.IsBranch()) {
      for (size_t i = 0; i < p.count(); ++i) ForEachPageNodeAt(p.Branch(i).pgid, depth + 1, fn);
    }
  } else if (!n->is_leaf) {
    for (const Inode& in : n->inodes) ForEachPageNodeAt(in.pgid, depth + 1, fn);
  }
}

// --- Cursor ---

int ElemRef::Count() const {
  // A reference holds either a node or a page; the node is asked first, as in PageNode.
  return node ? static_cast<int>(node->inodes.size()) : static_cast<int>(page.count());
}

bool ElemRef::IsLeaf() const { return node ? node->is_leaf : page.IsLeaf(); }

Cursor::Cursor(fenwix::Bucket* b) : bucket_(b) {}

void Cursor::CheckOpen() const {
  if (!bucket_->tx_->DB()) AssertFailed("tx closed");
}

// An entry that was not found gives an empty item, and a sub-bucket gives its key with the value
// left unset.
Item Cursor::ToItem(const Raw& r) {
  Item it;
  if (!r.found) return it;
  it.key = r.key;
  if (!(r.flags & kBucketLeafFlag)) it.value = r.value;
  return it;
}

Cursor::Raw Cursor::KeyValue() const {
  Raw r;
  if (stack_.empty()) return r;
  const ElemRef& ref = stack_.back();
  // An empty leaf or a search past a leaf's last key leaves no entry under the cursor, which is a
  // normal outcome and reported as not found.
  if (ref.Count() == 0 || ref.index < 0 || ref.index >= ref.Count()) return r;
  if (ref.node) {
    const Inode& in = ref.node->inodes[static_cast<size_t>(ref.index)];
    return Raw{true, in.key, in.value, in.flags};
  }
  if (!ref.page.IsLeaf()) {
    Fatal(fmt::format("invalid page type: {}: {:x}", ref.page.id(), ref.page.flags()));
  }
  LeafElem e = ref.page.Leaf(static_cast<size_t>(ref.index));
  return Raw{true, e.key, e.value, e.flags};
}

namespace {

pgid_t ChildPgid(const ElemRef& ref) {
  if (ref.index < 0 || ref.index >= ref.Count()) {
    Fatal(fmt::format("branch index {} outside {} entries", ref.index, ref.Count()));
  }
  if (ref.node) return ref.node->inodes[static_cast<size_t>(ref.index)].pgid;
  return ref.page.Branch(static_cast<size_t>(ref.index)).pgid;
}

}  // namespace

// Pushes one level at a time until a leaf is on top. The level it starts from must already have
// its index set, as that picks the first child. With to_last, an empty leaf gets index -1, which
// KeyValue treats as not found.
void Cursor::Descend(bool to_last) {
  for (;;) {
    ElemRef& ref = stack_.back();
    if (ref.IsLeaf()) break;
    pgid_t id = ChildPgid(ref);
    if (stack_.size() >= kMaxCursorDepth) Fatal(fmt::format("page {}: tree too deep", id));
    ElemRef next;
    bucket_->PageNode(id, &next.page, &next.node);
    if (to_last) next.index = next.Count() - 1;
    stack_.push_back(next);
  }
}

void Cursor::GoFirst() { Descend(false); }
void Cursor::GoLast() { Descend(true); }

Cursor::Raw Cursor::FirstRaw() {
  CheckOpen();
  after_delete_ = false;
  stack_.clear();
  ElemRef ref;
  bucket_->PageNode(bucket_->header_.root, &ref.page, &ref.node);
  stack_.push_back(ref);
  GoFirst();
  // Deletions in this transaction can leave the first leaf empty, so the walk moves on to the next
  // one with entries.
  if (stack_.back().Count() == 0) return NextRaw();
  return KeyValue();
}

Cursor::Raw Cursor::NextRaw() {
  if (after_delete_) {
    // The entry under the cursor was removed from its node; the successor moved into its place.
    after_delete_ = false;
    // The index already names the successor, so advancing would skip it. If the removed entry was
    // the leaf's last, the climb below finds the next leaf.
    if (!stack_.empty() && stack_.back().index < stack_.back().Count()) return KeyValue();
  }
  for (;;) {
    int i;
    // Climbs to the lowest level with an entry to its right and steps there. At entry 3 of 0 to 3
    // in a leaf, under entry 0 of 0 to 1 in the root, the root moves to 1 and the descent starts
    // again at the next leaf's entry 0.
    for (i = static_cast<int>(stack_.size()) - 1; i >= 0; --i) {
      ElemRef& e = stack_[static_cast<size_t>(i)];
      if (e.index < e.Count() - 1) {
        ++e.index;
        break;
      }
    }
    // The stack is left as it was, so the cursor stays on the last entry and can still go back.
    if (i == -1) return Raw();
    stack_.resize(static_cast<size_t>(i) + 1);
    GoFirst();
    if (stack_.back().Count() == 0) continue;
    return KeyValue();
  }
}

// Drops levels that are at their first entry, steps back on the one below, and descends to the
// last entry from there. Running off the front empties the stack. After Delete on a node no
// special case is needed: the index names the successor, and one less is the predecessor.
Cursor::Raw Cursor::PrevRaw() {
  after_delete_ = false;
  for (int i = static_cast<int>(stack_.size()) - 1; i >= 0; --i) {
    ElemRef& e = stack_[static_cast<size_t>(i)];
    if (e.index > 0) {
      --e.index;
      break;
    }
    stack_.resize(static_cast<size_t>(i));
  }
  if (stack_.empty()) return Raw();
  GoLast();
  return KeyValue();
}

Item Cursor::First() { return ToItem(FirstRaw()); }

// Starts at the rightmost leaf and steps back over leaves that deletions have emptied; if nothing
// is left, the stack runs empty and so does the item.
Item Cursor::Last() {
  CheckOpen();
  after_delete_ = false;
  stack_.clear();
  ElemRef ref;
  bucket_->PageNode(bucket_->header_.root, &ref.page, &ref.node);
  ref.index = ref.Count() - 1;
  stack_.push_back(ref);
  GoLast();
  while (!stack_.empty() && stack_.back().Count() == 0) PrevRaw();
  if (stack_.empty()) return Item();
  return ToItem(KeyValue());
}

Item Cursor::Next() {
  CheckOpen();
  return ToItem(NextRaw());
}

Item Cursor::Prev() {
  CheckOpen();
  return ToItem(PrevRaw());
}

Item Cursor::Seek(std::string_view key) {
  CheckOpen();
  Raw r = SeekRaw(key);
  const ElemRef& ref = stack_.back();
  // The search ends in the leaf where the key belongs, which may hold only smaller keys. With
  // leaves {a, c} and {f}, seeking d stops at index 2 of the first, and NextRaw moves on to f.
  if (ref.index >= ref.Count()) r = NextRaw();
  return ToItem(r);
}

// Unlike Seek, it never moves on to the next leaf, so LeafNode afterwards yields the leaf where
// the key has to be inserted. Callers must compare the returned key with the one they asked for.
Cursor::Raw Cursor::SeekRaw(std::string_view key) {
  CheckOpen();
  after_delete_ = false;
  stack_.clear();
  SearchAt(key, bucket_->header_.root);
  return KeyValue();
}

void Cursor::SearchAt(std::string_view key, pgid_t pgid) {
  if (stack_.size() >= kMaxCursorDepth) Fatal(fmt::format("page {}: tree too deep", pgid));
  ElemRef ref;
  bucket_->PageNode(pgid, &ref.page, &ref.node);
  if (ref.page && !(ref.page.flags() & (kBranchPageFlag | kLeafPageFlag))) {
    Fatal(fmt::format("invalid page type: {}: {:x}", ref.page.id(), ref.page.flags()));
  }
  stack_.push_back(ref);
  if (ref.IsLeaf()) {
    NSearch(key);
    return;
  }
  int count = ref.Count();
  if (count == 0) Fatal(fmt::format("page {}: branch without entries", pgid));
  size_t idx;
  bool exact;
  if (ref.node) {
    idx = ref.node->Search(key, &exact);
  } else {
    idx = ref.page.LowerBound(key, &exact);
  }
  // Takes the last entry whose key is not above the sought one. With entries b, m, t, seeking p
  // finds t at 2 and steps back to m at 1; seeking a stays at 0, so a key below all others goes to
  // the first child.
  if (!exact && idx > 0) --idx;
  if (idx >= static_cast<size_t>(count)) idx = static_cast<size_t>(count) - 1;
  stack_.back().index = static_cast<int>(idx);
  SearchAt(key, ChildPgid(stack_.back()));
}

void Cursor::NSearch(std::string_view key) {
  ElemRef& ref = stack_.back();
  if (ref.node) {
    // The index may equal the entry count, meaning the key lies past this leaf's end.
    ref.index = static_cast<int>(ref.node->Search(key));
    return;
  }
  bool exact;
  ref.index = static_cast<int>(ref.page.LowerBound(key, &exact));
}

// Returns the editable node for the leaf under the cursor. If the search met pages, it starts at
// the root node and follows the indexes recorded on the stack down through ChildAt. The stack
// itself is not updated and keeps referring to those pages.
Node* Cursor::LeafNode() {
  if (stack_.empty()) AssertFailed("accessing a node with a zero-length cursor stack");
  ElemRef& top = stack_.back();
  if (top.node && top.IsLeaf()) return top.node;
  Node* n = stack_[0].node;
  if (!n) n = bucket_->GetNode(bucket_->header_.root == 0 ? 0 : stack_[0].page.id(), nullptr);
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    if (n->is_leaf) AssertFailed("expected branch node");
    n = n->ChildAt(static_cast<size_t>(stack_[i].index));
  }
  if (!n->is_leaf) AssertFailed("expected leaf node");
  return n;
}

// True when each branch level stands on its final entry; the position within the leaf doesn't
// matter. A tree with a single leaf passes without any comparison.
bool Cursor::OnLastLeaf() const {
  if (stack_.empty() || !stack_.back().IsLeaf()) return false;
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    const ElemRef& e = stack_[i];
    if (e.index != e.Count() - 1) return false;
  }
  return true;
}

Error Cursor::Delete() {
  if (Error err = bucket_->CheckWritable()) return err;
  Raw r = KeyValue();
  if (!r.found) return Error();
  if (r.flags & kBucketLeafFlag) return ErrIncompatibleValue;
  std::string_view key = r.key;
  // Tells whether the cursor reads the node that is about to shrink. If so, the successor slides
  // under the index and NextRaw must not advance past it. If the cursor reads a page, that page
  // keeps the deleted entry, and a normal step is right.
  bool on_node = stack_.back().node && stack_.back().IsLeaf();
  Node* n = LeafNode();
  n->Del(key);
  after_delete_ = on_node;
  return Error();
}

}  // namespace vellicor::fenwix
