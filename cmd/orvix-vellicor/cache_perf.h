// cache perf get|head|put: a quick, measurable load of one request kind on one cache protocol
// server, spread over a few client connections, with counts of requests, successes, failures
// and content bytes, summed up as text or as one JSON line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/mtime/duration.h"
#include "pkg/pb/conn.h"

namespace vellicor::cmd {

struct PerfRunParams {
  std::string op;  // "get", "head" or "put"
  std::string addr;
  std::string user;
  std::string agentJWT;
  bool tls = false;
  bool insecureSkipVerify = false;
  std::string namespace_ = "memory-discard";
  int64_t concurrency = 100;
  int64_t connections = 10;
  int64_t count = 10000;
  int64_t size = 0;
  mtime::Duration atLeast;
  mtime::Duration timeout = std::chrono::seconds(10);
  bool outputErrors = false;
  bool outputJSON = false;
  int64_t maxKey = 0;
};

// What a run reaches outside itself. Tests give a fake clock (it times the run and the requests'
// deadlines), their own connections and a sink for standard output.
struct PerfRunEnv {
  mconc::Clock* clock = &mconc::RealClock();
  // Makes connection number `i` of the run; the default dials `addr` with the run's settings.
  std::function<std::unique_ptr<pb::Conn>(int i, const pb::ConnConfig& config)> dial;
  std::function<void(std::string_view)> out;  // default: standard output
  // Where the progress line goes (Progress::Options::write); default: standard error when it is
  // a terminal.
  std::optional<std::function<void(std::string_view)>> progress;
};

// Runs the load and prints its results; always 0 (failed requests are counted, not fatal).
// A credential that cannot be resolved goes to errexit before anything is dialled.
int perfRun(const PerfRunParams& params, const PerfRunEnv& env = {});

// The byte source of one put: hands out the run's shared value buffer, `size` bytes in all, and
// counts every byte handed out in `sent`.
class reader : public mio::Reader {
 public:
  reader(std::span<const uint8_t> value, int64_t size, std::atomic<int64_t>* sent)
      : value_(value), remaining_(size), sent_(sent) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::span<const uint8_t> value_;
  size_t pos_ = 0;
  int64_t remaining_;
  std::atomic<int64_t>* sent_;
};

// "<value> <label>\n", with ", or <value with thousands separators>" when they differ.
std::string cachePerfThousandsSep(int64_t value, std::string_view label);
// "<value, two decimals, no .00> <label>\n", with ", or <human form><unit>" when that differs.
std::string cachePerfHumanSize(std::string_view label, std::string_view unit, double value);

// The summary of a run, text or one JSON line; `bytes` is ignored for head.
struct PerfCounts {
  int64_t requests = 0;
  int64_t successes = 0;
  int64_t failures = 0;
  int64_t bytes = 0;
};
std::string PerfResults(std::string_view op, bool json, mtime::Duration elapsed,
                        const PerfCounts& counts);

}  // namespace vellicor::cmd
