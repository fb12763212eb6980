#include "internal/sys/commands.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace vellicor::sys {

namespace {

int64_t Nanoseconds(const timeval& tv) {
  return int64_t{tv.tv_sec} * 1000000000 + int64_t{tv.tv_usec} * 1000;
}

}  // namespace

merrors::Result<RunTime> Command::GetRunTime() {
  if (!found_handle_) {
    handle_ = getpid();
    found_handle_ = true;
  }
  // getrusage reads only the calling process, which is what the handle names.
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) {
    return merrors::Fail(merrors::SysError("getrusage", "", errno));
  }
  return RunTime{Nanoseconds(ru.ru_utime), Nanoseconds(ru.ru_stime)};
}

std::shared_ptr<Command> NewCommand() { return std::make_shared<Command>(getpid(), true); }

}  // namespace vellicor::sys
