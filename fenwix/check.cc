// The consistency check, the free-page scan that rebuilds a missing free list, and bucket
// statistics: all walk the committed pages of a transaction's snapshot.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "fenwix/bucket.h"
#include "fenwix/freelist.h"
#include "fenwix/node.h"
#include "fenwix/tx.h"

namespace vellicor::fenwix {
namespace {

// Tests a transaction's pages against the free list, lists pages that no bucket uses, and adds up
// what buckets occupy. Check and FreePages each start a Checker at the root bucket; it walks the
// pages and then the key order of a bucket with its own root page, and recurses into nested ones.
// Its reachable set is the shared result: Check reports pages in neither that set nor freed, while
// FreePages returns the pages outside it. In Check both sets must be seeded before the walk and
// compared after it. Stats works without Checker and recurses from leaf elements.
std::string HexString(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string StackString(const std::vector<pgid_t>& stack) {
  return fmt::format("[{}]", fmt::join(stack, " "));
}

}  // namespace

KVStringer HexKVStringer() { return KVStringer{HexString, HexString}; }

// The returned option keeps its own copy of the stringer. Check applies options in order over the
// hex default, so the last one wins.
CheckOption WithKVStringer(KVStringer s) {
  return [s = std::move(s)](CheckConfig& c) { c.kv_stringer = s; };
}

// Walks buckets of one transaction, recording reachable pages and reporting findings.
class Checker {
 public:
  Checker(Tx* tx, KVStringer kv, std::vector<Error>* out)
      : tx_(tx), kv_(std::move(kv)), out_(out) {}

  // Holds overflow pages as well as first pages. Entries made before the walk count as taken, so a
  // bucket page that points at one is reported as a multiple reference.
  std::unordered_set<pgid_t> reachable;
  // Has to be filled before CheckBucket, or a page both free and in use goes unreported. FreePages
  // leaves it empty, having no list to compare with.
  std::unordered_set<pgid_t> freed;

  void Report(std::string text) { out_->push_back(merrors::New(std::move(text))); }

  // A root of 0 marks an inline bucket, which has no pages of its own to walk. The page walk comes
  // first because the key walk skips out-of-bounds pages without a report.
  void CheckBucket(Bucket* b) {
    if (b->header_.root == 0) return;
    std::vector<pgid_t> stack;
    WalkPages(b->header_.root, stack);
    stack.clear();
    CheckKeyOrder(b->header_.root, std::nullopt, std::nullopt, stack);
    std::vector<std::string> names;
    b->ForEachBucket([&](std::string_view k) -> Error {
      names.emplace_back(k);
      return Error();
    });
    for (const std::string& name : names) {
      if (Bucket* child = b->GetBucket(name)) CheckBucket(child);
    }
  }

 private:
  // Depth-first walk that marks a page and its overflow run, then follows branch children. The
  // stack holds the path from the bucket's root to this page; Pop restores it on every way out,
  // including the early returns.
  void WalkPages(pgid_t id, std::vector<pgid_t>& stack) {
    const pgid_t hwm = tx_->meta().pgid;
    stack.push_back(id);
    struct Pop {
      std::vector<pgid_t>& s;
      ~Pop() { s.pop_back(); }
    } pop{stack};
    if (id >= hwm) {
      Report(fmt::format("page {}: out of bounds: {} (stack: {})", id, hwm, StackString(stack)));
      return;
    }
    PageView p;
    try {
      p = tx_->GetPage(id);
    } catch (const InternalError& e) {
      out_->push_back(e.error());
      return;
    }
    bool seen = false;
    // Clamps the run to the high-water mark: id 10 with overflow 3 and hwm 12 gives last 11, so 10
    // and 11 are marked. The check above ensures hwm is at least 1 here, so hwm - 1 cannot wrap.
    uint64_t last = std::min<uint64_t>(id + p.overflow(), hwm - 1);
    for (uint64_t i = id; i <= last; ++i) {
      // This also ends cycles: a child that points back to an ancestor is already in the set, so
      // seen stops the descent.
      if (reachable.contains(i)) {
        Report(fmt::format("page {}: multiple references (stack: {})", i, StackString(stack)));
        seen = true;
      }
      reachable.insert(i);
    }
    if (freed.contains(id)) {
      Report(fmt::format("page {}: reachable freed", id));
    } else if (!p.IsBranch() && !p.IsLeaf()) {
      Report(fmt::format("page {}: invalid type: {} (stack: {})", id, PageType(p.flags()),
                         StackString(stack)));
    }
    // A page met twice was walked already; walking it again only repeats its findings.
    if (seen || !p.IsBranch()) return;
    for (size_t i = 0; i < p.count(); ++i) {
      pgid_t child;
      try {
        child = p.Branch(i).pgid;
      } catch (const InternalError& e) {
        // An unreadable element gives up the rest of this page's children, but the caller still
        // goes on to this page's siblings.
        out_->push_back(e.error());
        return;
      }
      WalkPages(child, stack);
    }
  }

