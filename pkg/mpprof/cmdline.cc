/*
 * Reads files of /proc to their end through a plain descriptor, and builds the process's command
 * line on that; the thread profiles use the same reader.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/mpprof/mpprof.h"

namespace vellicor::mpprof {

namespace internal {
// The whole content of a file of /proc (whose size stat does not tell).
merrors::Result<std::string> ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return merrors::Fail(merrors::SysError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // close may overwrite errno, so the result of read is saved first.
    const int err = errno;
    ::close(fd);
    if (n < 0) return merrors::Fail(merrors::SysError("read", path, err));
    return out;
  }
}
}  // namespace internal

merrors::Result<std::string> Cmdline() {
  auto text = internal::ReadProcFile("/proc/self/cmdline");
  // Drops just the final NUL: "a\0b\0" becomes "a\0b", keeping the separators.
  if (text && !text->empty() && text->back() == '\0') text->pop_back();
  return text;
}

}  // namespace vellicor::mpprof
