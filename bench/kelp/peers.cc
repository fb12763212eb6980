/*
 * Measures reference rates for a benchmark: loopback TCP through iperf3, GETs through a local
 * Redis server, and plain file writing done by its own threads. The network and Redis figures come
 * from client tools that run to their end and whose reports are parsed. RedisPeer must be used in
 * the order Start, Fill, GetRate, because the later calls need the port of the first and the value
 * stored by the second. Both disk floors share the same writer threads and file routine. One
 * flushes within each writer, while the other hands finished paths to the calling thread, which
 * flushes them in batches.
 */
#include "bench/kelp/peers.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/kelp/process.h"

namespace vellicor::kelpbench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Runs a peer's client tool to its end and returns its standard output.
merrors::Result<std::string> ToolOutput(const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit) {
  const ToolRun run = RunTool(args, limit);
  if (!run.started) return merrors::Fail(merrors::Errorf("cannot start {}", args[0]));
  if (!run.ended) {
    // The limit is shown in whole seconds, so 30000 ms reads as 30 and 1500 ms as 1.
    return merrors::Fail(
        merrors::Errorf("{} did not finish within {} s", args[0], limit.count() / 1000));
  }
  if (run.status != 0) {
    return merrors::Fail(merrors::Errorf("{} ended with status {}: {}", args[0], run.status,
                                         run.out.substr(0, 400)));
  }
  return run.out;
}

}  // namespace

// Returns bytes per second as counted at the receiving end. The server runs as a child on
// `server_cpus` and the client must not start before the port listens, or its connection would be
// refused.
merrors::Result<double> LoopbackTcp(int streams, std::chrono::seconds duration,
                                    const std::string& server_cpus) {
  const int port = FreePort();
  Child server;
  server.RunOn(server_cpus);
  if (!server.Start({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(port)},
                    Child::Output::kNull)) {
    return merrors::Fail(merrors::New("cannot start iperf3 -s"));
  }
  if (!WaitListening(port, 10s)) return merrors::Fail(merrors::New("iperf3 -s does not listen"));
  // The tool's limit is the test length plus 30 s, which leaves room for connecting and reporting:
  // a 10 s test may take up to 40 s.
  auto out = ToolOutput({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t",
                         std::to_string(duration.count()), "-P", std::to_string(streams), "-J"},
                        duration + 30s);
  // iperf3 -s keeps waiting for further tests, so it has to be stopped; doing so before looking at
  // the result covers a failed client as well.
  server.Stop(5s);
  if (!out) return merrors::Fail(out.error());
  try {
    const auto doc = nlohmann::json::parse(*out);
    // The report counts bits, so 8e9 bits per second becomes 1e9 bytes per second. A missing field
    // makes at() throw, which ends in the same error as malformed JSON.
    return doc.at("end").at("sum_received").at("bits_per_second").get<double>() / 8;
  } catch (const std::exception& e) {
    return merrors::Fail(merrors::Errorf("unreadable iperf3 report: {}", e.what()));
  }
}

struct RedisPeer::Impl {
  Child server;
  int port = 0;
  // The port as the tools' arguments need it; empty until Start sets it.
  std::string port_text;
};

RedisPeer::RedisPeer() : impl_(new Impl) {}
RedisPeer::~RedisPeer() {
  // The server is stopped while Impl still exists, since the Child that controls it lives there.
  // This also ends a server whose Start failed while waiting for the port.
  impl_->server.Stop(5s);
  delete impl_;
}

merrors::Error RedisPeer::Start(const std::string& log_path, const std::string& server_cpus) {
  impl_->port = FreePort();
  impl_->port_text = std::to_string(impl_->port);
  impl_->server.RunOn(server_cpus);
  // The server stays in the foreground because a daemonized one forks and lets the started process
  // exit, leaving the Child without a hold on the real server.
  if (!impl_->server.Start({"redis-server", "--port", impl_->port_text, "--bind", "127.0.0.1",
                            "--save", "", "--appendonly", "no", "--daemonize", "no"},
                           Child::Output::kFile, log_path)) {
    return merrors::New("cannot start redis-server");
  }
  if (!WaitListening(impl_->port, 10s)) return merrors::New("redis-server does not listen");
  return {};
}

