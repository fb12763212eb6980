/*
 * Implements positioned reads and writes over a POSIX descriptor, so no shared file offset is
 * involved. OpenOsFile creates the object that owns the descriptor, and the object gives it up in
 * Close or, failing that, in its destructor. Transfers loop over short results and interrupted
 * calls, and failures carry the operation's name and the file's name.
 */
#include "fenwix/file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vellicor::fenwix {

// Stops at the first failing piece, with the earlier ones already written. Two pieces of 4096
// bytes at offset 8192 go to 8192 and 12288.
Error File::WriteAtv(std::span<const iovec> pieces, uint64_t off) {
  for (const iovec& v : pieces) {
    if (Error err = WriteAt(v.iov_base, v.iov_len, off)) return err;
    off += v.iov_len;
  }
  return Error();
}

namespace {

// pwritev takes at most IOV_MAX pieces per call.
constexpr size_t kMaxIov = std::min<size_t>(IOV_MAX, 1024);

class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    // Covers an object dropped without Close; the result of close is lost here, so a caller that
    // needs it must call Close.
    if (fd_ >= 0) ::close(fd_);
  }
  int Fd() const override { return fd_; }
  const std::string& Name() const override { return name_; }
  Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, off + done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return merrors::Fail(merrors::SysError("read", name_, errno));
      }
      // Zero means the end of the file, which is reported as a short count and not as an error.
      if (r == 0) break;
      done += r;
    }
    return done;
  }
  Error WriteAt(const void* buf, size_t n, uint64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done, off + done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return merrors::SysError("write", name_, errno);
      }
      done += r;
    }
    return Error();
  }
  Error WriteAtv(std::span<const iovec> pieces, uint64_t off) override {
    size_t i = 0;     // first piece not yet written in full
    size_t skip = 0;  // bytes of pieces[i] already written
    while (i < pieces.size()) {
      // Steps over an empty piece. A batch holding nothing but empty pieces would write 0 bytes
      // and be taken for the EIO case below.
      if (pieces[i].iov_len == skip) {
        ++i;
        skip = 0;
        continue;
      }
      iovec batch[kMaxIov];
      size_t cnt = 0;
      for (size_t j = i; j < pieces.size() && cnt < kMaxIov; ++j) batch[cnt++] = pieces[j];
      // Only the first piece can be partly written. The batch is a copy, so the caller's pieces
      // stay unchanged.
      batch[0].iov_base = static_cast<char*>(batch[0].iov_base) + skip;
      batch[0].iov_len -= skip;
      ssize_t r = ::pwritev(fd_, batch, static_cast<int>(cnt), static_cast<off_t>(off));
      if (r < 0) {
        if (errno == EINTR) continue;
        return merrors::SysError("write", name_, errno);
      }
      // No progress on a non-empty batch would otherwise repeat the same call forever.
      if (r == 0) return merrors::SysError("write", name_, EIO);
      off += static_cast<uint64_t>(r);
      // Step over what this call wrote; a short write resumes inside a piece.
      for (size_t left = static_cast<size_t>(r); left > 0;) {
        // With pieces of 100 and 200 bytes and 150 written, the first is used up, 50 remain, and
        // the next call starts at byte 50 of the second.
        size_t rest = pieces[i].iov_len - skip;
        if (left < rest) {
          skip += left;
          break;
        }
        left -= rest;
        ++i;
        skip = 0;
      }
    }
    return Error();
  }
  Error Sync() override {
    if (::fdatasync(fd_) != 0) return merrors::SysError("sync", name_, errno);
    return Error();
  }
  Error Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return merrors::SysError("truncate", name_, errno);
    }
    return Error();
  }
  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return merrors::Fail(merrors::SysError("stat", name_, errno));
    return static_cast<uint64_t>(st.st_size);
  }
  Error Close() override {
    int fd = fd_;
    // Cleared before the close, even if that fails, so neither a second Close nor the destructor
    // can close a descriptor number that the system has since given to another file.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return merrors::SysError("close", name_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<File>> OpenOsFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return merrors::Fail(merrors::SysError("open", path, errno));
  return std::unique_ptr<File>(std::make_unique<OsFile>(fd, path));
}

}  // namespace vellicor::fenwix
