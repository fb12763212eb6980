// What the protocol router costs in front of the HTTP service: wrk on /api/agent-health through
// the router, against the same service served directly, and against nginx serving a reply of the
// same size, from one run; then the resident memory that each idle connection holds.
//
//   router_bench [--duration=5] [--threads=2] [--connections=64] [--rounds=3] [--idle=1000]
//
// The two servers under test are this program started again as children (--serve=direct or
// --serve=router), so that their memory figures are their own: the router is set up as the agent
// sets it up without a certificate and with the cache protocol on, so that every connection is
// sniffed (up to 11 bytes) and replayed. Requests per second are the best of `rounds`, the three
// servers taking turns, with kept-alive connections and with one connection per request.
//
// Idle connections: the benchmark opens `idle` connections to a server, lets each make one
// request (so it waits kept-alive in the HTTP server for its next one) or, for the router, also
// sends nothing at all (so it waits in the router's sniffing), and reads the server's resident
// set before and after. wrk and nginx must be on PATH or in /usr/sbin.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/flags.h"
#include "bench/kelp/process.h"
#include "internal/config/config.h"
#include "internal/httpservice/service.h"
#include "internal/protocolrouter/router.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mnet/tcp.h"
#include "product/agent_http.h"
#include "product/product.h"
#include "tests/testchild/stop_signals.h"

namespace vellicor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelpbench::Child;
using kelpbench::FindTool;
using kelpbench::RaiseFileLimit;

struct Options : kelpbench::WrkBenchOptions {  // `serve`: "direct" or "router"
  Options() {
    threads = 2;
    rounds = 3;
  }
  int connections = 64;
  int idle = 1000;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  kelpbench::Flags flags(
      "router_bench",
      "router_bench [--duration N] [--threads N] [--connections N] [--rounds N]\n"
      "                    [--idle N]");
  kelpbench::AddWrkBenchFlags(flags, &o)
      .Number("--connections", &o.connections)
      .Number("--idle", &o.idle)
      .Parse(argc, argv);
  return o;
}

// A server that never gets a connection here: it stands for the cache protocol, whose rule
// makes the router read the first bytes of every connection.
class NoServer : public pendingrollcall::Server {
 public:
  merrors::Error Serve(std::shared_ptr<mnet::Listener> l) override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return merrors::ErrClosed;
      listener_ = l;
    }
    for (;;) {
      auto c = l->Accept();
      if (!c) return c.error();
      (*c)->Close();
    }
  }
  merrors::Error Shutdown(const mctx::Context&) override { return Close(); }
  merrors::Error Close() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    return listener_ ? listener_->Close() : merrors::Error();
  }

 private:
  std::mutex mu_;  // guards listener_ and stopped_
  std::shared_ptr<mnet::Listener> listener_;
  bool stopped_ = false;
};

// Child mode: serves until SIGTERM, having printed "READY <port>".
int Serve(const std::string& mode) {
  const sigset_t stop = vellicor::testchild::BlockStopSignals();
  RaiseFileLimit();

  auto listener = mnet::Listen("127.0.0.1:0");
  if (!listener) return 1;
  const std::string port = (*listener)->Addr().substr((*listener)->Addr().rfind(':') + 1);
  httpservice::Config hc;
  hc.Instrm = i15n::New("ksv_agent", mlog::Logger(), "bench", "", {});
  hc.AgentCfg = std::make_shared<const config::Config>();
  hc.DefaultClient = product::NewDefaultClient();
  hc.Ports = {std::stoll(port)};
  auto service = httpservice::NewStandardHTTPService(hc);

  std::thread running;
  merrors::Error result;
  rollcall::SignalChan signals(1);
  if (mode == "router") {
    auto router = protocolrouter::NewRouter(mlog::Logger(), *listener, std::nullopt, service,
                                            nullptr, std::make_shared<NoServer>(), nullptr);
    running = std::thread([router, signals, &result] { result = router->Run(signals); });
  } else {
    running = std::thread([service, l = *listener, &result] { result = service->Serve(l); });
  }
  fmt::print("READY {}\n", port);
  std::fflush(stdout);
  vellicor::testchild::WaitStopSignal(stop);
  if (mode == "router") {
    signals.Send(std::make_shared<rollcall::DefaultSignal>(SIGINT));
  } else {
    service->Close();
  }
  running.join();
  return 0;
}

