// Requests per second of the HTTP server against nginx on loopback, both driven by wrk with the
// same threads and connections, for a small reply and a 1 MiB reply:
//   - the server with a handler that answers the small reply from memory and the 1 MiB one from
//     the same file nginx sends, against nginx serving the same bytes as static files, and for
//     POSTs of a 1 KiB body that the handler reads whole before its small reply, against nginx
//     answering them with a fixed small reply (`return 200`, the body read and discarded);
//   - the agent's own HTTP service (a child process: this program with --serve) answering the
//     same bytes as cache hits of its download route, against nginx sending the same files for
//     the very same request (target and credentials).
//
//   mhttp_server_bench [--duration=5] [--threads=4] [--connections=16,64,256] [--rounds=3]
//                      [--replies=small,1MiB,POST1KiB] [--server-only]
//
// --replies keeps the rows of the replies named, --server-only leaves out the service's table
// (both for profiling one row).
//
// Every row runs `rounds` wrk runs of each side, taking turns, prints each round as it ends
// ("<reply> #<round>"), then the medians, the median of the per-round ratios and their range, so
// that a burst of other load on the machine spoils neither side alone.
//
// nginx is started from here with a temporary configuration on a free loopback port and stopped
// at the end; wrk and nginx must be on PATH (or in /usr/sbin).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/common/rounds.h"
#include "bench/kelp/flags.h"
#include "bench/kelp/process.h"
#include "bench/tandrel/driver.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mhttp/server.h"
#include "pkg/mhttp/test_server.h"
#include "pkg/mnet/tcp.h"
#include "tests/fakes/object_storage.h"

namespace vellicor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSmallBody = "hello, world\n";
constexpr size_t kLargeSize = 1 << 20;
constexpr size_t kPostSize = 1 << 10;

