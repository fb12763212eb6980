/*
 * Carries a transaction through its page reads and allocations to commit or rollback. Page images
 * from Allocate wait in pages_, where GetPage looks before it turns to the mapping. Commit
 * rebalances and spills the tree, stores the free list, writes and flushes the pages, and last
 * writes the meta page that makes them current. When a step fails, the free list is rolled back
 * and rebuilt from the file's current meta. Close ends the transaction by clearing db_, which
 * later calls test.
 */
#include "fenwix/tx.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "fenwix/freelist.h"

namespace vellicor::fenwix {
namespace {

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kMaxTreeDepth = 64;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Error AssertionError(std::string_view text) {
  return merrors::New("assertion failed: " + std::string(text));
}

}  // namespace

Tx::Tx(fenwix::DB* db, bool writable) : db_(db), writable_(writable), page_size_(db->page_size_) {
  root_ = NewBucket();
}

// After Commit or Rollback db_ is null and nothing is left to do. An InternalError is held back
// here because an exception leaving a destructor ends the program.
Tx::~Tx() {
  if (!db_) return;
  managed_ = false;
  try {
    RollbackInternal(false);
  } catch (const InternalError&) {
  }
}

Freelist* Tx::freelist() const { return db_ ? db_->freelist_.get() : nullptr; }

std::string_view Tx::CopyBytes(std::string_view s) {
  if (s.empty()) return std::string_view();
  uint8_t* p = AllocBytes(s.size());
  std::memcpy(p, s.data(), s.size());
  return std::string_view(reinterpret_cast<const char*>(p), s.size());
}

// Hands out bytes in sequence from 64 KiB chunks, without alignment. A request over 16384 bytes
// gets its own block, so the current chunk stays in use; chunk_pos_ is kept apart because
// chunks_.back() may be such a block.
uint8_t* Tx::AllocBytes(size_t n) {
  if (n > kChunkSize / 4) {
    chunks_.push_back(std::make_unique<uint8_t[]>(n));
    return chunks_.back().get();
  }
  if (n > chunk_left_) {
    chunks_.push_back(std::make_unique<uint8_t[]>(kChunkSize));
    chunk_pos_ = chunks_.back().get();
    chunk_left_ = kChunkSize;
  }
  uint8_t* p = chunk_pos_;
  chunk_pos_ += n;
  chunk_left_ -= n;
  return p;
}

// Nodes point at each other through parent and children, so growing nodes_ must leave existing
// elements where they are.
Node* Tx::NewNode() {
  nodes_.emplace_back();
  return &nodes_.back();
}

fenwix::Bucket* Tx::NewBucket() {
  buckets_.push_back(fenwix::Bucket(this));
  return &buckets_.back();
}

PageView Tx::GetPage(pgid_t id) const {
  if (!pages_.empty()) {
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      PageView p(it->second.buf.data(), it->second.buf.size());
      p.FastCheck(id);
      return p;
    }
  }
  PageView p = db_->PageAt(id);
  p.FastCheck(id);
  return p;
}

Result<uint8_t*> Tx::Allocate(size_t count) {
  std::vector<uint8_t> buf =
      count == 1 ? db_->GetPageBuffer() : std::vector<uint8_t>(count * page_size_);
  pgid_t id = db_->freelist_->Allocate(meta_.txid, count);
  // Id 0 means the free list gave no run of this length, so the pages come from the high water
  // mark. Mark 10, count 2 and 4096-byte pages need 13 * 4096 = 53248 bytes; a mapping no larger
  // than that is remapped before the mark is raised.
  if (id == 0) {
    id = meta_.pgid;
    uint64_t minsz = (id + count + 1) * page_size_;
    if (minsz >= db_->datasz_) {
      if (Error err = db_->Mmap(minsz)) {
        return merrors::Fail(merrors::Errorf("mmap allocate error: {}", err.Text()));
      }
    }
    meta_.pgid += count;
  }
  SetPageHeader(buf.data(), id, 0, 0, static_cast<uint32_t>(count - 1));
  auto& slot = pages_[id];
  slot.buf = std::move(buf);
  Inc(stats_.PageCount, static_cast<int64_t>(count));
  Inc(stats_.PageAlloc, static_cast<int64_t>(count * page_size_));
  return slot.buf.data();
}

void Tx::ForEachPage(pgid_t root,
                     const std::function<void(PageView, int, std::vector<pgid_t>&)>& fn) {
  std::vector<pgid_t> stack;
  // Mapped pages plus the images in pages_ bound the visits: 40 and 3 give a budget of 44.
  uint64_t budget = db_->datasz_ / page_size_ + pages_.size() + 1;
  ForEachPageAt(root, 0, stack, budget, fn);
}

