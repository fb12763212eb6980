// CPU samples from the profiling timer. The handler only copies a backtrace into a slot of a
// buffer made before the timer starts; everything else (symbols, counting) happens afterwards on
// the requesting thread.
#include <execinfo.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/mpprof/mpprof.h"

namespace vellicor::mpprof {

const merrors::Error ErrBusy = merrors::New("cpu profiling already in use");

namespace {

constexpr int kMaxFrames = 32;
// The handler's own frame and the signal trampoline.
constexpr int kHandlerFrames = 2;
constexpr auto kPeriod = std::chrono::milliseconds(10);
constexpr auto kMaxDuration = std::chrono::minutes(5);

struct Sample {
  int depth = 0;
  void* frames[kMaxFrames];
};

std::atomic<Sample*> g_samples{nullptr};
std::atomic<size_t> g_capacity{0};
std::atomic<size_t> g_next{0};
std::atomic<int> g_in_handler{0};
std::atomic<bool> g_busy{false};

void OnProfilingTimer(int) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (Sample* samples = g_samples.load()) {
    const size_t i = g_next.fetch_add(1);
    if (i < g_capacity.load()) samples[i].depth = ::backtrace(samples[i].frames, kMaxFrames);
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

merrors::Error InstallHandler() {
  static merrors::Error installed = [] {
    // The first backtrace loads the unwinder, which allocates: never inside the handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
    struct sigaction sa = {};
    sa.sa_handler = OnProfilingTimer;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // The handler stays for the life of the process: a timer signal still on its way after a
    // profile ended must not find the default action, which ends the process.
    if (::sigaction(SIGPROF, &sa, nullptr) != 0) return merrors::SysError("sigaction", "", errno);
    return merrors::Error();
  }();
  return installed;
}

merrors::Error SetTimer(std::chrono::microseconds period) {
  struct itimerval t = {};
  t.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000000);
  t.it_interval.tv_usec = static_cast<suseconds_t>(period.count() % 1000000);
  t.it_value = t.it_interval;
  if (::setitimer(ITIMER_PROF, &t, nullptr) != 0) return merrors::SysError("setitimer", "", errno);
  return {};
}

std::string Fold(const std::vector<Sample>& samples, size_t count) {
  std::map<std::vector<void*>, int64_t> stacks;
  for (size_t i = 0; i < count; ++i) {
    const Sample& s = samples[i];
    if (s.depth <= kHandlerFrames) continue;
    stacks[std::vector<void*>(s.frames + kHandlerFrames, s.frames + s.depth)]++;
  }
  std::map<uintptr_t, std::string> names;
  auto name_of = [&names](uintptr_t address) -> const std::string& {
    auto [it, added] = names.try_emplace(address);
    if (added) {
      it->second = SymbolName(address);
      if (it->second.empty()) it->second = fmt::format("0x{:x}", address);
      // The separators of the format may not appear inside a frame.
      std::replace(it->second.begin(), it->second.end(), ';', ',');
      std::replace(it->second.begin(), it->second.end(), ' ', '_');
    }
    return it->second;
  };
  std::vector<std::pair<int64_t, std::string>> lines;
  for (const auto& [frames, n] : stacks) {
    std::string line;
    for (size_t i = frames.size(); i-- > 0;) {
      // Return addresses point after the call; the call itself names the caller's line.
      const uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]) - (i > 0 ? 1 : 0);
      if (!line.empty()) line += ';';
      line += name_of(address);
    }
    lines.emplace_back(n, std::move(line));
  }
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::string out;
  for (const auto& [n, line] : lines) out += fmt::format("{} {}\n", line, n);
  return out;
}

}  // namespace

merrors::Result<std::string> CPUProfile(mconc::Clock& clock, mconc::Duration duration) {
  if (g_busy.exchange(true)) return merrors::Fail(ErrBusy);
  struct Release {
    ~Release() { g_busy.store(false); }
  } release;
  if (merrors::Error err = InstallHandler()) return merrors::Fail(err);
  duration = std::clamp<mconc::Duration>(duration, kPeriod, kMaxDuration);
  // Room for every tick of the period, and some more for ticks that several threads take at
  // once.
  std::vector<Sample> samples(static_cast<size_t>(duration / kPeriod) * 2 + 16);
  g_next.store(0);
  g_capacity.store(samples.size());
  g_samples.store(samples.data());
  merrors::Error err = SetTimer(kPeriod);
  if (!err) {
    clock.Sleep(duration);
    err = SetTimer(std::chrono::microseconds(0));
  }
  g_samples.store(nullptr);
  // A handler that saw the buffer is done with it once none is running.
  while (g_in_handler.load() != 0) std::this_thread::yield();
  if (err) return merrors::Fail(err);
  return Fold(samples, std::min(g_next.load(), samples.size()));
}

}  // namespace vellicor::mpprof
