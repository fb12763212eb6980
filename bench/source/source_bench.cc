// The source download route against nginx, from one run, with wrk at 16 connections:
//   - cache hits of 1 MiB and 64 MiB source files for valid credentials, against nginx
//     proxy_cache hits of the same files;
//   - tapped misses of the same files: every request names a content hash the store does not
//     hold, so the service's reply passes through the tap, which writes every byte into a new
//     entry and digests it (the entry then fails its content check and is dropped, so the next
//     request misses again), against nginx proxy_cache misses (every request a new cache key,
//     the reply written into the cache as it passes);
//   - the same files proxied without a tap, against nginx proxy_pass;
//   - `openssl speed -evp md5` on 16 KiB blocks: the ceiling of the tap, which digests every
//     byte it copies into the store.
// Target: hits at 0.8 of nginx's or better. Every row runs `rounds` wrk runs of each side,
// taking turns, and prints the medians, the median of the per-round ratios and their range.
//
//   source_bench [--duration=5] [--threads=4] [--rounds=3]
//
// The service under test is this program started again as a child (--serve=<origin URL>, see
// tandrelbench::Serve); the version-control service is an nginx origin that answers every
// source path with the file its query names. wrk, nginx and openssl must be on PATH or in
// /usr/sbin.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/process.h"
#include "bench/tandrel/driver.h"
#include "tests/fakes/object_storage.h"

namespace vellicor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tandrelbench::Compare;
using tandrelbench::Fetch;
using tandrelbench::Figure;
using tandrelbench::Side;

constexpr int kConnections = 16;

// A wrk script whose every request is `prefix`, 32 random hexadecimal digits and `suffix`;
// each thread seeds its own generator, so threads do not repeat each other's names.
std::string WriteRandomPathScript(const fs::path& file, const std::string& prefix,
                                  const std::string& suffix) {
  std::ofstream(file) << "local prefix, suffix = \"" << prefix << "\", \"" << suffix << "\"\n"
                      << "init = function(args)\n"
                      << "  local id = tonumber(tostring({}):match(\"0x(%x+)\"), 16) or 0\n"
                      << "  math.randomseed((os.time() + id) % 2147483647)\n"
                      << "end\n"
                      << "request = function()\n"
                      << "  local t = {}\n"
                      << "  for i = 1, 4 do t[i] = string.format(\"%08x\", "
                         "math.random(0, 2147483646)) end\n"
                      << "  return wrk.format(\"GET\", prefix .. table.concat(t) .. suffix)\n"
                      << "end\n";
  return file.string();
}

int Main(int argc, char** argv) {
  const tandrelbench::Options opt = tandrelbench::ParseArgs(argc, argv);
  if (!opt.serve.empty()) return tandrelbench::Serve(opt.serve);
  const char* only = std::getenv("SOURCE_BENCH_ONLY");  // one object's rows, by name
  signal(SIGPIPE, SIG_IGN);
  kelpbench::RaiseFileLimit();
  tandrelbench::Rig rig;
  if (!rig.Prepare("source-bench")) return 1;
  struct Object {
    std::string name;
    int64_t size;
    std::string md5;
  };
  std::vector<Object> objects = {{"1m", 1 << 20, ""}, {"64m", 64 << 20, ""}};
  for (Object& o : objects) o.md5 = fakes::FakeMD5Hex(rig.WriteObject(o.name, o.size));
  // The origin answers a source download with the file its query names.
  if (!rig.Start(
          "    location /api/projects/proj/cache/source/ { rewrite ^ /b/$arg_f break; }\n")) {
    return 1;
  }
  const std::string& wrk = rig.wrk;
  const fs::path& dir = rig.dir;
  const tandrelbench::Nginx& nginx = rig.nginx;
  const std::string& authorization = rig.agent.authorization;
  const std::string& agent_hp = rig.agent.host_port;

  fmt::print(
      "wrk -t{} -c{} -d{}s, {} rounds taking turns, loopback, {} cpus, load average at "
      "start {}\n",
      opt.threads, kConnections, opt.duration_s, opt.rounds, std::thread::hardware_concurrency(),
      kelpbench::LoadAverage());
  fmt::print("\nsource downloads with valid credentials (MiB/s)\n");
  tandrelbench::PrintHeader("object, kind", "source route", "nginx");
  const double mib = 1024.0 * 1024.0;
  auto row = [&](const std::string& name, const std::string& kind, const Side& ours,
                 const Side& theirs) {
    tandrelbench::PrintRow(name + ", " + kind,
                           Compare(wrk, opt, kConnections, ours, theirs, Figure::kBytes), mib);
  };
  const std::string nginx_cache = fmt::format("127.0.0.1:{}", nginx.cache);
  for (const Object& o : objects) {
    if (only && o.name != only) continue;
    const std::string target = "/api/projects/proj/cache/source/" + o.md5 + "?f=" + o.name;
    // The first download passes the tap and fills each cache; the next ones are hits.
    if (Fetch(agent_hp, target, authorization) != 200 ||
        Fetch(nginx_cache, "/b/" + o.name) != 200) {
      fmt::print(stderr, "warming {} failed\n", o.name);
      return 1;
    }
    // Against nginx proxy_cache hits.
    row(o.name, "hit", Side{.url = "http://" + agent_hp + target, .authorization = authorization},
        Side{.url = "http://" + nginx_cache + "/b/" + o.name});

    // The same reply proxied without a tap, against nginx proxy_pass; it tells the proxy's share
    // of a miss from the tap's.
    row(o.name, "proxied",
        Side{.url = "http://" + agent_hp + "/b/" + o.name, .authorization = authorization},
        Side{.url = fmt::format("http://127.0.0.1:{}/b/{}", nginx.proxy, o.name)});
    // Against nginx proxy_cache misses.
    const std::string ours = WriteRandomPathScript(
        dir / ("miss-" + o.name + ".lua"), "/api/projects/proj/cache/source/", "?f=" + o.name);
    const std::string theirs =
        WriteRandomPathScript(dir / ("nginx-miss-" + o.name + ".lua"), "/b/" + o.name + "?r=", "");
    row(o.name, "tapped miss",
        Side{.url = "http://" + agent_hp + "/", .authorization = authorization, .script = ours},
        Side{.url = fmt::format("http://127.0.0.1:{}/", nginx.query_cache), .script = theirs});
  }

  const double md5 = tandrelbench::OpensslSpeed(rig.openssl, "md5");
  fmt::print(
      "\nopenssl speed -evp md5, 16 KiB blocks, one core: {:.0f} MiB/s (the tap's ceiling per "
      "download)\n",
      md5 / mib);
  return 0;
}

}  // namespace
}  // namespace vellicor

int main(int argc, char** argv) { return vellicor::Main(argc, argv); }
