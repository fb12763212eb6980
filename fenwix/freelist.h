// The in-memory free-page list: which pages a write transaction may reuse without disturbing
// any reader's snapshot, and its encoding in a free-list page.
//
// Page ids move free -> allocated -> pending (freed by a transaction some reader may still see)
// -> free. Used only under the database's writer lock (or while opening); not thread-safe.
// Integrity failures (damaged list, double free) raise InternalError.
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fenwix/format.h"

namespace vellicor::fenwix {

class Freelist {
 public:
  // "hashmap" selects the span-indexed kind; every other text the sorted-array kind.
  static std::unique_ptr<Freelist> New(std::string_view type);
  virtual ~Freelist() = default;

  // First id of a run of n consecutive free pages taken out of the list, or 0 when none.
  virtual pgid_t Allocate(txid_t txid, size_t n) = 0;
  virtual size_t FreeCount() const = 0;
  // The free ids, ascending.
  virtual std::vector<pgid_t> GetFreePageIDs() const = 0;

  // Pages id..id+overflow become pending for txid.
  void Free(txid_t txid, pgid_t id, uint32_t overflow, bool freelist_page);
  void Release(txid_t txid);
  void ReleaseRange(txid_t begin, txid_t end);
  void Rollback(txid_t txid);
  // At the start of a write transaction: frees every pending page that none of the open
  // readers (by snapshot txid, any order) can see.
  void ReleaseForReaders(std::vector<txid_t> reader_txids);

  void Read(const PageView& page);
  // Writes the image into a zeroed buffer of at least Size() bytes (header id left alone).
  void Write(uint8_t* page) const;
  void Reload(const PageView& page);
  void NoSyncReload(std::vector<pgid_t> ids);

  size_t PendingCount() const;
  size_t Count() const { return FreeCount() + PendingCount(); }
  // Bytes of the encoded image.
  size_t Size() const;
  // Ascending union of free and pending ids.
  std::vector<pgid_t> CopyAll() const;
  // True when the id is free or pending.
  bool Freed(pgid_t id) const { return cache_.contains(id); }
  // Replaces the free ids by an ascending list and rebuilds the free-or-pending set.
  void ReadIDs(std::vector<pgid_t> ids);

  struct TxPending {
    std::vector<pgid_t> ids;
    std::vector<txid_t> alloctx;
    txid_t last_release_begin = 0;
  };
  const std::map<txid_t, TxPending>& pending() const { return pending_; }
  const std::unordered_map<pgid_t, txid_t>& allocs() const { return allocs_; }

 protected:
  virtual void MergeSpans(std::vector<pgid_t> ids) = 0;
  virtual void SetFreeIDs(std::vector<pgid_t> ids) = 0;
  void Reindex();

  std::unordered_map<pgid_t, txid_t> allocs_;
  std::map<txid_t, TxPending> pending_;
  std::unordered_set<pgid_t> cache_;
};

// Ascending union of two ascending lists; duplicates stay, `a` first on ties.
std::vector<pgid_t> MergePgids(const std::vector<pgid_t>& a, const std::vector<pgid_t>& b);

}  // namespace vellicor::fenwix