merrors::Error RedisPeer::Fill(int value_size) {
  // Without -r every request of redis-benchmark names the one key "key:__rand_int__"; the SET
  // run stores the value that the GET run then reads.
  auto set = ToolOutput({"redis-benchmark", "-h", "127.0.0.1", "-p", impl_->port_text, "-t", "set",
                         "-d", std::to_string(value_size), "-n", "100", "-c", "1", "-q"},
                        30s);
  if (!set) return set.error();
  auto len = ToolOutput(
      {"redis-cli", "-h", "127.0.0.1", "-p", impl_->port_text, "strlen", "key:__rand_int__"}, 10s);
  if (!len) return len.error();
  // The length is checked because a GET of a missing or shorter value would still succeed and
  // yield a rate for the wrong payload; a missing key gives 0. stoll stops at the first non-digit,
  // so a trailing newline does no harm.
  if (std::stoll(*len) != value_size) {
    return merrors::Errorf("redis holds {} bytes under the benchmark's key, not {}", *len,
                           value_size);
  }
  return {};
}

// Needs a Fill with the same `value_size` first: the GETs return whatever is stored, whatever -d
// says. `requests` is the total over all clients, not a count for each.
merrors::Result<double> RedisPeer::GetRate(int value_size, int clients, int pipeline,
                                           int64_t requests) {
  auto out = ToolOutput(
      {"redis-benchmark", "-h", "127.0.0.1", "-p", impl_->port_text, "-t", "get", "-d",
       std::to_string(value_size), "-c", std::to_string(clients), "-P", std::to_string(pipeline),
       "--threads", "2", "-n", std::to_string(requests), "--csv"},
      300s);
  if (!out) return merrors::Fail(out.error());
  // "test","rps",... then "GET","123456.79",...
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    // The matched prefix "GET"," with its quotes is 7 characters long, so the number starts at
    // index 7, and stod stops at the closing quote: 123456.79. The header line starts with "test"
    // and is passed over.
    if (line.rfind("\"GET\",\"", 0) == 0) return std::stod(line.substr(7));
  }
  return merrors::Fail(merrors::Errorf("no GET line in redis-benchmark's report: {}", *out));
}

