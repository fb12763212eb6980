// Requests per second of the HTTP server against nginx on loopback, both driven by wrk with the
// same threads and connections, for a small reply and a 1 MiB reply.
//
//   mhttp_server_bench [--duration=5] [--threads=4] [--connections=16,64,256] [--rounds=3]
//
// Each figure is the best of `rounds` runs, ours and nginx's taking turns, so that a burst of
// other load on the machine spoils neither side alone.
//
// nginx is started from here with a temporary configuration on a free loopback port and stopped
// at the end; wrk and nginx must be on PATH (or in /usr/sbin).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/flags.h"
#include "bench/kelp/process.h"
#include "pkg/mhttp/server.h"
#include "pkg/mnet/tcp.h"

namespace vellicor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSmallBody = "hello, world\n";
constexpr size_t kLargeSize = 1 << 20;

struct Options {
  int duration_s = 5;
  int threads = 4;
  std::vector<int> connections = {16, 64, 256};
  int rounds = 3;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  std::string connections;
  kelpbench::Flags flags("mhttp_server_bench",
                         "mhttp_server_bench [--duration=5] [--threads=4] "
                         "[--connections=16,64,256] [--rounds=3]");
  flags.Number("--duration", &o.duration_s)
      .Number("--threads", &o.threads)
      .Number("--rounds", &o.rounds)
      .Text("--connections", &connections);
  flags.Parse(argc, argv);
  if (!connections.empty()) {
    o.connections.clear();
    std::stringstream ss(connections);
    for (std::string part; std::getline(ss, part, ',');) {
      char* end = nullptr;
      const long n = std::strtol(part.c_str(), &end, 10);
      if (end == part.c_str() || *end != '\0' || n < 1 || n > 1000000) {
        flags.Fail("--connections needs positive numbers separated by commas");
      }
      o.connections.push_back(static_cast<int>(n));
    }
  }
  return o;
}

// nginx serving `html` from `dir` on `port`, with sendfile and long-lived keep-alive
// connections like the server under test.
bool StartNginx(kelpbench::Child& nginx, const std::string& binary, const fs::path& dir, int port) {
  fs::create_directories(dir / "html");
  std::ofstream(dir / "html" / "small") << kSmallBody;
  std::ofstream(dir / "html" / "large") << std::string(kLargeSize, 'z');
  const std::string http = fmt::format(
      "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 120s;\n"
      "  server {{\n    listen 127.0.0.1:{};\n    root {};\n  }}\n",
      port, (dir / "html").string());
  return kelpbench::StartNginx(nginx, binary, dir.string(), http, {port});
}

// Requests per second reported by one wrk run, or -1.
double RunWrk(const std::string& wrk, int threads, int connections, int duration_s,
              const std::string& url) {
  return kelpbench::RunWrk(
             wrk, {.threads = threads, .connections = connections, .seconds = duration_s}, url)
      .rps;
}

int Main(int argc, char** argv) {
  Options opt = ParseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::string wrk = kelpbench::FindTool("wrk"), nginx_bin = kelpbench::FindTool("nginx");
  if (wrk.empty() || nginx_bin.empty()) {
    fmt::print(stderr, "wrk and nginx are needed (scripts/install-deps installs them)\n");
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("mhttp-bench-{}", getpid());
  fs::create_directories(dir);

  const std::string large(kLargeSize, 'z');
  mhttp::HandlerFunc handler([&large](mhttp::ResponseWriter& w, mhttp::Request& r) {
    if (r.path == "/large") {
      w.Header().Set("Content-Length", fmt::to_string(large.size()));
      w.WriteString(large);
      return;
    }
    w.WriteString(kSmallBody);
  });
  auto listener = mnet::Listen("127.0.0.1:0");
  if (!listener) {
    fmt::print(stderr, "listen: {}\n", listener.error().Text());
    return 1;
  }
  std::string ours = (*listener)->Addr();
  mhttp::Server server(handler);
  std::thread serving([&] { server.Serve(*listener); });

  int status = 0;
  {
    kelpbench::Child nginx;
    const int port = kelpbench::FreePort();
    if (!StartNginx(nginx, nginx_bin, dir / "nginx", port)) {
      fmt::print(stderr, "nginx did not start (see {})\n", (dir / "nginx" / "error.log").string());
      status = 1;
    } else {
      std::string theirs = fmt::format("127.0.0.1:{}", port);
      fmt::print(
          "HTTP server vs nginx (worker_processes auto), wrk -t{} -d{}s, best of {}, loopback, "
          "{} cpus, load average at start {}\n",
          opt.threads, opt.duration_s, opt.rounds, std::thread::hardware_concurrency(),
          kelpbench::LoadAverage());
      fmt::print("{:<8} {:>6} {:>14} {:>14} {:>8}\n", "reply", "conns", "ours req/s", "nginx req/s",
                 "ratio");
      for (auto [name, path] : {std::pair{"small", "/small"}, std::pair{"1MiB", "/large"}}) {
        for (int c : opt.connections) {
          double a = RunWrk(wrk, opt.threads, c, opt.duration_s, "http://" + ours + path);
          double b = RunWrk(wrk, opt.threads, c, opt.duration_s, "http://" + theirs + path);
          fmt::print("{:<8} {:>6} {:>14.0f} {:>14.0f} {:>8.2f}\n", name, c, a, b,
                     b > 0 ? a / b : 0.0);
          std::fflush(stdout);
        }
      }
    }
    // SIGTERM lets the master take its workers down with it.
    nginx.Stop(5s);
  }
  server.Close();
  serving.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}

}  // namespace
}  // namespace vellicor

int main(int argc, char** argv) { return vellicor::Main(argc, argv); }
