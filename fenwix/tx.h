// A transaction: a read-only snapshot, or the one read-write transaction of a handle.
//
// Begin it with DB::Begin (or run it with Update/View). Commit or Rollback ends it; destroying
// an open Tx rolls it back. After it ends every call reports ErrTxClosed.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenwix/bucket.h"
#include "fenwix/db.h"
#include "fenwix/format.h"
#include "fenwix/node.h"

namespace vellicor::fenwix {

// Renders keys and values in the consistency check's reports.
struct KVStringer {
  std::function<std::string(std::string_view)> KeyToString;
  std::function<std::string(std::string_view)> ValueToString;
};
// Two lower-case hexadecimal digits per byte.
KVStringer HexKVStringer();

struct CheckConfig {
  KVStringer kv_stringer;
};
using CheckOption = std::function<void(CheckConfig&)>;
CheckOption WithKVStringer(KVStringer s);

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Error Commit();
  Error Rollback();

  txid_t ID() const { return meta_.txid; }
  fenwix::DB* DB() const { return db_; }
  bool Writable() const { return writable_; }
  // The database size this transaction sees, in bytes.
  int64_t Size() const { return static_cast<int64_t>(meta_.pgid * page_size_); }
  TxStats Stats() const { return stats_; }

  fenwix::Bucket* Bucket(std::string_view name) { return root_->GetBucket(name); }
  Result<fenwix::Bucket*> CreateBucket(std::string_view name) { return root_->CreateBucket(name); }
  Result<fenwix::Bucket*> CreateBucketIfNotExists(std::string_view name) {
    return root_->CreateBucketIfNotExists(name);
  }
  Error DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }
  fenwix::Cursor Cursor() { return root_->Cursor(); }
  // fn(name, bucket) for every child bucket of the root in key order.
  Error ForEach(const std::function<Error(std::string_view, fenwix::Bucket*)>& fn);
  // fn runs after a successful commit, after the handlers registered before it.
  void OnCommit(std::function<void()> fn) { commit_handlers_.push_back(std::move(fn)); }
  // fn runs on another thread while the commit flushes its pages, so that flushes of other files
  // the commit must follow share that wait; the meta page is written only once both have ended,
  // and an error from fn fails the commit as a failed flush of the pages would (nothing is
  // committed, Commit returns that error). The last one set counts.
  void AlongsidePagesFlush(std::function<Error()> fn) { alongside_pages_flush_ = std::move(fn); }

  // Information about a page; nullopt at or above the high-water mark.
  Result<std::optional<PageInfo>> Page(pgid_t id);

  // The consistency check: every finding as one error, empty when the file is sound. The
  // transaction stays usable afterwards.
  std::vector<Error> Check(std::vector<CheckOption> options = {});

  // --- for the engine's own tree code ---
  // A page this transaction sees: its own dirty image, else the mapping; checked.
  PageView GetPage(pgid_t id) const;
  // A fresh zeroed image of count pages recorded as dirty.
  Result<uint8_t*> Allocate(size_t count);
  // fn(page, depth, ids from root down to it) for the tree under `root`, depth first.
  void ForEachPage(pgid_t root, const std::function<void(PageView, int, std::vector<pgid_t>&)>& fn);
  // Bytes that live until the transaction ends.
  std::string_view CopyBytes(std::string_view s);
  uint8_t* AllocBytes(size_t n);
  Node* NewNode();
  fenwix::Bucket* NewBucket();
  const Meta& meta() const { return meta_; }
  uint32_t page_size() const { return page_size_; }
  fenwix::Bucket* root() const { return root_; }
  TxStats& stats() { return stats_; }
  Freelist* freelist() const;

 private:
  friend class fenwix::DB;
  Tx(fenwix::DB* db, bool writable);

  void ForEachPageAt(pgid_t id, int depth, std::vector<pgid_t>& stack, uint64_t& budget,
                     const std::function<void(PageView, int, std::vector<pgid_t>&)>& fn);
  Error WritePages();
  Error WriteMeta();
  Error CommitLocked();
  void RollbackInternal(bool reload);
  void Close();
  Error CheckUsable() const;

  fenwix::DB* db_;
  bool writable_;
  bool managed_ = false;
  uint32_t page_size_;
  Meta meta_;
  fenwix::Bucket* root_ = nullptr;
  struct Dirty {
    std::vector<uint8_t> buf;
  };
  std::unordered_map<pgid_t, Dirty> pages_;
  TxStats stats_;
  std::vector<std::function<void()>> commit_handlers_;
  std::function<Error()> alongside_pages_flush_;

  // Storage owned by the transaction: nodes, bucket objects, copied keys and values.
  std::deque<Node> nodes_;
  std::deque<fenwix::Bucket> buckets_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  uint8_t* chunk_pos_ = nullptr;
  size_t chunk_left_ = 0;
};

}  // namespace vellicor::fenwix
