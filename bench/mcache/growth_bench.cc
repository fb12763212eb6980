// How the cache store's figures grow with the number of entries it holds. Fills one store
// through its own API (Create, Write, Close from many threads, the store's loop committing the
// batches) with entries of 100 bytes to a small size and then to a large one, and at each size
// measures:
//   - the put rate: the last `kMeasured` puts of the fill, from `kPutThreads` threads, timed in
//     `kPutRuns` runs, each until its batches have committed (the median run and the range);
//   - a cold get: opening and reading an entry that no open has read before, with the tracking
//     file and the entry's file dropped from the page cache first (µs per get, and what the disk
//     read for each: in all, and of that the entry's own file);
//   - a held get: opening and reading one of those entries again (µs per get);
//   - the eviction pass: one scheduled pass of the store's own eviction for `kMeasured` entries'
//     bytes, after the file system has written the fill to disk (s, and ms per entry).
// The last lines give each figure at the large size divided by the one at the small size,
// `growth <figure>: <ratio>`.
//
//   mcache_growth [--dir=/tmp] [--small=10000] [--large=1000000] [--budget=1800]
//
// `--budget` bounds the run in seconds: a fill that runs out of time stops where it is, and that
// size's figures are measured there (its line says so). The run leaves no files behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/mcache/read_to_end.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/evict.h"
#include "pkg/mcache/layout.h"
#include "rollcall/signal.h"

namespace vm = vellicor::mcache;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kValueSize = 100;
constexpr int kMeasured = 10000;  // puts timed, and entries the eviction pass removes
constexpr int kFillThreads = 32;
constexpr int kPutThreads = 64;  // as many puts in flight as 8 connections of 64
// One run of 10,000 puts on a shared disk gave rates 0.3 to 2.3 times another's: the median of
// ten runs (each ten batches of the store's default 100) is what a ±10 % goal can rest on.
constexpr int kPutRuns = 10;
constexpr int kGets = 2000;
constexpr std::string_view kNamespace = "growth";

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "mcache_growth: {}\n", what);
  std::exit(1);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Key(int64_t i) { return fmt::format("k-{:08}", i); }

void Put(vm::Cache& cache, const std::string& content, int64_t i) {
  // Creation times rise with the index, so later puts never lose to earlier records.
  auto f = cache.Create(kNamespace, Key(i), vellicor::mtime::Time::FromUnix(1700000000, i + 1),
                        vellicor::mtime::Time(), 0, 0, static_cast<int64_t>(content.size()),
                        nullptr, nullptr, 0);
  if (!f) Die("create: " + f.error().Text());
  auto n = (*f)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  if (!n) Die("write: " + n.error().Text());
  if (auto err = (*f)->Close()) Die("close: " + err.Text());
}

// Puts the entries [from, to) from `threads` threads, stopping early at `deadline`; the index
// reached.
int64_t PutRange(vm::Cache& cache, int64_t from, int64_t to, int threads,
                 Clock::time_point deadline) {
  const std::string content(kValueSize, 'v');
  std::atomic<int64_t> next{from};
  std::atomic<bool> late{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        if (late.load(std::memory_order_relaxed)) return;
        const int64_t i = next.fetch_add(1);
        if (i >= to) return;
        Put(cache, content, i);
        if ((i & 1023) == 0 && Clock::now() > deadline) late = true;
      }
    });
  }
  for (auto& w : workers) w.join();
  cache.CommitPending();
  return std::min(next.load(), to);
}

void Get(vm::Cache& cache, int64_t i) {
  auto total = vellicor::mcachebench::ReadToEnd(cache, kNamespace, Key(i), 4096);
  if (!total) Die("get " + Key(i) + ": " + total.error().Text());
  if (*total != kValueSize) Die("read short");
}

// µs per get of `keys`, one thread.
double TimeGets(vm::Cache& cache, const std::vector<int64_t>& keys) {
  const auto start = Clock::now();
  for (int64_t i : keys) Get(cache, i);
  return Since(start) * 1e6 / static_cast<double>(keys.size());
}

// Removes the tree at `root` with one thread per few directories of the deepest level: a
// million files removed one at a time take longer than the run that made them.
void RemoveTree(const std::string& root) {
  std::vector<fs::path> leaves;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && it.depth() == 4) {
      leaves.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFillThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < leaves.size();) {
        std::error_code ignored;
        fs::remove_all(leaves[i], ignored);
      }
    });
  }
  for (auto& t : threads) t.join();
  fs::remove_all(root, ec);
}

void SyncFs(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) Die("syncfs failed");
  ::close(fd);
}

// Drops what the page cache holds of the file at `path` (written back first by the caller).
void DropCached(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("cannot open " + path);
  if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) Die("cannot drop " + path);
  ::close(fd);
}