struct Server {
  Child child;
  std::string port;
};

bool StartServer(const std::string& mode, Server* s) {
  const auto port = kelpbench::StartServeChild(s->child, mode, 10s);
  if (!port) return false;
  s->port = *port;
  return true;
}

// nginx serving `body` as /api/agent-health with the JSON type.
bool StartNginx(const std::string& binary, const fs::path& dir, const std::string& body,
                Child* child, int* port) {
  *port = kelpbench::FreePort();
  fs::create_directories(dir / "html" / "api");
  std::ofstream(dir / "html" / "api" / "agent-health") << body;
  return kelpbench::StartNginx(*child, binary, dir.string(),
                               fmt::format("  server {{\n    listen 127.0.0.1:{};\n"
                                           "    root {};\n"
                                           "    default_type application/json;\n  }}\n",
                                           *port, (dir / "html").string()),
                               {*port});
}

// Requests per second of one wrk run, or -1.
double RunWrk(const std::string& wrk, const Options& o, const std::string& url, bool close) {
  kelpbench::WrkRun run{
      .threads = o.threads, .connections = o.connections, .seconds = o.duration_s};
  if (close) run.headers.push_back("Connection: close");
  return kelpbench::RunWrk(wrk, run, url).rps;
}

std::string Health(const std::string& port, std::string_view extra = "") {
  return fmt::format("GET /api/agent-health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", port, extra);
}

// Reads one whole reply of `request`'s kind (the body has a Content-Length); false on failure.
bool OneExchange(mnet::Conn& c, const std::string& request) {
  if (!c.WriteString(request)) return false;
  std::string got;
  uint8_t buf[4096];
  while (true) {
    auto n = c.Read(buf);
    if (!n) return false;
    got.append(reinterpret_cast<const char*>(buf), *n);
    const size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    const size_t cl = got.find("Content-Length: ");
    if (cl == std::string::npos) return false;
    const size_t len = std::stoul(got.substr(cl + 16));
    if (got.size() >= head + 4 + len) return true;
  }
}

