/*
 * Sets up a service and an nginx on loopback, loads both with wrk and prints the two sides next to
 * each other. A Rig finds the tools and makes a scratch directory, takes the objects to serve,
 * then starts nginx and, with the nginx origin's URL, the service as a child process. That child
 * runs Serve and hands its port and credentials back on its READY line, which StartServe splits
 * into the fields that callers put in their requests. Compare alternates the wrk runs of both
 * sides, and PrintRow reports the medians. Prepare has to come before WriteObject and Start, which
 * use the directory it makes.
 */
#include "bench/tandrel/driver.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "product/agent_http.h"
#include "product/product.h"
#include "rollcall/signal.h"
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
  // Set before the flags are parsed, so that a --rounds argument replaces it.
  o.rounds = 3;
  const std::string program = fs::path(argv[0]).filename().string();
  kelpbench::Flags flags(program,
                         program + " [--duration N] [--threads N] [--rounds N] [--only TEXT]");
  kelpbench::AddWrkBenchFlags(flags, &o).Text("--only", &o.only).Parse(argc, argv);
  return o;
}

// Child mode: serves until SIGTERM, having printed "READY <port> <authorization>".
int Serve(const std::string& origin) {
  // Taken before the first thread starts: threads inherit the signal mask of the one that creates
  // them, so a stop signal stays pending for WaitStopSignal below and does not end the process by
  // way of another thread.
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
  if ((*store)->Init()) return 1;
  // The store's own loop commits the pending batch, as in the agent: without it every entry the
  // service stores stays a pending create, which no hit of a running agent would read.
  rollcall::SignalChan store_signals(1);
  std::thread store_loop([&] { (*store)->Run(store_signals); });

  fakes::AgentServiceFake issuer;
  auto key = auth::ParsePublicKeyText(issuer.PublicKeyText());
  if (!key) return 1;
  // Unix time in seconds, one day (86400 s) ahead, so the token does not expire during a
  // benchmark.
  const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          86400;
  // Issued by the same fake whose public key the service gets as JWTPublicKey below. The project,
  // "proj", is the one that the benchmarks' /api/projects/proj/ paths name.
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
  // The view gets a bare pointer and `store` keeps the ownership, so the store has to outlive the
  // service.
  hc.Cache = httpservice::NewMCacheView(store->get());
  hc.JWTPublicKey = [k = *key] { return k; };
  hc.DefaultClient = product::NewDefaultClient();
  mhttp::ClientConfig tc{.Delay = mtime::Duration(1s), .Attempts = 3};
  hc.TandrelClient =
      mhttp::NewClient(mhttp::ContextWithURL(mctx::Context::Background(), origin), &tc);
  hc.Ports = {std::stoll(port)};
  auto service = httpservice::NewStandardHTTPService(hc);
  merrors::Error result;
  std::thread running([service, l = *listener, &result] { result = service->Serve(l); });
  // This need not wait for the serving thread: the socket has been listening since Listen, so a
  // connection made before the first accept waits in the backlog.
  fmt::print("READY {} {}\n", port, authorization);
  // Stdout to a pipe is fully buffered; without the flush the parent would not see the READY line
  // and would give up after its timeout.
  std::fflush(stdout);
  vellicor::testchild::WaitStopSignal(stop);
  // The order matters: the service is closed and its thread joined while the store's loop still
  // runs, then the loop is stopped, and the directory goes last, when nothing here uses it.
  service->Close();
  running.join();
  store_signals.Send(std::make_shared<rollcall::DefaultSignal>(SIGTERM));
  store_loop.join();
  (*store)->Cleanup();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// Writes one configuration with four servers, each on a free port stored in `n`: the origin, which
// serves files from html; a plain proxy to it; a proxy with a cache keyed by path; and one with a
// cache keyed by path and query. `origin_locations` is pasted into the origin's server block, so
// it must be complete nginx directives.
bool StartNginx(const std::string& binary, const std::string& dir_text, Nginx* n,
                const std::string& origin_locations) {
  const fs::path dir = dir_text;
  n->origin = kelpbench::FreePort();
  n->proxy = kelpbench::FreePort();
  n->cache = kelpbench::FreePort();
  n->query_cache = kelpbench::FreePort();
  fs::create_directories(dir / "cache");
  std::ostringstream http;
  // The two cache keys decide between hit and miss. $uri leaves out the query, so /b/1m has one
  // entry and hits once it is filled; $request_uri includes it, so /b/1m?r=<new value> misses each
  // time. Both caches share the zone `objects`. Upstream keepalive works only with HTTP/1.1 and an
  // emptied Connection header, hence those two directives in every proxy.
  http << "  proxy_cache_path " << (dir / "cache").string()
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
       << "      proxy_cache_valid 200 1h; proxy_cache_key $request_uri; }\n  }\n";
  return kelpbench::StartNginx(n->child, binary, dir.string(), http.str(),
                               {n->origin, n->proxy, n->cache, n->query_cache});
}

WrkResult RunWrk(const std::string& wrk, const Options& o, int connections, const std::string& url,
                 const std::string& authorization, const std::string& script) {
  // The timeout is well above wrk's default of 2 seconds, since a large object shared among many
  // connections can take longer than that.
  kelpbench::WrkRun run{.threads = o.threads,
                        .connections = connections,
                        .seconds = o.duration_s,
                        .script = script,
                        .timeout_s = 30};
  if (!authorization.empty()) run.headers.push_back("Authorization: " + authorization);
  return kelpbench::RunWrk(wrk, run, url);
}

// Interleave runs the two sides in turn, so that a change in the machine's load touches both. An
// empty label turns off the line per round.
benchrounds::Rounds Compare(const std::string& wrk, const Options& o, int connections,
                            const Side& ours, const Side& theirs, Figure figure,
                            const std::string& label) {
  auto run = [&](const Side& side) {
    const WrkResult r = RunWrk(wrk, o, connections, side.url, side.authorization, side.script);
    return figure == Figure::kRequests ? r.rps : r.bytes_per_s;
  };
  // Only the printed rounds are scaled, to MiB/s for bytes. The returned Rounds stay in bytes per
  // second, so the caller passes the divisor to PrintRow.
  const double unit = figure == Figure::kRequests ? 1 : 1024.0 * 1024.0;
  auto each = [&](int round, double a, double b) {
    PrintRound(fmt::format("{} #{}", label, round), a / unit, b / unit);
  };
  return benchrounds::Interleave(
      o.rounds, [&] { return run(ours); }, [&] { return run(theirs); },
      label.empty() ? nullptr : std::function<void(int, double, double)>(each));
}

// The ratio shows as 0 when the other side has no positive figure, which avoids a division by
// zero.
void PrintRound(const std::string& label, double ours, double theirs) {
  fmt::print("{:<22} {:>16.0f} {:>18.0f} {:>8.3f}\n", label, ours, theirs,
             theirs > 0 ? ours / theirs : 0);
  std::fflush(stdout);
}

void PrintHeader(const std::string& label, const std::string& ours, const std::string& theirs) {
  fmt::print("{:<22} {:>16} {:>18} {:>8} {:>11}\n", label, ours, theirs, "ratio", "range");
}

// The ratio column comes from the rounds themselves, so it can differ from the quotient of the two
// medians printed beside it.
void PrintRow(const std::string& label, const benchrounds::Rounds& r, double unit) {
  fmt::print("{:<22} {:>16.0f} {:>18.0f} {:>8.3f} {:>11}\n", label, r.MedianOurs() / unit,
             r.MedianTheirs() / unit, r.MedianRatio(), r.Range());
  std::fflush(stdout);
}

namespace {
// Shared by the nginx location and the request below; the location is an exact match, so the two
// must stay identical.
constexpr std::string_view kBatchPath = "/api/projects/proj/git.git/info/lfs/objects/batch";
}  // namespace

// An nginx location that answers the batch path with a fixed JSON reply. Doubled braces are fmt's
// escape for single ones. nginx replaces $http_host with the Host header it received, so the
// download link names the address by which the origin was reached.
std::string BatchLocation() {
  return fmt::format(
      "    location = {} {{ default_type application/json; return 200 "
      "'{{\"objects\":[{{\"actions\":{{\"download\":{{\"href\":"
      "\"http://$http_host/b/proj/o?x=1\"}}}}}}]}}'; }}\n",
      kBatchPath);
}

// Sends one batch request with an empty body through the server at host_port. The status stays -1,
// and the result false, if the dial or the write fails or the reply is too short.
bool NameOriginAsStorage(const std::string& host_port, const std::string& authorization) {
  int status = -1;
  if (auto c = mnet::Dial(host_port, 10s)) {
    (*c)->SetDeadline(mconc::RealClock().Now() + 60s);
    if ((*c)->WriteString(fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nAuthorization: {}\r\n"
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                      kBatchPath, host_port, authorization))) {
      std::string head;
      std::vector<uint8_t> buf(1 << 16);
      for (auto n = (*c)->Read(buf); n; n = (*c)->Read(buf)) {
        head.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      // "HTTP/1.1 200" is 12 characters long with the code at index 9, so a shorter reply holds no
      // status.
      if (head.size() >= 12) status = std::atoi(head.substr(9, 3).c_str());
    }
  }
  if (status != 200) fmt::print(stderr, "the batch reply that names the origin failed\n");
  return status == 200;
}

// Returns the HTTP status, or -1 if the connection or the write fails or the reply is too short.
// It reads until the server closes, so the body is drawn through the server's caches; the status
// alone does not tell that the body was complete.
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
    // Only the start is kept, enough for the status line; the rest of a large body is read and
    // dropped.
    if (head.size() < 64) head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : -1;
}