// Pages of the file at `path` that the page cache holds.
int64_t CachedPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("cannot open " + path);
  struct stat st;
  if (::fstat(fd, &st) != 0) Die("cannot stat " + path);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t len = static_cast<size_t>(st.st_size);
  int64_t n = 0;
  if (len > 0) {
    void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) Die("cannot map " + path);
    std::vector<unsigned char> in((len + page - 1) / page);
    if (::mincore(m, len, in.data()) != 0) Die("mincore failed");
    for (unsigned char c : in) n += c & 1;
    ::munmap(m, len);
  }
  ::close(fd);
  return n;
}

// Bytes this process has had read from the disk so far (`read_bytes` of /proc/self/io), or -1
// where the kernel does not count them.
int64_t DiskReadBytes() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return -1;
  char line[128];
  int64_t bytes = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "read_bytes: %" SCNd64, &bytes) == 1) break;
  }
  std::fclose(f);
  return bytes;
}

// The store and the thread that runs its loop; closed and opened again, it starts with nothing
// of the tracking file mapped.
class Store {
 public:
  explicit Store(vm::Config config) : config_(std::move(config)) { Open(); }
  ~Store() { Close(); }

  vm::Cache& cache() { return *cache_; }

  void Open() {
    auto made = vm::Cache::New(config_);
    if (!made) Die("cannot open the store: " + made.error().Text());
    cache_ = std::move(*made);
    signals_ = std::make_unique<vellicor::rollcall::SignalChan>(1);
    runner_ = std::thread([this] { cache_->Run(*signals_); });
  }

  void Close() {
    if (!cache_) return;
    signals_->Close();
    runner_.join();
    if (auto err = cache_->Cleanup()) Die("cleanup: " + err.Text());
    cache_.reset();
  }

 private:
  vm::Config config_;
  std::unique_ptr<vm::Cache> cache_;
  std::unique_ptr<vellicor::rollcall::SignalChan> signals_;
  std::thread runner_;
};

struct Figures {
  int64_t entries = 0;
  double evict_s = 0;
  double evict_ms_per_entry = 0;
  uint64_t evicted = 0;
  double puts_per_s = 0;  // the median run's
  double puts_min = 0;
  double puts_max = 0;
  double cold_get_us = 0;
  // What the disk gave each cold get: a cold get that waits for the disk is the disk's figure.
  double cold_read_kib = 0;
  double cold_value_kib = 0;  // of which the entry's own file
  double held_get_us = 0;
};

struct Args {
  std::string dir = fs::temp_directory_path().string();
  int64_t small = 10000;
  int64_t large = 1000000;
  double budget_s = 1800;
};

Args ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view s = argv[i];
    auto value = [&](std::string_view flag) -> const char* {
      return s.starts_with(flag) ? argv[i] + flag.size() : nullptr;
    };
    if (const char* v = value("--dir=")) {
      a.dir = v;
    } else if (const char* v = value("--small=")) {
      a.small = std::atoll(v);
    } else if (const char* v = value("--large=")) {
      a.large = std::atoll(v);
    } else if (const char* v = value("--budget=")) {
      a.budget_s = std::atof(v);
    } else {
      Die(fmt::format("unknown argument {}", s));
    }
  }
  if (a.small < kMeasured || a.large < a.small) {
    Die(fmt::format("need --small of at least {} and --large of at least --small", kMeasured));
  }
  return a;
}