namespace {

// The content of a floor's files: bytes that no file system compresses or deduplicates.
std::string FloorBlock(size_t file_size) {
  // At most 1 MiB is generated; larger files repeat the block. A size of 0 gives an empty block,
  // which the write loop then never touches.
  std::string block(std::min<size_t>(file_size, 1 << 20), '\0');
  // The start value must not be zero, because the shifts and xors below would then yield zero
  // forever. Being fixed, it gives the same bytes in every run.
  uint32_t x = 2463534242u;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return block;
}

// The first error of a floor's threads.
class FirstError {
 public:
  void Set(const std::string& what) {
    std::lock_guard lock(mu_);
    // Empty text means that no error has occurred, so later errors, often consequences of the
    // first, do not replace it.
    if (text_.empty()) text_ = what;
  }
  std::string Get() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// What a floor's writer does with a file's content before it closes the file.
enum class BeforeClose { kNothing, kFlush, kStartWriteback };

// Writes one file the way the store writes an entry: created exclusively as `tmp`, its space
// reserved, written in blocks, then `before_close`, closed and renamed to `final_path`.
bool WriteFloorFile(const std::string& tmp, const std::string& final_path, const std::string& block,
                    size_t file_size, BeforeClose before_close, FirstError& error) {
  auto fail = [&](const char* op) {
    error.Set(fmt::format("{} {}: {}", op, tmp, std::strerror(errno)));
    return false;
  };
  // O_EXCL makes the open fail if `tmp` already exists, so each call needs a name that no other
  // writer uses.
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open");
  ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(file_size));
  for (size_t off = 0; off < file_size;) {
    const size_t n = std::min(block.size(), file_size - off);
    const ssize_t w = ::write(fd, block.data(), n);
    if (w <= 0) {
      ::close(fd);
      return fail("write");
    }
    // A short write advances by what was really written, and the next one starts again at the head
    // of the block, as the content need not be continuous. A 2.5 MiB file normally takes writes of
    // 1, 1 and 0.5 MiB.
    off += static_cast<size_t>(w);
  }
  if (before_close == BeforeClose::kFlush && ::fdatasync(fd) != 0) {
    ::close(fd);
    return fail("fdatasync");
  }
  // The store asks for the writeback at the close, so that the batch's flush waits only for
  // what is still unwritten then.
  if (before_close == BeforeClose::kStartWriteback) {
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return fail("rename");
  return true;
}

// Flushes every file or directory of `paths` from up to `threads` threads together.
void FlushTogether(const std::vector<std::string>& paths, int threads, FirstError& error) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add gives each index to exactly one thread; a thread ends when its index is past the
    // end. A failed path is recorded and the rest are still flushed.
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
      // Read-only access is what lets the same code open directories, which cannot be opened for
      // writing.
      const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fdatasync(fd) != 0) {
        // The message is built before the close below, which could overwrite errno.
        error.Set(fmt::format("flush {}: {}", paths[i], std::strerror(errno)));
      }
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<std::thread> helpers;
  // The caller works too, so one helper fewer is started: 8 threads for 3 paths means 2 helpers
  // and the caller.
  for (int i = 1; i < std::min<int>(threads, static_cast<int>(paths.size())); ++i) {
    helpers.emplace_back(work);
  }
  work();
  for (auto& h : helpers) h.join();
}

// Starts `threads` writers, each in a directory of its own under `dir`, that write their i-th
// file with write(sub, i) until `deadline`, until `max_files` files (0: no bound) have been
// begun among them (counted in `started`), or until write returns false; stopped() runs as each
// writer ends. `dir` and `started` outlive the writers.
std::vector<std::thread> StartWriters(const std::string& dir, int threads,
                                      SteadyClock::time_point deadline, uint64_t max_files,
                                      std::atomic<uint64_t>& started,
                                      std::function<bool(const std::string&, uint64_t)> write,
                                      std::function<void()> stopped) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // `write` and `stopped` are copied into each thread because the parameters are gone once this
    // function returns. The copies run concurrently, so whatever they reach by reference needs its
    // own synchronization.
    writers.emplace_back([&dir, &started, deadline, max_files, write, stopped, t] {
      const std::string sub = fmt::format("{}/w{}", dir, t);
      std::filesystem::create_directories(sub);
      for (uint64_t i = 0; SteadyClock::now() < deadline; ++i) {
        // fetch_add returns the count before the increment: with `max_files` 3, the callers that
        // get 0, 1 and 2 go on and the one that gets 3 stops. A file whose write fails has used up
        // its place.
        if (max_files > 0 && started.fetch_add(1) >= max_files) break;
        if (!write(sub, i)) break;
      }
      stopped();
    });
  }
  return writers;
}

}  // namespace

// With `sync` each writer flushes its own file before the rename; without it, nothing here waits
// for the disk. An error ends just the writer that met it, but the whole measurement then returns
// that error instead of a figure.
merrors::Result<DiskFigure> DiskWriteFloor(const std::string& dir, size_t file_size, int threads,
                                           bool sync, std::chrono::milliseconds duration,
                                           uint64_t max_files) {
  const std::string block = FloorBlock(file_size);
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> done{0};
  FirstError error;
  const auto start = SteadyClock::now();
  const BeforeClose before_close = sync ? BeforeClose::kFlush : BeforeClose::kNothing;
  std::vector<std::thread> writers = StartWriters(
      dir, threads, start + duration, max_files, started,
      [&](const std::string& sub, uint64_t i) {
        if (!WriteFloorFile(fmt::format("{}/.tmp-{}", sub, i), fmt::format("{}/f-{}", sub, i),
                            block, file_size, before_close, error)) {
          return false;
        }
        done.fetch_add(1);
        return true;
      },
      [] {});
  // The writers use this function's locals by reference, so they must be joined before it returns.
  // The time is taken afterwards and includes files begun before the deadline and finished after
  // it.
  for (auto& w : writers) w.join();
  DiskFigure figure{done.load(), std::chrono::duration<double>(SteadyClock::now() - start).count()};
  if (std::string e = error.Get(); !e.empty()) return merrors::Fail(merrors::New(e));
  return figure;
}

