/*
 * Holds a B+tree page as a sorted list of entries and turns changed nodes back into pages. Read
 * fills a node; Put and Del edit it, and Del marks it for Rebalance, which merges small nodes into
 * a neighbour. Spill comes after that and works from the leaves up: it cuts a node with Split,
 * writes the pieces to newly allocated pages and enters their page ids in the parent. Keys and
 * values are views, so their bytes must stay alive or be copied by Dereference.
 */
#include "fenwix/node.h"

#include <fmt/format.h>

#include <algorithm>

#include "fenwix/bucket.h"
#include "fenwix/freelist.h"
#include "fenwix/tx.h"

namespace vellicor::fenwix {

Node* Node::Root() {
  Node* n = this;
  while (n->parent) n = n->parent;
  return n;
}

size_t Node::Size() const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) sz += kElementSize + in.key.size() + in.value.size();
  return sz;
}

bool Node::SizeLessThan(size_t from, size_t v) const {
  size_t sz = kPageHeaderSize;
  for (size_t i = from; i < inodes.size(); ++i) {
    sz += kElementSize + inodes[i].key.size() + inodes[i].value.size();
    if (sz >= v) return false;
  }
  return true;
}

// Binary search, so inodes must be sorted by key. A key above every entry gives inodes.size():
// with b and d, c gives 1 and e gives 2.
size_t Node::Search(std::string_view key, bool* exact) const {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                             [](const Inode& in, std::string_view k) { return in.key < k; });
  if (exact) *exact = it != inodes.end() && it->key == key;
  return static_cast<size_t>(it - inodes.begin());
}

size_t Node::ChildIndex(const Node* child) const { return Search(child->key); }

Node* Node::ChildAt(size_t index) {
  if (is_leaf) Fatal(fmt::format("invalid childAt({}) on a leaf node", index));
  if (index >= inodes.size())
    Fatal(fmt::format("childAt({}) past {} entries", index, inodes.size()));
  return bucket->GetNode(inodes[index].pgid, this);
}

Node* Node::NextSibling() {
  if (!parent) return nullptr;
  size_t idx = parent->ChildIndex(this);
  if (idx + 1 >= parent->inodes.size()) return nullptr;
  return parent->ChildAt(idx + 1);
}

Node* Node::PrevSibling() {
  if (!parent) return nullptr;
  size_t idx = parent->ChildIndex(this);
  if (idx == 0) return nullptr;
  return parent->ChildAt(idx - 1);
}

void Node::RemoveChild(Node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

// old_key finds the entry and new_key replaces its key, which lets Spill rename a child's entry in
// place. The entry isn't moved, so new_key must sort into the same position. The views are stored
// without copying their bytes.
void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value,
               pgid_t child, uint32_t flags) {
  pgid_t hwm = bucket->Tx()->meta().pgid;
  if (child >= hwm) Fatal(fmt::format("pgId ({}) above high water mark ({})", child, hwm));
  if (old_key.empty()) Fatal("put: zero-length old key");
  if (new_key.empty()) Fatal("put: zero-length new key");
  bool exact;
  size_t idx = Search(old_key, &exact);
  if (!exact) inodes.insert(inodes.begin() + static_cast<ptrdiff_t>(idx), Inode{});
  Inode& in = inodes[idx];
  in.flags = flags;
  in.key = new_key;
  in.value = value;
  in.pgid = child;
}

void Node::Del(std::string_view k) {
  bool exact;
  size_t idx = Search(k, &exact);
  if (!exact) return;
  inodes.erase(inodes.begin() + static_cast<ptrdiff_t>(idx));
  unbalanced = true;
}

void Node::Read(const PageView& p) {
  pgid = p.id();
  is_leaf = (p.flags() & kLeafPageFlag) != 0;
  size_t n = p.count();
  inodes.resize(n);
  for (size_t i = 0; i < n; ++i) {
    Inode& in = inodes[i];
    if (is_leaf) {
      LeafElem e = p.Leaf(i);
      in.flags = e.flags;
      in.key = e.key;
      in.value = e.value;
    } else {
      BranchElem e = p.Branch(i);
      in.pgid = e.pgid;
      in.key = e.key;
    }
    if (in.key.empty()) AssertFailed("read: zero-length inode key");
  }
  // Keeps the first key as the page had it. The parent lists the node under that key, even after a
  // smaller one is put in or the first one is deleted.
  has_key = n > 0;
  key = n > 0 ? inodes[0].key : std::string_view();
}