// Fills the store from `*filled` to `target` entries (the last kMeasured timed) and measures the
// size's figures. Entries below `*oldest` were evicted before.
Figures MeasureAt(Store& store, const vm::Layout& layout, const std::string& root, int64_t target,
                  int64_t* filled, int64_t* oldest, Clock::time_point deadline,
                  std::mt19937_64& rng) {
  vm::Cache* cache = &store.cache();
  const auto fill_start = Clock::now();
  int64_t reached = PutRange(*cache, *filled, target - kMeasured, kFillThreads, deadline);
  const double fill_s = Since(fill_start);
  const double fill_rate = static_cast<double>(reached - *filled) / std::max(fill_s, 1e-9);
  std::vector<double> rates;
  for (int run = 0; run < kPutRuns; ++run) {
    const int64_t from = reached;
    const auto put_start = Clock::now();
    reached =
        PutRange(*cache, from, from + kMeasured / kPutRuns, kPutThreads, Clock::time_point::max());
    rates.push_back(static_cast<double>(reached - from) / Since(put_start));
  }
  std::sort(rates.begin(), rates.end());
  *filled = reached;

  Figures f;
  f.entries = reached - *oldest;
  f.puts_per_s = rates[rates.size() / 2];
  f.puts_min = rates.front();
  f.puts_max = rates.back();
  fmt::print("{} entries{} (fill {:.0f} s, {:.0f} puts/s)\n", f.entries,
             reached < target ? fmt::format(" (the budget ran out before {})", target) : "", fill_s,
             fill_rate);

  // Keys that no open has read.
  std::vector<int64_t> keys;
  std::uniform_int_distribution<int64_t> pick(*oldest, reached - 1);
  while (keys.size() < kGets) {
    keys.push_back(pick(rng));
    if (keys.size() == kGets) {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  // Cold as in a store larger than memory: neither the tracking file nor the entries' files in
  // the page cache (their directories and inodes stay, which a file's advice cannot drop). The
  // store is opened again for it, as pages its mapping holds cannot be dropped.
  store.Close();
  SyncFs(root);
  const std::string tracking = layout.TrackingFile();
  DropCached(tracking);
  for (int64_t i : keys) DropCached(layout.EntryPath(vm::kCommittedLayer, kNamespace, Key(i)));
  store.Open();
  cache = &store.cache();
  const int64_t read_before = DiskReadBytes();
  f.cold_get_us = TimeGets(*cache, keys);

  const auto per_get_kib = [&](double bytes) {
    return bytes / 1024.0 / static_cast<double>(keys.size());
  };
  f.cold_read_kib = per_get_kib(static_cast<double>(DiskReadBytes() - read_before));
  int64_t value_pages = 0;
  for (int64_t i : keys) {
    value_pages += CachedPages(layout.EntryPath(vm::kCommittedLayer, kNamespace, Key(i)));
  }
  f.cold_value_kib =
      per_get_kib(static_cast<double>(value_pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  f.held_get_us = TimeGets(*cache, keys);
  cache->CommitPending();

  // The pass meets the fill on disk, as a store that has been filled for a while does.
  SyncFs(root);
  const auto evict_start = Clock::now();
  const auto files_before = static_cast<uint64_t>(cache->eviction_metrics().FilesEvicted->Read());
  vm::StandardEvict(*cache, uint64_t{kMeasured} * kValueSize, true);
  f.evict_s = Since(evict_start);
  f.evicted = static_cast<uint64_t>(cache->eviction_metrics().FilesEvicted->Read()) - files_before;
  if (f.evicted == 0) Die("the eviction pass removed nothing");
  f.evict_ms_per_entry = f.evict_s * 1e3 / static_cast<double>(f.evicted);
  *oldest += static_cast<int64_t>(f.evicted);
  fmt::print(
      "{:>8} entries | eviction pass {} entries {:>7.2f} s ({:.3f} ms each) | put {:>6.0f}/s "
      "({:.0f}-{:.0f}) | cold get {:>6.1f} µs ({:.1f} KiB from the disk each, {:.1f} of it the "
      "value) | held get {:>5.1f} µs\n",
      f.entries, f.evicted, f.evict_s, f.evict_ms_per_entry, f.puts_per_s, f.puts_min, f.puts_max,
      f.cold_get_us, f.cold_read_kib, f.cold_value_kib, f.held_get_us);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Args args = ParseArgs(argc, argv);
  std::string tmpl = (fs::path(args.dir) / "mcache-growth-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("cannot make the bench directory");
  const std::string root = tmpl;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(args.budget_s));

  vm::Config config;
  config.Instrm = vellicor::i15n::New("bench", vellicor::mlog::Logger(), "bench", "", {});
  config.OrgID = "bench";
  config.Dir = root + "/store";
  // Passes run only when the bench asks for them.
  config.MinFreeBytes = -1;
  config.EvictUntilFreeBytes = -1;
  config.MonitorInterval = std::chrono::hours(24);
  Store store(config);
  const vm::Config& used = store.cache().config();
  fmt::print("mcache_growth in {}: entries of {} B, sizes {} and {} (MaxPending {})\n", root,
             kValueSize, args.small, args.large, used.MaxPending);

  const vm::Layout layout(config.Dir, config.OrgID, static_cast<int>(used.DirSplit));
  std::mt19937_64 rng(63);
  int64_t filled = 0;
  int64_t oldest = 0;
  const Figures small = MeasureAt(store, layout, root, args.small, &filled, &oldest, deadline, rng);
  const Figures large =
      MeasureAt(store, layout, root, args.large + oldest, &filled, &oldest, deadline, rng);

  store.Close();
  RemoveTree(root);

  auto growth = [](const char* figure, double at_large, double at_small) {
    fmt::print("growth {}: {:.2f}\n", figure, at_large / at_small);
  };
  growth("eviction pass", large.evict_s, small.evict_s);
  growth("eviction per entry", large.evict_ms_per_entry, small.evict_ms_per_entry);
  fmt::print("growth put rate: {:.2f} (runs {:.2f}-{:.2f})\n", large.puts_per_s / small.puts_per_s,
             large.puts_min / small.puts_max, large.puts_max / small.puts_min);
  growth("cold get", large.cold_get_us, small.cold_get_us);
  growth("held get", large.held_get_us, small.held_get_us);
  return 0;
}
