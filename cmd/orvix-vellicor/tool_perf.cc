/*
 * Measures how fast a cache server answers puts and gets, and how many of them succeed. perfFunc
 * clamps the options, builds the key list, the value and the connections, and hands them to one of
 * the two suites, which call testPutGet once per mix. There worker tasks take keys from a queue
 * and run Operate, which adds to one shared Phase. Once the workers have ended, the Phase becomes
 * a perfLog appended to the PerfSession. The connections are closed after the suite, and only then
 * do the collected records go to the CSV file and to statsd.
 */
#include "cmd/orvix-vellicor/tool_perf.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

#include "cmd/orvix-vellicor/cache_client.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/start_hook.h"
#include "cmd/orvix-vellicor/tree.h"
#include "fmt/format.h"
#include "pkg/mconc/chan.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mjson/writer.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::cmd {

namespace {

using cli::OptionDecl;
using cli::OptionKind;

// The cast fixes the result at nanoseconds, since the tick of system_clock differs between
// standard libraries.
mconc::TimePoint WallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The process-wide source that shuffles key lists: a different order on every run.
std::mt19937_64& ProcessRandom(std::unique_lock<std::mutex>& lock) {
  // Returned to the caller still locked: `lock` takes the mutex and must outlive the use of the
  // generator, because shuffling changes the generator's state.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  lock = std::unique_lock(mu);
  return gen;
}

// The counters of one timed phase: changed by atomic addition, read once the workers ended.
struct Phase {
  // Numbers the operations of the phase from 0; Operate chooses between put and get by the value
  // before its addition.
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> put_err{0};
  std::atomic<uint64_t> get_err{0};
  std::atomic<uint64_t> moved{0};  // value bytes of the hits and of the successful puts
};

// Runs one operation for key k and counts its outcome. It is called from several workers at once,
// so it changes shared state only through the atomics of `phase`; `buf` belongs to the calling
// worker. `conns` must not be empty and k must not be negative, as k modulo the size is the index.
void Operate(PerfSession& s, const PerfConns& conns, const perfFlags& flags, uint64_t p,
             const std::string& value, Phase& phase, int64_t k, std::vector<uint8_t>& buf) {
  // The number is drawn from a counter shared by the workers, so the put share holds for the phase
  // as a whole, whichever worker runs which key. Relaxed order is enough, as the counter orders no
  // other data.
  const uint64_t n = phase.ops.fetch_add(1, std::memory_order_relaxed);
  // A put happens where the running total floor(p*n/100) steps up, which spreads the puts evenly
  // and makes exactly floor(p*count/100) of them. With p = 25, n = 3 goes from 75/100 = 0 to
  // 100/100 = 1 and is a put, while n = 4 stays at 1 and is a get.
  const bool put = p * (n + 1) / 100 != p * n / 100;
  pb::Conn& conn = *conns[static_cast<size_t>(k % static_cast<int64_t>(conns.size()))];
  const std::string key = std::to_string(k);
  if (put) {
    mio::BytesReader in(value);
    // The size announced is flags.size, not value.size(), so the two must be equal.
    if (auto err = conn.Put(Background(), flags.namespace_, key, WallNow(),
                            static_cast<uint64_t>(flags.size), 0, in)) {
      s.log.Error(err.Text());
      phase.put_err.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    phase.moved.fetch_add(static_cast<uint64_t>(flags.size), std::memory_order_relaxed);
    return;
  }
  auto got = conn.Get(Background(), flags.namespace_, key);
  if (!got) {
    s.log.Error(got.error().Text());
    // A missing key is an ordinary result and has its own counter, though it is logged at error
    // level like the failures.
    auto& counter = merrors::Is(got.error(), pb::ErrKeyNotFound) ? phase.misses : phase.get_err;
    counter.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint64_t read = 0;
  // The body is read to its end, because a get counts as a hit only when the whole value arrived.
  // An error on the way counts as a get error, and the bytes read until then are left out of
  // `moved`.
  for (;;) {
    auto r = got->body->Read(buf);
    if (!r) {
      if (merrors::Is(r.error(), merrors::ErrEOF)) break;
      s.log.Error(r.error().Text());
      phase.get_err.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    read += *r;
  }
  phase.hits.fetch_add(1, std::memory_order_relaxed);
  phase.moved.fetch_add(read, std::memory_order_relaxed);
}

// RFC 4180: quoted when the field holds a comma, a double quote or a line break, or begins with
// a blank; quotes inside are doubled.
void AppendCsvField(std::string& out, std::string_view field) {
  // For example, the field [ odd, "name"] is quoted for its leading blank as well as its comma and
  // quotes, and becomes [" odd, ""name"""].
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!field.empty() && (field[0] == ' ' || field[0] == '\t'));
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char ch : field) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

// Returns 1 without contacting a server unless there is exactly one argument, the server's
// address. Numbers out of range are raised to the lowest allowed value, not refused: --concurrency
// 0 runs with one worker.
int perfFunc(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  PerfSession s;
  s.log = getBenchLogger(c.Bool("--debug"));
  const pb::ConnConfig config = ClientConnConfig(c.Text("--user"), c.Text("--agent-jwt"),
                                                 c.Bool("--tls"), c.Bool("--insecure-skip-verify"));
  perfFlags flags;
  flags.count = std::max<int64_t>(c.Int("--count"), 1);
  // Seed 0 gives the keys 0 to count-1; the eviction suite makes its second set itself from
  // another seed.
  const std::vector<int64_t> keys = getLinearKeyList(flags.count, 0);
  flags.size = std::max<int64_t>(c.Int("--size"), 0);
  const std::string value = generateValue(flags.size, 0);
  flags.connections = std::max<int64_t>(c.Int("--connections"), 1);
  PerfConns conns;
  for (int64_t i = 0; i < flags.connections; ++i) {
    conns.push_back(pb::NewStandardConn(c.Args[0], config));
  }
  flags.concurrency = std::max<int64_t>(c.Int("--concurrency"), 1);
  flags.namespace_ = c.Text("--namespace");
  if (c.Bool("--eviction")) {
    runEvictionSuite(s, conns, keys, value, flags);
  } else {
    runDefaultSuite(s, conns, keys, value, flags);
  }
  // A failed close is printed but does not change the exit code, since the measurements are
  // already complete.
  for (auto& conn : conns) {
    if (auto err = conn->Close()) PrintErr(err.Text() + "\n");
  }
  // The file is written before statsd is tried, so an address that cannot be resolved does not
  // cost the results.
  errexit(saveStat(s.perfLogs));
  errexit(sendMetricsToStatsD(ProgramTimings().statsd_addr, s.perfLogs, s.log));
  return 0;
}

}  // namespace

std::vector<std::string> perfLog::GetLog() const {
  // The order must match labels(): saveStat writes the header and the rows independently, and
  // nothing checks one against the other.
  return {Name,
          std::to_string(NumOps),
          std::to_string(PutPercent),
          std::to_string(GetPercent),
          std::to_string(Bytes),
          fmt::format("{:.6f}", Elapsed),
          fmt::format("{:.6f}", IOPS),
          fmt::format("{:.6f}", Bandwidth),
          std::to_string(Hits),
          std::to_string(Misses),
          std::to_string(PutErr),
          std::to_string(GetErr)};
}

std::vector<std::string> labels() {
  return {"name", "NumOps",    "PutPercent", "GetPercent", "bytes",  "Elapsed",
          "IOPS", "Bandwidth", "Hits",       "Misses",     "PutErr", "GetErr"};
}

// Works on a copy that keeps the debug flag and the output, so the logger it is called on stays
// without the name.
BenchLogger BenchLogger::Named(std::string name) const {
  BenchLogger named = *this;
  named.name_ = std::move(name);
  return named;
}

// Builds the whole line first and passes it on in a single call. Workers log at the same time, so
// the output function must cope with concurrent calls. An empty output, as in a default
// PerfSession, drops the entry.
void BenchLogger::Write(std::string_view level, std::string_view msg) const {
  if (!debug_ || !out_) return;
  std::string line = "{\"level\":";
  mjson::AppendString(line, level, false);
  if (!name_.empty()) {
    line += ",\"logger\":";
    mjson::AppendString(line, name_, false);
  }
  line += ",\"msg\":";
  mjson::AppendString(line, msg, false);
  line += "}\n";
  out_(line);
}

BenchLogger getBenchLogger(bool debug) { return BenchLogger(debug, PrintOut); }

std::vector<int64_t> getLinearKeyList(int64_t count, int64_t seed) {
  std::vector<int64_t> keys(static_cast<size_t>(std::max<int64_t>(count, 0)));
  // The seed selects a block of `count` numbers, so lists of the same count with different seeds
  // share no key: count 100 gives 0..99 for seed 0 and 1000..1099 for seed 10.
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = seed * count + static_cast<int64_t>(i);
  std::unique_lock<std::mutex> lock;
  std::shuffle(keys.begin(), keys.end(), ProcessRandom(lock));
  return keys;
}

std::string generateValue(int64_t size, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  // Each 64-bit word yields eight bytes, lowest first, and the last word is cut off where the size
  // ends. A size of 13 takes eight bytes of the first word and five of the second, so a shorter
  // value is a prefix of a longer one with the same seed.
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t word = gen();
    for (size_t b = 0; b < 8 && i + b < out.size(); ++b) {
      out[i + b] = static_cast<char>(word & 0xff);
      word >>= 8;
    }
  }
  return out;
}

// `keys` must hold at least flags.count entries and `conns` at least one. `value` is taken by copy
// because the warm-up replaces it. Clearing without warming makes the timed gets miss; warming
// gives them something to hit.
void testPutGet(PerfSession& s, const std::string& name, const PerfConns& conns,
                const std::vector<int64_t>& keys, const perfFlags& flags, uint64_t putPercent,
                std::string value, bool clear, bool warm) {
  const size_t count = static_cast<size_t>(flags.count);
  const auto conn_of = [&](size_t i) -> pb::Conn& { return *conns[i % conns.size()]; };
  if (clear) {
    // Preparation runs one request at a time, outside the timed part, and its errors are dropped:
    // they enter neither the counters nor the log.
    for (size_t i = 0; i < count; ++i) {
      (void)conn_of(i).Delete(Background(), flags.namespace_, std::to_string(keys[i]));
    }
  }
  if (warm) {
    for (size_t i = 0; i < count; ++i) {
      mio::BytesReader in(value);
      (void)conn_of(i).Put(Background(), flags.namespace_, std::to_string(keys[i]), WallNow(),
                           value.size(), 0, in);
    }
    // The timed puts write other content than the warm-up did.
    value = generateValue(static_cast<int64_t>(value.size()), 10);
  }

  Phase phase;
  // The clock starts before the workers are spawned, so their start-up is part of the elapsed
  // time. A steady clock keeps changes of the system time out of the result.
  const auto start = std::chrono::steady_clock::now();
  mconc::Chan<int64_t> queue(static_cast<size_t>(flags.concurrency));
  mconc::WaitGroup workers;
  for (int64_t w = 0; w < flags.concurrency; ++w) {
    // Added before the spawn; if the task did it itself, Wait could find a count of zero and
    // return before the work began.
    workers.Add();
    mconc::Spawn([&] {
      // One buffer per worker, reused for its gets, so that concurrent reads do not share memory.
      std::vector<uint8_t> buf(64 << 10);
      while (auto k = queue.Recv()) Operate(s, conns, flags, putPercent, value, phase, *k, buf);
      workers.Done();
    });
  }
  for (size_t i = 0; i < count; ++i) queue.Send(keys[i]);
  // Closing ends the workers' Recv loops. Without it Wait would never return, and Wait must come
  // before this function does, because the tasks hold references to its locals.
  queue.Close();
  workers.Wait();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  perfLog r;
  r.Name = name;
  r.NumOps = flags.count;
  r.PutPercent = putPercent;
  r.GetPercent = 100 - putPercent;
  r.Bytes = flags.size;
  r.Elapsed = elapsed;
  // IOPS counts the operations attempted, including misses and failures, whereas Bandwidth counts
  // only the bytes moved. Five operations of 100 bytes that all miss give a nonzero IOPS and a
  // Bandwidth of 0.
  r.IOPS = static_cast<double>(flags.count) / elapsed;
  r.Bandwidth = static_cast<double>(phase.moved.load()) / elapsed;
  r.Hits = phase.hits.load();
  r.Misses = phase.misses.load();
  r.PutErr = phase.put_err.load();
  r.GetErr = phase.get_err.load();
  s.perfLogs.push_back(r);
  const std::string line = fmt::format(
      "{} ops of {}% put and {}% get with {} bytes each, {:.2f}s total, {:.2f} r/s, {:.2f} b/s, "
      "{} hits, {} misses, {} put errors, {} get errors\n",
      r.NumOps, r.PutPercent, r.GetPercent, r.Bytes, r.Elapsed, r.IOPS, r.Bandwidth, r.Hits,
      r.Misses, r.PutErr, r.GetErr);
  if (s.out) {
    s.out(line);
  } else {
    PrintOut(line);
  }
}

void runDefaultSuite(PerfSession& s, const PerfConns& conns, const std::vector<int64_t>& keys,
                     const std::string& value, const perfFlags& flags) {
  struct Test {
    const char* name;
    uint64_t put;
    bool warm;
  };
  // Each test clears the keys first, so it does not depend on what the one before left. Missed
  // Reads differs from Hit Reads only in the absent warm-up, and Insertion from Override likewise.
  for (const Test& t :
       {Test{"Insertion", 100, false}, Test{"Override", 100, true}, Test{"Missed Reads", 0, false},
        Test{"Hit Reads", 0, true}, Test{"Mixed 25% Put", 25, true},
        Test{"Mixed 50% Put", 50, true}, Test{"Mixed 75% Put", 75, true}}) {
    testPutGet(s, t.name, conns, keys, flags, t.put, value, /*clear=*/true, t.warm);
  }
}

void runEvictionSuite(PerfSession& s, const PerfConns& conns, const std::vector<int64_t>& keys,
                      const std::string& value, const perfFlags& flags) {
  testPutGet(s, "Cold cache Put", conns, keys, flags, 100, value, true, false);
  // With the default count of 10000 these are the keys 100000 to 109999, none of them in the first
  // set. The puts therefore add entries beside the first ones instead of replacing them.
  const std::vector<int64_t> keys2 = getLinearKeyList(flags.count, 10);
  const std::string value2 = generateValue(flags.size, 10);
  testPutGet(s, "Eviction", conns, keys2, flags, 100, value2, false, false);
  std::mt19937_64 gen(static_cast<uint64_t>(WallNow().time_since_epoch().count()));
  // The share is drawn anew on each run, from 0 to 99. Since 100 is excluded, at least one
  // operation is a get: 99 percent of 10 operations is 9 puts. The keys are not cleared before
  // this test, so its gets can hit what the Eviction test stored.
  const uint64_t mix = std::uniform_int_distribution<uint64_t>(0, 99)(gen);
  testPutGet(s, "Mixed Put/Get", conns, keys2, flags, mix, value2, false, false);
}

merrors::Error saveStat(const std::vector<perfLog>& records, const std::string& path) {
  std::string csv;
  auto append_row = [&csv](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) csv += ',';
      AppendCsvField(csv, row[i]);
    }
    csv += '\n';
  };
  append_row(labels());
  for (const perfLog& r : records) append_row(r.GetLog());

  // Opened without O_TRUNC and truncated in a step of its own, so a failure there is reported as
  // such. Without the truncation, a longer old file would keep its tail behind the new rows.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return merrors::SysError("open", path, errno);
  if (::ftruncate(fd, 0) != 0) {
    // Saved because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return merrors::SysError("truncate", path, e);
  }
  merrors::Error err = WriteFd(fd, csv);
  // The close stands first in the condition so that the descriptor is released even after a failed
  // write; the write's error then takes precedence.
  if (::close(fd) != 0 && !err) err = merrors::SysError("close", path, errno);
  return err;
}

