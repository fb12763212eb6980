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

#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/process.h"
#include "bench/tandrel/driver.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mconc/clock.h"
#include "pkg/mnet/tcp.h"
#include "tests/fakes/object_storage.h"

namespace vellicor {
namespace {

using namespace std::chrono_literals;
using kelpbench::RaiseFileLimit;
using tandrelbench::Best;
using tandrelbench::Fetch;
using tandrelbench::Nginx;
using tandrelbench::Options;
using tandrelbench::ParseArgs;
using tandrelbench::Serve;
using tandrelbench::WrkResult;

// The status of a bodiless POST of `target`, -1 when there is none.
int PostEmpty(const std::string& host_port, const std::string& target,
              const std::string& authorization) {
  auto c = mnet::Dial(host_port, 10s);
  if (!c) return -1;
  (*c)->SetDeadline(mconc::RealClock().Now() + 60s);
  if (!(*c)->WriteString("POST " + target + " HTTP/1.1\r\nHost: " + host_port +
                         "\r\nAuthorization: " + authorization +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")) {
    return -1;
  }
  std::string head;
  std::vector<uint8_t> buf(1 << 16);
  for (auto n = (*c)->Read(buf); n; n = (*c)->Read(buf)) {
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : -1;
}

int Main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  if (!opt.serve.empty()) return Serve(opt.serve);
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  tandrelbench::Rig rig;
  if (!rig.Prepare("tandrel-bench-nginx")) return 1;
  struct Object {
    std::string name;
    int64_t size;
    std::string sha256;
  };
  std::vector<Object> objects = {{"1k", 1 << 10, ""}, {"1m", 1 << 20, ""}, {"64m", 64 << 20, ""}};
  for (Object& o : objects) o.sha256 = fakes::FakeSHA256Hex(rig.WriteObject(o.name, o.size));
  // The origin also stands in for the service's large-file batch API: the agent forwards
  // transfer links only to storage hosts that such a reply named.
  const std::string batch = "/api/projects/proj/git.git/info/lfs/objects/batch";
  if (!rig.Start("    location = " + batch +
                 " { default_type application/json; return 200 "
                 "'{\"objects\":[{\"actions\":{\"download\":{\"href\":"
                 "\"http://$http_host/b/proj/o?x=1\"}}}]}'; }\n")) {
    return 1;
  }
  const std::string& wrk = rig.wrk;
  const std::string& origin = rig.origin;
  const Nginx& nginx = rig.nginx;
  const std::string& authorization = rig.agent.authorization;
  const std::string& agent_hp = rig.agent.host_port;

  fmt::print("wrk -t{} -d{}s, best of {}, loopback, {} cpus, load average at start {}\n",
             opt.threads, opt.duration_s, opt.rounds, std::thread::hardware_concurrency(),
             kelpbench::LoadAverage());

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

  if (PostEmpty(agent_hp, batch, authorization) != 200) {
    fmt::print(stderr, "the batch reply that names the origin failed\n");
    return 1;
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

  const double sha = tandrelbench::OpensslSpeed(rig.openssl, "sha256");
  fmt::print(
      "\nopenssl speed -evp sha256, 16 KiB blocks, one core: {:.0f} MiB/s (the tap's ceiling "
      "per download)\n",
      sha / (1024.0 * 1024.0));
  return 0;
}

}  // namespace
}  // namespace vellicor

int main(int argc, char** argv) { return vellicor::Main(argc, argv); }
