// kelp_bench: the cache protocol server under load, against loopback TCP, an in-memory
// key-value server and the disk's write floor, all measured in the same run.
//
// It starts vellicor_test_server on a fresh persist directory (the cache directory too), puts
// the values its gets read, checks them once with the full decoder, and then drives the server
// with pre-encoded request frames:
//   1 MiB gets on 1 and on 8 connections, in turns with iperf3 for --get-rounds rounds;
//   1 MiB streamed puts on 1 and on 8 connections;
//   4 KiB gets on 64 connections with 16 requests in flight each, and on 1, 8 and 64 with one;
//   1,000 idle connections (the server's threads and memory for them);
//   1 MiB gets over TLS against plain ones on 1 and 8 connections, taking turns, from a second
//   server that has a certificate.
// Beside them it measures iperf3 over loopback (1 and 4 streams), redis-benchmark's GET of
// 4 KiB values against a redis-server started here without persistence (right after each
// 4 KiB row, at its connections and depth, two client threads), and
// the write floor of 1 MiB files committed as the store commits an entry: each flushed alone,
// flushed in batches from 16 threads as the store flushes them, and not flushed. With
// --server-cpus the servers it starts (the test servers, iperf3 -s, redis-server) run on those
// processors while this client and the peers' clients stay on this process's. After every
// server phase it prints the server's threads, RSS and peak RSS, and the CPU that server and
// client used. The replication group starts two more servers, A forwarding its puts to B, puts
// 1 MiB values to A on one connection and times until A's put forwarder has copied them all
// to B.
//
//   kelp_bench [--server PATH] [--dir DIR] [--seconds N] [--keys N] [--depth N]
//              [--client-threads N] [--small-conns N] [--small-depth N] [--max-mib N]
//              [--redis-requests N] [--perf-dir DIR] [--only GROUPS] [--no-peers]
//              [--repl-items N] [--repl-pending N] [--small-puts N] [--tls-rounds N]
//              [--get-rounds N] [--put-conns 1,8] [--server-cpus LIST] [--keep]
//
// --only takes a comma-separated list of the groups tcp, get, put, disk, small, redis, idle, repl,
// tls (redis: the peer rows beside the small ones).
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/driver.h"
#include "bench/kelp/flags.h"
#include "bench/kelp/frames.h"
#include "bench/kelp/peers.h"
#include "bench/kelp/process.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mctx/context.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/pb/conn.h"

namespace vellicor::kelpbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kSmall = 4096;

struct Options {
#ifdef VELLICOR_TEST_SERVER
  std::string server = VELLICOR_TEST_SERVER;
#else
  std::string server;
#endif
  std::string dir;
  int seconds = 4;
  int keys = 64;
  int depth = 1;
  int client_threads = 4;
  int small_conns = 64;
  int small_depth = 16;
  int64_t max_mib = 4096;
  // The connection counts of the 1 MiB put rows, comma-separated: "8" runs only the 8-connection
  // rows, so that a profiler of the server counts those puts alone.
  std::string put_conns = "1,8";
  int64_t redis_requests = 1000000;
  int64_t repl_items = 256;
  int64_t repl_pending = -1;
  int64_t small_puts = 190000;
  int tls_rounds = 3;
  // Rounds of the 1 MiB get rows, each in turn with its iperf3 row.
  int get_rounds = 3;
  // Processors of the servers this starts, as taskset -c takes them; empty: this process's.
  std::string server_cpus;
  std::string perf_dir;
  // Empty: every phase; else the groups named by --only.
  std::string only;
  bool peers = true;
  bool keep = false;
};

constexpr const char* kUsage =
    "kelp_bench [--server PATH] [--dir DIR] [--seconds N] [--keys N] [--depth N]\n"
    "                  [--client-threads N] [--small-conns N] [--small-depth N]\n"
    "                  [--max-mib N] [--redis-requests N] [--perf-dir DIR]\n"
    "                  [--only tcp,get,put,disk,small,redis,idle,repl,tls] [--no-peers]\n"
    "                  [--repl-items N] [--repl-pending N] [--small-puts N] [--tls-rounds N]\n"
    "                  [--get-rounds N] [--put-conns 1,8] [--server-cpus LIST] [--keep]";

[[noreturn]] void Usage(const std::string& why) { Flags("kelp_bench", kUsage).Fail(why); }

