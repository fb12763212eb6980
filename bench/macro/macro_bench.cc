// The whole agent under load from its own load generators: a real agent (`tool wrun`, kelpv2,
// a temporary persist directory, free loopback ports) driven by `cache perf` and `tool perf`,
// each figure beside its peer's from the same run (redis, iperf3, the file system's floor).
//
// Every figure line says how many cores the agent and the generator used and how busy the
// machine was; a generator that used as much CPU as the agent, or a machine with no core left,
// is flagged, since the figure then measures the generator or the machine, not the agent.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/flags.h"
#include "bench/kelp/peers.h"
#include "bench/kelp/process.h"
#include "fmt/format.h"
#include "nlohmann/json.hpp"

namespace vellicor::macrobench {
namespace {

namespace fs = std::filesystem;
using kelpbench::Child;
using namespace std::chrono_literals;

// Defaults that the command line may overwrite in Main. `seconds` is the minimum length asked of
// each timed generator run and also the running time given to the iperf3 and disk peers.
struct Options {
  std::string agent = VELLICOR_AGENT_BINARY;
  std::string dir = fs::temp_directory_path();
  int seconds = 4;
  bool keep = false;
  bool no_peers = false;
  std::string only;  // comma-separated groups: small,big,put,head,suite
};

// Commas are put round both the list and the name so that only whole names match: "small,put"
// becomes ",small,put,", which contains ",put," but not ",pu,". An empty list selects every group.
// Spaces are not trimmed.
bool Wanted(const Options& o, const std::string& group) {
  return o.only.empty() || ("," + o.only + ",").find("," + group + ",") != std::string::npos;
}

// Sums user and system time of children that have already ended and been waited for. The running
// agent is therefore not in it, and the difference across one generator run is that generator's
// CPU alone.
double ChildrenCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// One run of the shipped executable as load generator: its output, its exit status and the CPU
// seconds it used, with the agent's and the machine's over the same time.
struct GenRun {
  std::string out;
  // Stays -1 when the generator could not be started, which PerfRow rejects like any other
  // non-zero status, before it divides by `wall`.
  int status = -1;
  double wall = 0;
  double gen_cpu = 0;
  double agent_cpu = 0;
  double machine_cpu = 0;
};

// Takes the three CPU counters and the clock before the start and again after the child is reaped,
// and returns the differences. Generators must run one at a time, or their CPU seconds would be
// mixed.
GenRun RunGenerator(const std::vector<std::string>& args, pid_t agent, const std::string& cwd) {
  GenRun r;
  const double gen0 = ChildrenCpuSeconds();
  const double agent0 = kelpbench::ReadProcFigures(agent).cpu_seconds;
  const double machine0 = kelpbench::MachineBusySeconds();
  const auto t0 = std::chrono::steady_clock::now();
  {
    // The working directory belongs to the whole process. It is changed only round the start, so
    // that the child inherits `cwd`, and is put back before the check for failure so that the
    // early return leaves it restored too.
    const fs::path old = fs::current_path();
    fs::current_path(cwd);
    Child child;
    const bool started = child.Start(args, Child::Output::kPipe, cwd + "/generator.err");
    fs::current_path(old);
    if (!started) return r;
    // The pipe is drained before the wait: a child whose output fills the pipe would block on its
    // write and never exit.
    child.ReadAll(&r.out, 30min);
    r.status = child.Wait(30min);
  }
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Correct only after the Wait above, since the kernel adds a child's CPU time to this counter
  // when the child is reaped.
  r.gen_cpu = ChildrenCpuSeconds() - gen0;
  r.agent_cpu = kelpbench::ReadProcFigures(agent).cpu_seconds - agent0;
  r.machine_cpu = kelpbench::MachineBusySeconds() - machine0;
  return r;
}

// The agent process on its own persist directory; stopped on destruction.
class Agent {
 public:
  // Registers and configures the persist directory with two short commands, each run to its end,
  // then starts the long-lived server on it. False at the first step that fails.
  bool Start(const Options& o, const std::string& persist) {
    persist_ = persist;
    agent_ = o.agent;
    // Compares the whole wait status with 0, so an end by signal counts as failure just like a
    // non-zero exit code.
    auto run = [&](std::vector<std::string> args) {
      Child c;
      if (!c.Start(args, Child::Output::kNull, persist + "/setup.log")) return false;
      const int status = c.Wait(60s);
      return status == 0;
    };
    if (!run({o.agent, "register", "kelpv2", "--persist", persist})) return false;
    // The cache is kept under the persist directory, so it is removed with it, and the put group
    // can measure the disk floor beside the agent's own files.
    if (!run({o.agent, "config", "set", "--persist", persist, "CacheDir", persist + "/cache"})) {
      return false;
    }
    http_ = kelpbench::FreePort();
    pb_ = kelpbench::FreePort();
    ::setenv("VELLICOR_PLEXON_DISABLE", "true", 1);
    // The environment variable has to be set before this start, because a child gets its copy of
    // the environment at that moment.
    if (!child_.Start(
            {o.agent, "tool", "wrun", "--persist", persist, "--http-port", std::to_string(http_),
             "--protobuf-port", std::to_string(pb_), "--log-stdout"},
            Child::Output::kFile, persist + "/agent.log")) {
      return false;
    }
    // Generators connect to the protobuf port, so that is the one waited for; the HTTP port is not
    // checked.
    return kelpbench::WaitListening(pb_, 60s);
  }
  // An agent that never got a process is skipped. Otherwise it gets SIGINT and up to 30 s to end,
  // which Main relies on before it deletes the persist directory.
  ~Agent() {
    if (child_.pid() > 0) child_.Stop(30s, SIGINT);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(pb_); }
  pid_t pid() const { return child_.pid(); }
  const std::string& persist() const { return persist_; }