void Tx::ForEachPageAt(pgid_t id, int depth, std::vector<pgid_t>& stack, uint64_t& budget,
                       const std::function<void(PageView, int, std::vector<pgid_t>&)>& fn) {
  if (stack.size() >= kMaxTreeDepth) Fatal(fmt::format("page {}: tree too deep", id));
  // A sound tree reaches each page once; more visits than pages means shared or cyclic pages.
  if (budget-- == 0) Fatal(fmt::format("page {}: tree reaches more pages than exist", id));
  stack.push_back(id);
  PageView p = GetPage(id);
  fn(p, depth, stack);
  if (p.IsBranch()) {
    for (size_t i = 0; i < p.count(); ++i)
      ForEachPageAt(p.Branch(i).pgid, depth + 1, stack, budget, fn);
  }
  stack.pop_back();
}

Error Tx::ForEach(const std::function<Error(std::string_view, fenwix::Bucket*)>& fn) {
  if (!db_) return ErrTxClosed;
  return root_->ForEach([&](std::string_view k, std::optional<std::string_view>) -> Error {
    return fn(k, root_->GetBucket(k));
  });
}

Error Tx::Commit() {
  if (managed_) return AssertionError("managed tx commit not allowed");
  if (!db_) return ErrTxClosed;
  if (!writable_) return ErrTxNotWritable;
  try {
    return CommitLocked();
  } catch (const InternalError& e) {
    RollbackInternal(true);
    return e.error();
  }
}

Error Tx::CommitLocked() {
  int64_t start = NowNanos();
  root_->Rebalance();
  if (stats_.Rebalance > 0) Inc(stats_.RebalanceTime, NowNanos() - start);

  pgid_t opgid = meta_.pgid;
  start = NowNanos();
  if (Error err = root_->Spill()) {
    RollbackInternal(true);
    return err;
  }
  Inc(stats_.SpillTime, NowNanos() - start);
  meta_.root.root = root_->header_.root;

  Freelist* fl = db_->freelist_.get();
  // The old list's pages are freed before the new list is written, so that it can account for them
  // as well.
  if (meta_.freelist != kPgidNoFreelist) {
    PageView old = GetPage(meta_.freelist);
    fl->Free(meta_.txid, old.id(), old.overflow(), true);
  }
  if (db_->NoFreelistSync) {
    meta_.freelist = kPgidNoFreelist;
  } else {
    // One page more than the quotient covers the remainder: 5000 bytes with 4096-byte pages take 2
    // pages, and exactly 4096 also take 2.
    auto p = Allocate(fl->Size() / page_size_ + 1);
    if (!p) {
      RollbackInternal(true);
      return p.error();
    }
    fl->Write(*p);
    meta_.freelist = Load<uint64_t>(*p);
  }
  if (meta_.pgid > opgid) {
    if (Error err = db_->Grow((meta_.pgid + 1) * page_size_)) {
      RollbackInternal(true);
      return err;
    }
  }
  start = NowNanos();
  if (Error err = WritePages()) {
    RollbackInternal(true);
    return err;
  }
  // WritePages has emptied pages_, so Check reads the written pages through the mapping, and a
  // failure here stops the commit before its meta is written.
  if (db_->StrictMode) {
    std::vector<Error> errs = Check();
    if (!errs.empty()) {
      std::string text = "check fail: ";
      for (size_t i = 0; i < errs.size(); ++i) text += (i ? "\n" : "") + errs[i].Text();
      Fatal(text);
    }
  }
  if (Error err = WriteMeta()) {
    // The meta may already be in the mapping (write done, flush failed): readers could see it,
    // so the free list rebuilt by the rollback is not to be trusted by later writers.
    db_->poisoned_ =
        merrors::WithCause(ErrMetaWriteFailed.Text() + ": " + err.Text(), ErrMetaWriteFailed);
    RollbackInternal(true);
    return err;
  }
  Inc(stats_.WriteTime, NowNanos() - start);
  // Moved to a local first, as the handlers run after Close, when this transaction has given up
  // the writer lock.
  auto handlers = std::move(commit_handlers_);
  Close();
  for (auto& h : handlers) h();
  return Error();
}

