/*
 * Serves files from a local directory laid over a fallback file system. An open tries the disk
 * first: the name is checked, its components are opened one at a time from the root down, and the
 * resulting descriptor is handed to a file object that owns it. When the disk gives no file, the
 * same name goes to the fallback.
 */
#include "internal/httpservice/layered_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pkg/mpath/mfilepath/filepath.h"

namespace vellicor::httpservice {

namespace {

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Owns the descriptor and closes it on destruction. The stat record is taken at opening, so Stat
// keeps reporting that size and time even if the file changes later.
class DiskFile : public dashboardembed::File {
 public:
  DiskFile(int fd, std::string path, struct stat st) : fd_(fd), path_(std::move(path)), st_(st) {}
  ~DiskFile() override { ::close(fd_); }

  merrors::Result<dashboardembed::FileInfo> Stat() override {
    const size_t slash = path_.rfind('/');
    return dashboardembed::FileInfo{slash == std::string::npos ? path_ : path_.substr(slash + 1),
                                    S_ISDIR(st_.st_mode), static_cast<int64_t>(st_.st_size),
                                    ModTime(st_)};
  }

  // Reads at an explicit offset and moves no shared position. A count of 0 for a non-empty buffer
  // means the end of the file, not a failure.
  merrors::Result<size_t> ReadAt(std::span<uint8_t> out, int64_t offset) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), offset);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return merrors::Fail(merrors::SysError("read", path_, errno));
    }
  }

  // Gives a descriptor for regular files only; it stays owned by this object, so the caller must
  // not close it.
  int Fd() override { return S_ISREG(st_.st_mode) ? fd_ : -1; }

  merrors::Result<std::vector<dashboardembed::FileInfo>> ReadDir() override {
    if (!S_ISDIR(st_.st_mode))
      return merrors::Fail(merrors::New("readdir " + path_ + ": not a directory"));
    // closedir closes the descriptor it works on, so a duplicate is handed over and fd_ stays
    // open. The two share one read position, hence the rewind: without it a second listing would
    // start at the end.
    const int dup = ::dup(fd_);
    if (dup < 0) return merrors::Fail(merrors::SysError("readdir", path_, errno));
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(dup);
      return merrors::Fail(merrors::SysError("readdir", path_, e));
    }
    ::rewinddir(d);
    std::vector<dashboardembed::FileInfo> out;
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // An entry that vanished or cannot be examined is left out, as a listing of that moment;
      // so is a link, which the overlay never opens.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
        continue;
      }
      out.push_back({name, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size), ModTime(st)});
    }
    ::closedir(d);
    // readdir promises no order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

 private:
  const int fd_;
  const std::string path_;
  const struct stat st_;
};

}  // namespace

// Refuses ".." as a whole element, even where cleaning would make it harmless: "a/../b" gives
// nothing, "a..b" passes. With "/srv" as the local path, "css//x.js" becomes "/srv/css/x.js".
std::optional<std::string> LocalFileName(std::string_view local_path, std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  // Cleaned after the check, so the join can only add elements below the local path.
  return mfilepath::Clean(std::string(local_path) + "/" +
                          mfilepath::Clean("/" + std::string(name)));
}

namespace {

int OpenAtRetrying(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

merrors::Result<std::unique_ptr<dashboardembed::File>> OpenDiskFile(const std::string& root,
                                                                    std::string_view name) {
  const std::string below = mfilepath::Clean("/" + std::string(name));
  const std::string path = mfilepath::Clean(root + below);
  // Checks the name as given, since cleaning has already removed any ".." from below: "/../x"
  // became "/x". A refused name looks like a missing file.
  if (!LocalFileName(root, name)) return merrors::Fail(merrors::SysError("open", path, ENOENT));
  std::vector<std::string> parts;
  // Starts past the leading slash: "/css/x.js" yields "css" and "x.js", while "/" yields nothing
  // and opens the root itself.
  for (size_t at = 1; at < below.size();) {
    size_t slash = below.find('/', at);
    if (slash == std::string::npos) slash = below.size();
    parts.push_back(below.substr(at, slash - at));
    at = slash + 1;
  }
  // The overlay directory itself may be wherever the operator put it; below it every component
  // is opened without following a link, so that nothing outside can be reached through one.
  int fd = OpenAtRetrying(AT_FDCWD, root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return merrors::Fail(merrors::SysError("open", path, errno));
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // The last component is opened non-blocking so that a FIFO cannot hang the call; those before
    // it must be directories.
    const int next = OpenAtRetrying(
        fd, parts[i].c_str(),
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (last ? O_NONBLOCK : O_DIRECTORY));
    const int e = errno;
    ::close(fd);
    // A link at the end (ELOOP) or in the middle (ENOTDIR) is as missing as no file at all.
    if (next < 0) {
      return merrors::Fail(
          merrors::SysError("open", path, e == ELOOP || e == ENOTDIR ? ENOENT : e));
    }
    fd = next;
  }
  struct stat st;
  // Examines the open descriptor, not the path, so the check covers the very file that will be
  // read. Devices, sockets and FIFOs are refused.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return merrors::Fail(merrors::SysError("open", path, ENOENT));
  }
  return std::unique_ptr<dashboardembed::File>(std::make_unique<DiskFile>(fd, path, st));
}

merrors::Result<std::unique_ptr<dashboardembed::File>> LayeredFileSystem::Open(
    std::string_view name) const {
  // Any disk error leads to the fallback, not just a missing file. A directory found on disk wins
  // as well, and its listing is not merged with the fallback's.
  if (auto f = OpenDiskFile(LocalPath, name)) return f;
  return Fallback->Open(name);
}

}  // namespace vellicor::httpservice