struct Options {
  int duration_s = 5;
  int threads = 4;
  std::vector<int> connections = {16, 64, 256};
  int rounds = 3;
  std::vector<std::string> replies = {"small", "1MiB", "POST1KiB"};  // the rows kept
  bool server_only = false;
  std::string serve;  // child mode: the origin URL of the agent's HTTP service
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  std::string connections;
  std::string replies;
  kelpbench::Flags flags("mhttp_server_bench",
                         "mhttp_server_bench [--duration=5] [--threads=4] "
                         "[--connections=16,64,256] [--rounds=3] [--replies=small,1MiB,POST1KiB] "
                         "[--server-only]");
  flags.Number("--duration", &o.duration_s)
      .Number("--threads", &o.threads)
      .Number("--rounds", &o.rounds)
      .Text("--connections", &connections)
      .Text("--replies", &replies)
      .Switch("--server-only", &o.server_only)
      .Text("--serve", &o.serve);
  flags.Parse(argc, argv);
  if (!replies.empty()) {
    const std::vector<std::string> known = o.replies;
    o.replies.clear();
    std::stringstream ss(replies);
    for (std::string part; std::getline(ss, part, ',');) {
      if (std::find(known.begin(), known.end(), part) == known.end()) {
        flags.Fail("--replies names small, 1MiB and POST1KiB only");
      }
      o.replies.push_back(part);
    }
  }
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

// nginx serving `html` from `dir` on `port` (with sendfile and open_file_cache, see
// NginxConfigHead) and long-lived keep-alive connections like the server under test.
bool StartNginx(kelpbench::Child& nginx, const std::string& binary, const fs::path& dir, int port) {
  fs::create_directories(dir / "html");
  std::ofstream(dir / "html" / "small") << kSmallBody;
  std::ofstream(dir / "html" / "large") << std::string(kLargeSize, 'z');
  const std::string http = fmt::format(
      "  keepalive_timeout 120s;\n"
      "  server {{\n    listen 127.0.0.1:{};\n    root {};\n{}"
      "    location = /post {{ return 200 '{}'; }}\n  }}\n",
      port, (dir / "html").string(), tandrelbench::BatchLocation(), kSmallBody);
  return kelpbench::StartNginx(nginx, binary, dir.string(), http, {port});
}

// One row kind of a table: what is asked of each side.
struct RowKind {
  std::string name;
  std::string ours_path;
  std::string theirs_path;
  std::string script;  // wrk's Lua script (the POST), or ""
};

// Both tables; 0, or 1 when the service's cache could not be filled.
int Compare(const Options& opt, const std::string& wrk, const std::string& ours,
            const std::string& theirs, const fs::path& html, const tandrelbench::ServedChild& agent,
            const std::string& post_script) {
  fmt::print(
      "HTTP server vs nginx (worker_processes auto), wrk -t{} -d{}s, {} rounds taking turns, "
      "loopback, {} cpus, load average at start {}\n",
      opt.threads, opt.duration_s, opt.rounds, std::thread::hardware_concurrency(),
      kelpbench::LoadAverage());
  auto table = [&](const std::string& title, const std::string& ours_name, const std::string& base,
                   const std::vector<RowKind>& kinds, const std::string& authorization) {
    // One round's line under the row's columns, "<reply> <conns> #<round>".
    auto each = [](const std::string& reply, int conns) {
      return [reply, conns](int round, double a, double b) {
        fmt::print("{:<8} {:>6} {:>14.0f} {:>14.0f} {:>8.2f}\n", reply,
                   fmt::format("{} #{}", conns, round), a, b, b > 0 ? a / b : 0);
        std::fflush(stdout);
      };
    };
    fmt::print("\n{}\n{:<8} {:>6} {:>14} {:>14} {:>8} {:>11}\n", title, "reply", "conns", ours_name,
               "nginx req/s", "ratio", "range");
    for (const RowKind& kind : kinds) {
      if (std::find(opt.replies.begin(), opt.replies.end(), kind.name) == opt.replies.end()) {
        continue;
      }
      for (int c : opt.connections) {
        auto run = [&](const std::string& url, const std::string& auth) {
          kelpbench::WrkRun w{.threads = opt.threads,
                              .connections = c,
                              .seconds = opt.duration_s,
                              .script = kind.script};
          if (!auth.empty()) w.headers.push_back("Authorization: " + auth);
          return kelpbench::RunWrk(wrk, w, url).rps;
        };
        const benchrounds::Rounds r = benchrounds::Interleave(
            opt.rounds, [&] { return run("http://" + base + kind.ours_path, authorization); },
            [&] { return run("http://" + theirs + kind.theirs_path, authorization); },
            each(kind.name, c));
        fmt::print("{:<8} {:>6} {:>14.0f} {:>14.0f} {:>8.2f} {:>11}\n", kind.name, c,
                   r.MedianOurs(), r.MedianTheirs(), r.MedianRatio(), r.Range());
        std::fflush(stdout);
      }
    }
  };
  table("mhttp::Server, in-memory handler, against nginx static files", "ours req/s", ours,
        {{"small", "/small", "/small", ""},
         {"1MiB", "/large", "/large", ""},
         {"POST1KiB", "/post", "/post", post_script}},
        "");
  if (opt.server_only) return 0;

  // The service answers the same bytes from its store: the first download of each through the
  // download route fills the store, every later one is a cache hit.
  if (!tandrelbench::NameOriginAsStorage(agent.host_port, agent.authorization)) return 1;
  std::string paths[2];
  const std::string contents[2] = {std::string(kSmallBody), std::string(kLargeSize, 'z')};
  const char* names[2] = {"small", "large"};
  for (int i = 0; i < 2; ++i) {
    paths[i] = "/agent-download-sha256/proj/" + fakes::FakeSHA256Hex(contents[i]) + "/" +
               mbase64::EncodeRawURL("http://" + theirs + "/" + names[i]);
    // nginx sends the same file for the same target.
    const fs::path alias = html / paths[i].substr(1);
    std::error_code ec;
    fs::create_directories(alias.parent_path(), ec);
    fs::create_hard_link(html / names[i], alias, ec);
    if (ec || tandrelbench::Fetch(agent.host_port, paths[i], agent.authorization) != 200) {
      fmt::print(stderr, "filling the service's store with {} failed\n", names[i]);
      return 1;
    }
  }
  table("the agent's HTTP service, cache hits of the download route, against nginx static files",
        "service req/s", agent.host_port,
        {{"small", paths[0], paths[0], ""}, {"1MiB", paths[1], paths[1], ""}}, agent.authorization);
  return 0;
}

int Main(int argc, char** argv) {
  Options opt = ParseArgs(argc, argv);
  if (!opt.serve.empty()) return tandrelbench::Serve(opt.serve);
  signal(SIGPIPE, SIG_IGN);
  kelpbench::RaiseFileLimit();
  std::string wrk = kelpbench::FindTool("wrk"), nginx_bin = kelpbench::FindTool("nginx");
  if (wrk.empty() || nginx_bin.empty()) {
    fmt::print(stderr, "wrk and nginx are needed (scripts/install-deps installs them)\n");
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("mhttp-bench-{}", getpid());
  fs::create_directories(dir);
  const std::string post_script = (dir / "post.lua").string();
  std::ofstream(post_script) << fmt::format(
      "wrk.method = \"POST\"\nwrk.body = string.rep(\"p\", {})\n"
      "wrk.headers[\"Content-Type\"] = \"application/octet-stream\"\n",
      kPostSize);

  // The 1 MiB reply is nginx's own file (StartNginx writes it), sent as nginx sends it.
  const std::string large = (dir / "nginx" / "html" / "large").string();
  mhttp::HandlerFunc handler([&large](mhttp::ResponseWriter& w, mhttp::Request& r) {
    if (r.path == "/post") {
      std::array<uint8_t, 4096> buf;
      size_t got = 0;
      for (auto n = r.body->Read(buf); n; n = r.body->Read(buf)) got += *n;
      if (got != kPostSize) w.WriteHeader(400);
    }
    if (r.path == "/large") {
      mhttp::testutil::TestFile file(large, kLargeSize);
      w.Header().Set("Content-Length", std::to_string(kLargeSize));
      w.WriteFrom(file);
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
      const std::string theirs = fmt::format("127.0.0.1:{}", port);
      tandrelbench::ServedChild agent;
      if (!tandrelbench::StartServe("http://" + theirs, &agent)) {
        status = 1;
      } else {
        status = Compare(opt, wrk, ours, theirs, dir / "nginx" / "html", agent, post_script);
      }
      agent.child.Stop(10s);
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
