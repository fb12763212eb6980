#include "fenwix/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vellicor::fenwix {
namespace {

class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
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
