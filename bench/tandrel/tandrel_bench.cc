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
// The service under test is this program started again as a child (--serve=<origin URL>), so
// that its figures are its own: a TLS-scheme instance with tandrel on, its store in a temporary
// directory on disk, verifying protected bearer tokens issued by the agent-service fake. wrk,
// nginx and openssl must be on PATH or in /usr/sbin.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/process.h"
#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "internal/httpservice/cache.h"
#include "internal/httpservice/service.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "tests/fakes/object_storage.h"
#include "tests/fakes/services.h"
#include "tests/testchild/stop_signals.h"

namespace vellicor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelpbench::Child;
using kelpbench::FindTool;
using kelpbench::RaiseFileLimit;

struct Options {
  int duration_s = 5;
  int threads = 4;
  int rounds = 1;
  std::string serve;  // child mode: the origin URL
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (a.starts_with(name)) return std::string(a.substr(name.size()));
      return std::nullopt;
    };
    if (auto v = value("--duration=")) {
      o.duration_s = std::stoi(*v);
    } else if (auto v = value("--threads=")) {
      o.threads = std::stoi(*v);
    } else if (auto v = value("--rounds=")) {
      o.rounds = std::max(1, std::stoi(*v));
    } else if (auto v = value("--serve=")) {
      o.serve = *v;
    } else {
      fmt::print(stderr, "unknown argument {}\n", a);
      std::exit(2);
    }
  }
  return o;
}

// Child mode: serves until SIGTERM, having printed "READY <port> <authorization>".
int Serve(const std::string& origin) {
  const sigset_t stop = vellicor::testchild::BlockStopSignals();
  RaiseFileLimit();

  const fs::path dir = fs::temp_directory_path() / fmt::format("tandrel-bench-{}", getpid());
  fs::create_directories(dir);
  auto instrm = i15n::New("ksv_agent", mlog::Logger(), "bench", "", {});
  mcache::Config cc;
  cc.Instrm = instrm;
  cc.OrgID = "org";
  cc.Dir = dir.string();
  cc.MinFreeBytes = -1;
  cc.EvictUntilFreeBytes = -1;
  auto store = mcache::Cache::New(cc);
  if (!store) return 1;

  fakes::AgentServiceFake issuer;
  auto key = auth::ParsePublicKeyText(issuer.PublicKeyText());
  if (!key) return 1;
  const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          86400;
  const std::string authorization =
      "OrvixProtectedBearer " + issuer.IssueToken("proj", std::to_string(expires));

  auto listener = mnet::Listen("127.0.0.1:0");
  if (!listener) return 1;
  const std::string port = (*listener)->Addr().substr((*listener)->Addr().rfind(':') + 1);
  auto settings = std::make_shared<config::Config>();
  settings->AgentHostName = "127.0.0.1";
  settings->TandrelEnabled = true;
  httpservice::Config hc;
  hc.Instrm = instrm;
  hc.AgentCfg = settings;
  hc.Scheme = "https";
  hc.RedirectHTTPToHTTPS = true;
  hc.Cache = httpservice::NewMCacheView(store->get());
  hc.JWTPublicKey = [k = *key] { return k; };
  hc.DefaultClient = mhttp::NewClient(
      mhttp::ContextWithUniform(mctx::Context::Background(),
                                mhttp::AgentUniform({.version_header = product::GraffitiHeader(),
                                                     .version = std::string(product::Version()),
                                                     .user_agent = product::UserAgent()})),
      nullptr);
  mhttp::ClientConfig tc{.Delay = mtime::Duration(1s), .Attempts = 3};
  hc.TandrelClient =
      mhttp::NewClient(mhttp::ContextWithURL(mctx::Context::Background(), origin), &tc);
  hc.Ports = {std::stoll(port)};
  auto service = httpservice::NewStandardHTTPService(hc);
  merrors::Error result;
  std::thread running([service, l = *listener, &result] { result = service->Serve(l); });
  fmt::print("READY {} {}\n", port, authorization);
  std::fflush(stdout);
  vellicor::testchild::WaitStopSignal(stop);
  service->Close();
  running.join();
  (*store)->Cleanup();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// One nginx with three servers: the origin (static files under html/), a proxy_pass front and a
// proxy_cache front, both to the origin.
struct Nginx {
  Child child;
  int origin = 0, proxy = 0, cache = 0;
};

bool StartNginx(const std::string& binary, const fs::path& dir, Nginx* n) {
  n->origin = kelpbench::FreePort();
  n->proxy = kelpbench::FreePort();
  n->cache = kelpbench::FreePort();
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "cache");
  std::ofstream conf(dir / "nginx.conf");
  conf << kelpbench::NginxConfigHead(dir.string()) << "  proxy_cache_path "
       << (dir / "cache").string()
       << " levels=1:2 keys_zone=objects:10m max_size=2g inactive=1h use_temp_path=off;\n"
       << "  upstream origin { server 127.0.0.1:" << n->origin << "; keepalive 256; }\n"
       << "  server {\n    listen 127.0.0.1:" << n->origin << ";\n"
       << "    root " << (dir / "html").string() << ";\n"
       << "    default_type application/octet-stream;\n  }\n"
       << "  server {\n    listen 127.0.0.1:" << n->proxy << ";\n"
       << "    location / { proxy_pass http://origin; proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\"; }\n  }\n"
       << "  server {\n    listen 127.0.0.1:" << n->cache << ";\n"
       << "    location / { proxy_pass http://origin; proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\"; proxy_cache objects;\n"
       << "      proxy_cache_valid 200 1h; proxy_cache_key $uri; }\n  }\n}\n";
  conf.close();
  if (!n->child.Start({binary, "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
                      Child::Output::kNull)) {
    return false;
  }
  return kelpbench::WaitListening(n->origin, 10s) && kelpbench::WaitListening(n->proxy, 10s) &&
         kelpbench::WaitListening(n->cache, 10s);
}

struct WrkResult {
  double rps = -1;
  double bytes_per_s = -1;
};

double ParseRate(const std::string& text) {
  // "123.45MB" as wrk prints transfer rates.
  double v = std::stod(text);
  if (text.ends_with("GB")) return v * 1024 * 1024 * 1024;
  if (text.ends_with("MB")) return v * 1024 * 1024;
  if (text.ends_with("KB")) return v * 1024;
  return v;
}

WrkResult RunWrk(const std::string& wrk, const Options& o, int connections, const std::string& url,
                 const std::string& authorization = "") {
  std::vector<std::string> args = {wrk,
                                   fmt::format("-t{}", std::min(o.threads, connections)),
                                   fmt::format("-c{}", connections),
                                   fmt::format("-d{}s", o.duration_s),
                                   "--timeout",
                                   "30s"};
  if (!authorization.empty()) {
    args.push_back("-H");
    args.push_back("Authorization: " + authorization);
  }
  args.push_back(url);
  Child c;
  WrkResult r;
  if (!c.Start(args, Child::Output::kPipe)) return r;
  std::string out;
  c.ReadAll(&out, std::chrono::seconds(o.duration_s + 60));
  c.Wait(10s);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Requests/sec:")) r.rps = std::stod(line.substr(13));
    if (line.starts_with("Transfer/sec:")) {
      std::string v = line.substr(13);
      v.erase(0, v.find_first_not_of(' '));
      r.bytes_per_s = ParseRate(v);
    }
    if (line.find("Non-2xx") != std::string::npos ||
        line.find("Socket errors") != std::string::npos) {
      fmt::print(stderr, "  wrk {}: {}\n", url, line);
    }
  }
  return r;
}

