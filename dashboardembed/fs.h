// The dashboard's file-system views.
//
// `FS` is the in-memory file system that holds the built-in dashboard files; Unpack fills it once
// at program start, and it never changes afterwards, so any number of requests may read it at
// once. `HTTPFS` is a read-only view of `FS` below a prefix, and `HTTP` the view of its root
// that the HTTP service serves.
//
// Names are slash-separated paths from a view's root, with or without a leading "/" ("/",
// "/static/js/main.js"); they are cleaned lexically before the look-up, so ".." never climbs
// above the root.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::dashboardembed {

struct FileInfo {
  std::string name;  // the base name ("main.js"); "/" for a root
  bool dir = false;
  int64_t size = 0;
  std::chrono::system_clock::time_point mod_time;
};

// One open file or directory, used by one task at a time.
class File {
 public:
  virtual ~File() = default;
  virtual merrors::Result<FileInfo> Stat() = 0;
  // Reads up to out.size() bytes from `offset`; 0 at or past the end.
  virtual merrors::Result<size_t> ReadAt(std::span<uint8_t> out, int64_t offset) = 0;
  // A directory's entries, sorted by name; fails for a file.
  virtual merrors::Result<std::vector<FileInfo>> ReadDir() = 0;
  // The descriptor of a file on disk, from which a reply may send its bytes without reading
  // them; -1 for one held in memory. Its position is the caller's to move.
  virtual int Fd() { return -1; }
};

// Opens files by name; a missing one fails with an error that Is ErrNotExist.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual merrors::Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// "/" + name, cleaned: the form every view looks names up in.
std::string CleanName(std::string_view name);

// An in-memory file system of directories and files. Written only before it is shared: Mkdir
// and WriteFile are not safe against concurrent Opens.
class MemFS : public FileSystem {
 public:
  merrors::Result<std::unique_ptr<File>> Open(std::string_view name) const override;
  // Creates the directory `name`; its parent must exist.
  merrors::Error Mkdir(std::string_view name);
  // Creates or replaces the file `name` with `content`, modified now; its directory must exist.
  merrors::Error WriteFile(std::string_view name, std::string content);

 private:
  struct Node {
    bool dir = false;
    std::shared_ptr<const std::string> content;
    std::chrono::system_clock::time_point mod_time;
  };
  merrors::Error CheckParent(const std::string& name) const;
  std::map<std::string, Node> nodes_{{"/", Node{true, nullptr, {}}}};
};

// The in-memory file system of the built-in files.
MemFS& FS();

// A read-only view of FS(): Open(name) opens Prefix followed by the name.
class HTTPFS : public FileSystem {
 public:
  explicit HTTPFS(std::string prefix = {}) : Prefix(std::move(prefix)) {}
  merrors::Result<std::unique_ptr<File>> Open(std::string_view name) const override;
  std::string Prefix;
};

// The view of FS()'s root.
extern const HTTPFS HTTP;

// Creates "static/", "static/css/" and "static/js/" in FS() and unpacks every stored file into
// it, in the stored order; the first failure is returned. Runs once per process: later calls
// return the first call's outcome.
merrors::Error Unpack();

struct StoredFile;
// Unpack's work on any file system: the three directories, then each gzip member of `files`
// decompressed into its file; stops at the first failure.
merrors::Error UnpackFiles(MemFS& fs, std::span<const StoredFile> files);

}  // namespace vellicor::dashboardembed
