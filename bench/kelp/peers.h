// The figures the cache protocol server is held against, measured in the same run: loopback TCP
// (iperf3), an in-memory key-value server's GET rate (redis-benchmark against a redis-server
// started here) and the disk's write floor for files of a put's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/merrors/error.h"

namespace vellicor::kelpbench {

// Bytes per second that iperf3 moves over 127.0.0.1 with `streams` parallel streams, from an
// `iperf3 -s` started on a free port for the occasion and stopped after. The server end stands
// for the server under test and runs on `server_cpus` (Child::RunOn); the client end stands for
// the benchmark's client and runs on this process's processors.
merrors::Result<double> LoopbackTcp(int streams, std::chrono::seconds duration,
                                    const std::string& server_cpus = "");

// A redis-server on a free loopback port without persistence, stopped on destruction.
class RedisPeer {
 public:
  RedisPeer();
  ~RedisPeer();
  // The server runs on `server_cpus` (Child::RunOn), redis-benchmark on this process's.
  merrors::Error Start(const std::string& log_path, const std::string& server_cpus = "");
  // Stores the value redis-benchmark's GET reads (`value_size` bytes) and checks its length.
  merrors::Error Fill(int value_size);
  // GET requests per second of `redis-benchmark -t get -d <value_size> -c <clients>
  // --threads 2` with `pipeline` requests per round trip.
  merrors::Result<double> GetRate(int value_size, int clients, int pipeline, int64_t requests);

 private:
  struct Impl;
  Impl* impl_;
};

// Writes files of `file_size` bytes into `dir` the way the store commits an entry (a temporary
// file created exclusively, its space reserved, the content written in blocks of up to 1 MiB,
// closed and renamed into place), with fdatasync before the close when `sync`. `threads`
// writers until `duration` or `max_files` files. The files stay; the caller removes `dir`.
struct DiskFigure {
  uint64_t files = 0;
  double seconds = 0;
};
merrors::Result<DiskFigure> DiskWriteFloor(const std::string& dir, size_t file_size, int threads,
                                           bool sync, std::chrono::milliseconds duration,
                                           uint64_t max_files);

// How the store makes a committed put's file durable: files written as DiskWriteFloor does
// without a flush (the writeback started at the close), then flushed in batches, each batch's files
// and their directories by `flush_threads` threads together. A batch is what has gathered when the
// one before it is flushed, once it holds `batch` files (or the writers have stopped), at most
// `max_waiting`; a writer waits while that many wait. A file counts once its batch is flushed; the
// time runs until the last batch is.
struct BatchFlush {
  size_t batch = 100;
  size_t max_waiting = 1024;
  int flush_threads = 16;
};
merrors::Result<DiskFigure> DiskBatchFloor(const std::string& dir, size_t file_size, int writers,
                                           const BatchFlush& flush,
                                           std::chrono::milliseconds duration, uint64_t max_files);

}  // namespace vellicor::kelpbench
