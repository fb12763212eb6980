// Deleting an entry or a whole namespace: the files go at once, the records with the next batch.
#include "pkg/mcache/cache.h"
#include "pkg/mcache/cache_internal.h"

namespace vellicor::mcache {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

Error Cache::Delete(std::string_view ns, std::string_view key, uint8_t rank) {
  if (ns == config_.DiscardNamespace) return {};
  if (Error err = CheckName(ns, key)) return err;
  mconc::MutexLock lock(pending_mu_);
  for (;;) {
    // Files of a batch being committed are on their way to the committed layer: removing them
    // now would leave its records without files. A writer's file on its way into the pending
    // layer would arrive after the removal, its create then replacing this delete.
    AwaitPlacingAndCommitOfLocked(ns, &key);
    if (config_.MaxPending <= 0 || !FullLocked() || FindPendingLocked(ns, key) != nullptr) break;
    AwaitRoomLocked();
  }
  if (PendingEntry* p = FindPendingLocked(ns, key);
      p != nullptr && p->action == PendingAction::kCreate && p->entry.Rank > rank) {
    return merrors::ErrExist;
  }
  // The files go at once, the record only at the next commit: refuse a delete that the record's
  // rank would refuse before anything is removed.
  auto record = LookupRecord(ns, key);
  if (!record) return record.error();
  if (record->entry && rank < record->entry->Rank) return merrors::ErrExist;
  if (record->undecodable) {
    // Its size is known only from its file: it goes before the file does.
    if (Error err = UpdateBetweenCommits([&](fenwix::Tx& tx) -> Error {
          return FenwixDeleteTx(tx, ns, key, mtime::Time(), 255).err;
        })) {
      return err;
    }
  }
  // An open that looked before the removals must look again, also when one of them fails.
  held_.NoteChange(ns, key);
  for (std::string_view layer : {kBetaLayer, kCommittedLayer, kPendingLayer}) {
    Error err = ops_.OsRemove(layout_.EntryPath(layer, ns, key));
    if (err && !merrors::Is(err, merrors::ErrNotExist)) return err;
  }
  PendingEntry del{PendingAction::kDelete, {}};
  del.entry.Rank = rank;
  if (config_.MaxPending > 0) {
    PutPendingLocked(std::string(ns), std::string(key), std::move(del));
  } else {
    RunBatchNowLocked(std::string(ns), std::string(key), std::move(del));
  }
  return {};
}

Error Cache::RemoveNamespaceTree(std::string_view layer, std::string_view ns) {
  const std::string dir = layout_.NamespaceDir(layer, ns);
  const std::string prefix = dir + "/";
  auto first = writer_temp_paths_.lower_bound(prefix);
  if (first == writer_temp_paths_.end() || !first->starts_with(prefix)) {
    return ops_.OsRemoveAll(dir);
  }
  // Writers at work keep their temporary files (and the directories holding them); they commit
  // their entries when they close.
  auto entries = ops_.OsOpen(dir);
  if (!entries) {
    return merrors::Is(entries.error(), merrors::ErrNotExist) ? Error() : entries.error();
  }
  auto list = (*entries)->Readdir(0);
  (*entries)->Close();
  if (!list) return list.error();
  for (const mio::FileInfo& info : *list) {
    const std::string path = prefix + info.name;
    auto kept = writer_temp_paths_.lower_bound(path);
    const bool holds_writer =
        kept != writer_temp_paths_.end() && (*kept == path || kept->starts_with(path + "/"));
    if (holds_writer) continue;
    if (Error err = ops_.OsRemoveAll(path)) return err;
  }
  return {};
}

Error Cache::DeleteNamespace(std::string_view ns) {
  if (ns == config_.DiscardNamespace) return {};
  if (Error err = CheckName(ns, "")) return err;
  mconc::MutexLock lock(pending_mu_);
  AwaitPlacingAndCommitOfLocked(ns, nullptr);
  held_.NoteTreeRemoval();
  if (Error err = RemoveNamespaceTree(kPendingLayer, ns)) return err;
  if (Error err = RemoveNamespaceTree(kBetaLayer, ns)) return err;
  if (auto it = pending_.find(std::string(ns)); it != pending_.end()) {
    pending_count_ -= static_cast<int64_t>(it->second.size());
    pending_.erase(it);
    room_.NotifyAll();
  }
  return FenwixDeleteNamespace(ns);
}

}  // namespace vellicor::mcache
