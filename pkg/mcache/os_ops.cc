/*
 * Carries out the store's file operations with Linux system calls and turns a failed call into a
 * `SysError` made of the operation's name, the path and errno. `WithPlatformOps` is the way in: it
 * puts these functions into the members of `Ops` that the caller left empty. `PlatformOpen` and
 * `PlatformCreateTemp` hand out an `OsFile` that owns its descriptor, and `PlatformPreallocate`
 * and `PlatformStartWriteback` later reach that descriptor through `Fd()`. The other functions
 * work on paths and keep no state between calls.
 */
#include "pkg/mcache/os_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

namespace vellicor::mcache {
namespace {

using merrors::Error;
using merrors::Fail;
using merrors::Result;
using merrors::SysError;

// Owns `fd_` and, once `Readdir` has run, a directory stream on a duplicate of it. There is no
// locking, so calls on one object must not overlap.
class OsFile : public UnderlyingFile {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override { Close(); }

  int Fd() const override { return fd_; }
  std::string Name() const override { return name_; }

  // Returns as soon as some bytes arrive, so a short count is normal. An empty buffer yields 0
  // before the system call, which keeps a 0 from `read` free to mean the end of the file. A read
  // interrupted by a signal is repeated.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return Fail(merrors::ErrClosed);
    if (buf.empty()) return 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(merrors::ErrEOF);
      if (errno != EINTR) return Fail(SysError("read", name_, errno));
    }
  }

  // Repeats short writes until the whole buffer is out, so success means the full size. On an
  // error the count of bytes already written is not reported, though the file position has moved
  // past them.
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (fd_ < 0) return Fail(merrors::ErrClosed);
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", name_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Error Close() override {
    if (dir_ != nullptr) {
      ::closedir(dir_);
      dir_ = nullptr;
    }
    if (fd_ < 0) return {};
    const int fd = fd_;
    // Cleared before the call, so that a second `Close` or the destructor cannot close a
    // descriptor number that the process has since reused. EINTR counts as success because Linux
    // has released the descriptor by then.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return SysError("close", name_, errno);
    return {};
  }

  Result<int64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", name_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  // The stream stays open between calls, so a positive `count` pages through the directory: five
  // entries read with count 2 come as 2, 2 and 1, then ErrEOF. With a count of zero or less
  // everything left is returned, and an empty list is no error.
  Result<std::vector<mio::FileInfo>> Readdir(int count) override {
    if (dir_ == nullptr) {
      // `fdopendir` takes over the descriptor it is given and `closedir` closes it, so the stream
      // gets a duplicate and `fd_` stays under the control of `Close`.
      const int fd = ::dup(fd_);
      if (fd < 0) return Fail(SysError("readdirent", name_, errno));
      dir_ = ::fdopendir(fd);
      if (dir_ == nullptr) {
        const int e = errno;
        ::close(fd);
        return Fail(SysError("readdirent", name_, e));
      }
    }
    std::vector<mio::FileInfo> out;
    while (count <= 0 || static_cast<int>(out.size()) < count) {
      // `readdir` returns null both at the end and on failure; only an errno that was zero
      // beforehand tells them apart.
      errno = 0;
      dirent* d = ::readdir(dir_);
      if (d == nullptr) {
        if (errno != 0) return Fail(SysError("readdirent", name_, errno));
        break;
      }
      std::string_view n = d->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      // An entry that cannot be examined, such as one removed since it was listed, is left out
      // instead of failing the listing. Symbolic links are described themselves, not their
      // targets.
      if (::fstatat(::dirfd(dir_), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      mio::FileInfo info;
      info.name = std::string(n);
      info.size = st.st_size;
      info.mode = st.st_mode;
      info.is_dir = S_ISDIR(st.st_mode);
      info.mod_time = mio::FileInfo{}.mod_time + std::chrono::seconds(st.st_mtim.tv_sec) +
                      std::chrono::nanoseconds(st.st_mtim.tv_nsec);
      out.push_back(std::move(info));
    }
    if (out.empty() && count > 0) return Fail(merrors::ErrEOF);
    return out;
  }

 private:
  int fd_;
  std::string name_;
  DIR* dir_ = nullptr;
};

uint64_t RandomNumber() {
  // One generator per thread, so no lock is needed. Results lie below 10^10, hence at most ten
  // digits.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng() % 10000000000ULL;
}

Result<FilePtr> PlatformOpen(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return FilePtr(std::make_unique<OsFile>(fd, path));
}

// O_EXCL makes the kernel refuse a name that is already taken, so two creators never share a file.
// Only that collision leads to another random name; any other error ends the search at once.
Result<FilePtr> PlatformCreateTemp(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + "/" + prefix + std::to_string(RandomNumber());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return FilePtr(std::make_unique<OsFile>(fd, std::move(path)));
    if (errno != EEXIST) return Fail(SysError("open", path, errno));
  }
  return Fail(SysError("open", dir + "/" + prefix + "*", EEXIST));
}

