// The tandrel side of the HTTP service against nginx, from one run:
//   - 1 KiB replies proxied through routeTandrel, and through nginx proxy_pass, to the same
//     origin (an nginx serving static files), with wrk at 16 and 256 connections;
//   - cache hits of 1 MiB and 64 MiB objects through the download route, against nginx
//     proxy_cache hits of the same objects;
//   - `openssl speed -evp sha256` on 16 KiB blocks: the ceiling of the download tap, which
//     digests every byte it copies into the store.
//
//   tandrel_bench [--duration=5] [--threads=4] [--rounds=1]
//
// The service under test is this program started again as a child (--serve=<origin URL>, see
// tandrelbench::Serve), so that its figures are its own. wrk, nginx and openssl must be on PATH
// or in /usr/sbin.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/process.h"
#include "bench/tandrel/driver.h"
#include "pkg/mbase64/base64.h"
#include "tests/fakes/object_storage.h"

namespace vellicor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelpbench::Child;
using kelpbench::FindTool;
using kelpbench::RaiseFileLimit;
using tandrelbench::Best;
using tandrelbench::Fetch;
using tandrelbench::Nginx;
using tandrelbench::Options;
using tandrelbench::ParseArgs;
using tandrelbench::Serve;
using tandrelbench::WrkResult;

int Main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  if (!opt.serve.empty()) return Serve(opt.serve);
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  const std::string wrk = FindTool("wrk"), nginx_bin = FindTool("nginx"),
                    openssl = FindTool("openssl");
  if (wrk.empty() || nginx_bin.empty() || openssl.empty()) {
    fmt::print(stderr, "wrk, nginx and openssl are needed (scripts/install-deps installs them)\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("tandrel-bench-nginx-{}", getpid());
  fs::create_directories(dir / "html" / "b");
  struct Object {
    std::string name;
    int64_t size;
    std::string sha256;
  };
  std::vector<Object> objects = {{"1k", 1 << 10, ""}, {"1m", 1 << 20, ""}, {"64m", 64 << 20, ""}};
  for (Object& o : objects) {
    const std::string content = tandrelbench::GeneratedContent(o.size);
    std::ofstream(dir / "html" / "b" / o.name, std::ios::binary) << content;
    o.sha256 = fakes::FakeSHA256Hex(content);
  }
  Nginx nginx;
  if (!StartNginx(nginx_bin, dir.string(), &nginx)) {
    fmt::print(stderr, "nginx did not start (see {})\n", (dir / "error.log").string());
    return 1;
  }
  const std::string origin = fmt::format("http://127.0.0.1:{}", nginx.origin);
  tandrelbench::ServedChild agent;
  if (!tandrelbench::StartServe(origin, &agent)) return 1;
  const std::string& authorization = agent.authorization;
  const std::string& agent_hp = agent.host_port;

  fmt::print("wrk -t{} -d{}s, best of {}, loopback, {} cpus, load average at start {}\n",
             opt.threads, opt.duration_s, opt.rounds, std::thread::hardware_concurrency(),
             tandrelbench::LoadAverage());

  fmt::print("\n1 KiB replies proxied to the same origin (requests/s)\n");
  fmt::print("{:<14} {:>14} {:>16} {:>8}\n", "connections", "routeTandrel", "nginx proxy_pass",
             "ratio");
  for (int connections : {16, 256}) {
    const WrkResult ours = Best(wrk, opt, connections, "http://" + agent_hp + "/b/1k");
    const WrkResult theirs =
        Best(wrk, opt, connections, fmt::format("http://127.0.0.1:{}/b/1k", nginx.proxy));
    fmt::print("{:<14} {:>14.0f} {:>16.0f} {:>8.3f}\n", connections, ours.rps, theirs.rps,
               theirs.rps > 0 ? ours.rps / theirs.rps : 0);
    std::fflush(stdout);
  }

  fmt::print("\ncache hits, 16 connections (MiB/s)\n");
  fmt::print("{:<10} {:>16} {:>18} {:>8}\n", "object", "download route", "nginx proxy_cache",
             "ratio");
  for (const Object& o : objects) {
    if (o.name == "1k") continue;
    const std::string url = origin + "/b/" + o.name;
    const std::string target =
        "/agent-download-sha256/proj/" + o.sha256 + "/" + mbase64::EncodeRawURL(url);
    // The first download fills each cache; a second one is a hit.
    if (Fetch(agent_hp, target, authorization) != 200 ||
        Fetch(fmt::format("127.0.0.1:{}", nginx.cache), "/b/" + o.name) != 200) {
      fmt::print(stderr, "warming {} failed\n", o.name);
      return 1;
    }
    Fetch(fmt::format("127.0.0.1:{}", nginx.cache), "/b/" + o.name);
    const WrkResult ours = Best(wrk, opt, 16, "http://" + agent_hp + target, authorization);
    const WrkResult theirs =
        Best(wrk, opt, 16, fmt::format("http://127.0.0.1:{}/b/{}", nginx.cache, o.name));
    const double mib = 1024.0 * 1024.0;
    fmt::print("{:<10} {:>16.0f} {:>18.0f} {:>8.3f}\n", o.name, ours.bytes_per_s / mib,
               theirs.bytes_per_s / mib,
               theirs.bytes_per_s > 0 ? ours.bytes_per_s / theirs.bytes_per_s : 0);
    std::fflush(stdout);
  }

  const double sha = tandrelbench::OpensslSpeed(openssl, "sha256");
  fmt::print(
      "\nopenssl speed -evp sha256, 16 KiB blocks, one core: {:.0f} MiB/s (the tap's ceiling "
      "per download)\n",
      sha / (1024.0 * 1024.0));

  agent.child.Stop(10s);
  nginx.child.Stop(5s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace vellicor

int main(int argc, char** argv) { return vellicor::Main(argc, argv); }