merrors::Error sendMetricsToStatsD(const std::string& address, const std::vector<perfLog>& records,
                                   const BenchLogger& log) {
  auto hp = mnet::SplitHostPort(address);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &found);
      rc != 0) {
    // getaddrinfo returns codes of its own, which gai_strerror translates; errno would not explain
    // them.
    return merrors::Errorf("lookup {}: {}", hp->first, ::gai_strerror(rc));
  }
  int fd = -1;
  int last_errno = 0;
  // Tries the resolved addresses in turn until one gives a connected socket. A failure leaves fd
  // at -1, which keeps the loop going, and the last errno is the one reported.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    // Connecting a UDP socket sends nothing; it only fixes the peer for send. Success, and the log
    // line below, do not show that a server is listening.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      last_errno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return merrors::SysError("dial udp", address, last_errno);

  log.Named("Statsd").Info(fmt::format("Connected to '{}'", address));
  for (const perfLog& r : records) {
    const std::string prefix = "vellicor." + r.Name;
    // The casts drop the fraction: an Elapsed of 1.9 is sent as 1, and a test shorter than a
    // second as 0.
    const std::pair<const char*, int64_t> gauges[] = {
        {"PutPercent", static_cast<int64_t>(r.PutPercent)},
        {"GetPercent", static_cast<int64_t>(r.GetPercent)},
        {"Bytes", r.Bytes},
        {"Elapsed", static_cast<int64_t>(r.Elapsed)},
        {"IOPS", static_cast<int64_t>(r.IOPS)},
        {"Bandwidth", static_cast<int64_t>(r.Bandwidth)},
        {"Hits", static_cast<int64_t>(r.Hits)},
        {"Misses", static_cast<int64_t>(r.Misses)},
        {"PutErr", static_cast<int64_t>(r.PutErr)},
        {"GetErr", static_cast<int64_t>(r.GetErr)},
    };
    for (const auto& [name, v] : gauges) {
      const std::string datagram = fmt::format("{}.{}:{}|g", prefix, name, v);
      // On a connected UDP socket, a send can report the refusal of an earlier datagram, so an
      // error is logged and the remaining gauges are still sent.
      if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
        log.Error(merrors::SysError("write", address, errno).Text());
      }
    }
  }
  if (::close(fd) != 0) log.Error(merrors::SysError("close", address, errno).Text());
  return {};
}

// The option names and kinds here must agree with what perfFunc asks for by name. Defaults are
// given as text, and the lower limits are applied in perfFunc, not here.
void RegisterToolPerf(cli::Command& root) {
  Group(root, "tool")
      .Add(NewCommand("perf", "Performance tester.",
                      "\n{{.Command}} <ip:port>\n\nPerformance tester for the KELPV2 endpoint.\n",
                      perfFunc,
                      With(ProtobufOptions(),
                           {{{"--concurrency"},
                             OptionKind::kInt,
                             "Maximum number of concurrent requests.",
                             {"100"}},
                            {{"--connections"},
                             OptionKind::kInt,
                             "Maximum number of concurrent connections.",
                             {"10"}},
                            {{"--count"},
                             OptionKind::kInt,
                             "Number of requests, of each type, to perform.",
                             {"10000"}},
                            Flag("--eviction", "Run eviction test suite."),
                            {{"--namespace"},
                             OptionKind::kText,
                             "Nae to use for performance testing.",
                             {"perf"}},
                            {{"--size"}, OptionKind::kInt, "Size of each value.", {"131072"}}})),
           /*hidden=*/true);
}

}  // namespace vellicor::cmd
