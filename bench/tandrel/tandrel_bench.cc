// The tandrel side of the HTTP service against nginx, from one run:
//   - 1 KiB, 1 MiB and 64 MiB replies proxied through routeTandrel, and through nginx
//     proxy_pass, to the same origin (an nginx serving static files);
//   - cache hits of 4 KiB, 1 MiB and 64 MiB objects through the download route, against nginx
//     proxy_cache hits of the same objects (nginx with sendfile and open_file_cache);
//   - `openssl speed -evp sha256` on 16 KiB blocks: the ceiling of the download tap, which
//     digests every byte it copies into the store.
// Every row runs `rounds` wrk runs of each side, taking turns, prints each round as it ends
// ("<row> #<round>"), then the medians, the median of the per-round ratios and their range. A
// cache hit row asks nginx for the same target with the same credentials as the service.
//
//   tandrel_bench [--duration=5] [--threads=4] [--rounds=3] [--only=<text of a table's title>]
//
// The service under test is this program started again as a child (--serve=<origin URL>, see
// tandrelbench::Serve), so that its figures are its own. wrk, nginx and openssl must be on PATH
// or in /usr/sbin.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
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
using tandrelbench::Compare;
using tandrelbench::Fetch;
using tandrelbench::Figure;
using tandrelbench::Nginx;
using tandrelbench::Options;
using tandrelbench::ParseArgs;
using tandrelbench::PrintHeader;
using tandrelbench::PrintRow;
using tandrelbench::Serve;
using tandrelbench::Side;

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
  std::vector<Object> objects = {
      {"1k", 1 << 10, ""}, {"4k", 4 << 10, ""}, {"1m", 1 << 20, ""}, {"64m", 64 << 20, ""}};
  for (Object& o : objects) o.sha256 = fakes::FakeSHA256Hex(rig.WriteObject(o.name, o.size));
  // The origin also stands in for the service's large-file batch API: the agent forwards
  // transfer links only to storage hosts that such a reply named.
  if (!rig.Start(tandrelbench::BatchLocation())) return 1;
  const std::string& wrk = rig.wrk;
  const std::string& origin = rig.origin;
  const Nginx& nginx = rig.nginx;
  const std::string& authorization = rig.agent.authorization;
  const std::string& agent_hp = rig.agent.host_port;

  fmt::print(
      "wrk -t{} -d{}s, {} rounds taking turns, loopback, {} cpus, load average at start {}\n",
      opt.threads, opt.duration_s, opt.rounds, std::thread::hardware_concurrency(),
      kelpbench::LoadAverage());

  const auto wanted = [&opt](std::string_view table) {
    return opt.only.empty() || table.find(opt.only) != std::string_view::npos;
  };
  const double mib = 1024.0 * 1024.0;
  const char* const proxied = "replies proxied to the same origin";
  if (wanted(proxied)) {
    fmt::print("\n{} (1 KiB: requests/s; larger: MiB/s)\n", proxied);
    PrintHeader("object, connections", "routeTandrel", "nginx proxy_pass");
  }
  for (auto [object, connections] :
       {std::pair{"1k", 16}, std::pair{"1k", 256}, std::pair{"1m", 16}, std::pair{"64m", 16}}) {
    if (!wanted(proxied)) break;
    const bool small = std::string_view(object) == "1k";
    const std::string label = fmt::format("{}, {}", object, connections);
    const auto r =
        Compare(wrk, opt, connections, Side{.url = "http://" + agent_hp + "/b/" + object},
                Side{.url = fmt::format("http://127.0.0.1:{}/b/{}", nginx.proxy, object)},
                small ? Figure::kRequests : Figure::kBytes, label);
    PrintRow(label, r, small ? 1 : mib);
  }

  if (!tandrelbench::NameOriginAsStorage(agent_hp, authorization)) return 1;

  const char* const hits = "cache hits";
  if (wanted(hits)) {
    fmt::print("\n{} (4 KiB: requests/s; larger: MiB/s)\n", hits);
    PrintHeader("object, connections", "download route", "nginx proxy_cache");
  }
  for (const Object& o : objects) {
    if (o.name == "1k" || !wanted(hits)) continue;
    const std::string url = origin + "/b/" + o.name;
    const std::string target =
        "/agent-download-sha256/proj/" + o.sha256 + "/" + mbase64::EncodeRawURL(url);
    // nginx is asked for the very request the service is (target and credentials), so that
    // neither side reads more bytes per request: the origin holds the object under that target
    // too.
    const std::filesystem::path alias = rig.dir / "html" / target.substr(1);
    std::error_code ec;
    std::filesystem::create_directories(alias.parent_path(), ec);
    std::filesystem::create_hard_link(rig.dir / "html" / "b" / o.name, alias, ec);
    const std::string nginx_cache = fmt::format("127.0.0.1:{}", nginx.cache);
    // The first download fills each cache; a second one is a hit.
    if (ec || Fetch(agent_hp, target, authorization) != 200 ||
        Fetch(nginx_cache, target, authorization) != 200) {
      fmt::print(stderr, "warming {} failed\n", o.name);
      return 1;
    }
    Fetch(nginx_cache, target, authorization);
    const bool small = o.name == "4k";
    for (int connections : small ? std::vector<int>{16, 64} : std::vector<int>{16}) {
      const std::string label = fmt::format("{}, {}", o.name, connections);
      const auto r =
          Compare(wrk, opt, connections,
                  Side{.url = "http://" + agent_hp + target, .authorization = authorization},
                  Side{.url = "http://" + nginx_cache + target, .authorization = authorization},
                  small ? Figure::kRequests : Figure::kBytes, label);
      PrintRow(label, r, small ? 1 : mib);
    }
  }

  if (!opt.only.empty()) return 0;
  const double sha = tandrelbench::OpensslSpeed(rig.openssl, "sha256");
  fmt::print(
      "\nopenssl speed -evp sha256, 16 KiB blocks, one core: {:.0f} MiB/s (the tap's ceiling "
      "per download)\n",
      sha / mib);
  return 0;
}

}  // namespace
}  // namespace vellicor

int main(int argc, char** argv) { return vellicor::Main(argc, argv); }
