// The cache-protocol client's own cost: small heads and gets through pb::Conn from one process
// against vellicor_test_server, N connections x depth requests in flight, each request under a
// context with its own time-out as the load generators give it. Prints req/s, the client's CPU
// per request (this process's user + system time over the requests), the server's cores and
// the whole machine's (all-cpu), so that a figure from a busy machine shows as such, and the
// client's context switches per request (cs/req), which that load moves much less.
//
//   pb_client_bench [--seconds 4] [--conns 10] [--depth 1,10] [--ops head,get] [--size 4096]
//                   [--timeout-ms 10000] [--server PATH]
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/flags.h"
#include "bench/kelp/process.h"
#include "pkg/mctx/context.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/pb/conn.h"

namespace vellicor::pb {
namespace {

namespace fs = std::filesystem;
using kelpbench::Child;
using namespace std::chrono_literals;

struct Options {
  std::string server = VELLICOR_TEST_SERVER;
  int seconds = 4;
  int conns = 10;
  std::vector<int> depths = {1, 10};
  std::vector<std::string> ops = {"head", "get"};
  size_t size = 4096;
  int timeout_ms = 10000;
  int keys = 64;
};

template <class T>
std::vector<T> SplitList(const std::string& text) {
  std::vector<T> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if constexpr (std::is_same_v<T, int>) {
      out.push_back(std::atoi(item.c_str()));
    } else {
      out.push_back(item);
    }
  }
  return out;
}

void Parse(int argc, char** argv, Options* o) {
  std::string depths = "1,10";
  std::string ops = "head,get";
  int64_t size = static_cast<int64_t>(o->size);
  kelpbench::Flags flags("pb_client_bench",
                         "pb_client_bench [--seconds N] [--conns N] [--depth A,B] "
                         "[--ops head,get] [--size BYTES] [--timeout-ms N] [--server PATH]");
  flags.Number("--seconds", &o->seconds)
      .Number("--conns", &o->conns)
      .Text("--depth", &depths)
      .Text("--ops", &ops)
      .Number("--size", &size, 0)
      .Number("--timeout-ms", &o->timeout_ms)
      .Text("--server", &o->server);
  flags.Parse(argc, argv);
  o->depths = SplitList<int>(depths);
  o->ops = SplitList<std::string>(ops);
  o->size = static_cast<size_t>(size);
  for (int d : o->depths) {
    if (d < 1) flags.Fail("--depth takes positive numbers");
  }
}

// Context switches of this process so far, voluntary or not: a figure per request that the
// machine's load moves much less than CPU time.
int64_t SelfSwitches() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

struct Row {
  int64_t requests = 0;
  int64_t switches = 0;
  int64_t failures = 0;
  double seconds = 0;
  kelpbench::CpuMeter::Cores cores;
};

// Every worker runs requests back to back on connection (worker mod conns) until the time is
// up; a get reads its value to the end.
Row RunPhase(const Options& o, std::vector<std::unique_ptr<Conn>>& conns, const std::string& op,
             int depth, pid_t server) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> failures{0};
  const int workers = o.conns * depth;
  kelpbench::CpuMeter meter(server);
  const int64_t switches0 = SelfSwitches();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      Conn& conn = *conns[static_cast<size_t>(w % o.conns)];
      std::vector<uint8_t> buf(64 << 10);
      int64_t n = w;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string key = "k" + std::to_string(n++ % o.keys);
        auto [ctx, release] =
            mctx::WithTimeout(mctx::Context::Background(), std::chrono::milliseconds(o.timeout_ms));
        bool ok = false;
        if (op == "head") {
          ok = conn.Head(ctx, "bench", key).has_value();
        } else {
          auto got = conn.Get(ctx, mctx::Context::Background(), "bench", key);
          release();
          if (got) {
            uint64_t read = 0;
            for (;;) {
              auto r = got->body->Read(buf);
              if (!r) break;
              read += *r;
            }
            ok = read == got->size;
          }
        }
        release();
        requests.fetch_add(1, std::memory_order_relaxed);
        if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  Row row;
  row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  row.cores = meter.Stop(row.seconds);
  row.switches = SelfSwitches() - switches0;
  row.requests = requests.load();
  row.failures = failures.load();
  return row;
}

int Main(int argc, char** argv) {
  Options o;
  Parse(argc, argv, &o);
  kelpbench::RaiseFileLimit();
  const fs::path root = fs::temp_directory_path() / fmt::format("pb_client_bench.{}", getpid());
  fs::create_directories(root / "persist");
  Child server;
  if (!server.Start({o.server, "--persist", (root / "persist").string(), "--listen", "127.0.0.1:0"},
                    Child::Output::kPipe, (root / "server.log").string())) {
    std::fprintf(stderr, "pb_client_bench: cannot start %s\n", o.server.c_str());
    return 1;
  }
  auto port = kelpbench::AwaitReady(server, 60s);
  if (!port) {
    std::fprintf(stderr, "pb_client_bench: the server did not report READY\n");
    return 1;
  }
  const std::string addr = "127.0.0.1:" + *port;

  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < o.conns; ++i) conns.push_back(NewStandardConn(addr, {}));
  const std::string value(o.size, 'v');
  for (int k = 0; k < o.keys; ++k) {
    mio::BytesReader reader(value);
    if (auto err = conns[0]->Put(
            mctx::Context::Background(), "bench", "k" + std::to_string(k),
            std::chrono::time_point_cast<mconc::Duration>(std::chrono::system_clock::now()),
            value.size(), 1, reader)) {
      std::fprintf(stderr, "pb_client_bench: put: %s\n", err.Text().c_str());
      return 1;
    }
  }

  std::printf("server pid %d at %s; %u cores; %d conns, value %zu bytes, time-out %d ms\n",
              server.pid(), addr.c_str(), std::thread::hardware_concurrency(), o.conns, o.size,
              o.timeout_ms);
  std::printf("%-22s %10s %8s %12s %8s %8s %8s %8s\n", "phase", "req/s", "fails", "cli-us/req",
              "cs/req", "cli-cpu", "srv-cpu", "all-cpu");
  for (const std::string& op : o.ops) {
    for (int depth : o.depths) {
      Row r = RunPhase(o, conns, op, depth, server.pid());
      const double rate = double(r.requests) / r.seconds;
      const double us = r.requests > 0 ? r.cores.self * r.seconds / double(r.requests) * 1e6 : 0;
      const double cs = r.requests > 0 ? double(r.switches) / double(r.requests) : 0;
      std::printf("%-22s %10.0f %8lld %12.1f %8.2f %8.2f %8.2f %8.2f\n",
                  fmt::format("{} {}x{}", op, o.conns, depth).c_str(), rate,
                  static_cast<long long>(r.failures), us, cs, r.cores.self, r.cores.server,
                  r.cores.machine);
      std::fflush(stdout);
    }
  }
  for (auto& c : conns) c->Close();
  server.Stop(5s);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace
}  // namespace vellicor::pb

int main(int argc, char** argv) { return vellicor::pb::Main(argc, argv); }
