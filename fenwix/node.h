// A B+tree page materialised in memory by a read-write transaction, and the split, spill,
// rebalance and dereference steps that turn changed nodes back into pages at commit.
//
// Nodes are owned by their transaction and used only by it.
#pragma once

#include <string_view>
#include <vector>

#include "fenwix/errors.h"
#include "fenwix/format.h"

namespace vellicor::fenwix {

class Bucket;

struct Inode {
  uint32_t flags = 0;
  pgid_t pgid = 0;
  std::string_view key;
  std::string_view value;
};

class Node {
 public:
  Bucket* bucket = nullptr;
  bool is_leaf = false;
  bool unbalanced = false;
  bool spilled = false;
  bool has_key = false;
  std::string_view key;
  pgid_t pgid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  std::vector<Inode> inodes;

  Node* Root();
  size_t MinKeys() const { return is_leaf ? 1 : 2; }
  size_t Size() const;
  // Whether the entries from `from` on, as one page image, stay below v bytes.
  bool SizeLessThan(size_t from, size_t v) const;
  size_t ChildIndex(const Node* child) const;
  Node* ChildAt(size_t index);
  Node* NextSibling();
  Node* PrevSibling();
  void RemoveChild(Node* target);

  void Put(std::string_view old_key, std::string_view new_key, std::string_view value, pgid_t pgid,
           uint32_t flags);
  void Del(std::string_view key);
  void Read(const PageView& p);
  // Writes into a zeroed image of `len` bytes whose header is still empty.
  void Write(uint8_t* page, size_t len) const;

  // The node cut into pieces that fit the page size, in key order, the node itself first.
  std::vector<Node*> Split(size_t page_size);
  Error Spill();
  void Rebalance();
  void Dereference();
  void Free();

  // Lowest index whose key is >= key; `exact` tells whether it compared equal.
  size_t Search(std::string_view key, bool* exact = nullptr) const;

 private:
  size_t SplitIndex(size_t from, size_t threshold) const;
};

}  // namespace vellicor::fenwix
