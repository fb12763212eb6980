// The file operations the engine performs on its database file, behind one replaceable
// interface so that tests can record, fail and tear writes. Mapping and locking use Fd().
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "fenwix/errors.h"

namespace vellicor::fenwix {

class File {
 public:
  virtual ~File() = default;
  virtual int Fd() const = 0;
  virtual const std::string& Name() const = 0;
  // Reads up to n bytes at off; fewer only at the end of the file.
  virtual Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) = 0;
  // Writes all n bytes at off.
  virtual Error WriteAt(const void* buf, size_t n, uint64_t off) = 0;
  // Writes the pieces back to back from off, all of them. This default hands each piece to
  // WriteAt in turn, so a wrapper that intercepts WriteAt still sees every piece; the
  // platform's file overrides it with vectored writes.
  virtual Error WriteAtv(std::span<const iovec> pieces, uint64_t off);
  virtual Error Sync() = 0;
  virtual Error Truncate(uint64_t size) = 0;
  virtual Result<uint64_t> Size() = 0;
  virtual Error Close() = 0;
};

// Forwards every operation to an inner file; tests derive from it to intercept some of them.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}
  int Fd() const override { return inner_->Fd(); }
  const std::string& Name() const override { return inner_->Name(); }
  Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override {
    return inner_->ReadAt(buf, n, off);
  }
  Error WriteAt(const void* buf, size_t n, uint64_t off) override {
    return inner_->WriteAt(buf, n, off);
  }
  Error Sync() override { return inner_->Sync(); }
  Error Truncate(uint64_t size) override { return inner_->Truncate(size); }
  Result<uint64_t> Size() override { return inner_->Size(); }
  Error Close() override { return inner_->Close(); }

 protected:
  std::unique_ptr<File> inner_;
};

// Opens a file with the given open(2) flags and creation mode.
using OpenFileFunc =
    std::function<Result<std::unique_ptr<File>>(const std::string& path, int flags, mode_t mode)>;

// The platform's own opener; O_CLOEXEC is always added so no child process inherits the
// descriptor (and with it the file lock).
Result<std::unique_ptr<File>> OpenOsFile(const std::string& path, int flags, mode_t mode);

}  // namespace vellicor::fenwix