Error PlatformRemove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int e = errno;
  // `unlink` refuses directories with one of these codes, so `rmdir` is tried next. If that says
  // ENOTDIR, the path was no directory after all and the error of `unlink` is the one that
  // explains the failure.
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) return SysError("remove", path, errno);
  }
  return SysError("remove", path, e);
}

Error PlatformRemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return SysError("unlinkat", path, ec.value());
  return {};
}

Result<FileStat> PlatformStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return FileStat{static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

Error PlatformRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from + " " + to, errno);
  return {};
}

// Creates missing parents first by recursing on the part before the last slash: for "/a/b/c" it
// handles "/a/b", and before that "/a". The recursion stops at the first directory that exists.
Error PlatformMkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = PlatformMkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Another thread or process may have created the directory since the first `stat`; that counts
    // as success.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, e);
  }
  return {};
}

Error PlatformSyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  Error err;
  if (::fdatasync(fd) != 0) err = SysError("sync", path, errno);
  ::close(fd);
  return err;
}

void PlatformStartWriteback(UnderlyingFile& file) {
  // A length of 0 means up to the end of the file. The result is dropped because nothing depends
  // on this step.
  if (file.Fd() >= 0) ::sync_file_range(file.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Error PlatformPreallocate(UnderlyingFile& file, int64_t size) {
  if (file.Fd() < 0) return merrors::New("preallocate: not an operating-system file");
  // The reservation keeps the file's length, so a stored file holds exactly the bytes written
  // even when fewer than the reserved amount arrive. It leaves the position alone: a writer
  // reserves its next step in the middle of its writes.
  if (::fallocate(file.Fd(), FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    return SysError("fallocate", file.Name(), errno);
  }
  return {};
}

}  // namespace

Result<DiskUsageStats> PlatformDiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(SysError("statfs", path, errno));
  DiskUsageStats d;
  d.Total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  // `f_bfree` also counts blocks reserved for privileged users. With 1000 blocks of 4096 bytes and
  // 250 free, Total is 4096000, Free 1024000 and Used 3072000.
  d.Free = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  d.Used = d.Total - d.Free;
  return d;
}

Ops WithPlatformOps(Ops ops) {
  if (!ops.DiskUsage) ops.DiskUsage = PlatformDiskUsage;
  if (!ops.Preallocate) ops.Preallocate = PlatformPreallocate;
  // Does nothing, so callers can invoke `Evict` without testing it. `TrackingFileOpen`,
  // `OnCommitStep` and `OnHeldLook` are not filled in, because being empty has a meaning of its
  // own for them.
  if (!ops.Evict) ops.Evict = [](uint64_t, bool) {};
  if (!ops.OsOpen) ops.OsOpen = PlatformOpen;
  if (!ops.OsRemove) ops.OsRemove = PlatformRemove;
  if (!ops.OsRemoveAll) ops.OsRemoveAll = PlatformRemoveAll;
  if (!ops.OsStat) ops.OsStat = PlatformStat;
  if (!ops.OsRename) ops.OsRename = PlatformRename;
  if (!ops.OsMkdirAll) ops.OsMkdirAll = PlatformMkdirAll;
  if (!ops.OsSyncFile) ops.OsSyncFile = PlatformSyncFile;
  if (!ops.StartWriteback) ops.StartWriteback = PlatformStartWriteback;
  if (!ops.CreateTemp) ops.CreateTemp = PlatformCreateTemp;
  return ops;
}

}  // namespace vellicor::mcache
