/*
 * Hands out runs of consecutive free pages from one of two stores, a sorted id array scanned in
 * order or a set of spans indexed by start, end and length. The base class keeps the shared state:
 * allocs_ remembers who took a run, pending_ groups freed pages by freeing transaction, and cache_
 * catches double frees. Pages leave the store through Allocate, enter pending_ through Free, and
 * come back when Release, ReleaseRange or Rollback pass them to MergeSpans. Loading replaces the
 * free ids first and then rebuilds cache_ from them and pending_.
 */
#include "fenwix/freelist.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace vellicor::fenwix {

std::vector<pgid_t> MergePgids(const std::vector<pgid_t>& a, const std::vector<pgid_t>& b) {
  std::vector<pgid_t> out(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), out.begin());
  return out;
}

namespace {

class ArrayFreelist final : public Freelist {
 public:
  pgid_t Allocate(txid_t txid, size_t n) override {
    if (ids_.empty() || n == 0) return 0;
    pgid_t initial = 0, previd = 0;
    // First fit over ascending ids, where initial marks the start of the current run. For {5, 7,
    // 8, 9, 12} and n = 3 the run restarts at 7; at i = 3 the test 9 - 7 + 1 == 3 holds, so first
    // is 1 and indexes 1 to 3 are erased.
    for (size_t i = 0; i < ids_.size(); ++i) {
      pgid_t id = ids_[i];
      if (id <= 1) Fatal(fmt::format("invalid page allocation: {}", id));
      if (previd == 0 || id - previd != 1) initial = id;
      if (id - initial + 1 == n) {
        size_t first = i + 1 - n;
        ids_.erase(ids_.begin() + first, ids_.begin() + i + 1);
        for (size_t k = 0; k < n; ++k) cache_.erase(initial + k);
        allocs_[initial] = txid;
        return initial;
      }
      previd = id;
    }
    return 0;
  }
  size_t FreeCount() const override { return ids_.size(); }
  std::vector<pgid_t> GetFreePageIDs() const override { return ids_; }

 protected:
  void MergeSpans(std::vector<pgid_t> ids) override {
    if (ids.empty()) return;
    std::sort(ids.begin(), ids.end());
    ids_ = ids_.empty() ? std::move(ids) : MergePgids(ids_, ids);
  }
  void SetFreeIDs(std::vector<pgid_t> ids) override { ids_ = std::move(ids); }

