// tool perf: the older performance tester of the cache protocol. It runs a fixed suite of timed
// put/get mixes over shuffled keys against one server, prints one line per test, writes the
// results to stats.csv and sends them as statsd gauges.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/pb/conn.h"

namespace vellicor::cmd {

// The settings of every test, after their corrections (each at least 1, size at least 0).
struct perfFlags {
  int64_t size = 0;
  int64_t count = 1;
  int64_t concurrency = 1;
  int64_t connections = 1;
  std::string namespace_ = "perf";
};

// The result of one test.
struct perfLog {
  std::string Name;
  int64_t NumOps = 0;
  uint64_t PutPercent = 0;
  uint64_t GetPercent = 0;
  int64_t Bytes = 0;
  double Elapsed = 0;
  double IOPS = 0;
  // Bytes per second of the gets that hit and the puts that succeeded; requests that moved no
  // value (misses, failures) add nothing.
  double Bandwidth = 0;
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t PutErr = 0;
  uint64_t GetErr = 0;

  // The record's row of stats.csv.
  std::vector<std::string> GetLog() const;
};

// The header row of stats.csv.
std::vector<std::string> labels();

// The tool's logger: one JSON object per line, {"level":..,["logger":..,]"msg":..}, no time.
// With debug every entry is written; otherwise none is (only fatal entries would pass, and the
// tool writes none). Copies share the output.
class BenchLogger {
 public:
  BenchLogger(bool debug, std::function<void(std::string_view)> out)
      : debug_(debug), out_(std::move(out)) {}
  BenchLogger Named(std::string name) const;
  void Info(std::string_view msg) const { Write("info", msg); }
  void Error(std::string_view msg) const { Write("error", msg); }

 private:
  void Write(std::string_view level, std::string_view msg) const;
  bool debug_;
  std::string name_;
  std::function<void(std::string_view)> out_;
};

// The logger on standard output.
BenchLogger getBenchLogger(bool debug);

// What the tests of one invocation share: their results in run order, the logger and where the
// summary lines go. Only the main task touches it.
struct PerfSession {
  BenchLogger log{false, nullptr};
  std::function<void(std::string_view)> out;  // default: standard output
  std::vector<perfLog> perfLogs;
};

using PerfConns = std::vector<std::unique_ptr<pb::Conn>>;

// The integers seed*count .. seed*count+count-1, shuffled by the process-wide random source.
std::vector<int64_t> getLinearKeyList(int64_t count, int64_t seed);
// `size` pseudo-random bytes; the same seed gives the same bytes.
std::string generateValue(int64_t size, uint64_t seed);

// One test: optionally delete the keys, optionally put them, then the timed phase of `count`
// operations (a put where floor(p*(n+1)/100) != floor(p*n/100), else a get) over `concurrency`
// workers; appends its perfLog and prints its line.
void testPutGet(PerfSession& s, const std::string& name, const PerfConns& conns,
                const std::vector<int64_t>& keys, const perfFlags& flags, uint64_t putPercent,
                std::string value, bool clear, bool warm);
void runDefaultSuite(PerfSession& s, const PerfConns& conns, const std::vector<int64_t>& keys,
                     const std::string& value, const perfFlags& flags);
void runEvictionSuite(PerfSession& s, const PerfConns& conns, const std::vector<int64_t>& keys,
                      const std::string& value, const perfFlags& flags);

// Writes `path` (created 0666 when missing, truncated) with the header row and one row per record.
merrors::Error saveStat(const std::vector<perfLog>& records, const std::string& path = "stats.csv");
// One statsd gauge datagram per figure, ten per record, to the UDP address "host:port". Fails
// only when the address cannot be resolved or the socket made; send errors are logged.
merrors::Error sendMetricsToStatsD(const std::string& address, const std::vector<perfLog>& records,
                                   const BenchLogger& log);

}  // namespace vellicor::cmd