void Node::Write(uint8_t* page, size_t len) const {
  if (Load<uint16_t>(page + 10) != 0 || Load<uint16_t>(page + 8) != 0) {
    AssertFailed("node cannot be written into a not empty page");
  }
  Store<uint16_t>(page + 8, is_leaf ? kLeafPageFlag : kBranchPageFlag);
  if (inodes.size() >= 0xFFFF) {
    Fatal(fmt::format("inode overflow: {} (pgid={})", inodes.size(), pgid));
  }
  Store<uint16_t>(page + 10, static_cast<uint16_t>(inodes.size()));
  if (inodes.empty()) return;
  size_t off = kPageHeaderSize + kElementSize * inodes.size();
  for (size_t i = 0; i < inodes.size(); ++i) {
    const Inode& in = inodes[i];
    if (in.key.empty()) AssertFailed("write: zero-length inode key");
    size_t sz = in.key.size() + in.value.size();
    if (sz > kMaxAllocSize || off + sz > len) {
      AssertFailed(fmt::format("write: element {} does not fit its page image", i));
    }
    uint8_t* e = page + kPageHeaderSize + kElementSize * i;
    // The position counts from the element's own start. With a 16-byte header, 16-byte elements
    // and two entries of 2 data bytes each, data begins at 48: element 0 at 16 stores 32, element
    // 1 at 32 stores 50 - 32 = 18.
    uint32_t pos = static_cast<uint32_t>(off - (kPageHeaderSize + kElementSize * i));
    if (is_leaf) {
      Store<uint32_t>(e, in.flags);
      Store<uint32_t>(e + 4, pos);
      Store<uint32_t>(e + 8, static_cast<uint32_t>(in.key.size()));
      Store<uint32_t>(e + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      if (in.pgid == pgid) AssertFailed("write: circular dependency occurred");
      Store<uint32_t>(e, pos);
      Store<uint32_t>(e + 4, static_cast<uint32_t>(in.key.size()));
      Store<uint64_t>(e + 8, in.pgid);
    }
    std::memcpy(page + off, in.key.data(), in.key.size());
    off += in.key.size();
    if (!in.value.empty()) std::memcpy(page + off, in.value.data(), in.value.size());
    off += in.value.size();
  }
}

std::vector<Node*> Node::Split(size_t page_size) {
  std::vector<Node*> nodes{this};
  double fill = std::clamp(bucket->FillPercent, 0.1, 1.0);
  size_t threshold = static_cast<size_t>(static_cast<double>(page_size) * fill);
  // The cut points in one walk: each piece is what a split in two would keep of the entries
  // after the previous cut, and the entries are copied once, into their own piece.
  std::vector<size_t> cuts;
  // With five or more entries left, SplitIndex can keep 2 before and 3 after the cut, so from
  // advances on each pass. A piece of four entries or fewer may exceed the page size; Spill then
  // gives it several pages.
  for (size_t from = 0; inodes.size() - from > 4 && !SizeLessThan(from, page_size);) {
    from += SplitIndex(from, threshold);
    cuts.push_back(from);
  }
  if (cuts.empty()) return nodes;
  Tx* tx = bucket->Tx();
  // A root that splits gets a new branch above it. That branch has pgid 0, by which Spill sees
  // that it must go on and write the parent too.
  if (!parent) {
    parent = tx->NewNode();
    parent->bucket = bucket;
    parent->children.push_back(this);
  }
  nodes.reserve(cuts.size() + 1);
  for (size_t c = 0; c < cuts.size(); ++c) {
    size_t end = c + 1 < cuts.size() ? cuts[c + 1] : inodes.size();
    Node* next = tx->NewNode();
    next->bucket = bucket;
    next->is_leaf = is_leaf;
    next->parent = parent;
    parent->children.push_back(next);
    next->inodes.assign(inodes.begin() + static_cast<ptrdiff_t>(cuts[c]),
                        inodes.begin() + static_cast<ptrdiff_t>(end));
    nodes.push_back(next);
    Inc(tx->stats().Split);
  }
  inodes.resize(cuts[0]);
  return nodes;
}

// The split index within the entries from `from` on: at least 2 entries stay before it and at
// least 3 after it.
size_t Node::SplitIndex(size_t from, size_t threshold) const {
  size_t sz = kPageHeaderSize;
  size_t index = 0;
  size_t count = inodes.size() - from;
  // The last index tried is count - 3. With a threshold of 2048, a 16-byte header and ten entries
  // of 500 bytes, four entries make 2016 and a fifth would make 2516, so the result is 4.
  for (size_t i = 0; i + 2 < count; ++i) {
    index = i;
    const Inode& in = inodes[from + i];
    size_t elsize = kElementSize + in.key.size() + in.value.size();
    if (i >= 2 && sz + elsize > threshold) break;
    sz += elsize;
  }
  return index;
}

Error Node::Spill() {
  Tx* tx = bucket->Tx();
  if (spilled) return Error();
  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    std::string_view ka = a->inodes.empty() ? std::string_view() : a->inodes[0].key;
    std::string_view kb = b->inodes.empty() ? std::string_view() : b->inodes[0].key;
    return ka < kb;
  });
  // Indexed, with the size read anew each time, because a child that splits appends its new
  // siblings to this vector. Those are already spilled and return at once.
  for (size_t i = 0; i < children.size(); ++i) {
    if (Error err = children[i]->Spill()) return err;
  }
  children.clear();
  const size_t psize = tx->page_size();
  for (Node* n : Split(psize)) {
    // Pieces made by Split start with pgid 0, so this concerns the node itself. Its old run is
    // freed under this transaction's ID, and the content goes to a separate allocation.
    if (n->pgid > 0) {
      PageView old = tx->GetPage(n->pgid);
      tx->freelist()->Free(tx->ID(), n->pgid, old.overflow(),
                           (old.flags() & kFreelistPageFlag) != 0);
      n->pgid = 0;
    }
    size_t count = (n->Size() + psize - 1) / psize;
    auto p = tx->Allocate(count);
    if (!p) return p.error();
    pgid_t id = Load<uint64_t>(*p);
    if (id >= tx->meta().pgid) {
      Fatal(fmt::format("pgid ({}) above high water mark ({})", id, tx->meta().pgid));
    }
    n->pgid = id;
    n->Write(*p, count * psize);
    n->spilled = true;
    if (n->parent) {
      if (n->inodes.empty()) AssertFailed("spill: zero-length node key");
      // A loaded node is listed under its old first key: if a was put before c, the parent's entry
      // c becomes a. A new piece isn't listed yet and goes in under its own first key.
      std::string_view old_key = n->has_key ? n->key : n->inodes[0].key;
      n->parent->Put(old_key, n->inodes[0].key, std::string_view(), n->pgid, 0);
      n->key = n->inodes[0].key;
      n->has_key = true;
    }
    Inc(tx->stats().Spill);
  }
  if (parent && parent->pgid == 0) {
    children.clear();
    return parent->Spill();
  }
  return Error();
}