Options Parse(int argc, char** argv) {
  Options o;
  o.dir = fs::temp_directory_path().string();
  Flags flags("kelp_bench", kUsage);
  flags.Text("--server", &o.server)
      .Text("--dir", &o.dir)
      .Number("--seconds", &o.seconds)
      .Number("--keys", &o.keys)
      .Number("--depth", &o.depth)
      .Number("--client-threads", &o.client_threads)
      .Number("--small-conns", &o.small_conns)
      .Number("--small-depth", &o.small_depth)
      .Number("--max-mib", &o.max_mib)
      .Number("--redis-requests", &o.redis_requests)
      .AnyNumber("--repl-pending", &o.repl_pending)
      .Number("--repl-items", &o.repl_items)
      .Number("--small-puts", &o.small_puts, 0)
      .Number("--tls-rounds", &o.tls_rounds)
      .Number("--get-rounds", &o.get_rounds)
      .Text("--server-cpus", &o.server_cpus)
      .Text("--perf-dir", &o.perf_dir)
      .Text("--only", &o.only)
      .Text("--put-conns", &o.put_conns)
      .Switch("--no-peers", &o.peers, false)
      .Switch("--keep", &o.keep);
  flags.Parse(argc, argv);
  if (o.server.empty()) Usage("--server is required");
  if (cpu_set_t cpus; !o.server_cpus.empty() && !ParseCpuList(o.server_cpus, &cpus)) {
    Usage("--server-cpus needs a list of processors such as 4-5 or 4,6");
  }
  if (!o.only.empty()) o.only = "," + o.only + ",";
  o.put_conns = "," + o.put_conns + ",";
  return o;
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed | 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

std::optional<double> Median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> Keys(std::string_view prefix, int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(PutWorkload::Key(prefix, static_cast<uint64_t>(i)));
  return keys;
}

// One line of the results table.
struct Row {
  std::string name;
  std::optional<double> mb_per_sec;
  std::optional<double> per_sec;
  std::string errors;
  std::optional<ProcFigures> server;  // after the phase
  std::optional<CpuMeter::Cores> cores;
};

// The wall time and the CPU of a peer's phase, which runs in processes of its own.
struct Stopwatch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  CpuMeter meter;
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void PrintHeader() {
  fmt::print("{:<40} {:>10} {:>11} {:>7} {:>7} {:>7} {:>8} {:>8} {:>8}\n", "phase", "MB/s", "req/s",
             "srv-cpu", "cli-cpu", "all-cpu", "threads", "RSS MiB", "HWM MiB");
}

void PrintRow(const Row& r) {
  auto num = [](const std::optional<double>& v, int prec) {
    return v ? fmt::format("{:.{}f}", *v, prec) : std::string("-");
  };
  std::string line =
      fmt::format("{:<40} {:>10} {:>11}", r.name, num(r.mb_per_sec, 1), num(r.per_sec, 0));
  if (r.cores) {
    const auto& c = *r.cores;
    line += r.server ? fmt::format(" {:>7.2f}", c.server) : fmt::format(" {:>7}", "-");
    line += fmt::format(" {:>7.2f} {:>7.2f}", c.self, c.machine);
  }
  if (r.server) {
    line += fmt::format(" {:>8} {:>8.1f} {:>8.1f}", r.server->threads, r.server->rss_kib / 1024.0,
                        r.server->hwm_kib / 1024.0);
  }
  fmt::print("{}\n", line);
  if (!r.errors.empty()) fmt::print("    ! {}\n", r.errors);
  std::fflush(stdout);
}

// The server a phase drives and how: the main one when `server` is null.
struct Target {
  Child* server = nullptr;
  int port = 0;
  TlsClient* tls = nullptr;
};

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {}

  int Run() {
    char tmpl[4096];
    std::snprintf(tmpl, sizeof tmpl, "%s/kelp-bench-XXXXXX", o_.dir.c_str());
    if (::mkdtemp(tmpl) == nullptr) Usage(fmt::format("cannot make a directory under {}", o_.dir));
    root_ = tmpl;
    persist_ = root_ + "/persist";
    fs::create_directories(persist_);
    const int rc = RunIn();
    if (o_.keep) {
      fmt::print("kept {}\n", root_);
    } else {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
    return rc;
  }

 private:
  int RunIn() {
    if (!StartServer()) return 1;
    fmt::print("server {} pid {} port {}; persist and cache directory {}; {} cores\n", o_.server,
               server_.pid(), port_, persist_, std::thread::hardware_concurrency());
    value_ = RandomBytes(kMiB, 1);
    small_value_ = RandomBytes(kSmall, 2);
    const auto big_keys = Keys("get-1m-", o_.keys);
    const int small_slots = o_.small_conns * o_.small_depth;
    const auto small_keys = Keys("get-4k-", small_slots);

    PrintHeader();
    if (!Preload("get-1m-", value_, o_.keys) || !Preload("get-4k-", small_value_, small_slots) ||
        !Check(big_keys, value_) ||
        !Check({small_keys.begin(), small_keys.begin() + std::min<size_t>(4, small_keys.size())},
               small_value_)) {
      ShowLog();
      StopServer();
      return 1;
    }
    // Each get row right after its iperf3 row, round by round, so that a burst of other load
    // falls on both sides of a ratio alike.
    for (int round = 1; round <= o_.get_rounds; ++round) {
      for (int i = 0; i < 2; ++i) {
        const int conns = i == 0 ? 1 : 8;
        if (Wanted("tcp", true)) {
          if (auto r = Tcp(i == 0 ? 1 : 4, round)) tcp_[i].push_back(*r);
        }
        if (Wanted("get", false)) {
          if (auto r = Load(
                  fmt::format("get 1 MiB, {} conn{}, round {}", conns, conns > 1 ? "s" : "", round),
                  Gets(big_keys, conns, o_.depth), conns, o_.depth, kMiB)) {
            get_[i].push_back(*r);
          }
        }
      }
      if (!Wanted("tcp", true) && !Wanted("get", false)) break;
    }
    if (Wanted("put", false)) {
      if (PutRow(1)) {
        put1_ = Puts("put-1c-", 1, value_, o_.depth, static_cast<uint64_t>(o_.max_mib), &put1c_);
      }
      if (PutRow(8)) {
        put8_ = Puts("put-8c-", 8, value_, o_.depth, static_cast<uint64_t>(o_.max_mib), &put8c_);
      }
      if (o_.small_puts > 0) {
        // Sustained small puts, bounded by their count rather than by --seconds.
        Puts("put-1k-", 8, RandomBytes(1024, 3), 4, static_cast<uint64_t>(o_.small_puts), nullptr,
             600s);
      }
    }
    if (Wanted("disk", true)) {
      floor1_ = Disk(1, Floor::kEachFlushed);
      floor8_ = Disk(8, Floor::kEachFlushed);
      batch1_ = Disk(1, Floor::kBatchFlushed);
      batch8_ = Disk(8, Floor::kBatchFlushed);
      nosync1_ = Disk(1, Floor::kNotFlushed);
      nosync8_ = Disk(8, Floor::kNotFlushed);
    }
    if (Wanted("small", false)) Small(small_keys);
    if (Wanted("idle", false)) Idle();
    if (Wanted("repl", false)) Replication();
    if (Wanted("tls", false)) Tls();
    Targets();
    return StopServer() ? 0 : 1;
  }

  bool Wanted(std::string_view group, bool peer) const {
    if (peer && !o_.peers) return false;
    return o_.only.empty() || o_.only.find(fmt::format(",{},", group)) != std::string::npos;
  }

  // Whether --put-conns names the 1 MiB put rows on `conns` connections.
  bool PutRow(int conns) const {
    return o_.put_conns.find(fmt::format(",{},", conns)) != std::string::npos;
  }

  bool StartServer() {
    if (Launch(server_, persist_, root_ + "/server.log", &port_)) return true;
    ShowLog();
    return false;
  }

  // Starts a server on `persist`; its port into `*port`.
  bool Launch(Child& server, const std::string& persist, const std::string& log, int* port) {
    server.RunOn(o_.server_cpus);
    if (!server.Start({o_.server, "--persist", persist, "--listen", "127.0.0.1:0"},
                      Child::Output::kPipe, log)) {
      fmt::print(stderr, "kelp_bench: cannot start {}\n", o_.server);
      return false;
    }
    const auto ready = AwaitReady(server, 60s);
    if (!ready) {
      fmt::print(stderr, "kelp_bench: server did not report READY (log: {})\n", log);
      return false;
    }
    *port = std::atoi(ready->c_str());
    return *port > 0;
  }

  // A counter of component "protobuf" from a server's metrics route (curl); -1 when unread.
  static double Metric(int port, const std::string& name) {
    const std::string cmd =
        fmt::format("curl -sS --max-time 10 'http://127.0.0.1:{}/metrics' 2>/dev/null", port);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    const std::string want = "ksv_agent_protobuf_" + name + " ";
    double value = -1;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      if (std::string_view(line).starts_with(want)) value = std::atof(line + want.size());
    }
    ::pclose(p);
    return value;
  }

  // A forwards every put to B: 1 MiB puts to A on one connection, then the time until A's
  // forwarder has put them all to B, counted from the first put.
  void Replication() {
    const std::string dir_a = root_ + "/repl-a";
    const std::string dir_b = root_ + "/repl-b";
    fs::create_directories(dir_a);
    fs::create_directories(dir_b);
    Child a;
    Child b;
    int port_a = 0;
    int port_b = 0;
    Row put_row;
    put_row.name = "repl: put 1 MiB to A, 1 conn";
    Row fwd_row;
    fwd_row.name = "repl: forwarded A->B, 1 MiB";
    auto fail = [&](std::string why) {
      fwd_row.errors = std::move(why);
      PrintRow(fwd_row);
    };
    if (!Launch(b, dir_b, dir_b + "/server.log", &port_b)) return fail("B did not start");
    {
      // With -1 (the default) every put commits at once, so each is offered to the forwarder as
      // it ends.
      std::ofstream cfg(dir_a + "/pellimar-vellicor.cfg");
      cfg << fmt::format(
          R"({{"CacheMaxPending":{},"ProtobufForwardPuts":"protobuf://127.0.0.1:{}"}})",
          o_.repl_pending, port_b);
    }
    if (!Launch(a, dir_a, dir_a + "/server.log", &port_a)) return fail("A did not start");

    const uint64_t items = static_cast<uint64_t>(std::min<int64_t>(o_.repl_items, o_.max_mib));
    PutWorkload w("repl-", value_, mcache::ModifiedXXH64(value_), 1, o_.depth);
    LoadOptions lo = Base(1, o_.depth);
    lo.port = port_a;
    lo.max_requests = items;
    lo.duration = 600s;
    const CpuMeter meter(a.pid());
    const auto start = std::chrono::steady_clock::now();
    const LoadResult r = RunLoad(lo, w);
    put_row.cores = meter.Stop(r.seconds);
    put_row.server = put_row.cores->server_after;
    if (r.ok > 0 && r.seconds > 0) {
      repl_put_ = static_cast<double>(r.ok) * kMiB / r.seconds;
      put_row.mb_per_sec = *repl_put_ / 1e6;
      put_row.per_sec = static_cast<double>(r.ok) / r.seconds;
    }
    if (r.failed > 0)
      put_row.errors = fmt::format("{} puts failed; first: {}", r.failed, r.first_error);
    PrintRow(put_row);

    const CpuMeter fwd_meter(a.pid());
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    double forwarded = 0;
    while ((forwarded = Metric(port_a, "forwarder_puts")) < static_cast<double>(r.ok) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fwd_row.cores = fwd_meter.Stop(seconds);
    fwd_row.server = fwd_row.cores->server_after;
    const double errors = Metric(port_a, "forwarder_errors");
    if (forwarded >= static_cast<double>(r.ok) && r.ok > 0) {
      repl_ = static_cast<double>(r.ok) * kMiB / seconds;
      fwd_row.mb_per_sec = *repl_ / 1e6;
      fwd_row.per_sec = static_cast<double>(r.ok) / seconds;
    } else {
      fwd_row.errors = fmt::format("{} of {} forwarded in time", forwarded, r.ok);
    }
    if (errors > 0) fwd_row.errors += fmt::format(" {} forwarding errors", errors);
    PrintRow(fwd_row);
    if (r.ok > 0) {
      // What B holds is what A was given.
      auto fd = Dial(port_b);
      auto got = fd ? GetChecked(*fd, 1, PutWorkload::Key("repl-", 0))
                    : merrors::Result<std::string>(merrors::Fail(fd.error()));
      if (fd) ::close(*fd);
      if (!got || *got != value_) {
        fmt::print("    ! B's copy: {}\n", got ? "differs from what was put" : got.error().Text());
        repl_.reset();
      }
    }
    a.Stop(60s);
    b.Stop(60s);
  }

  // 1 MiB gets over TLS held against plain ones from the same server, which has a certificate
  // and serves both on its port: in each round, on 1 and then 8 connections, a plain row and at
  // once a TLS row, so that a burst of other load falls on both sides of a ratio alike.
  void Tls() {
    const std::string dir = root_ + "/tls";
    fs::create_directories(dir);
    Row setup;
    setup.name = "tls: server with a certificate";
    if (merrors::Error err = mnet::WriteSelfSigned(dir)) {
      setup.errors = err.Text();
      PrintRow(setup);
      return;
    }
    {
      std::ofstream cfg(dir + "/pellimar-vellicor.cfg");
      cfg << R"({"CertPEM":"cert.pem","KeyPEM":"key.pem"})";
    }
    Child server;
    int port = 0;
    if (!Launch(server, dir, dir + "/server.log", &port)) {
      setup.errors = "did not start";
      PrintRow(setup);
      return;
    }
    fmt::print("tls: server pid {} port {}\n", server.pid(), port);
    const auto keys = Keys("get-1m-", o_.keys);
    TlsClient tls;
    if (!Preload("get-1m-", value_, o_.keys, port)) return;
    {
      // The bytes that come over TLS are the stored ones.
      auto session = tls.Dial(port);
      auto got = session ? GetChecked(**session, 1, keys.front())
                         : merrors::Result<std::string>(merrors::Fail(session.error()));
      if (!got || *got != value_) {
        setup.errors = fmt::format("check over TLS: {}",
                                   got ? "differs from what was put" : got.error().Text());
        PrintRow(setup);
        return;
      }
    }
    const Target plain{&server, port, nullptr};
    const Target over_tls{&server, port, &tls};
    for (int round = 1; round <= o_.tls_rounds; ++round) {
      for (int conns : {1, 8}) {
        const std::string shape = fmt::format("{} conn{}", conns, conns > 1 ? "s" : "");
        auto p =
            Load(fmt::format("get 1 MiB, {}, plain, round {}", shape, round),
                 Gets(keys, conns, o_.depth), conns, o_.depth, kMiB, kMiB, 0, nullptr, {}, plain);
        auto t = Load(fmt::format("get 1 MiB, {}, TLS, round {}", shape, round),
                      Gets(keys, conns, o_.depth), conns, o_.depth, kMiB, kMiB, 0, nullptr, {},
                      over_tls);
        if (p && t && *p > 0) tls_ratios_[conns == 1 ? 0 : 1].push_back(*t / *p);
      }
    }
    server.Stop(60s);
  }

  // The end of the server's log, which goes with the run's directory unless --keep.
  void ShowLog() const {
    std::ifstream in(root_ + "/server.log");
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
      tail.push_back(std::move(line));
      if (tail.size() > 20) tail.pop_front();
    }
    fmt::print(stderr, "--- last lines of {}/server.log\n", root_);
    for (const auto& line : tail) fmt::print(stderr, "{}\n", line);
  }

  bool StopServer() {
    const int status = server_.Stop(60s);
    if (status != 0) {
      fmt::print("server stopped with wait status {}\n", status);
      ShowLog();
      return false;
    }
    return true;
  }

  // Puts `n` keys "<prefix>N" with `value`, outside any timed phase.
  bool Preload(std::string_view prefix, const std::string& value, int n, int port = 0) {
    PutWorkload w(prefix, value, mcache::ModifiedXXH64(value), 1, 4);
    if (!w.error().empty()) {
      fmt::print("preload: {}\n", w.error());
      return false;
    }
    LoadOptions lo = Base(1, 4);
    if (port != 0) lo.port = port;
    lo.max_requests = static_cast<uint64_t>(n);
    lo.duration = 600s;
    const LoadResult r = RunLoad(lo, w);
    if (r.ok != static_cast<uint64_t>(n)) {
      fmt::print("preload of {} {} values: {} stored, {} failed ({}){}\n", n, prefix, r.ok,
                 r.failed, r.first_error, r.stalled ? ", stalled" : "");
      return false;
    }
    return true;
  }

  // Reads `keys` back with the full decoder and compares them with `value`.
  bool Check(const std::vector<std::string>& keys, const std::string& value) {
    auto fd = Dial(port_);
    if (!fd) {
      fmt::print("check: {}\n", fd.error().Text());
      return false;
    }
    bool ok = true;
    uint32_t id = 1;
    for (const auto& key : keys) {
      auto got = GetChecked(*fd, id++, key);
      if (!got || *got != value) {
        fmt::print("check of {}: {}\n", key,
                   got ? fmt::format("{} bytes that differ from what was put", got->size())
                       : got.error().Text());
        ok = false;
        break;
      }
    }
    ::close(*fd);
    return ok;
  }

  LoadOptions Base(int conns, int depth) const {
    LoadOptions lo;
    lo.port = port_;
    lo.conns = conns;
    lo.depth = depth;
    lo.client_threads = o_.client_threads;
    lo.duration = std::chrono::seconds(o_.seconds);
    return lo;
  }

  std::unique_ptr<Workload> Gets(const std::vector<std::string>& keys, int conns, int depth) {
    return std::make_unique<GetWorkload>(keys, conns, depth, true);
  }

  // Puts of `value` under fresh keys: a row counting acknowledged puts, then one counting the
  // puts whose batch has committed (listed by the server's keys-since), timed from the first put
  // until the last acknowledged one is listed. The acknowledged rate; the committed one into
  // `*committed` when not null. `duration` 0 means --seconds.
  std::optional<double> Puts(std::string_view prefix, int conns, const std::string& value,
                             int depth, uint64_t max_requests, std::optional<double>* committed,
                             std::chrono::seconds duration = {}) {
    auto w =
        std::make_unique<PutWorkload>(prefix, value, mcache::ModifiedXXH64(value), conns, depth);
    const std::string name = fmt::format(
        "put {}, {} conn{}", value.size() >= kMiB ? "1 MiB" : "1 KiB", conns, conns > 1 ? "s" : "");
    const mconc::TimePoint since =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
        std::chrono::seconds(2);
    LoadResult r;
    const CpuMeter meter(server_.pid());
    auto rate =
        Load(name, std::move(w), conns, depth, value.size(), 64 * 1024, max_requests, &r, duration);
    const auto acked_at = std::chrono::steady_clock::now();
    Row row;
    row.name = name + ", committed";
    const auto listed = AwaitListed(prefix, since, r.ok, 300s);
    if (!listed) {
      row.errors = listed.error().Text();
    } else if (r.ok > 0) {
      const double seconds = r.seconds + std::chrono::duration<double>(*listed - acked_at).count();
      row.per_sec = static_cast<double>(r.ok) / seconds;
      row.mb_per_sec = *row.per_sec * static_cast<double>(value.size()) / 1e6;
      row.cores = meter.Stop(seconds);
      row.server = row.cores->server_after;
      if (committed) *committed = *row.per_sec * static_cast<double>(value.size());
      row.errors = fmt::format("last put listed {:.3f} s after the last acknowledgement",
                               std::chrono::duration<double>(*listed - acked_at).count());
    }
    PrintRow(row);
    // What the server stored is what was sent.
    if (rate && !Check({PutWorkload::Key(prefix, 0)}, value)) return std::nullopt;
    return rate;
  }

  // Polls the server's keys-since listing of the benchmark's namespace until `want` keys that
  // begin with `prefix` are listed; when that happened.
  merrors::Result<std::chrono::steady_clock::time_point> AwaitListed(std::string_view prefix,
                                                                     mconc::TimePoint since,
                                                                     uint64_t want,
                                                                     std::chrono::seconds limit) {
    auto conn = pb::NewStandardConn(fmt::format("127.0.0.1:{}", port_), {});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      uint64_t listed = 0;
      std::string marker;
      mconc::TimePoint from = since;
      for (;;) {
        auto page = conn->KeysSince(mctx::Context::Background(), kNamespace, marker, from, 1000);
        if (!page) return merrors::Fail(page.error());
        for (const auto& k : *page) listed += k.Key.starts_with(prefix) ? 1 : 0;
        if (page->size() < 1000) break;
        marker = page->back().Key;
        from = page->back().Timestamp;
      }
      const auto now = std::chrono::steady_clock::now();
      if (listed >= want) return now;
      if (now > deadline) {
        return merrors::Fail(merrors::Errorf("{} of {} acknowledged puts listed after {} s", listed,
                                             want, limit.count()));
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // Runs one timed phase against the server; the value bytes per second, or none on failure.
  std::optional<double> Load(std::string name, std::unique_ptr<Workload> w, int conns, int depth,
                             size_t value_size, size_t read_buffer = kMiB,
                             uint64_t max_requests = 0, LoadResult* result = nullptr,
                             std::chrono::seconds duration = {}, Target target = {}) {
    if (target.server == nullptr) target = {&server_, port_, nullptr};
    LoadOptions lo = Base(conns, depth);
    lo.port = target.port;
    lo.tls = target.tls;
    if (duration.count() > 0) lo.duration = duration;
    lo.read_buffer = read_buffer;
    lo.max_requests = max_requests;
    Child perf;
    if (!o_.perf_dir.empty()) {
      fs::create_directories(o_.perf_dir);
      std::string file = name;
      for (char& c : file) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      perf.Start({"perf", "record", "-F", "299", "--call-graph", "dwarf,16384", "-p",
                  std::to_string(target.server->pid()), "-o",
                  fmt::format("{}/{}.data", o_.perf_dir, file)},
                 Child::Output::kNull);
      std::this_thread::sleep_for(300ms);
    }
    const CpuMeter meter(target.server->pid());
    const LoadResult r = RunLoad(lo, *w);
    if (result) *result = r;
    Row row;
    row.name = std::move(name);
    row.cores = meter.Stop(r.seconds);
    row.server = row.cores->server_after;
    perf.Stop(30s, SIGINT);
    std::optional<double> rate;
    if (r.ok > 0 && r.seconds > 0) {
      rate = static_cast<double>(r.ok) * static_cast<double>(value_size) / r.seconds;
      row.mb_per_sec = *rate / 1e6;
      row.per_sec = static_cast<double>(r.ok) / r.seconds;
    }
    if (r.failed > 0 || r.stalled) {
      row.errors = fmt::format("{} of {} requests failed{}; first: {}", r.failed, r.ok + r.failed,
                               r.stalled ? ", replies stalled" : "", r.first_error);
      if (r.failed * 100 > r.ok) rate.reset();
    }
    PrintRow(row);
    return rate;
  }

  std::optional<double> Tcp(int streams, int round) {
    Row row;
    row.name = fmt::format("iperf3 loopback, {} stream{}, round {}", streams,
                           streams > 1 ? "s" : "", round);
    const Stopwatch watch;
    auto r = LoopbackTcp(streams, std::chrono::seconds(o_.seconds), o_.server_cpus);
    row.cores = watch.meter.Stop(watch.Seconds());
    std::optional<double> rate;
    if (r) {
      rate = *r;
      row.mb_per_sec = *r / 1e6;
    } else {
      row.errors = r.error().Text();
    }
    PrintRow(row);
    return rate;
  }

  // How a disk floor's files are made durable: each by its writer before the close, in the
  // store's batches (CacheMaxPending files, the server's default, flushed from as many threads
  // as the store's), or not at all.
  enum class Floor { kEachFlushed, kBatchFlushed, kNotFlushed };

  std::optional<double> Disk(int threads, Floor floor) {
    Row row;
    const char* how = floor == Floor::kEachFlushed    ? "fdatasync"
                      : floor == Floor::kBatchFlushed ? "batch flush"
                                                      : "no sync";
    row.name =
        fmt::format("disk 1 MiB files {}, {} thread{}", how, threads, threads > 1 ? "s" : "");
    const CpuMeter meter;
    const std::string dir = root_ + "/floor";
    const auto duration = std::chrono::seconds(o_.seconds);
    const auto max_files = static_cast<uint64_t>(o_.max_mib);
    auto r =
        floor == Floor::kBatchFlushed
            ? DiskBatchFloor(dir, kMiB, threads,
                             {.batch = static_cast<size_t>(mcache::Config{}.MaxPending),
                              .max_waiting = mcache::Cache::kMinPendingLimit,
                              .flush_threads = mcache::Cache::kFlushThreads},
                             duration, max_files)
            : DiskWriteFloor(dir, kMiB, threads, floor == Floor::kEachFlushed, duration, max_files);
    std::optional<double> rate;
    if (r && r->seconds > 0) {
      rate = static_cast<double>(r->files) * kMiB / r->seconds;
      row.mb_per_sec = *rate / 1e6;
      row.per_sec = static_cast<double>(r->files) / r->seconds;
      row.cores = meter.Stop(r->seconds);
    } else if (!r) {
      row.errors = r.error().Text();
    }
    std::error_code ec;
    fs::remove_all(root_ + "/floor", ec);
    PrintRow(row);
    return rate;
  }

  // The 4 KiB get rows, each followed at once by redis-benchmark's GET at the same connections
  // and requests in flight (-c, -P) with two client threads, so that a burst of other load on
  // the machine falls on both sides of a ratio alike.
  void Small(const std::vector<std::string>& keys) {
    RedisPeer redis;
    bool redis_up = false;
    if (Wanted("redis", true)) {
      merrors::Error err = redis.Start(root_ + "/redis.log", o_.server_cpus);
      if (!err) err = redis.Fill(static_cast<int>(kSmall));
      if (err) {
        Row row;
        row.name = "redis-benchmark GET 4 KiB";
        row.errors = err.Text();
        PrintRow(row);
      }
      redis_up = !err;
    }
    std::vector<std::pair<int, int>> shapes = {{o_.small_conns, o_.small_depth}};
    for (int conns : {1, 8, 64}) {
      if (conns != o_.small_conns || o_.small_depth != 1) shapes.emplace_back(conns, 1);
    }
    for (auto [conns, depth] : shapes) {
      SmallRow out;
      out.name = fmt::format("{} conns x {}", conns, depth);
      if (auto rate = Load(fmt::format("get 4 KiB, {}", out.name),
                           std::make_unique<GetWorkload>(keys, conns, depth, false), conns, depth,
                           kSmall, 256 * 1024)) {
        out.ours = *rate / kSmall;
      }
      if (redis_up) {
        Row row;
        row.name = fmt::format("redis GET 4 KiB, -c {} -P {}", conns, depth);
        const Stopwatch watch;
        // Pipelined rows take --redis-requests per request in flight, so that a row lasts
        // long enough for its rate to be more than the timer's resolution.
        auto r = redis.GetRate(static_cast<int>(kSmall), conns, depth, o_.redis_requests * depth);
        row.cores = watch.meter.Stop(watch.Seconds());
        if (r) {
          row.per_sec = *r;
          row.mb_per_sec = *r * kSmall / 1e6;
          out.redis = *r;
        } else {
          row.errors = r.error().Text();
        }
        PrintRow(row);
      }
      small_.push_back(std::move(out));
    }
  }

  // What idle connections cost the server: threads and resident memory with kIdleConns
  // connections open past the preamble, and the threads left 3 s after they closed.
  void Idle() {
    constexpr int kIdleConns = 1000;
    const ProcFigures before = ReadProcFigures(server_.pid());
    std::vector<int> fds;
    std::string error;
    for (int i = 0; i < kIdleConns; ++i) {
      auto fd = Dial(port_);
      if (!fd) {
        error = fd.error().Text();
        break;
      }
      fds.push_back(*fd);
    }
    std::this_thread::sleep_for(3s);
    const ProcFigures open = ReadProcFigures(server_.pid());
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(3s);
    const ProcFigures closed = ReadProcFigures(server_.pid());
    Row row;
    row.name = fmt::format("{} idle conns open", fds.size());
    row.server = open;
    if (!error.empty()) row.errors = "dial: " + error;
    PrintRow(row);
    const double n = std::max<double>(1, static_cast<double>(fds.size()));
    fmt::print(
        "    per idle conn: {:.2f} threads, {:.1f} KiB RSS; {} threads before, {} 3 s after "
        "the close\n",
        static_cast<double>(open.threads - before.threads) / n,
        static_cast<double>(open.rss_kib - before.rss_kib) / n, before.threads, closed.threads);
    std::fflush(stdout);
  }

  void Targets() {
    fmt::print("\n{:<58} {:>7} {:>8}\n", "target", "ratio", "");
    auto line = [](std::string what, std::optional<double> ours, std::optional<double> theirs,
                   std::optional<double> target) {
      if (!ours || !theirs || *theirs <= 0) {
        fmt::print("{:<58} {:>7}\n", what, "n/a");
        return;
      }
      const double ratio = *ours / *theirs;
      std::string verdict;
      if (target) verdict = ratio >= *target ? "met" : fmt::format("MISSED (>= {:.2f})", *target);
      fmt::print("{:<58} {:>7.2f} {}\n", what, ratio, verdict);
    };
    for (int i = 0; i < 2; ++i) {
      const std::vector<double>& get = get_[i];
      const std::vector<double>& tcp = tcp_[i];
      const std::string what =
          i == 0 ? "get 1 MiB, 1 conn / iperf3 1 stream" : "get 1 MiB, 8 conns / iperf3 4 streams";
      if (get.size() <= 1 || get.size() != tcp.size()) {
        line(what, Median(get), Median(tcp), 0.80);
        continue;
      }
      std::vector<double> ratios;
      for (size_t r = 0; r < get.size(); ++r) ratios.push_back(get[r] / tcp[r]);
      std::sort(ratios.begin(), ratios.end());
      line(fmt::format("{}, medians", what), Median(get), Median(tcp), 0.80);
      fmt::print("    rounds' ratios {:.2f}-{:.2f}; get {:.1f}-{:.1f} MB/s, iperf3 {:.1f}-{:.1f}\n",
                 ratios.front(), ratios.back(), *std::min_element(get.begin(), get.end()) / 1e6,
                 *std::max_element(get.begin(), get.end()) / 1e6,
                 *std::min_element(tcp.begin(), tcp.end()) / 1e6,
                 *std::max_element(tcp.begin(), tcp.end()) / 1e6);
    }
    line("put 1 MiB, 1 conn committed / disk batch flush, 1 thread", put1c_, batch1_, 0.80);
    line("put 1 MiB, 8 conns committed / disk batch flush, 8 threads", put8c_, batch8_, 0.80);
    line("put 1 MiB, 1 conn committed / disk fdatasync, 1 thread", put1c_, floor1_, std::nullopt);
    line("put 1 MiB, 8 conns committed / disk fdatasync, 8 threads", put8c_, floor8_, std::nullopt);
    line("put 1 MiB, 1 conn / disk no sync, 1 thread", put1_, nosync1_, std::nullopt);
    line("put 1 MiB, 8 conns / disk no sync, 8 threads", put8_, nosync8_, std::nullopt);
    for (const SmallRow& r : small_) {
      line(fmt::format("get 4 KiB, {} / redis same depth, --threads 2", r.name), r.ours, r.redis,
           1.0);
    }
    line("forwarded A->B 1 MiB / put 1 MiB, 1 conn", repl_, put1_, std::nullopt);
    line("forwarded A->B 1 MiB / its puts to A, 1 conn", repl_, repl_put_, std::nullopt);
    for (int i = 0; i < 2; ++i) {
      std::vector<double> r = tls_ratios_[i];
      if (r.empty()) continue;
      std::sort(r.begin(), r.end());
      const double median = r[r.size() / 2];
      fmt::print("{:<58} {:>7.2f} {} (range {:.2f}-{:.2f}, {} rounds)\n",
                 fmt::format("get 1 MiB TLS / plain, {} conn{}", i == 0 ? 1 : 8, i == 0 ? "" : "s"),
                 median, median >= 0.6 ? "met" : "MISSED (>= 0.60)", r.front(), r.back(), r.size());
    }
  }

  Options o_;
  std::string root_;
  std::string persist_;
  Child server_;
  int port_ = 0;
  std::string value_;
  std::string small_value_;
  std::optional<double> put1_, put8_, floor1_, floor8_, batch1_, batch8_, nosync1_, nosync8_, repl_,
      repl_put_;
  // Each round's figure of the 1 MiB get rows and of their iperf3 rows, 1 then 8 connections
  // (1 then 4 streams).
  std::vector<double> get_[2], tcp_[2];
  // One 4 KiB get row and its redis row, in req/s.
  struct SmallRow {
    std::string name;
    std::optional<double> ours, redis;
  };
  std::vector<SmallRow> small_;
  // TLS over plain 1 MiB get rates per round, on 1 and on 8 connections.
  std::vector<double> tls_ratios_[2];
  // Puts counted when their batch has committed.
  std::optional<double> put1c_, put8c_;
};

}  // namespace
}  // namespace vellicor::kelpbench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return vellicor::kelpbench::Bench(vellicor::kelpbench::Parse(argc, argv)).Run();
}