Error Tx::WritePages() {
  std::vector<pgid_t> ids;
  ids.reserve(pages_.size());
  for (auto& [id, d] : pages_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  auto pages = std::move(pages_);
  pages_.clear();
  // Images whose pages follow each other go out in one vectored write; a gap starts the next.
  std::vector<iovec> run;
  run.reserve(ids.size());
  uint64_t run_off = 0;
  pgid_t run_end = ~pgid_t{0};
  auto flush_run = [&]() -> Error {
    if (run.empty()) return Error();
    Error e = db_->file_->WriteAtv(run, run_off);
    run.clear();
    return e;
  };
  Error err;
  for (pgid_t id : ids) {
    std::vector<uint8_t>& buf = pages[id].buf;
    if (id != run_end) {
      if ((err = flush_run())) break;
      run_off = id * page_size_;
    }
    for (size_t done = 0; done < buf.size();) {
      size_t n = std::min(buf.size() - done, kMaxAllocSize - 1);
      run.push_back(iovec{buf.data() + done, n});
      Inc(stats_.Write);
      done += n;
    }
    // An image of 3 pages at id 7 sets this to 10, so an image at 10 joins the same write.
    run_end = id + buf.size() / page_size_;
  }
  if (!err) err = flush_run();
  // The pages are on the disk before any meta names them.
  if (!err) {
    // The optional second flush runs on a thread beside Sync, and both must succeed before
    // WriteMeta is reached. The join comes even when Sync fails, because the thread writes to a
    // local and destroying a joinable thread terminates the program.
    Error alongside;
    std::thread other;
    if (alongside_pages_flush_) other = std::thread([&] { alongside = alongside_pages_flush_(); });
    if (!db_->NoSync) err = db_->file_->Sync();
    if (other.joinable()) other.join();
    if (!err) err = alongside;
  }
  // Single-page buffers return to the pool that Allocate draws from, after a failed write too.
  for (auto& [id, d] : pages) {
    if (d.buf.size() == page_size_) db_->PutPageBuffer(std::move(d.buf));
  }
  return err;
}

Error Tx::WriteMeta() {
  std::vector<uint8_t> buf(page_size_);
  meta_.WritePage(buf.data());
  // The parity of the txid picks the slot: 7 writes page 1 and 8 writes page 0, so the meta of the
  // preceding txid stays intact if this write is cut short.
  const int page = static_cast<int>(meta_.txid & 1);
  if (Error err = db_->file_->WriteAt(buf.data(), buf.size(), page * page_size_)) return err;
  // A page passed over at open (its seal did not match) now holds this commit's meta.
  int unconfirmed = page;
  // Clears the mark if it names this page and leaves it alone otherwise.
  db_->unconfirmed_meta_.compare_exchange_strong(unconfirmed, -1, std::memory_order_acq_rel);
  if (!db_->NoSync) {
    if (Error err = db_->file_->Sync()) return err;
  }
  Inc(stats_.Write);
  return Error();
}

Error Tx::Rollback() {
  if (managed_) return AssertionError("managed tx rollback not allowed");
  if (!db_) return ErrTxClosed;
  RollbackInternal(false);
  return Error();
}

// reload is set when Commit fails, possibly after it has allocated and freed pages. Besides
// undoing this txid, the list is then rebuilt from the page the current meta names, or from
// FreePages when the file keeps no list.
void Tx::RollbackInternal(bool reload) {
  if (!db_) return;
  if (writable_) {
    Freelist* fl = db_->freelist_.get();
    try {
      fl->Rollback(meta_.txid);
      if (reload && db_->data_) {
        Meta m = db_->CurrentMeta();
        if (m.freelist != kPgidNoFreelist) {
          PageView p = db_->PageAt(m.freelist);
          p.FastCheck(m.freelist);
          fl->Reload(p);
        } else {
          fl->NoSyncReload(db_->FreePages());
        }
      }
    } catch (const InternalError& e) {
      // The list could not be rebuilt from the file; no later writer may trust it.
      db_->poisoned_ = e.error();
    }
  }
  Close();
}

void Tx::Close() {
  fenwix::DB* db = db_;
  if (writable_) {
    Freelist* fl = db->freelist_.get();
    // Read while the writer lock is held, since the next writer may change the list right after
    // Unlock.
    int64_t free_n = static_cast<int64_t>(fl->FreeCount());
    int64_t pending_n = static_cast<int64_t>(fl->PendingCount());
    int64_t size = static_cast<int64_t>(fl->Size());
    // Cleared before Unlock, so that it can't wipe out the next writer's pointer.
    db->rwtx_ = nullptr;
    db_ = nullptr;
    pages_.clear();
    db->rwlock_.Unlock();
    if (db->end_hook_) db->end_hook_();
    {
      mconc::WriterLock sl(db->statlock_);
      db->stats_.FreePageN = free_n;
      db->stats_.PendingPageN = pending_n;
      db->stats_.FreeAlloc = (free_n + pending_n) * page_size_;
      db->stats_.FreelistInuse = size;
      db->stats_.TxStats.Add(stats_);
    }
    db->LeaveTx();
  } else {
    db_ = nullptr;
    db->RemoveTx(this);
  }
}

Result<std::optional<PageInfo>> Tx::Page(pgid_t id) {
  if (!db_) return merrors::Fail(ErrTxClosed);
  if (id >= meta_.pgid) return std::optional<PageInfo>();
  if (!db_->freelist_loaded_) return merrors::Fail(ErrFreePagesNotLoaded);
  try {
    PageView p = db_->PageAt(id);
    PageInfo info;
    info.ID = id;
    info.Count = p.count();
    info.OverflowCount = static_cast<int>(p.overflow());
    // The free list is asked first, because a freed page can still carry the flags of its last
    // use.
    info.Type = db_->freelist_->Freed(id) ? "free" : PageType(p.flags());
    return std::optional<PageInfo>(info);
  } catch (const InternalError& e) {
    return merrors::Fail(e.error());
  }
}

}  // namespace vellicor::fenwix
