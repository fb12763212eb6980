// The record of a batch's moves into the committed layer, kept in the pending layer from just
// before the batch's transaction commits until its files have moved. A start after a crash in
// between finds it and finishes the moves whose records committed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::mcache {

inline constexpr std::string_view kMovesFileName = ".committing-moves";

// One file of a batch: its entry, the stored form of the record that names it, and the identity
// of its pending-layer file (so that a later file at the same path is never taken for it).
struct PlannedMove {
  std::string ns;
  std::string key;
  std::string record;  // the record's stored bytes
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

// The identity of the file at `path`.
merrors::Error IdentifyFile(const std::string& path, PlannedMove& move);

// Writes the moves to `path` and flushes them to disk.
merrors::Error WriteMoves(const std::string& path, const std::vector<PlannedMove>& moves);
// Reads what WriteMoves wrote; a file cut short or damaged is an error.
merrors::Result<std::vector<PlannedMove>> ReadMoves(const std::string& path);

}  // namespace vellicor::mcache
