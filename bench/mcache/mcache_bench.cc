// Puts and gets of the cache store against the file system's own floor, measured in the same
// run and directory: a put's floor is creating, writing, fdatasync-ing and renaming a file of
// the same size; a get's floor is opening and reading such a file. The eviction run fills the
// store with 100,000 small entries and evicts half of their bytes through the store's eviction
// passes; its floor is unlinking as many files, made and laid out as the store's, from a tree
// as full. The commit rows time the batch commit alone, without a floor, once with each way of
// flushing a batch's files (see FlushRun). The slow-rename row
// puts over a file system whose rename takes a millisecond, and shows how far 8 writers' closes
// overlap.
//
//   mcache_bench [directory]   (default: the system's temporary directory)
//
// VELLICOR_MCACHE_BENCH_NO_EVICT=1 leaves the eviction run out, for runs that compare puts and
// gets only; VELLICOR_MCACHE_BENCH_FLUSH_ONLY=1 runs the commit rows of the flush forms alone.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/mcache/read_to_end.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/evict.h"
#include "rollcall/signal.h"

namespace vm = vellicor::mcache;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figure {
  double ops_per_sec = 0;
  double mb_per_sec = 0;
};

Figure Measure(int threads, int ops_per_thread, size_t size,
               const std::function<void(int, int)>& op) {
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < ops_per_thread; ++i) op(t, i);
    });
  }
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double ops = static_cast<double>(threads) * ops_per_thread;
  return {ops / secs, ops * static_cast<double>(size) / secs / 1e6};
}

void Die(const std::string& what) {
  fmt::print(stderr, "mcache_bench: {}\n", what);
  std::exit(1);
}

void FloorPut(const std::string& dir, const std::string& content, int t, int i) {
  const std::string tmp = fmt::format("{}/.tmp-{}-{}", dir, t, i);
  const std::string final_path = fmt::format("{}/f-{}-{}", dir, t, i);
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) Die("floor create failed");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) Die("floor write failed");
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) Die("floor fdatasync failed");
  ::close(fd);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) Die("floor rename failed");
}

void FloorGet(const std::string& dir, size_t size, int t, int i) {
  const std::string path = fmt::format("{}/f-{}-{}", dir, t, i);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("floor open failed");
  std::vector<char> buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) Die("floor read failed");
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  if (total != size) Die("floor read short");
}

void StorePut(vm::Cache& cache, const std::string& content, int t, int i, int round) {
  const std::string key = fmt::format("k-{}-{}", t, i);
  auto f = cache.Create("bench", key, vellicor::mtime::Time::FromUnix(1700000000 + round, i + 1),
                        vellicor::mtime::Time(), 0, 0, static_cast<int64_t>(content.size()),
                        nullptr, nullptr, 0);
  if (!f) Die("create: " + f.error().Text());
  auto n = (*f)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  if (!n) Die("write: " + n.error().Text());
  if (auto err = (*f)->Close()) Die("close: " + err.Text());
}

void StoreGet(vm::Cache& cache, size_t size, int t, int i) {
  const std::string key = fmt::format("k-{}-{}", t, i);
  auto total = vellicor::mcachebench::ReadToEnd(cache, "bench", key, 64 * 1024);
  if (!total) Die("get " + key + ": " + total.error().Text());
  if (*total != size) Die("read short");
}

void Row(const char* what, size_t size, int threads, Figure ours, Figure floor) {
  fmt::print(
      "{:<4} {:>7} {:>2} thr | store {:>9.0f} ops/s {:>8.1f} MB/s | floor {:>9.0f} ops/s "
      "{:>8.1f} MB/s | ratio {:.2f}\n",
      what, size >= 1048576 ? "1 MiB" : "1 KiB", threads, ours.ops_per_sec, ours.mb_per_sec,
      floor.ops_per_sec, floor.mb_per_sec, ours.ops_per_sec / floor.ops_per_sec);
}