// Returns bytes per second, or -1 if the tool did not start or no line could be parsed. `digest`
// must be in lower case, because only the output's side is lowered.
double OpensslSpeed(const std::string& openssl, const std::string& digest) {
  const kelpbench::ToolRun tool =
      kelpbench::RunTool({openssl, "speed", "-seconds", "2", "-evp", digest}, 120s);
  if (!tool.started) return -1;
  std::istringstream lines(tool.out);
  double rate = -1;
  for (std::string line; std::getline(lines, line);) {
    // The figures' line begins with the digest's name in either case.
    std::string head = line.substr(0, digest.size());
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The blank after the name keeps a longer name with the same beginning from matching, such as
    // sha512-256 for sha512.
    if (head != digest || line.size() <= digest.size() || line[digest.size()] != ' ') continue;
    // The last column of kB/s figures is the 16384-byte one (or the largest block size).
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 2) continue;
    std::string last = w.back();
    if (last.ends_with("k")) last.pop_back();
    try {
      // The figures count thousands of bytes, so "700000.00k" becomes 700000000 bytes per second.
      // A word that is no number leaves the earlier rate in place.
      rate = std::stod(last) * 1000;
    } catch (...) {
    }
  }
  return rate;
}

bool StartServe(const std::string& origin, ServedChild* s) {
  const auto ready = kelpbench::StartServeChild(s->child, origin, 30s);
  if (!ready) {
    fmt::print(stderr, "the service under test did not start\n");
    return false;
  }
  // "<port> <authorization>"
  const size_t blank = ready->find(' ');
  s->host_port = "127.0.0.1:" + ready->substr(0, blank);
  // The authorization holds a blank of its own, between scheme and token, so the split is at the
  // first blank and everything after it is kept.
  s->authorization = ready->substr(blank + 1);
  return true;
}