WrkResult Best(const std::string& wrk, const Options& o, int connections, const std::string& url,
               const std::string& authorization = "") {
  WrkResult best;
  for (int i = 0; i < o.rounds; ++i) {
    WrkResult r = RunWrk(wrk, o, connections, url, authorization);
    if (r.rps > best.rps) best = r;
  }
  return best;
}

// One GET read to its end; the status, or -1.
int Fetch(const std::string& host_port, const std::string& target,
          const std::string& authorization = "") {
  auto c = mnet::Dial(host_port, 10s);
  if (!c) return -1;
  (*c)->SetDeadline(mconc::RealClock().Now() + 120s);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host_port + "\r\n";
  if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (!(*c)->WriteString(req)) return -1;
  std::string head;
  std::vector<uint8_t> buf(1 << 16);
  for (auto n = (*c)->Read(buf); n; n = (*c)->Read(buf)) {
    if (head.size() < 64) head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : -1;
}

// SHA-256 throughput in bytes per second of 16 KiB blocks, from openssl speed; -1 on failure.
double OpensslSHA256(const std::string& openssl) {
  Child c;
  if (!c.Start({openssl, "speed", "-seconds", "2", "-evp", "sha256"}, Child::Output::kPipe)) {
    return -1;
  }
  std::string out;
  c.ReadAll(&out, 120s);
  c.Wait(10s);
  std::istringstream lines(out);
  double rate = -1;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("sha256") && !line.starts_with("SHA256")) continue;
    // The last column of kB/s figures is the 16384-byte one (or the largest block size).
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 2) continue;
    std::string last = w.back();
    if (last.ends_with("k")) last.pop_back();
    try {
      rate = std::stod(last) * 1000;
    } catch (...) {
    }
  }
  return rate;
}

int Main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  if (!opt.serve.empty()) return Serve(opt.serve);
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  const std::string self = fs::canonical("/proc/self/exe").string();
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
    std::string content(static_cast<size_t>(o.size), '\0');
    for (int64_t i = 0; i < o.size; ++i) {
      content[static_cast<size_t>(i)] =
          static_cast<char>(fakes::ObjectStorageFake::GeneratedByte(i));
    }
    std::ofstream(dir / "html" / "b" / o.name, std::ios::binary) << content;
    o.sha256 = fakes::FakeSHA256Hex(content);
  }
  Nginx nginx;
  if (!StartNginx(nginx_bin, dir, &nginx)) {
    fmt::print(stderr, "nginx did not start (see {})\n", (dir / "error.log").string());
    return 1;
  }
  const std::string origin = fmt::format("http://127.0.0.1:{}", nginx.origin);
  Child agent;
  if (!agent.Start({self, "--serve=" + origin}, Child::Output::kPipe)) return 1;
  std::string line;
  if (!agent.ReadLine(&line, 30s) || !line.starts_with("READY ")) {
    fmt::print(stderr, "the service under test did not start\n");
    return 1;
  }
  const std::string port = line.substr(6, line.find(' ', 6) - 6);
  const std::string authorization = line.substr(line.find(' ', 6) + 1);
  const std::string agent_hp = "127.0.0.1:" + port;

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  fmt::print("wrk -t{} -d{}s, best of {}, loopback, {} cpus, load average at start {}\n",
             opt.threads, opt.duration_s, opt.rounds, std::thread::hardware_concurrency(), load);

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

  const double sha = OpensslSHA256(openssl);
  fmt::print(
      "\nopenssl speed -evp sha256, 16 KiB blocks, one core: {:.0f} MiB/s (the tap's ceiling "
      "per download)\n",
      sha / (1024.0 * 1024.0));

  agent.Stop(10s);
  nginx.child.Stop(5s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace vellicor

int main(int argc, char** argv) { return vellicor::Main(argc, argv); }
