#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pkg/mpprof/mpprof.h"

#if defined(VELLICOR_ASAN) || defined(VELLICOR_TSAN)
#define VELLICOR_SANITIZER_ALLOCATOR 1
// Provided by the sanitizer runtime that these builds link; declared here, since g++ ships no
// header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vellicor::mpprof {

const merrors::Error ErrUnknownProfile = merrors::New("Unknown profile");

namespace internal {
merrors::Result<std::string> ReadProcFile(const std::string& path);
}  // namespace internal

namespace {

std::vector<std::string> ThreadIds() {
  std::vector<std::string> ids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
  if (!dir) return ids;
  while (struct dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] != '.') ids.emplace_back(e->d_name);
  }
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return std::strtoll(a.c_str(), nullptr, 10) < std::strtoll(b.c_str(), nullptr, 10);
  });
  return ids;
}

merrors::Result<std::string> Heap() {
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&buf, &size);
  if (out == nullptr) return merrors::Fail(merrors::SysError("open_memstream", "", errno));
  const int rc = ::malloc_info(0, out);
  ::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  if (rc != 0) return merrors::Fail(merrors::New("malloc_info failed"));
  return text;
}

// One thread's line: id, name, state and CPU time from its stat record.
std::string ThreadLine(const std::string& tid) {
  auto stat = internal::ReadProcFile("/proc/self/task/" + tid + "/stat");
  if (!stat) return fmt::format("thread {}: {}\n", tid, stat.error().Text());
  // "tid (name) state ...": the name may hold blanks and parentheses; it ends at the last ')'.
  const size_t open = stat->find('(');
  const size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return fmt::format("thread {}\n", tid);
  }
  const std::string name = stat->substr(open + 1, close - open - 1);
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < stat->size()) {
    const size_t blank = stat->find(' ', pos);
    fields.push_back(stat->substr(pos, blank - pos));
    if (blank == std::string::npos) break;
    pos = blank + 1;
  }
  // After the name: state is field 3 of the record, utime 14 and stime 15 (clock ticks).
  const std::string state = fields.empty() ? "?" : fields[0];
  const long ticks = ::sysconf(_SC_CLK_TCK);
  double cpu = 0;
  if (fields.size() > 12 && ticks > 0) {
    cpu = static_cast<double>(std::strtoll(fields[11].c_str(), nullptr, 10) +
                              std::strtoll(fields[12].c_str(), nullptr, 10)) /
          static_cast<double>(ticks);
  }
  return fmt::format("thread {} [{}] state {} cpu {:.2f}s\n", tid, name, state, cpu);
}

std::string Threads(int debug) {
  const std::vector<std::string> ids = ThreadIds();
  std::string out = fmt::format("threads profile: total {}\n", ids.size());
  if (debug < 1) return out;
  for (const std::string& tid : ids) {
    out += ThreadLine(tid);
    if (debug < 2) continue;
    auto stack = internal::ReadProcFile("/proc/self/task/" + tid + "/stack");
    if (stack && !stack->empty()) {
      out += *stack;
    } else {
      out += "  (kernel stack not readable)\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

int64_t HeapBytesInUse() {
#ifdef VELLICOR_SANITIZER_ALLOCATOR
  // The sanitizer's allocator replaces the C library's, whose arenas then stay empty; walking
  // them (mallinfo2) would also upset their bookkeeping at thread exit.
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
#endif
}

std::vector<Profile> Profiles() {
  return {{"heap", HeapBytesInUse()}, {"threads", static_cast<int64_t>(ThreadIds().size())}};
}

merrors::Result<std::string> WriteProfile(std::string_view name, int debug) {
  // The allocator keeps no separate record of past allocations: both names read its heap.
  if (name == "heap" || name == "allocs") return Heap();
  if (name == "threads") return Threads(debug);
  return merrors::Fail(ErrUnknownProfile);
}

}  // namespace vellicor::mpprof