// The calling thread is the flusher: writers queue finished files in `waiting` and go on without
// waiting for their flush, unless the queue is full. `flush.batch` and `flush.max_waiting` must be
// at least 1, as the waits below rely on it.
merrors::Result<DiskFigure> DiskBatchFloor(const std::string& dir, size_t file_size, int writers,
                                           const BatchFlush& flush,
                                           std::chrono::milliseconds duration, uint64_t max_files) {
  const std::string block = FloorBlock(file_size);
  std::atomic<uint64_t> started{0};
  FirstError error;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> waiting;  // written, not yet in a batch; guarded by mu
  int writing = writers;             // guarded by mu
  uint64_t flushed = 0;              // only the flusher
  const auto start = SteadyClock::now();
  std::vector<std::thread> threads = StartWriters(
      dir, writers, start + duration, max_files, started,
      [&](const std::string& sub, uint64_t i) {
        std::string path = fmt::format("{}/f-{}", sub, i);
        if (!WriteFloorFile(fmt::format("{}/.tmp-{}", sub, i), path, block, file_size,
                            BeforeClose::kStartWriteback, error)) {
          return false;
        }
        std::unique_lock lock(mu);
        // Holds writers back when the disk falls behind, so the number of queued files never
        // exceeds `max_waiting`.
        changed.wait(lock, [&] { return waiting.size() < flush.max_waiting; });
        waiting.push_back(std::move(path));
        // Writers and the flusher wait on the same condition variable, so waking a single thread
        // could pick a writer and leave the flusher asleep.
        changed.notify_all();
        return true;
      },
      [&] {
        std::lock_guard lock(mu);
        // Changed under the lock so that the flusher cannot miss it between testing its condition
        // and going to sleep.
        --writing;
        changed.notify_all();
      });
  for (;;) {
    std::vector<std::string> batch;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] {
        // The smaller bound counts: with a batch of 64 and `max_waiting` 16, writers block at 16
        // and 64 would never be reached. Once no writer is left, a partial batch is taken too.
        return waiting.size() >= std::min(flush.batch, flush.max_waiting) || writing == 0;
      });
      // An empty queue at this point means that all writers have ended and everything queued has
      // been flushed.
      if (waiting.empty()) break;
      // Taking the whole queue at once frees its places, and the flush below runs without the
      // lock, so writers fill the next batch meanwhile.
      batch.swap(waiting);
      changed.notify_all();
    }
    // The files, then the directories that name them.
    std::vector<std::string> paths = batch;
    std::vector<std::string> dirs;
    // "d/w0/f-3" gives "d/w0". A writer's files share one directory, so duplicates are removed to
    // flush each directory once per batch.
    for (const std::string& p : batch) dirs.push_back(p.substr(0, p.find_last_of('/')));
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    paths.insert(paths.end(), dirs.begin(), dirs.end());
    FlushTogether(paths, flush.flush_threads, error);
    // Counts files, not the directories flushed with them.
    flushed += batch.size();
  }
  for (auto& w : threads) w.join();
  DiskFigure figure{flushed, std::chrono::duration<double>(SteadyClock::now() - start).count()};
  if (std::string e = error.Get(); !e.empty()) return merrors::Fail(merrors::New(e));
  return figure;
}

}  // namespace vellicor::kelpbench