// The batch commit alone: `files` puts of `size` bytes (one short of the count that asks for a
// commit, so that the store's own loop does not commit them first), then one timed commit; the
// median over `batches` batches. This is where a batch's flush and moves are paid.
void CommitRun(vm::Cache& cache, size_t size, int files, int batches, int round) {
  const std::string content(size, 'x');
  std::vector<double> secs;
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < files; ++i) StorePut(cache, content, b, i, round);
    const auto start = Clock::now();
    cache.CommitPending();
    secs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(secs.begin(), secs.end());
  const double median = secs[secs.size() / 2];
  fmt::print(
      "commit {:>3} x {} | median {:>8.2f} ms per batch ({:.0f} us per file) over {} "
      "batches\n",
      files, size >= 1048576 ? "1 MiB" : "1 KiB", median * 1e3, median * 1e6 / files, batches);
  if (auto err = cache.DeleteNamespace("bench")) Die("delete namespace: " + err.Text());
}

// Ways to make a batch's files durable before its records commit, as flush operations of the
// store: the store's own (each file's data and each directory's names flushed on their own,
// issued together, with write-back started as each writer closes), the same without the early
// write-back, the data of each file written back and then one directory flushed (what
// `sync_file_range` offers: it flushes neither the files' metadata nor the disk's cache, so the
// one flush must carry them), and one flush of the whole file system (which waits for every
// other process's data on it too).
struct FlushForm {
  const char* name;
  std::function<void(vm::Ops&, std::shared_ptr<std::atomic<bool>>)> install;
};

vellicor::merrors::Error SyncPath(const std::string& path, bool whole_file_system, bool data_only) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vellicor::merrors::SysError("open", path, errno);
  int rc = 0;
  if (whole_file_system) {
    rc = ::syncfs(fd);
  } else if (data_only) {
    rc = ::sync_file_range(
        fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  } else {
    rc = ::fsync(fd);
  }
  const int e = errno;
  ::close(fd);
  return rc == 0 ? vellicor::merrors::Error() : vellicor::merrors::SysError("sync", path, e);
}

const FlushForm kFlushForms[] = {
    {"files and dirs (the store's)", [](vm::Ops&, std::shared_ptr<std::atomic<bool>>) {}},
    {"files and dirs, no early write-back",
     [](vm::Ops& ops, std::shared_ptr<std::atomic<bool>>) {
       ops.StartWriteback = [](vm::UnderlyingFile&) {};
     }},
    {"write-back, then one dir flush",
     [](vm::Ops& ops, std::shared_ptr<std::atomic<bool>> first) {
       ops.OnCommitStep = [first](vm::CommitStep s) {
         if (s == vm::CommitStep::kBegun) first->store(true);
       };
       ops.OsSyncFile = [first](const std::string& path) {
         if (!fs::is_directory(path)) return SyncPath(path, false, true);
         return first->exchange(false) ? SyncPath(path, false, false) : vellicor::merrors::Error();
       };
     }},
    {"syncfs once",
     [](vm::Ops& ops, std::shared_ptr<std::atomic<bool>> first) {
       ops.OnCommitStep = [first](vm::CommitStep s) {
         if (s == vm::CommitStep::kBegun) first->store(true);
       };
       ops.OsSyncFile = [first](const std::string& path) {
         return first->exchange(false) ? SyncPath(path, true, false) : vellicor::merrors::Error();
       };
     }},
};