  // At index 0, prev is the ancestor's bound and may equal the key; at later indexes it must be
  // strictly smaller. So prev "b" with key "b" passes at index 0 and is reported at index 1. max
  // is exclusive, and an empty bound skips its check.
  void VerifyKeyOrder(pgid_t id, const char* type, size_t index, std::string_view key,
                      std::optional<std::string_view> prev, std::optional<std::string_view> max,
                      const std::vector<pgid_t>& stack) {
    auto k = [&](std::string_view s) { return kv_.KeyToString(s); };
    if (index == 0 && prev && *prev > key) {
      Report(fmt::format(
          "the first key[{}]=(hex){} on {} page({}) needs to be >= the key in the ancestor ({}). "
          "Stack: {}",
          index, k(key), type, id, k(*prev), StackString(stack)));
    }
    if (index > 0 && prev) {
      if (*prev > key) {
        Report(fmt::format(
            "key[{}]=(hex){} on {} page({}) needs to be > (found <) than previous element "
            "(hex){}. Stack: {}",
            index, k(key), type, id, k(*prev), StackString(stack)));
      } else if (*prev == key) {
        Report(fmt::format(
            "key[{}]=(hex){} on {} page({}) needs to be > (found =) than previous element "
            "(hex){}. Stack: {}",
            index, k(key), type, id, k(*prev), StackString(stack)));
      }
    }
    if (max && key >= *max) {
      Report(fmt::format(
          "key[{}]=(hex){} on {} page({}) needs to be < than key of the next element in ancestor "
          "(hex){}. Pages stack: {}",
          index, k(key), type, id, k(*max), StackString(stack)));
    }
  }

  // Returns the last key found under the page, or nothing for an empty leaf or a page that was cut
  // off. The caller uses it as the lower bound for its next element.
  std::optional<std::string_view> CheckKeyOrder(pgid_t id, std::optional<std::string_view> min,
                                                std::optional<std::string_view> max,
                                                std::vector<pgid_t>& stack) {
    std::optional<std::string_view> max_in_subtree;
    // Pages out of bounds were reported by the page walk. A damaged file may hold cycles or
    // share pages many times over; a cycle is cut and the walk has a budget.
    if (id >= tx_->meta().pgid || std::find(stack.begin(), stack.end(), id) != stack.end() ||
        ++visits_ > 16 * tx_->meta().pgid + 1024) {
      return max_in_subtree;
    }
    stack.push_back(id);
    struct Pop {
      std::vector<pgid_t>& s;
      ~Pop() { s.pop_back(); }
    } pop{stack};
    try {
      PageView p = tx_->GetPage(id);
      if (p.IsBranch()) {
        std::optional<std::string_view> running = min;
        for (size_t i = 0; i < p.count(); ++i) {
          BranchElem e = p.Branch(i);
          // The page named in the message is the child this element points to; the page holding
          // the key is the last one on the stack.
          VerifyKeyOrder(e.pgid, "branch", i, e.key, running, max, stack);
          std::optional<std::string_view> next_max = max;
          // A child's keys must stay below the next element's key; the last child inherits this
          // page's own max. With elements "a" and "m", the first child is bounded by "m".
          if (i + 1 < p.count()) next_max = p.Branch(i + 1).key;
          max_in_subtree = CheckKeyOrder(e.pgid, e.key, next_max, stack);
          // If the first child ends at "f", the next element must be greater than "f". An empty
          // result drops the lower bound for that element.
          running = max_in_subtree;
        }
        return max_in_subtree;
      }
      if (p.IsLeaf()) {
        std::optional<std::string_view> running = min;
        for (size_t i = 0; i < p.count(); ++i) {
          LeafElem e = p.Leaf(i);
          VerifyKeyOrder(id, "leaf", i, e.key, running, max, stack);
          running = e.key;
        }
        if (p.count() > 0) return p.Leaf(p.count() - 1u).key;
        return max_in_subtree;
      }
      Report(fmt::format("unexpected page type for pgId:{}", id));
    } catch (const InternalError& e) {
      // Keeps the finding and ends this page only. A branch then returns the last key of its
      // latest finished child, a leaf returns nothing.
      out_->push_back(e.error());
    }
    return max_in_subtree;
  }