// The server's resident KiB per connection for `count` connections held open; each makes one
// request first unless `silent`.
double KiBPerIdle(const char* name, Server& s, int count, bool silent) {
  std::this_thread::sleep_for(300ms);
  const int64_t before = kelpbench::ReadProcFigures(s.child.pid()).rss_kib;
  std::vector<std::shared_ptr<mnet::TcpConn>> conns;
  for (int i = 0; i < count; ++i) {
    auto c = mnet::Dial("127.0.0.1:" + s.port, 10s);
    if (!c) {
      fmt::print(stderr, "dial: {}\n", c.error().Text());
      return -1;
    }
    (*c)->SetDeadline(mconc::RealClock().Now() + 30s);
    if (!silent && !OneExchange(**c, Health(s.port))) return -1;
    conns.push_back(*c);
  }
  // Every connection is in the server's hands once each has its own task (up to ~10 s).
  for (int i = 0; i < 200 && kelpbench::ReadProcFigures(s.child.pid()).threads < count; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  const auto after = kelpbench::ReadProcFigures(s.child.pid());
  const double per = static_cast<double>(after.rss_kib - before) / count;
  fmt::print("{:<34} {:>8} {:>10.1f} {:>10.1f} {:>10.1f} {:>8}\n", name, count, before / 1024.0,
             after.rss_kib / 1024.0, per, after.threads);
  for (auto& c : conns) c->Close();
  return per;
}

int Main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  if (!opt.serve.empty()) return Serve(opt.serve);
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  const std::string wrk = FindTool("wrk"), nginx_bin = FindTool("nginx");
  if (wrk.empty() || nginx_bin.empty()) {
    fmt::print(stderr, "wrk and nginx are needed (scripts/install-deps installs them)\n");
    return 1;
  }
  Server direct, routed;
  if (!StartServer("direct", &direct) || !StartServer("router", &routed)) {
    fmt::print(stderr, "the servers under test did not start\n");
    return 1;
  }
  // nginx gets a body of the same size as the health reply.
  std::string body;
  {
    auto c = mnet::Dial("127.0.0.1:" + direct.port, 10s);
    if (!c || !(*c)->WriteString(Health(direct.port, "Connection: close\r\n"))) return 1;
    std::string raw;
    uint8_t buf[4096];
    for (auto n = (*c)->Read(buf); n; n = (*c)->Read(buf)) {
      raw.append(reinterpret_cast<const char*>(buf), *n);
    }
    body = raw.substr(raw.find("\r\n\r\n") + 4);
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("router-bench-{}", getpid());
  Child nginx;
  int nginx_port = 0;
  if (!StartNginx(nginx_bin, dir, body, &nginx, &nginx_port)) {
    fmt::print(stderr, "nginx did not start (see {})\n", (dir / "error.log").string());
    return 1;
  }

  fmt::print(
      "GET /api/agent-health ({} bytes of body), wrk -t{} -c{} -d{}s, best of {}, loopback, {} "
      "cpus, load average at start {}\n",
      body.size(), opt.threads, opt.connections, opt.duration_s, opt.rounds,
      std::thread::hardware_concurrency(), kelpbench::LoadAverage());
  fmt::print("{:<22} {:>12} {:>12} {:>12} {:>14} {:>12}\n", "connections", "direct", "router",
             "nginx", "router/direct", "router cost");
  for (bool close : {false, true}) {
    double best[3] = {-1, -1, -1};
    for (int r = 0; r < opt.rounds; ++r) {
      const std::string urls[3] = {"http://127.0.0.1:" + direct.port + "/api/agent-health",
                                   "http://127.0.0.1:" + routed.port + "/api/agent-health",
                                   fmt::format("http://127.0.0.1:{}/api/agent-health", nginx_port)};
      for (int i = 0; i < 3; ++i) best[i] = std::max(best[i], RunWrk(wrk, opt, urls[i], close));
    }
    const double ratio = best[0] > 0 ? best[1] / best[0] : 0;
    fmt::print("{:<22} {:>12.0f} {:>12.0f} {:>12.0f} {:>14.3f} {:>11.1f}%\n",
               close ? "one per request" : "kept alive", best[0], best[1], best[2], ratio,
               (1 - ratio) * 100);
    std::fflush(stdout);
  }

  fmt::print("\nidle connections held ({} each); resident set of the server process\n", opt.idle);
  fmt::print("{:<34} {:>8} {:>10} {:>10} {:>10} {:>8}\n", "server", "conns", "before MiB",
             "after MiB", "KiB/conn", "threads");
  // Each row on a server process of its own, so that no row finds threads or buffers that an
  // earlier one left.
  struct Row {
    const char* name;
    const char* mode;
    bool silent;
  } rows[] = {{"direct, kept alive after a request", "direct", false},
              {"router, kept alive after a request", "router", false},
              {"router, silent (sniffing)", "router", true}};
  for (const Row& row : rows) {
    Server fresh;
    if (!StartServer(row.mode, &fresh)) return 1;
    KiBPerIdle(row.name, fresh, opt.idle, row.silent);
    fresh.child.Stop(10s);
  }

  nginx.Stop(5s);
  direct.child.Stop(10s);
  routed.child.Stop(10s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace vellicor

int main(int argc, char** argv) { return vellicor::Main(argc, argv); }