// The commit rows of every flush form, each on a store of its own, forms interleaved round by
// round so that a burst of other load on the machine does not hit one form only.
void FlushRun(const vm::Config& base_config, const std::string& root) {
  struct Store {
    std::unique_ptr<vm::Cache> cache;
    std::vector<double> small_ms, big_ms;
  };
  std::vector<Store> stores;
  for (size_t i = 0; i < std::size(kFlushForms); ++i) {
    vm::Config config = base_config;
    config.Dir = fmt::format("{}/flush-{}", root, i);
    config.MaxPending = 1000000;  // committed here only
    vm::Ops ops;
    kFlushForms[i].install(ops, std::make_shared<std::atomic<bool>>(false));
    auto made = vm::Cache::New(config, std::move(ops));
    if (!made) Die("cannot open a flush store: " + made.error().Text());
    stores.push_back({std::move(*made), {}, {}});
  }
  const std::string small(1024, 's');
  const std::string big(1048576, 'b');
  for (int round = 0; round < 9; ++round) {
    for (Store& st : stores) {
      for (auto [content, files, out, part] :
           {std::tuple{&small, 1000, &st.small_ms, 0}, std::tuple{&big, 16, &st.big_ms, 1}}) {
        for (int i = 0; i < files; ++i) {
          StorePut(*st.cache, *content, 2 * round + part, i, round + 1);
        }
        const auto start = Clock::now();
        st.cache->CommitPending();
        out->push_back(std::chrono::duration<double>(Clock::now() - start).count() * 1e3);
      }
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (size_t i = 0; i < stores.size(); ++i) {
    fmt::print("commit flush {:<38} | 1000 x 1 KiB {:>8.2f} ms | 16 x 1 MiB {:>8.2f} ms\n",
               kFlushForms[i].name, median(stores[i].small_ms), median(stores[i].big_ms));
    if (auto err = stores[i].cache->Cleanup()) Die("cleanup: " + err.Text());
  }
}

constexpr int kEvictEntries = 100000;
constexpr int kEvictThreads = 8;
constexpr size_t kEvictSize = 1024;

// Flushes the file system holding `dir`, so that the store's files and the floor's are in the
// same state (written back, blocks allocated) when their removal is timed.
void SyncFs(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) Die("syncfs failed");
  ::close(fd);
}

// Seconds to unlink `count` of `total` files of `size` bytes in `dir`; only the unlinks are
// timed. The files are made as the store makes its entries (space reserved first when the store
// reserves it, then written) and spread over 256 split directories as in the store's committed
// layer: unlinking a file whose blocks are allocated costs the file system more than unlinking
// one that never left the page cache.
double FloorUnlink(const std::string& dir, int total, int count, size_t size, bool preallocate) {
  const std::string content(size, 'x');
  auto path = [&dir](int i) { return fmt::format("{}/{:02x}/{:032x}", dir, i % 256, i); };
  for (int s = 0; s < 256; ++s) fs::create_directories(fmt::format("{}/{:02x}", dir, s));
  for (int i = 0; i < total; ++i) {
    const int fd = ::open(path(i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) Die("floor create failed");
    if (preallocate &&
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0)
      Die("floor fallocate failed");
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      Die("floor write failed");
    ::close(fd);
  }
  SyncFs(dir);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (::unlink(path(i).c_str()) != 0) Die("floor unlink failed");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fills the store, then evicts half the stored bytes. One pass takes at most
// `vm::kEvictionListLimit` candidates, so passes repeat for what is left, as scheduled passes do.
void EvictionRun(vm::Cache& cache, const std::string& root, int round) {
  const std::string content(kEvictSize, 'x');
  const int per_thread = kEvictEntries / kEvictThreads;
  Measure(kEvictThreads, per_thread, kEvictSize,
          [&](int t, int i) { StorePut(cache, content, t, i, round); });
  cache.CommitPending();
  SyncFs(root);

  const uint64_t amount = uint64_t{kEvictEntries} * kEvictSize / 2;
  vm::EvictTotals totals;
  const auto start = Clock::now();
  while (totals.bytes < amount) {
    const vm::EvictTotals pass = vm::FenwixEvict(cache, amount - totals.bytes);
    if (pass.files == 0) Die("eviction pass found nothing to evict");
    totals.bytes += pass.bytes;
    totals.files += pass.files;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  const std::string floor_dir = fmt::format("{}/floor-evict", root);
  fs::create_directories(floor_dir);
  const double floor_secs = FloorUnlink(floor_dir, kEvictEntries, static_cast<int>(totals.files),
                                        kEvictSize, cache.preallocation_enabled());
  fs::remove_all(floor_dir);

  const double ours = static_cast<double>(totals.files) / secs;
  const double floor = static_cast<double>(totals.files) / floor_secs;
  fmt::print(
      "evict 1 KiB {} of {} entries | store {:>9.0f} entries/s ({:.2f} s) | floor {:>9.0f} "
      "unlinks/s ({:.2f} s) | ratio {:.2f}\n",
      totals.files, kEvictEntries, ours, secs, floor, floor_secs, ours / floor);
  if (auto err = cache.DeleteNamespace("bench")) Die("delete namespace: " + err.Text());
}

}  // namespace

// Writers' closes over a file system whose rename takes kSlowRename: how many times the rate of
// one writer 8 writers reach. A store lock held across the rename would keep that at 1.
constexpr auto kSlowRename = std::chrono::milliseconds(1);

void SlowRenameRun(const vm::Config& base_config, const std::string& root) {
  vm::Config config = base_config;
  config.Dir = root + "/slow-rename";
  vm::Ops ops;
  ops.OsRename = [rename = vm::WithPlatformOps({}).OsRename](const std::string& from,
                                                             const std::string& to) {
    std::this_thread::sleep_for(kSlowRename);
    return rename(from, to);
  };
  auto made = vm::Cache::New(config, std::move(ops));
  if (!made) Die("cannot open the slow-rename store: " + made.error().Text());
  vm::Cache& cache = **made;
  vellicor::rollcall::SignalChan signals(1);
  std::thread runner([&] { cache.Run(signals); });
  const std::string content(1024, 'x');
  Figure one;
  int round = 0;
  for (int threads : {1, 8}) {
    ++round;
    const Figure f = Measure(threads, 400 / threads, content.size(),
                             [&](int t, int i) { StorePut(cache, content, t, i, round); });
    if (threads == 1) {
      one = f;
      continue;
    }
    fmt::print(
        "put 1 KiB, rename {} ms | 1 thr {:>6.0f} ops/s | 8 thr {:>6.0f} ops/s | 8 thr / 1 thr "
        "{:.2f}\n",
        kSlowRename.count(), one.ops_per_sec, f.ops_per_sec, f.ops_per_sec / one.ops_per_sec);
  }
  signals.Close();
  runner.join();
  if (auto err = cache.Cleanup()) Die("cleanup: " + err.Text());
}

int main(int argc, char** argv) {
  // Each row as soon as it is measured, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string tmpl = (base / "mcache-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("cannot make the bench directory");
  const std::string root = tmpl;
  auto instrm = vellicor::i15n::New("bench", vellicor::mlog::Logger(), "bench", "", {});

  vm::Config config;
  config.Instrm = instrm;
  config.OrgID = "bench";
  config.Dir = root + "/store";
  config.MinFreeBytes = -1;
  config.EvictUntilFreeBytes = -1;
  if (const char* only = std::getenv("VELLICOR_MCACHE_BENCH_FLUSH_ONLY");
      only != nullptr && std::string_view(only) == "1") {
    fmt::print("mcache_bench in {}: the commit flush rows only\n", root);
    FlushRun(config, root);
    fs::remove_all(root);
    return 0;
  }
  auto made = vm::Cache::New(config);
  if (!made) Die("cannot open the store: " + made.error().Text());
  vm::Cache& cache = **made;
  vellicor::rollcall::SignalChan signals(1);
  std::thread runner([&] { cache.Run(signals); });

  fmt::print("mcache_bench in {} (MaxPending {})\n", root, cache.config().MaxPending);
  SlowRenameRun(config, root);
  int round = 0;
  for (size_t size : {size_t{1024}, size_t{1048576}}) {
    const std::string content(size, 'x');
    for (int threads : {1, 8}) {
      const int per_thread = (size >= 1048576 ? 400 : 4000) / threads;
      ++round;
      const std::string floor_dir = fmt::format("{}/floor-{}", root, round);
      fs::create_directories(floor_dir);
      const Figure floor_put = Measure(threads, per_thread, size,
                                       [&](int t, int i) { FloorPut(floor_dir, content, t, i); });
      const Figure store_put = Measure(
          threads, per_thread, size, [&](int t, int i) { StorePut(cache, content, t, i, round); });
      cache.CommitPending();
      const Figure floor_get = Measure(threads, per_thread, size,
                                       [&](int t, int i) { FloorGet(floor_dir, size, t, i); });
      const Figure store_get =
          Measure(threads, per_thread, size, [&](int t, int i) { StoreGet(cache, size, t, i); });
      Row("put", size, threads, store_put, floor_put);
      Row("get", size, threads, store_get, floor_get);
      fs::remove_all(floor_dir);
      if (auto err = cache.DeleteNamespace("bench")) Die("delete namespace: " + err.Text());
    }
  }
  FlushRun(config, root);
  const int commit_files = static_cast<int>(std::min<int64_t>(cache.config().MaxPending, 100)) - 1;
  if (commit_files > 0) {
    CommitRun(cache, 1024, commit_files, 21, ++round);
    CommitRun(cache, 1048576, std::min(commit_files, 10), 11, ++round);
  }
  if (const char* no_evict = std::getenv("VELLICOR_MCACHE_BENCH_NO_EVICT");
      no_evict == nullptr || std::string_view(no_evict) != "1") {
    EvictionRun(cache, root, ++round);
  }
  signals.Close();
  runner.join();
  if (auto err = cache.Cleanup()) Die("cleanup: " + err.Text());
  fs::remove_all(root);
  return 0;
}
