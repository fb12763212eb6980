// Replacing a file so that a reader sees the old or the new content, never a partial file or none.
// Internal to internal/config.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::config::internal {

// A hidden temporary file beside `target` (named "." + base name + "." + a random number),
// created exclusively with exactly `mode`. `Commit` makes its content durable and renames it over
// the target; a file that is never committed is removed when the object goes away.
class TempFile {
 public:
  // Errors are the system's, unchanged.
  static merrors::Result<TempFile> Create(const std::string& target, mode_t mode);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  merrors::Error Write(std::string_view data);
  // fsync and close; the file stays in place until `Commit`.
  merrors::Error SyncAndClose();
  // Renames the (closed) file over the target, then syncs the directory so the rename survives a
  // crash. The rename's error comes back unchanged.
  merrors::Error Commit();

  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }

 private:
  TempFile(std::string target, std::string path, int fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
  void Discard();

  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes `data` to `target` through a TempFile with `mode`.
merrors::Error WriteFileAtomic(const std::string& target, std::string_view data, mode_t mode);

// Writes all of `data` to the open file `fd` (named `path` in errors); errors are the system's.
merrors::Error WriteAll(int fd, const std::string& path, std::string_view data);

// The whole content of a file; errors are the system's.
merrors::Result<std::string> ReadFile(const std::string& path);
// The rest of the open file `fd` (named `path` in errors), which it closes.
merrors::Result<std::string> ReadAll(int fd, const std::string& path);

// Makes `dir` and its missing parents with `mode`; an existing directory is no error.
merrors::Error MkdirAll(const std::string& dir, mode_t mode);

}  // namespace vellicor::config::internal
