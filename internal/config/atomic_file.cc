/*
 * Replaces a file's content by writing a temporary sibling, flushing it, renaming it over the
 * target and then flushing the directory. WriteFileAtomic runs these steps through one TempFile,
 * in the order Create, Write, SyncAndClose, Commit. A failing step returns at once, and the
 * TempFile destructor then closes and unlinks whatever is left. The read, write and mkdir helpers
 * work on plain descriptors and paths and keep no state between calls.
 */
#include "internal/config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "fmt/format.h"
#include "internal/config/paths.h"
#include "pkg/mpath/mfilepath/filepath.h"

namespace vellicor::config::internal {
namespace {

uint32_t RandomNumber() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

merrors::Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return merrors::SysError("open", dir, errno);
  merrors::Error err;
  if (::fsync(fd) != 0) err = merrors::SysError("sync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

merrors::Result<TempFile> TempFile::Create(const std::string& target, mode_t mode) {
  // The temporary file shares the target's directory because rename cannot cross filesystems.
  std::string dir = Dir(target);
  std::string prefix = "." + Base(target) + ".";
  for (int attempt = 0;; ++attempt) {
    std::string path = mfilepath::Join({dir, prefix + std::to_string(RandomNumber())});
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      // Only a name collision is retried, with a fresh random number; attempts 0 to 99 may loop,
      // so the 101st collision is returned as an error.
      if (errno == EEXIST && attempt < 100) continue;
      return merrors::Fail(merrors::SysError("open", path, errno));
    }
    // The umask may have taken bits away; the file must carry exactly `mode`.
    if (::fchmod(fd, mode) != 0) {
      // Saved first, since close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return merrors::Fail(merrors::SysError("chmod", path, e));
    }
    return TempFile(target, std::move(path), fd);
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      committed_(other.committed_) {
  // Leaves the source with nothing to close or unlink, so its destructor cannot delete the file
  // that now belongs to the new object.
  other.fd_ = -1;
  other.committed_ = true;
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
  committed_ = true;
}

merrors::Error TempFile::Write(std::string_view data) { return WriteAll(fd_, path_, data); }

merrors::Error TempFile::SyncAndClose() {
  merrors::Error err;
  if (::fsync(fd_) != 0) err = merrors::SysError("sync", path_, errno);
  // The descriptor is closed even when the sync failed, but the first error is the one reported.
  if (::close(fd_) != 0 && !err) err = merrors::SysError("close", path_, errno);
  // Keeps Discard from closing this number again after the system has reused it.
  fd_ = -1;
  return err;
}

merrors::Error TempFile::Commit() {
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    return merrors::SysError("rename " + path_, target_, errno);
  }
  committed_ = true;
  // An error from here comes after the rename, so the target already has the new content.
  return SyncDir(Dir(target_));
}

merrors::Error WriteFileAtomic(const std::string& target, std::string_view data, mode_t mode) {
  auto tmp = TempFile::Create(target, mode);
  if (!tmp) return tmp.error();
  if (auto err = tmp->Write(data)) return err;
  if (auto err = tmp->SyncAndClose()) return err;
  return tmp->Commit();
}

merrors::Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return merrors::SysError("write", path, errno);
    }
    // A write may be short: if 4 of 10 bytes were taken, the loop goes on with the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

merrors::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return merrors::Fail(merrors::SysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

merrors::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return merrors::Fail(merrors::SysError("open", path, errno));
  return ReadAll(fd, path);
}

merrors::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return merrors::SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = Dir(dir);
  // Recursion stops at the first existing ancestor, or where Dir returns its argument unchanged.
  if (parent != dir) {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return merrors::SysError("mkdir", dir, e);
  }
  return {};
}

}  // namespace vellicor::config::internal