// The children stop before the directory goes, since nginx keeps its cache and files there. The
// error_code overload keeps a failed removal from throwing out of the destructor.
Rig::~Rig() {
  agent.child.Stop(10s);
  nginx.child.Stop(5s);
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// `dir` is set only after the tools are found, so after an early return the destructor has nothing
// to remove. The process id keeps concurrent runs apart.
bool Rig::Prepare(const std::string& name) {
  wrk = kelpbench::FindTool("wrk");
  nginx_bin = kelpbench::FindTool("nginx");
  openssl = kelpbench::FindTool("openssl");
  if (wrk.empty() || nginx_bin.empty() || openssl.empty()) {
    fmt::print(stderr, "wrk, nginx and openssl are needed (scripts/install-deps installs them)\n");
    return false;
  }
  dir = fs::temp_directory_path() / fmt::format("{}-{}", name, getpid());
  fs::create_directories(dir / "html" / "b");
  return true;
}

// The origin's root is html, so the file is served as /b/<object>. The content is returned so that
// the caller can compute its digest.
std::string Rig::WriteObject(const std::string& object, int64_t size) {
  std::string content = GeneratedContent(size);
  std::ofstream(dir / "html" / "b" / object, std::ios::binary) << content;
  return content;
}

// nginx goes first because its origin port is chosen while it starts, and the service needs that
// port in its URL.
bool Rig::Start(const std::string& origin_locations) {
  if (!StartNginx(nginx_bin, dir.string(), &nginx, origin_locations)) {
    fmt::print(stderr, "nginx did not start (see {})\n", (dir / "error.log").string());
    return false;
  }
  origin = fmt::format("http://127.0.0.1:{}", nginx.origin);
  return StartServe(origin, &agent);
}

std::string GeneratedContent(int64_t size) {
  std::string content(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    content[static_cast<size_t>(i)] = static_cast<char>(fakes::ObjectStorageFake::GeneratedByte(i));
  }
  return content;
}

}  // namespace vellicor::tandrelbench