void Node::Rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  Tx* tx = bucket->Tx();
  Inc(tx->stats().Rebalance);
  size_t threshold = tx->page_size() / 4;
  // Both tests must pass to leave the node alone: with 4096-byte pages, over 1024 bytes, and at
  // least 2 entries in a leaf or 3 in a branch.
  if (Size() > threshold && inodes.size() > MinKeys()) return;

  auto& cache = bucket->nodes_;
  if (!parent) {
    // A branch root with a single child takes over that child's entries, so the tree loses a
    // level. Grandchildren already loaded must then name the root as their parent.
    if (!is_leaf && inodes.size() == 1) {
      Node* child = bucket->GetNode(inodes[0].pgid, this);
      is_leaf = child->is_leaf;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      for (const Inode& in : inodes) {
        if (in.pgid == 0) continue;
        if (auto it = cache.find(in.pgid); it != cache.end()) it->second->parent = this;
      }
      child->parent = nullptr;
      // Erased before Free, which sets pgid to 0 and would lose the cache key.
      cache.erase(child->pgid);
      child->Free();
    }
    return;
  }

  if (inodes.empty()) {
    parent->Del(key);
    parent->RemoveChild(this);
    cache.erase(pgid);
    Free();
    parent->Rebalance();
    return;
  }
  if (parent->inodes.size() < 2) AssertFailed("parent must have at least 2 children");

  // from must be the right-hand neighbour of into, as its entries are appended and have to stay in
  // key order. A loaded child leaves its old parent's list before it joins the new one, so it is
  // listed once.
  auto adopt = [&](Node* from, Node* into) {
    for (const Inode& in : from->inodes) {
      if (in.pgid == 0) continue;
      auto it = cache.find(in.pgid);
      if (it == cache.end()) continue;
      Node* child = it->second;
      if (child->parent) child->parent->RemoveChild(child);
      child->parent = into;
      into->children.push_back(child);
    }
    into->inodes.insert(into->inodes.end(), from->inodes.begin(), from->inodes.end());
    parent->Del(from->key);
    parent->RemoveChild(from);
    cache.erase(from->pgid);
    from->Free();
  };
  Node* p = parent;
  // The leftmost child pulls in its right neighbour; the others move into their left one. The
  // check for two parent entries ensures a neighbour, and Split can later cut an oversized result.
  if (parent->ChildIndex(this) == 0) {
    adopt(NextSibling(), this);
  } else {
    adopt(this, PrevSibling());
  }
  p->Rebalance();
}

// Moves the bytes behind the views into the transaction's memory, down through the loaded
// children, so they no longer depend on a page. key is copied separately because it can differ
// from inodes[0].key.
void Node::Dereference() {
  Tx* tx = bucket->Tx();
  if (has_key) {
    if (pgid != 0 && key.empty())
      AssertFailed("dereference: zero-length node key on existing node");
    key = tx->CopyBytes(key);
  }
  for (Inode& in : inodes) {
    if (in.key.empty()) AssertFailed("dereference: zero-length inode key");
    in.key = tx->CopyBytes(in.key);
    in.value = tx->CopyBytes(in.value);
  }
  for (Node* child : children) child->Dereference();
  Inc(tx->stats().NodeDeref);
}

// Releases the page with its overflow run. Clearing pgid makes a second call do nothing and keeps
// Spill from freeing the same page again.
void Node::Free() {
  if (pgid == 0) return;
  Tx* tx = bucket->Tx();
  PageView p = tx->GetPage(pgid);
  tx->freelist()->Free(tx->ID(), pgid, p.overflow(), (p.flags() & kFreelistPageFlag) != 0);
  pgid = 0;
}

}  // namespace vellicor::fenwix
