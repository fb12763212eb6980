/*
 * Reports figures of the running process, such as CPU time, descriptors, memory and threads, as
 * metrics. Two factories fill a FigureCollector with pairs of a description and a reader; Describe
 * lists the descriptions without reading, while Collect calls the readers anew each time. The
 * readers return nullopt when they cannot get their figure, so one that is missing does not hold
 * back the others. The pairs are added before the collector is handed out, and the list stays
 * fixed from then on.
 */
#include "pkg/i15n/collectors.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "pkg/mpprof/mpprof.h"

namespace vellicor::i15n {
namespace {

// Holds bare pointers, so the texts must outlive the collector; the factories below pass string
// literals.
struct Figure {
  const char* name;
  const char* help;
  MetricType type;
};

// A collector of unlabelled figures, each read at collection time; a figure read as nullopt is
// left out.
class FigureCollector : public Collector {
 public:
  using Reader = std::function<std::optional<double>()>;
  void AddFigure(Figure f, Reader r) { figures_.push_back({f, std::move(r)}); }

  // Lists a figure even when its reader fails, so a described metric may be absent from what
  // Collect gives.
  std::vector<Desc> Describe() const override {
    std::vector<Desc> out;
    for (const auto& [f, r] : figures_) out.push_back(Desc{f.name, f.help, f.type, {}});
    return out;
  }
  void Collect(std::vector<MetricFamily>& out) const override {
    for (const auto& [f, r] : figures_) {
      if (auto v = r()) {
        Metric m;
        m.value = *v;
        out.push_back(MetricFamily{f.name, f.help, f.type, {std::move(m)}});
      }
    }
  }

 private:
  std::vector<std::pair<Figure, Reader>> figures_;
};

std::optional<double> CpuSeconds() {
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  // Dividing by the double 1e6 keeps the fraction: 2 s and 500000 us give 2.5.
  const auto s = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

std::optional<double> OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    // Skips "." and "..". With descriptors 0, 1 and 2 open the loop counts 4, as opendir holds one
    // more.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Reads the soft limit, which is the one the kernel enforces.
std::optional<double> Limit(int resource) {
  struct rlimit rl {};
  if (getrlimit(resource, &rl) != 0) return std::nullopt;
  if (rl.rlim_cur == RLIM_INFINITY) return -1;  // no limit
  return static_cast<double>(rl.rlim_cur);
}

// Field `index` (0-based) of /proc/self/statm, in bytes.
std::optional<double> Statm(int index) {
  std::ifstream in("/proc/self/statm");
  double pages = 0;
  for (int i = 0; i <= index; ++i) {
    // Each read overwrites the one before, so the wanted field is what remains: index 1 of "5000
    // 1200 ..." leaves 1200, which with 4096-byte pages gives 4915200.
    if (!(in >> pages)) return std::nullopt;
  }
  return pages * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::optional<double> StartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; fields resume after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the ')' and the blank after it, so the first field read is the state.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name come state (field 3) ... starttime (field 22).
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  // Clock ticks from boot to the start of the process. With 100 ticks per second, 5000 ticks and a
  // btime of 1700000000 give 1700000050.
  const double ticks = std::stod(field);
  std::ifstream boot("/proc/stat");
  std::string key;
  double btime = 0;
  // Goes word by word, because the lines ahead of btime differ in length.
  while (boot >> key) {
    if (key == "btime") {
      boot >> btime;
      return btime + ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

std::optional<double> Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "Threads:" has 8 characters, and stod skips the blanks before the number.
    if (line.starts_with("Threads:")) return std::stod(line.substr(8));
  }
  return std::nullopt;
}

std::optional<double> HeapBytes() { return static_cast<double>(mpprof::HeapBytesInUse()); }

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() {
  auto c = std::make_shared<FigureCollector>();
  c->AddFigure({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                MetricType::kCounter},
               CpuSeconds);
  c->AddFigure({"process_open_fds", "Number of open file descriptors.", MetricType::kGauge},
               OpenFds);
  c->AddFigure({"process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge},
               [] { return Limit(RLIMIT_NOFILE); });
  // Field 0 of statm is the total program size; field 1, used further down, is its resident part.
  c->AddFigure(
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge},
      [] { return Statm(0); });
  // Reads -1 when no address space limit is set, so it is not an upper bound in that case.
  c->AddFigure({"process_virtual_memory_max_bytes",
                "Maximum amount of virtual memory available in bytes.", MetricType::kGauge},
               [] { return Limit(RLIMIT_AS); });
  c->AddFigure(
      {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge},
      [] { return Statm(1); });
  c->AddFigure({"process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.", MetricType::kGauge},
               StartTime);
  return c;
}

// The thread count is left out when the status file has no "Threads:" line; the heap figure is
// reported each time.
std::shared_ptr<Collector> NewRuntimeCollector() {
  auto c = std::make_shared<FigureCollector>();
  c->AddFigure({"runtime_threads", "Number of threads of the process.", MetricType::kGauge},
               Threads);
  c->AddFigure(
      {"runtime_heap_bytes", "Bytes handed out by the memory allocator and not yet returned.",
       MetricType::kGauge},
      HeapBytes);
  return c;
}

}  // namespace vellicor::i15n