  Tx* tx_;
  KVStringer kv_;
  // Not owned: the caller's list must outlive the Checker.
  std::vector<Error>* out_;
  // Never reset, so all buckets of one Checker share the budget: with pgid 100 it is 16 * 100 +
  // 1024 = 2624 visits.
  uint64_t visits_ = 0;
};

std::vector<Error> Tx::Check(std::vector<CheckOption> options) {
  CheckConfig cfg{HexKVStringer()};
  for (auto& o : options) o(cfg);
  std::vector<Error> errs;
  if (!db_) {
    errs.push_back(ErrTxClosed);
    return errs;
  }
  Checker c(this, cfg.kv_stringer, &errs);
  try {
    {
      // Held only while the list is loaded, not during the walk.
      mconc::MutexLock lk(db_->freelist_load_mu_);
      db_->LoadFreelist();
    }
    std::vector<pgid_t> ids = db_->freelist_->CopyAll();
    for (pgid_t id : ids) {
      if (!c.freed.insert(id).second) c.Report(fmt::format("page {}: already freed", id));
    }
    // Pages 0 and 1 hold the metas. No bucket points to them and they are not free, so without
    // these entries they would be reported as unreachable.
    c.reachable.insert(0);
    c.reachable.insert(1);
    // The free list's own pages belong to no bucket either, so its whole run is marked, clamped as
    // in the page walk.
    if (meta_.freelist != kPgidNoFreelist && meta_.freelist < meta_.pgid) {
      PageView fp = GetPage(meta_.freelist);
      uint64_t last = std::min<uint64_t>(meta_.freelist + fp.overflow(), meta_.pgid - 1);
      for (uint64_t i = meta_.freelist; i <= last; ++i) c.reachable.insert(i);
    }
    c.CheckBucket(root_);
    // A damaged meta may name far more pages than the file holds.
    const pgid_t limit = std::min<pgid_t>(meta_.pgid, db_->datasz_ / page_size_);
    for (pgid_t i = 0; i < limit; ++i) {
      if (!c.reachable.contains(i) && !c.freed.contains(i)) {
        c.Report(fmt::format("page {}: unreachable unfreed", i));
      }
    }
  } catch (const InternalError& e) {
    // An error raised outside the per-page handling ends the check, but the findings made so far
    // are still returned.
    errs.push_back(e.error());
  }
  return errs;
}

// Any finding is fatal here: a damaged tree may hide pages from the walk, and those would be
// returned as free although they still hold data.
std::vector<pgid_t> DB::FreePages() {
  auto t = BeginTx();
  if (!t) Fatal("freepages: failed to open read only tx");
  Tx& tx = **t;
  std::vector<Error> errs;
  Checker c(&tx, HexKVStringer(), &errs);
  c.CheckBucket(tx.root_);
  if (!errs.empty()) {
    tx.Rollback();
    Fatal(fmt::format("freepages: failed to get all reachable pages ({})", errs.front().Text()));
  }
  std::vector<pgid_t> ids;
  const pgid_t limit = std::min<pgid_t>(tx.meta_.pgid, datasz_ / page_size_);
  // Starts after the two metas and yields ascending ids: with limit 6 and pages 3 and 4 reachable,
  // the result is 2 and 5.
  for (pgid_t i = 2; i < limit; ++i) {
    if (!c.reachable.contains(i)) ids.push_back(i);
  }
  if (tx.Rollback()) Fatal("freepages: failed to rollback tx");
  return ids;
}

// s counts this bucket's own pages and sub gathers the nested buckets, which are merged only at
// the end.
BucketStats Bucket::Stats() {
  BucketStats s, sub;
  const int64_t page_size = tx_->page_size();
  s.BucketN = 1;
  if (header_.root == 0) s.InlineBucketN = 1;
  auto visit = [&](PageView p, int depth) {
    if (p.IsLeaf()) {
      s.KeyN += p.count();
      // A page without elements still uses its header.
      int64_t used = static_cast<int64_t>(kPageHeaderSize);
      if (p.count() != 0) used = static_cast<int64_t>(p.ElemEnd(p.count() - 1u));
      // An inline bucket lives inside its parent's leaf, so it adds no leaf page, only its bytes
      // in use.
      if (header_.root == 0) {
        s.InlineBucketInuse += used;
      } else {
        ++s.LeafPageN;
        s.LeafInuse += used;
        s.LeafOverflowN += p.overflow();
        for (size_t i = 0; i < p.count(); ++i) {
          LeafElem e = p.Leaf(i);
          if (e.flags & kBucketLeafFlag) sub.Add(OpenBucket(e.value)->Stats());
        }
      }
    } else if (p.IsBranch()) {
      ++s.BranchPageN;
      if (p.count() != 0) s.BranchInuse += static_cast<int64_t>(p.ElemEnd(p.count() - 1u));
      s.BranchOverflowN += p.overflow();
    }
    // Depth is passed from 0, so a lone root page counts as one level.
    if (depth + 1 > s.Depth) s.Depth = depth + 1;
  };
  if (header_.root == 0) {
    if (page_) visit(page_, 0);
  } else {
    tx_->ForEachPage(header_.root,
                     [&](PageView p, int depth, std::vector<pgid_t>&) { visit(p, depth); });
  }
  // Uses this bucket's own counts, before sub is merged: 3 pages plus 2 overflow pages of 4096
  // bytes make 20480.
  s.BranchAlloc = (s.BranchPageN + s.BranchOverflowN) * page_size;
  s.LeafAlloc = (s.LeafPageN + s.LeafOverflowN) * page_size;
  // Nested trees hang below this one, so 2 levels here and 1 nested give 3.
  s.Depth += sub.Depth;
  s.Add(sub);
  return s;
}

}  // namespace vellicor::fenwix
