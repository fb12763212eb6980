#include "bench/tandrel/driver.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "internal/httpservice/cache.h"
#include "internal/httpservice/service.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "tests/fakes/object_storage.h"
#include "tests/fakes/services.h"
#include "tests/testchild/stop_signals.h"

namespace vellicor::tandrelbench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelpbench::Child;
using kelpbench::RaiseFileLimit;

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

bool StartNginx(const std::string& binary, const std::string& dir_text, Nginx* n,
                const std::string& origin_locations) {
  const fs::path dir = dir_text;
  n->origin = kelpbench::FreePort();
  n->proxy = kelpbench::FreePort();
  n->cache = kelpbench::FreePort();
  n->query_cache = kelpbench::FreePort();
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "cache");
  std::ofstream conf(dir / "nginx.conf");
  conf << kelpbench::NginxConfigHead(dir.string()) << "  proxy_cache_path "
       << (dir / "cache").string()
       << " levels=1:2 keys_zone=objects:10m max_size=2g inactive=1h use_temp_path=off;\n"
       << "  upstream origin { server 127.0.0.1:" << n->origin << "; keepalive 256; }\n"
       << "  server {\n    listen 127.0.0.1:" << n->origin << ";\n"
       << "    root " << (dir / "html").string() << ";\n"
       << "    default_type application/octet-stream;\n"
       << origin_locations << "  }\n"
       << "  server {\n    listen 127.0.0.1:" << n->proxy << ";\n"
       << "    location / { proxy_pass http://origin; proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\"; }\n  }\n"
       << "  server {\n    listen 127.0.0.1:" << n->cache << ";\n"
       << "    location / { proxy_pass http://origin; proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\"; proxy_cache objects;\n"
       << "      proxy_cache_valid 200 1h; proxy_cache_key $uri; }\n  }\n"
       << "  server {\n    listen 127.0.0.1:" << n->query_cache << ";\n"
       << "    location / { proxy_pass http://origin; proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\"; proxy_cache objects;\n"
       << "      proxy_cache_valid 200 1h; proxy_cache_key $request_uri; }\n  }\n}\n";
  conf.close();
  if (!n->child.Start({binary, "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
                      Child::Output::kNull)) {
    return false;
  }
  return kelpbench::WaitListening(n->origin, 10s) && kelpbench::WaitListening(n->proxy, 10s) &&
         kelpbench::WaitListening(n->cache, 10s) && kelpbench::WaitListening(n->query_cache, 10s);
}

namespace {

double ParseRate(const std::string& text) {
  // "123.45MB" as wrk prints transfer rates.
  double v = std::stod(text);
  if (text.ends_with("GB")) return v * 1024 * 1024 * 1024;
  if (text.ends_with("MB")) return v * 1024 * 1024;
  if (text.ends_with("KB")) return v * 1024;
  return v;
}

}  // namespace

WrkResult RunWrk(const std::string& wrk, const Options& o, int connections, const std::string& url,
                 const std::string& authorization, const std::string& script) {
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
  if (!script.empty()) {
    args.push_back("-s");
    args.push_back(script);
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
               const std::string& authorization, const std::string& script) {
  WrkResult best;
  for (int i = 0; i < o.rounds; ++i) {
    WrkResult r = RunWrk(wrk, o, connections, url, authorization, script);
    if (r.rps > best.rps) best = r;
  }
  return best;
}

int Fetch(const std::string& host_port, const std::string& target,
          const std::string& authorization) {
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

double OpensslSpeed(const std::string& openssl, const std::string& digest) {
  Child c;
  if (!c.Start({openssl, "speed", "-seconds", "2", "-evp", digest}, Child::Output::kPipe)) {
    return -1;
  }
  std::string out;
  c.ReadAll(&out, 120s);
  c.Wait(10s);
  std::istringstream lines(out);
  double rate = -1;
  for (std::string line; std::getline(lines, line);) {
    // The figures' line begins with the digest's name in either case.
    std::string head = line.substr(0, digest.size());
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head != digest || line.size() <= digest.size() || line[digest.size()] != ' ') continue;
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

bool StartServe(const std::string& origin, ServedChild* s) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::string line;
  if (!s->child.Start({self, "--serve=" + origin}, Child::Output::kPipe) ||
      !s->child.ReadLine(&line, 30s) || !line.starts_with("READY ")) {
    fmt::print(stderr, "the service under test did not start\n");
    return false;
  }
  const size_t blank = line.find(' ', 6);
  s->host_port = "127.0.0.1:" + line.substr(6, blank - 6);
  s->authorization = line.substr(blank + 1);
  return true;
}

std::string LoadAverage() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  return load;
}

std::string GeneratedContent(int64_t size) {
  std::string content(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    content[static_cast<size_t>(i)] = static_cast<char>(fakes::ObjectStorageFake::GeneratedByte(i));
  }
  return content;
}

}  // namespace vellicor::tandrelbench
