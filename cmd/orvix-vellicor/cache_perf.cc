/*
 * Measures a cache server by sending it get, head or put requests from many concurrent workers,
 * then prints counts and rates. Handler turns the command line into parameters; perfRun builds the
 * connections and a random value, starts the workers, waits for them and formats the totals. The
 * workers share one Run, whose request counter hands out the numbers from which each request's key
 * and connection are derived. Connections, value, hash, progress and start time must be in place
 * before the first worker starts, because they are read without locks.
 */
#include "cmd/orvix-vellicor/cache_perf.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cmd/orvix-vellicor/cache_client.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/progress.h"
#include "cmd/orvix-vellicor/tree.h"
#include "fmt/format.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mctx/context.h"
#include "pkg/mfmt/human.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::cmd {

namespace {

using cli::OptionDecl;
using cli::OptionKind;

// Size in bytes of a worker's read buffer, 65536. A longer value is simply read in several pieces.
constexpr size_t kReadPiece = 64 << 10;

// The state a run shares with its workers. The counters change only by atomic addition and are
// read once every worker has ended.
struct Run {
  // The three references point at objects that perfRun keeps alive until the workers are done; Run
  // owns none of them.
  const PerfRunParams& p;
  mconc::Clock& clock;
  const std::function<void(std::string_view)>& out;
  std::vector<std::unique_ptr<pb::Conn>> conns;
  // One value serves every put. Workers read it at the same time, so it must not change once they
  // run, and blob_hash must be that of its full content.
  std::vector<uint8_t> value;
  uint64_t blob_hash = 0;
  mconc::TimePoint start;
  // Doubles as the ticket counter: a worker takes the next number before each request and gives it
  // back if it stops instead, so the final figure is the number of requests made.
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> successes{0};
  std::atomic<int64_t> failures{0};
  // Content read by gets. Puts are counted apart in reader_bytes, and perfRun picks the one that
  // fits the operation.
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> reader_bytes{0};
  Progress* progress = nullptr;
};

// A request has ended, well or not.
void Ended(Run& run) {
  // The two loads are not one atomic step, so the sum may briefly miss a request that another
  // worker is finishing. That only affects the progress display. A request must have been counted
  // as a success or a failure before this is called.
  run.progress->Update(run.successes.load(std::memory_order_relaxed) +
                       run.failures.load(std::memory_order_relaxed));
}

void ReportRequestError(Run& run, const std::string& key, const merrors::Error& err) {
  // Counting comes before the check of outputErrors, so failures are in the results even when
  // their messages are not wanted.
  run.failures.fetch_add(1, std::memory_order_relaxed);
  if (!run.p.outputErrors) return;
  const std::string& ns = run.p.namespace_;
  if (run.p.outputJSON) {
    run.out(fmt::format("{{\"msg\":\"error with {}\",\"namespace\":{},\"key\":{},\"error\":{}}}\n",
                        run.p.op, mfmt::Quote(ns), mfmt::Quote(key), mfmt::Quote(err.Text())));
  } else {
    run.out(fmt::format("error with {} {} {}: {}\n", run.p.op, mfmt::Quote(ns), mfmt::Quote(key),
                        err.Text()));
  }
}

// Serves gets whose reply arrived but whose value could not be read in full. Like
// ReportRequestError it counts the failure itself, so callers must not count it again.
void ReportReadError(Run& run, const std::string& key, const merrors::Error& err) {
  run.failures.fetch_add(1, std::memory_order_relaxed);
  if (!run.p.outputErrors) return;
  const std::string ns = mfmt::Quote(run.p.namespace_);
  if (run.p.outputJSON) {
    run.out(fmt::format(
        "{{\"msg\":\"error reading from get\",\"namespace\":{},\"key\":{},\"error\":{}}}\n", ns,
        mfmt::Quote(key), mfmt::Quote(err.Text())));
  } else {
    run.out(fmt::format("error reading from get {} {}: {}\n", ns, mfmt::Quote(key), err.Text()));
  }
}

// Reads a get's value to its end without keeping it; the bytes read count as content even when
// the read fails or the length is wrong, which then fails the request.
void DrainGet(Run& run, const std::string& key, pb::GetResult& got, std::vector<uint8_t>& buf) {
  int64_t read = 0;
  merrors::Error err;
  for (;;) {
    auto n = got.body->Read(buf);
    if (!n) {
      // The end of the value arrives as an error too; it is the normal way out and leaves err
      // empty. Any other error is kept for the report.
      if (!merrors::Is(n.error(), merrors::ErrEOF)) err = n.error();
      break;
    }
    read += static_cast<int64_t>(*n);
  }
  run.bytes.fetch_add(read, std::memory_order_relaxed);
  // The length is compared only after a clean end, so a read error is not replaced by the mismatch
  // it caused. With a size of 10 and 7 bytes read, the request fails here.
  if (!err && static_cast<uint64_t>(read) != got.size) {
    err = merrors::Errorf("mismatched expected size {} with actual size read {}", got.size, read);
  }
  // The body is closed on success and on failure alike, and before the result is reported.
  got.body->Close();
  if (err) return ReportReadError(run, key, err);
  run.successes.fetch_add(1, std::memory_order_relaxed);
}

// Runs requests one after another until the count is used up and the minimum time has passed. Each
// pass ends in exactly one success or failure, followed by Ended.
void Worker(Run& run) {
  const PerfRunParams& p = run.p;
  // Only gets read content back, so the other operations keep this empty. The buffer is reused for
  // each get of this worker.
  std::vector<uint8_t> buf(p.op == "get" ? kReadPiece : 0);
  for (;;) {
    // fetch_add returns the value before the addition, so the first ticket is 1. Workers running
    // at the same time get different tickets.
    int64_t n = run.requests.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > p.count) {
      // Time matters only once the count has been reached, so a run never stops short of the
      // count. With a minimum of zero the test is true at once and the run ends there.
      if (run.clock.Now() - run.start >= p.atLeast.chrono()) {
        // With a count of 10000 and 100 workers, the counter can climb to 10100 as each worker
        // finds nothing left to do; these subtractions bring it back to 10000.
        run.requests.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      // Folds a later ticket back into 1 to count. With a count of 3, tickets 4, 5 and 6 become 2,
      // 3 and 1, so a further pass uses the same keys.
      n = n % p.count + 1;
    }
    // A positive maxKey wraps the keys: with 3, numbers 1 to 4 give keys 1, 2, 3 and 1. Otherwise
    // the number itself is the key.
    const std::string key = std::to_string(p.maxKey > 0 ? (n - 1) % p.maxKey + 1 : n);
    // Spreads requests over the connections by number: with 10 of them, request 10 uses index 0
    // and request 11 index 1. Several workers can be on one connection at once. The remainder
    // needs at least one connection, which perfRun ensures.
    pb::Conn& conn = *run.conns[static_cast<size_t>(n % static_cast<int64_t>(run.conns.size()))];
    // The deadline covers the request up to its reply; a get's value is read after it is gone.
    auto [ctx, release] = mctx::WithTimeout(Background(), p.timeout.chrono(), run.clock);
    merrors::Error err;
    if (p.op == "get") {
      auto got = conn.Get(ctx, Background(), p.namespace_, key);
      release();
      if (!got) {
        ReportRequestError(run, key, got.error());
      } else {
        DrainGet(run, key, *got, buf);
      }
      Ended(run);
      continue;
    }
    if (p.op == "head") {
      auto head = conn.Head(ctx, p.namespace_, key);
      if (!head) err = head.error();
    } else {
      // Each put needs its own reader, since a reader keeps its position and is used up after one
      // pass. The bytes themselves are shared, not copied.
      reader value(run.value, p.size, &run.reader_bytes);
      err = conn.Put(ctx, p.namespace_, key, run.clock.Now(), static_cast<uint64_t>(p.size),
                     run.blob_hash, value);
    }
    release();
    if (err) {
      ReportRequestError(run, key, err);
    } else {
      run.successes.fetch_add(1, std::memory_order_relaxed);
    }
    Ended(run);
  }
}

// Fills the whole buffer, looping because getrandom may deliver less than asked: if 131072 bytes
// are wanted and 100000 arrive, the next call asks for the remaining 31072. An interrupted call is
// repeated, and an empty buffer succeeds without a call.
merrors::Error FillRandom(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    const ssize_t n = ::getrandom(buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return merrors::SysError("getrandom", "", errno);
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return {};
}

// The progress line on a terminal, unless the errors go to the same terminal, where they would
// break into it.
std::function<void(std::string_view)> DefaultProgress(const PerfRunParams& p) {
  // An empty function means there is no writer for the progress line. If standard output goes to a
  // file, the errors go there as well, and the line may still be shown.
  if (p.outputErrors && ::isatty(STDOUT_FILENO) == 1) return {};
  return Progress::ForTerminal();
}

// The same handler serves the three commands; `op` picks the request kind.
int Handler(cli::Command& c, const std::string& op) {
  if (c.Args.empty() || c.Args.size() > 2) return 1;
  PerfRunParams p;
  p.op = op;
  p.addr = c.Args[0];
  // Without a second argument the namespace keeps the default set in PerfRunParams.
  if (c.Args.size() == 2) p.namespace_ = c.Args[1];
  p.user = c.Text("--user");
  p.agentJWT = c.Text("--agent-jwt");
  p.tls = c.Bool("--tls");
  p.insecureSkipVerify = c.Bool("--insecure-skip-verify");
  p.concurrency = c.Int("--concurrency");
  p.connections = c.Int("--connections");
  p.count = c.Int("--count");
  p.atLeast = c.DurationValue("--at-least");
  p.timeout = c.DurationValue("--timeout");
  p.outputErrors = c.Bool("--errors");
  p.outputJSON = c.Bool("--json");
  // Size is declared for put only and max-key for get and head only, so each is read just where
  // PerfOptions has added it; elsewhere it is zero.
  p.size = op == "put" ? c.Int("--size") : 0;
  p.maxKey = op == "put" ? 0 : c.Int("--max-key");
  return perfRun(p);
}

std::vector<OptionDecl> PerfOptions(const std::string& op) {
  std::vector<OptionDecl> set = {
      {{"--concurrency"}, OptionKind::kInt, "Maximum number of concurrent requests.", {"100"}},
      {{"--connections"}, OptionKind::kInt, "Maximum number of concurrent connections.", {"10"}},
      {{"--count"}, OptionKind::kInt, "Number of requests to perform.", {"10000"}},
      {{"--at-least"},
       OptionKind::kDuration,
       "Runs for at least the duration given. Use durations like \"10s\" or \"5m\". If the test "
       "completes the --count given before the --at-least time limit, it will just rerun through "
       "the same count again.",
       {"0s"}},
      {{"--timeout"},
       OptionKind::kDuration,
       "Time to wait for responses before returning errors. Use durations like \"10s\" or "
       "\"5m\".",
       {"10s"}},
      Flag("--errors", "Output any error messages."),
      Flag("--json", "Output results encoded with JSON."),
  };
  if (op == "put") {
    set.push_back({{"--size"}, OptionKind::kInt, "Size of each value.", {"131072"}});
  } else {
    set.push_back(
        {{"--max-key"},
         OptionKind::kInt,
         "The keys retrieved are the sequence number of the requests made, e.g. \"1\", \"2\", "
         "etc. This max-key option will reset the sequence number at that limit, e.g. \"--max-key "
         "2\" would cause \"1\", \"2\", \"1\", \"2\", etc.",
         {"0"}});
  }
  return With(set, CacheOptions());
}

}  // namespace

// Hands out the value piece by piece: 131072 bytes through a 50000-byte buffer come as 50000,
// 50000 and 31072, then end of file. The value must hold at least as many bytes as remain. Testing
// for zero or less first keeps a negative number out of the unsigned cast.
merrors::Result<size_t> reader::Read(std::span<uint8_t> buf) {
  if (remaining_ <= 0) return merrors::Fail(merrors::ErrEOF);
  const size_t n = std::min(static_cast<size_t>(remaining_), buf.size());
  remaining_ -= static_cast<int64_t>(n);
  std::memcpy(buf.data(), value_.data() + pos_, n);
  pos_ += n;
  // Bytes count as sent once handed out, so those of a put that later fails are included.
  sent_->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  return n;
}

std::string cachePerfThousandsSep(int64_t value, std::string_view label) {
  const std::string d = std::to_string(value);
  const std::string s = mfmt::ThousandsSep(value);
  // The second form is added only when it says something new, so a small number is not printed
  // twice.
  if (d == s) return fmt::format("{} {}\n", d, label);
  return fmt::format("{} {}, or {}\n", d, label, s);
}

std::string cachePerfHumanSize(std::string_view label, std::string_view unit, double value) {
  std::string a = fmt::format("{:.2f}", value);
  // Whole numbers lose their decimals, so 1500.00 becomes 1500, while 12.50 stays as it is. This
  // happens before the comparison with the short form, and the unit is attached to the short form
  // only.
  if (a.ends_with(".00")) a.resize(a.size() - 3);
  const std::string h = mfmt::HumanSize(value, " ", "");
  if (a == h) return fmt::format("{} {}\n", a, label);
  return fmt::format("{} {}, or {}{}\n", a, label, h, unit);
}

std::string PerfResults(std::string_view op, bool json, mtime::Duration elapsed,
                        const PerfCounts& counts) {
  const double seconds = elapsed.Seconds();
  // The JSON form carries raw totals and no rates, leaving any division to the reader. The byte
  // field appears only for get and put, under a name that tells the direction.
  if (json) {
    std::string out = fmt::format(
        "{{\"msg\":\"results\",\"elapsed_seconds\":{:.2f},\"requests\":{},\"successes\":{},"
        "\"failures\":{}",
        seconds, counts.requests, counts.successes, counts.failures);
    if (op == "get") out += fmt::format(",\"content_bytes_received\":{}", counts.bytes);
    if (op == "put") out += fmt::format(",\"content_bytes_sent\":{}", counts.bytes);
    return out + "}\n";
  }
  std::string out = seconds >= 60
                        ? fmt::format("{:.2f} seconds elapsed, or {}\n", seconds, elapsed.String())
                        : fmt::format("{:.2f} seconds elapsed\n", seconds);
  out += cachePerfThousandsSep(counts.requests, "requests sent");
  out += cachePerfThousandsSep(counts.successes, "successes");
  out += cachePerfThousandsSep(counts.failures, "failures");
  const bool moves_content = op == "get" || op == "put";
  if (moves_content) {
    out += cachePerfHumanSize(op == "get" ? "content bytes received" : "content bytes sent", "B",
                              static_cast<double>(counts.bytes));
  }
  out += "\n";
  out += cachePerfHumanSize("requests per second", "rps",
                            static_cast<double>(counts.requests) / seconds);
  if (moves_content) {
    // Bytes are multiplied by 8 to give bits: 10000 values of 131072 bytes in 4 seconds make
    // 2621440000 bits per second.
    out += cachePerfHumanSize("bits per second", "bps",
                              static_cast<double>(counts.bytes) * 8 / seconds);
  }
  return out;
}

int perfRun(const PerfRunParams& params, const PerfRunEnv& env) {
  // Works on a copy so that the limits can be applied. Worker divides by both the count and the
  // number of connections, so neither may be zero, and a negative size would become a huge one in
  // the unsigned cast below.
  PerfRunParams p = params;
  p.connections = std::max<int64_t>(p.connections, 1);
  p.count = std::max<int64_t>(p.count, 1);
  p.size = std::max<int64_t>(p.size, 0);
  const std::function<void(std::string_view)> out =
      env.out ? env.out : std::function<void(std::string_view)>(PrintOut);
  Run run{.p = p, .clock = *env.clock, .out = out};

  const pb::ConnConfig config = ClientConnConfig(p.user, p.agentJWT, p.tls, p.insecureSkipVerify);
  for (int64_t i = 0; i < p.connections; ++i) {
    // A dial function in env replaces the standard connection and is told the index of the one to
    // make.
    run.conns.push_back(env.dial ? env.dial(static_cast<int>(i), config)
                                 : pb::NewStandardConn(p.addr, config));
  }
  run.value.resize(static_cast<size_t>(p.size));
  // The value must be filled before it is hashed, since the hash is sent with each put. For get
  // and head, Handler leaves the size at zero and both steps work on an empty value.
  errexit(FillRandom(run.value));
  run.blob_hash = mcache::ModifiedXXH64(
      std::string_view(reinterpret_cast<const char*>(run.value.data()), run.value.size()));

  Progress progress({.unit = ProgressUnit::kRequests,
                     .total = p.count,
                     .at_least = p.atLeast.chrono(),
                     .clock = env.clock,
                     .write = env.progress ? *env.progress : DefaultProgress(p)});
  run.progress = &progress;
  // Taken after the setup above, so the time spent creating connections and random data does not
  // lower the rates.
  run.start = run.clock.Now();
  mconc::WaitGroup workers;
  const int64_t tasks = std::max<int64_t>(p.concurrency, 1);
  for (int64_t i = 0; i < tasks; ++i) {
    // Add comes before Spawn; if the task added itself, Wait could find a count of zero and return
    // before it had begun.
    workers.Add();
    mconc::Spawn([&run, &workers] {
      Worker(run);
      workers.Done();
    });
  }
  // The tasks hold references to locals of this function, so it must not go on to return while one
  // is running. It is also what makes the totals below final.
  workers.Wait();
  const mtime::Duration elapsed(run.clock.Now() - run.start);

  PerfCounts counts{run.requests.load(), run.successes.load(), run.failures.load(),
                    run.bytes.load()};
  if (p.op == "put") counts.bytes = run.reader_bytes.load();
  // The progress line is removed first so that the results do not run into it.
  progress.Clear();
  out(PerfResults(p.op, p.outputJSON, elapsed, counts));
  for (auto& conn : run.conns) {
    // A failure to close is only printed. Neither it nor failed requests change the return value,
    // so scripts have to read the failure count from the results.
    if (auto err = conn->Close()) PrintErr(err.Text() + "\n");
  }
  return 0;
}

void RegisterCachePerfCommands(cli::Command& root) {
  cli::Command& perf = Group(Group(root, "cache"), "perf");
  perf.Help =
      "\n{{.Command}} <subcommand> [args]...\n\n"
      "The perf subcommand holds tools for quick cache performance tests. For more intricate "
      "and higher loads, see `tool load-test` and `tool load-test-client`.\n\n"
      "`{{.Command}} put <ip:port>` and `{{.Command}} get <ip:port>` each send 10,000 requests "
      "using the memory-discard namespace, which throws away put data and generates random get "
      "data. If a run is too quick to tell much, make it longer with `--at-least 15s` or "
      "`--count n`.\n\n"
      "For a true cached-to-disk test, first put into a namespace of your own, then get from "
      "it. Gets may need `--at-least` or a higher count with `--max-key` to stay within the keys "
      "that were put; the second line below makes 50,000 requests over the 10,000 keys of a "
      "default put run:\n\n"
      "    {{.Command}} put <ip:port> my-test-namespace\n"
      "    {{.Command}} get <ip:port> my-test-namespace \\\n"
      "        --count 50000 --max-key 10000\n";
  // Shared by get and head, which both accept --max-key; put has no such option and words its keys
  // separately.
  const std::string keys =
      "The keys are the sequence numbers of the requests made: \"1\", \"2\" and \"3\" for "
      "`--count 3`; `--max-key` resets the sequence at that limit.";
  // The operation name is given twice, to Handler and to PerfOptions, and the two must agree,
  // because Handler reads options that are declared only for certain operations.
  perf.Add(NewCommand(
      "get", "Performance test get requests.",
      ClientHelp("<ip:port> [namespace]",
                 "Sends get requests. Without a namespace, the memory-discard namespace is "
                 "used.\n\n" +
                     keys +
                     " The memory-discard namespace answers a get of key n with n generated "
                     "bytes."),
      [](cli::Command& c) { return Handler(c, "get"); }, PerfOptions("get")));
  perf.Add(NewCommand(
      "head", "Performance test head requests.",
      ClientHelp("<ip:port> [namespace]",
                 "Sends head requests. Without a namespace, the memory-discard namespace is "
                 "used.\n\n" +
                     keys +
                     " The memory-discard namespace pretends that every integer key exists."),
      [](cli::Command& c) { return Handler(c, "head"); }, PerfOptions("head")));
  perf.Add(NewCommand(
      "put", "Performance test put requests.",
      ClientHelp("<ip:port> [namespace]",
                 "Sends put requests. Without a namespace, the memory-discard namespace is used: "
                 "nothing is saved to disk, so nothing fills up or evicts good cached data; it "
                 "tests network connectivity.\n\nThe keys are the sequence numbers of the "
                 "requests made: \"1\", \"2\", \"3\" and so on."),
      [](cli::Command& c) { return Handler(c, "put"); }, PerfOptions("put")));
}

}  // namespace vellicor::cmd