 private:
  Child child_;
  std::string persist_, agent_;
  int http_ = 0, pb_ = 0;
};

// One printed line. A negative figure means "does not apply" and is shown as "-", so a measured 0
// stays distinct from a missing value.
struct Row {
  std::string name;
  double mbps = -1;  // MB/s (10^6 bytes), -1 when it does not apply
  double rps = -1;
  // CPU seconds divided by wall seconds: 6 CPU seconds over a 4 s run are 1.5 cores.
  double agent_cores = -1, gen_cores = -1, machine_cores = -1;
  double gen_cpu = -1;
  bool flagged = false;
  std::string note;
};

std::vector<Row> g_rows;
// A ratio of the agent's figure to its peer's, kept until the closing table. It takes over the
// flag of the agent's row, since a generator-bound figure makes the ratio meaningless as well.
struct Target {
  std::string name;
  double ratio;
  double target;  // 0: no target
  bool flagged;
};
std::vector<Target> g_targets;
// Set in Main before the first run; PerfRow flags a row when the machine used 95% of it or more,
// for example 7.6 of 8 cores.
int g_cores = 1;

// The widths and order of the columns must match the header printed in Main: the generator's CPU
// seconds come before the machine's cores.
void PrintRow(const Row& r) {
  auto num = [](double v, int prec) {
    return v < 0 ? std::string("-") : fmt::format("{:.{}f}", v, prec);
  };
  std::printf("%-46s %9s %9s %8s %8s %8s %8s %s\n", r.name.c_str(), num(r.mbps, 1).c_str(),
              num(r.rps, 0).c_str(), num(r.agent_cores, 2).c_str(), num(r.gen_cores, 2).c_str(),
              num(r.gen_cpu, 2).c_str(), num(r.machine_cores, 2).c_str(),
              (r.flagged ? "GENERATOR-BOUND " + r.note : r.note).c_str());
  // Phases take seconds each, and output to a file or pipe is buffered, so the flush makes every
  // row visible as soon as it is measured.
  std::fflush(stdout);
  g_rows.push_back(r);
}

// The figures of a `cache perf --json` run.
std::optional<Row> PerfRow(const std::string& name, const GenRun& g, bool content) {
  Row r;
  r.name = name;
  // Takes the last results record, skipping whatever was printed before it. The match is literal,
  // so "msg" must be the record's first key with no spaces round the colon.
  const size_t at = g.out.rfind("{\"msg\":\"results\"");
  if (g.status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "%s: generator failed (status %d): %s\n", name.c_str(), g.status,
                 g.out.c_str());
    return std::nullopt;
  }
  // Parses from the record to the end of the output, so only white space may follow it. With
  // exceptions off, bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(g.out.substr(at), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  const double secs = j.value("elapsed_seconds", 0.0);
  const double req = j.value("requests", 0.0);
  const double ok = j.value("successes", 0.0);
  const double failed = j.value("failures", 0.0);
  double bytes = 0;
  // Covers both directions of transfer; if a record holds both keys, the sent count wins.
  if (j.contains("content_bytes_received")) bytes = j["content_bytes_received"].get<double>();
  if (j.contains("content_bytes_sent")) bytes = j["content_bytes_sent"].get<double>();
  if (secs <= 0) return std::nullopt;
  // Only successes count, over the time the generator itself reports. The core figures below
  // divide by the wall time of the whole process instead, start-up included, because the CPU
  // counters cover that span.
  r.rps = ok / secs;
  if (content) r.mbps = bytes / secs / 1e6;
  r.agent_cores = g.agent_cpu / g.wall;
  r.gen_cores = g.gen_cpu / g.wall;
  r.gen_cpu = g.gen_cpu;
  r.machine_cores = g.machine_cpu / g.wall;
  // The generator did more work than the agent, or nothing was left of the machine.
  r.flagged = g.gen_cpu >= g.agent_cpu || r.machine_cores >= 0.95 * g_cores;
  if (failed > 0) r.note = fmt::format("{:.0f} of {:.0f} failed", failed, req);
  (void)req;
  return r;
}

// Builds a `cache perf` command line with JSON output, which PerfRow needs. Options special to one
// phase go in `more` and are appended last.
std::vector<std::string> Perf(const Options& o, const std::string& op, const std::string& addr,
                              const std::string& ns, int concurrency, int connections,
                              int64_t count, const std::vector<std::string>& more) {
  std::vector<std::string> args = {o.agent,
                                   "cache",
                                   "perf",
                                   op,
                                   addr,
                                   ns,
                                   "--json",
                                   "--concurrency",
                                   std::to_string(concurrency),
                                   "--connections",
                                   std::to_string(connections),
                                   "--count",
                                   std::to_string(count),
                                   "--timeout",
                                   "60s"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Both figures must be in the same unit. A missing one (-1) or a zero adds no line to the table,
// which also avoids a division by zero.
void Ratio(const std::string& name, double ours, double peer, double target, bool flagged) {
  if (ours <= 0 || peer <= 0) return;
  g_targets.push_back({name, ours / peer, target, flagged});
}

// Peers have no agent or generator, so those columns keep -1 and print as "-". Pass -1 for a rate
// that does not apply.
void PrintPeer(const std::string& name, double mbps, double rps, double machine) {
  Row r;
  r.name = name;
  r.mbps = mbps;
  r.rps = rps;
  r.machine_cores = machine;
  PrintRow(r);
}

int Main(int argc, char** argv) {
  Options o;
  kelpbench::Flags("macro_bench",
                   "macro_bench [--agent PATH] [--dir DIR] [--seconds N] [--keep] "
                   "[--no-peers] [--only small,big,put,head,suite]")
      .Text("--agent", &o.agent)
      .Text("--dir", &o.dir)
      .Number("--seconds", &o.seconds)
      .Switch("--keep", &o.keep)
      .Switch("--no-peers", &o.no_peers)
      .Text("--only", &o.only)
      .Parse(argc, argv);
  // Done before any child is started, since children inherit the resource limits of their parent.
  kelpbench::RaiseFileLimit();
  g_cores = static_cast<int>(std::thread::hardware_concurrency());
  // mkdtemp replaces the six X's in this string in place, so afterwards it holds the real
  // directory name.
  std::string tmpl = o.dir + "/macro-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string persist = tmpl;
  // Working directory of the generators: files they leave there or log to it go away with the
  // persist directory.
  const std::string work = persist + "/work";
  fs::create_directories(work);
  std::printf("macro_bench: %d cores, agent %s, persist %s, %d s phases\n", g_cores,
              o.agent.c_str(), persist.c_str(), o.seconds);
  std::printf("%-46s %9s %9s %8s %8s %8s %8s\n", "phase", "MB/s", "req/s", "agent", "gen",
              "gen-cpu", "all-cpu");
  int rc = 0;
  {
    // This block bounds the agent's life: its destructor stops the process before the closing
    // table and before the directory is removed.
    Agent agent;
    // Returns without removing the directory, so the log named in the message is still there to
    // read.
    if (!agent.Start(o, persist)) {
      std::fprintf(stderr, "macro_bench: the agent did not start; see %s/agent.log\n",
                   persist.c_str());
      return 1;
    }
    const std::string addr = agent.Addr();
    const std::string at_least = fmt::format("{}s", o.seconds);
    auto run = [&](const std::vector<std::string>& args) {
      return RunGenerator(args, agent.pid(), work);
    };

    if (Wanted(o, "small")) {
      // 4 KiB values put once, then gets over them from 64 connections.
      run(Perf(o, "put", addr, "small", 64, 64, 1024, {"--size", "4096"}));
      // The key limit equals the count of the put run before it; change the two together.
      auto g = run(Perf(o, "get", addr, "small", 64, 64, 1024,
                        {"--max-key", "1024", "--at-least", at_least}));
      auto ours = PerfRow("get 4 KiB, 64 conns (cache perf get)", g, true);
      if (ours) PrintRow(*ours);
      if (!o.no_peers) {
        kelpbench::RedisPeer redis;
        // Either call yields an error that tests true on failure, and the filling is tried only if
        // the start succeeded.
        if (redis.Start(persist + "/redis.log") || redis.Fill(4096)) {
          std::fprintf(stderr, "redis: not started\n");
        } else {
          const double m0 = kelpbench::MachineBusySeconds();
          const auto t0 = std::chrono::steady_clock::now();
          auto rate = redis.GetRate(4096, 64, 1, 400000);
          const double wall =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          if (rate) {
            // Requests times 4096 bytes: 100000 GETs per second are 409.6 MB/s.
            PrintPeer("redis GET 4 KiB, -c 64", *rate * 4096 / 1e6, *rate,
                      (kelpbench::MachineBusySeconds() - m0) / wall);
            if (ours)
              Ratio("get 4 KiB req/s / redis GET req/s", ours->rps, *rate, 1.0, ours->flagged);
          }
        }
      }
    }

    if (Wanted(o, "big")) {
      // 64 values of 1 MiB, read once to warm the page cache, then timed gets.
      run(Perf(o, "put", addr, "big", 8, 8, 64, {"--size", "1048576"}));
      // The result is dropped on purpose; this pass only warms the cache for the timed runs.
      run(Perf(o, "get", addr, "big", 8, 8, 64, {"--max-key", "64"}));
      for (int conns : {1, 8}) {
        auto g = run(Perf(o, "get", addr, "big", conns, conns, 64,
                          {"--max-key", "64", "--at-least", at_least}));
        auto ours = PerfRow(fmt::format("get 1 MiB warm, {} conn(s)", conns), g, true);
        if (ours) PrintRow(*ours);
        if (o.no_peers) continue;
        // The peer runs after the generator has ended, so the two do not compete for cores.
        const double m0 = kelpbench::MachineBusySeconds();
        auto tcp = kelpbench::LoopbackTcp(conns, std::chrono::seconds(o.seconds));
        if (!tcp) {
          std::fprintf(stderr, "iperf3: %s\n", tcp.error().Text().c_str());
          continue;
        }
        PrintPeer(fmt::format("iperf3 loopback, {} stream(s)", conns), *tcp / 1e6, -1,
                  (kelpbench::MachineBusySeconds() - m0) / o.seconds);
        // iperf3's figure is in bytes per second, so MB/s is scaled back first. With 5e9 from
        // iperf3, 3600 MB/s gives 0.72, which meets the 0.7 asked of one connection; eight need
        // 0.8.
        if (ours) {
          Ratio(fmt::format("get 1 MiB, {} conn(s) / iperf3 {} stream(s)", conns, conns),
                ours->mbps * 1e6, *tcp, conns == 1 ? 0.7 : 0.8, ours->flagged);
        }
      }
    }

    if (Wanted(o, "put")) {
      // 1 MiB puts into a real namespace: 1024 keys, passed over again until the time is up,
      // against the file system writing and flushing files of that size in the cache directory.
      for (int conns : {1, 8}) {
        // Each connection count writes to its own namespace, put1 or put8, so the second pass does
        // not start on the first one's keys.
        auto g = run(Perf(o, "put", addr, fmt::format("put{}", conns), conns, conns, 1024,
                          {"--size", "1048576", "--at-least", at_least}));
        auto ours = PerfRow(fmt::format("put 1 MiB, {} conn(s)", conns), g, true);
        if (ours) PrintRow(*ours);
        if (o.no_peers) continue;
        const std::string floor_dir = persist + "/cache/floor";
        fs::create_directories(floor_dir);
        const double m0 = kelpbench::MachineBusySeconds();
        auto disk = kelpbench::DiskWriteFloor(floor_dir, 1 << 20, conns, /*sync=*/true,
                                              std::chrono::seconds(o.seconds), 4096);
        // The error code overload does not throw, so a failed clean-up does not end the benchmark.
        // Removing the files here gives the next pass an empty directory.
        std::error_code ec;
        fs::remove_all(floor_dir, ec);
        if (!disk || disk->seconds <= 0) continue;
        // 2000 files in 4 s are 500 files/s, or about 524.3 MB/s at 1048576 bytes each.
        const double bps = double(disk->files) * (1 << 20) / disk->seconds;
        PrintPeer(fmt::format("disk 1 MiB write+fdatasync, {} thread(s)", conns), bps / 1e6,
                  double(disk->files) / disk->seconds,
                  (kelpbench::MachineBusySeconds() - m0) / disk->seconds);
        if (ours) {
          Ratio(fmt::format("put 1 MiB, {} conn(s) / disk floor {} thread(s)", conns, conns),
                ours->mbps * 1e6, bps, 0.8, ours->flagged);
        }
      }
    }

    if (Wanted(o, "head")) {
      struct H {
        int concurrency, connections;
      };
      // Pairs of concurrency and connections; the last one shares 10 connections among 100
      // concurrent requests. Heads carry no content, so MB/s is left out, and there is no peer to
      // compare with.
      for (const H& h : {H{1, 1}, H{10, 1}, H{100, 10}}) {
        auto g = run(Perf(o, "head", addr, "memory-discard", h.concurrency, h.connections, 20000,
                          {"--at-least", at_least}));
        auto ours = PerfRow(fmt::format("head memory-discard, {}/{}", h.concurrency, h.connections),
                            g, false);
        if (ours) PrintRow(*ours);
      }
    }

    if (Wanted(o, "suite")) {
      // The tool's own report is printed as it stands; it goes through neither PerfRow nor the
      // target table.
      auto g = run({o.agent, "tool", "perf", addr, "--count", "20000", "--size", "4096"});
      std::printf(
          "tool perf --count 20000 --size 4096 (gen-cpu %.2f s, agent %.2f s over %.1f s, "
          "status %d):\n%s",
          g.gen_cpu, g.agent_cpu, g.wall, g.status, g.out.c_str());
    }
  }

  std::printf("\n%-52s %7s\n", "target", "ratio");
  for (const Target& t : g_targets) {
    std::string verdict;
    // The flag is tested first, so a generator-bound ratio is called neither met nor missed,
    // whatever its value.
    if (t.flagged) {
      verdict = "(generator-bound: not the agent's figure)";
    } else if (t.target > 0) {
      verdict = t.ratio >= t.target ? fmt::format("met (>= {:.2f})", t.target)
                                    : fmt::format("MISSED (>= {:.2f})", t.target);
    }
    std::printf("%-52s %7.2f %s\n", t.name.c_str(), t.ratio, verdict.c_str());
  }
  // Runs after the agent has been stopped, so nothing is still writing below the directory.
  if (!o.keep) {
    std::error_code ec;
    fs::remove_all(persist, ec);
  }
  // Missed targets and failed phases show only in the printed text; they do not change the exit
  // status.
  return rc;
}

}  // namespace
}  // namespace vellicor::macrobench

int main(int argc, char** argv) { return vellicor::macrobench::Main(argc, argv); }
