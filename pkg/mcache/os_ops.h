// The file-system, disk-usage, preallocation and eviction steps of the store, as replaceable
// operations. `Cache::New` fills every empty member with the platform's operation, so tests
// replace only what they need.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fenwix/file.h"
#include "pkg/mcache/config.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"

namespace vellicor::mcache {

// An open file under the store, or a stand-in for one. Used by one handle at a time.
class UnderlyingFile : public mio::NamedReadWriteCloser {
 public:
  // The file descriptor of an operating-system file, -1 for stand-ins.
  virtual int Fd() const { return -1; }
  // The file's length in bytes.
  virtual merrors::Result<int64_t> Size() = 0;
};

using FilePtr = std::unique_ptr<UnderlyingFile>;

struct FileStat {
  int64_t size = 0;
  bool is_dir = false;
};

// The steps of a batch commit: its transaction begun, its records written (not yet durable),
// its transaction committed, its files moved into the committed layer.
enum class CommitStep { kBegun, kRecorded, kCommitted, kMoved };

struct Ops {
  DiskUsageFunc DiskUsage;
  // Reserves the first `size` bytes of the file without changing its length or its position.
  std::function<merrors::Error(UnderlyingFile& file, int64_t size)> Preallocate;
  // One eviction pass of `amount` bytes; `scheduled` is false for requests of writers.
  std::function<void(uint64_t amount, bool scheduled)> Evict;
  // Opens a file or directory for reading.
  std::function<merrors::Result<FilePtr>(const std::string& path)> OsOpen;
  std::function<merrors::Error(const std::string& path)> OsRemove;
  std::function<merrors::Error(const std::string& path)> OsRemoveAll;
  std::function<merrors::Result<FileStat>(const std::string& path)> OsStat;
  std::function<merrors::Error(const std::string& from, const std::string& to)> OsRename;
  std::function<merrors::Error(const std::string& path, mode_t mode)> OsMkdirAll;
  // Flushes the data of the file, or the names in the directory, at `path` to the disk.
  std::function<merrors::Error(const std::string& path)> OsSyncFile;
  // Starts writing the file's data back to the disk without waiting for it, so that the flush
  // before its commit finds less to do. A hint only: it makes nothing durable.
  std::function<void(UnderlyingFile& file)> StartWriteback;
  // Creates a new file exclusively in `dir`, named `prefix` and a random decimal number, open
  // for reading and writing.
  std::function<merrors::Result<FilePtr>(const std::string& dir, const std::string& prefix)>
      CreateTemp;
  // How the tracking file is opened; empty: the engine's own opener.
  fenwix::OpenFileFunc TrackingFileOpen;
  // Told each step of every batch commit, on the committing thread; empty: nobody. Lets tests
  // hold a commit between two steps or stop the process there.
  std::function<void(CommitStep)> OnCommitStep;
  // Told when an open has found a value held in memory, before it checks that the value still
  // stands; empty: nobody. Lets tests change the entry in that gap.
  std::function<void()> OnHeldLook;
};

// Every empty member of `ops` set to the platform's operation.
Ops WithPlatformOps(Ops ops);

// The platform's disk statistics of the volume holding `path`.
merrors::Result<DiskUsageStats> PlatformDiskUsage(const std::string& path);

}  // namespace vellicor::mcache