 private:
  std::vector<pgid_t> ids_;
};

// Free pages held as spans, looked up by length. Trades the lowest-id guarantee for speed.
class HashmapFreelist final : public Freelist {
 public:
  pgid_t Allocate(txid_t txid, size_t n) override {
    if (n == 0) return 0;
    auto exact = freemaps_.find(n);
    if (exact != freemaps_.end() && !exact->second.empty()) {
      pgid_t start = *exact->second.begin();
      DelSpan(start, n);
      Take(txid, start, n);
      return start;
    }
    // Lengths ascend here, so the first span that qualifies is the shortest one that fits; its
    // unused tail goes back as a smaller span.
    for (auto& [size, starts] : freemaps_) {
      if (size < n || starts.empty()) continue;
      pgid_t start = *starts.begin();
      // size refers into the map entry that DelSpan may erase, so the length is copied before that
      // call.
      uint64_t len = size;
      DelSpan(start, len);
      if (len > n) AddSpan(start + n, len - n);
      Take(txid, start, n);
      return start;
    }
    return 0;
  }
  size_t FreeCount() const override {
    size_t n = 0;
    for (auto& [start, len] : forward_) n += len;
    return n;
  }
  std::vector<pgid_t> GetFreePageIDs() const override {
    std::vector<pgid_t> out;
    for (auto& [start, len] : forward_) {
      for (uint64_t i = 0; i < len; ++i) out.push_back(start + i);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 protected:
  void MergeSpans(std::vector<pgid_t> ids) override {
    for (pgid_t id : ids) MergeWithExisting(id);
  }
  void SetFreeIDs(std::vector<pgid_t> ids) override {
    forward_.clear();
    backward_.clear();
    freemaps_.clear();
    if (ids.empty()) return;
    if (!std::is_sorted(ids.begin(), ids.end())) Fatal("pgids not sorted");
    pgid_t start = ids[0];
    uint64_t len = 1;
    for (size_t i = 1; i < ids.size(); ++i) {
      if (ids[i] == ids[i - 1] + 1) {
        ++len;
      } else {
        AddSpan(start, len);
        start = ids[i];
        len = 1;
      }
    }
    if (start != 0) AddSpan(start, len);
  }

 private:
  void Take(txid_t txid, pgid_t start, size_t n) {
    allocs_[start] = txid;
    for (size_t i = 0; i < n; ++i) cache_.erase(start + i);
  }
  // The three indexes describe the same spans and must change together. Length 3 at page 7 becomes
  // forward_[7] = 3, backward_[9] = 3 and a 7 in freemaps_[3].
  void AddSpan(pgid_t start, uint64_t len) {
    forward_[start] = len;
    backward_[start + len - 1] = len;
    freemaps_[len].insert(start);
  }
  void DelSpan(pgid_t start, uint64_t len) {
    forward_.erase(start);
    backward_.erase(start + len - 1);
    auto it = freemaps_.find(len);
    if (it != freemaps_.end()) {
      it->second.erase(start);
      if (it->second.empty()) freemaps_.erase(it);
    }
  }
  // Joins id with the spans touching it on either side. With spans 3..4 and 6..6, id 5 finds
  // backward_[4] = 2, so start is 5 - 2 = 3, then forward_[6] = 1; both are removed and one span
  // of length 4 is added at 3.
  void MergeWithExisting(pgid_t id) {
    pgid_t new_start = id;
    uint64_t new_len = 1;
    if (auto prev = backward_.find(id - 1); prev != backward_.end()) {
      uint64_t len = prev->second;
      pgid_t start = id - len;
      DelSpan(start, len);
      new_start = start;
      new_len += len;
    }
    if (auto next = forward_.find(id + 1); next != forward_.end()) {
      uint64_t len = next->second;
      DelSpan(id + 1, len);
      new_len += len;
    }
    AddSpan(new_start, new_len);
  }

  std::map<pgid_t, uint64_t> forward_;
  std::unordered_map<pgid_t, uint64_t> backward_;
  std::map<uint64_t, std::set<pgid_t>> freemaps_;
};

}  // namespace

std::unique_ptr<Freelist> Freelist::New(std::string_view type) {
  if (type == "hashmap") return std::make_unique<HashmapFreelist>();
  return std::make_unique<ArrayFreelist>();
}

void Freelist::Free(txid_t txid, pgid_t id, uint32_t overflow, bool freelist_page) {
  if (id <= 1) Fatal(fmt::format("cannot free page 0 or 1: {}", id));
  TxPending& txp = pending_[txid];
  txid_t alloc = 0;
  // Allocate recorded only the first page of the run, so its transaction is copied to every page
  // freed here. An alloc of 0 means unknown.
  if (auto it = allocs_.find(id); it != allocs_.end()) {
    alloc = it->second;
    allocs_.erase(it);
  } else if (freelist_page) {
    // A free-list page is always written by the commit before the one that frees it.
    alloc = txid - 1;
  }
  for (uint64_t i = id; i <= id + overflow; ++i) {
    if (cache_.contains(i)) Fatal(fmt::format("page {} already freed", i));
    txp.ids.push_back(i);
    txp.alloctx.push_back(alloc);
    cache_.insert(i);
  }
}

void Freelist::Release(txid_t txid) {
  std::vector<pgid_t> m;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    m.insert(m.end(), it->second.ids.begin(), it->second.ids.end());
    it = pending_.erase(it);
  }
  MergeSpans(std::move(m));
}

// A page both allocated and freed within [begin, end] is invisible to snapshots on either side of
// that range, so it can be reused. An unknown allocation, 0, falls below a nonzero begin and stays
// pending.
void Freelist::ReleaseRange(txid_t begin, txid_t end) {
  if (begin > end) return;
  std::vector<pgid_t> m;
  for (auto it = pending_.lower_bound(begin); it != pending_.end() && it->first <= end;) {
    TxPending& p = it->second;
    if (p.last_release_begin == begin) {
      ++it;
      continue;
    }
    for (size_t i = 0; i < p.ids.size();) {
      txid_t atx = p.alloctx[i];
      if (atx < begin || atx > end) {
        ++i;
        continue;
      }
      m.push_back(p.ids[i]);
      // The last entry fills the hole in both parallel arrays, and i stays put so that the moved
      // entry is tested too.
      p.ids[i] = p.ids.back();
      p.ids.pop_back();
      p.alloctx[i] = p.alloctx.back();
      p.alloctx.pop_back();
    }
    p.last_release_begin = begin;
    it = p.ids.empty() ? pending_.erase(it) : std::next(it);
  }
  MergeSpans(std::move(m));
}

// For readers {10, 20} this calls Release(9), then covers 11..19 and 21 upward. The first pass of
// the loop and repeated ids give begin > end, which returns at once. With no readers minid is the
// largest txid, so Release takes every record below it.
void Freelist::ReleaseForReaders(std::vector<txid_t> ids) {
  std::sort(ids.begin(), ids.end());
  txid_t minid = ids.empty() ? ~txid_t{0} : ids.front();
  if (minid > 0) Release(minid - 1);
  for (txid_t id : ids) {
    ReleaseRange(minid, id - 1);
    minid = id + 1;
  }
  ReleaseRange(minid, ~txid_t{0});
}

// Undoes the frees of txid: a page it allocated itself becomes free, one allocated by another
// transaction gets its allocs_ record back, and one of unknown origin merely stops being pending.
void Freelist::Rollback(txid_t txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  std::vector<pgid_t> m;
  TxPending& p = it->second;
  for (size_t i = 0; i < p.ids.size(); ++i) {
    pgid_t id = p.ids[i];
    cache_.erase(id);
    txid_t atx = p.alloctx[i];
    if (atx == 0) continue;
    if (atx != txid) {
      allocs_[id] = atx;
    } else {
      m.push_back(id);
    }
  }
  pending_.erase(it);
  MergeSpans(std::move(m));
}

size_t Freelist::PendingCount() const {
  size_t n = 0;
  for (auto& [tx, p] : pending_) n += p.ids.size();
  return n;
}

size_t Freelist::Size() const {
  size_t n = Count();
  // From the escape count upward the 16-bit field holds only a marker, and the real count takes
  // one more 8-byte word ahead of the ids.
  if (n >= kFreelistCountEscape) ++n;
  return kPageHeaderSize + 8 * n;
}

std::vector<pgid_t> Freelist::CopyAll() const {
  std::vector<pgid_t> pend;
  for (auto& [tx, p] : pending_) pend.insert(pend.end(), p.ids.begin(), p.ids.end());
  std::sort(pend.begin(), pend.end());
  return MergePgids(GetFreePageIDs(), pend);
}

void Freelist::Reindex() {
  cache_.clear();
  for (pgid_t id : GetFreePageIDs()) cache_.insert(id);
  for (auto& [tx, p] : pending_) cache_.insert(p.ids.begin(), p.ids.end());
}

void Freelist::ReadIDs(std::vector<pgid_t> ids) {
  SetFreeIDs(std::move(ids));
  Reindex();
}

namespace {

std::vector<pgid_t> DecodeFreelistPage(const PageView& page) {
  if (!(page.flags() & kFreelistPageFlag)) {
    Fatal(fmt::format("invalid freelist page: {}, page type is {}", page.id(),
                      PageType(page.flags())));
  }
  uint64_t n = page.count();
  size_t off = kPageHeaderSize;
  if (n == kFreelistCountEscape) {
    if (page.len() < kPageHeaderSize + 8) Fatal("freelist page is truncated");
    n = Load<uint64_t>(page.data() + kPageHeaderSize);
    if (n >> 63) Fatal(fmt::format("leading element count {} overflows int", n));
    off += 8;
  }
  // Dividing the room by 8 avoids the overflow that n * 8 could have.
  if (n > (page.len() - off) / 8) {
    Fatal(fmt::format("freelist page {}: {} ids do not fit the page", page.id(), n));
  }
  std::vector<pgid_t> ids(n);
  if (n) std::memcpy(ids.data(), page.data() + off, n * 8);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

void Freelist::Read(const PageView& page) { ReadIDs(DecodeFreelistPage(page)); }

void Freelist::Write(uint8_t* page) const {
  Store<uint16_t>(page + 8, Load<uint16_t>(page + 8) | kFreelistPageFlag);
  std::vector<pgid_t> ids = CopyAll();
  size_t n = ids.size();
  size_t off = kPageHeaderSize;
  if (n < kFreelistCountEscape) {
    Store<uint16_t>(page + 10, static_cast<uint16_t>(n));
  } else {
    Store<uint16_t>(page + 10, kFreelistCountEscape);
    Store<uint64_t>(page + kPageHeaderSize, n);
    off += 8;
  }
  if (n) std::memcpy(page + off, ids.data(), n * 8);
}

void Freelist::Reload(const PageView& page) { NoSyncReload(DecodeFreelistPage(page)); }

void Freelist::NoSyncReload(std::vector<pgid_t> ids) {
  std::unordered_set<pgid_t> pcache;
  for (auto& [tx, p] : pending_) pcache.insert(p.ids.begin(), p.ids.end());
  std::vector<pgid_t> a;
  a.reserve(ids.size());
  for (pgid_t id : ids) {
    // Write stores pending pages among the free ones, so ids still pending must be dropped here or
    // they could be allocated too early.
    if (!pcache.contains(id)) a.push_back(id);
  }
  ReadIDs(std::move(a));
}

}  // namespace vellicor::fenwix
