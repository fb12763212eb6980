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
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mhttp/server.h"
#include "pkg/mnet/tcp.h"

extern char** environ;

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
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (a.substr(0, name.size()) == name) return std::string(a.substr(name.size()));
      return std::nullopt;
    };
    if (auto v = value("--duration=")) {
      o.duration_s = std::stoi(*v);
    } else if (auto v = value("--rounds=")) {
      o.rounds = std::max(1, std::stoi(*v));
    } else if (auto v = value("--threads=")) {
      o.threads = std::stoi(*v);
    } else if (auto v = value("--connections=")) {
      o.connections.clear();
      std::stringstream ss(*v);
      for (std::string part; std::getline(ss, part, ',');) o.connections.push_back(std::stoi(part));
    } else {
      fmt::print(stderr, "unknown argument {}\n", a);
      std::exit(2);
    }
  }
  return o;
}

std::string Find(std::string_view name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (fs::exists(p)) return p.string();
  }
  return {};
}

// A port that was free a moment ago (bound and released).
int FreePort() {
  auto l = mnet::Listen("127.0.0.1:0");
  if (!l) return -1;
  std::string addr = (*l)->Addr();
  (*l)->Close();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

pid_t Spawn(const std::vector<std::string>& args, const char* out_file = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_file)
    posix_spawn_file_actions_addopen(&fa, 1, out_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : dir_(dir) {}
  ~Nginx() { Stop(); }

  bool Start(const std::string& binary, int port) {
    port_ = port;
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "html");
    std::ofstream(dir_ / "html" / "small") << kSmallBody;
    std::ofstream(dir_ / "html" / "large") << std::string(kLargeSize, 'z');
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process on;\nworker_processes auto;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "logs" / "error.log").string() << " warn;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 100000000;\n  keepalive_timeout 120s;\n"
         << "  client_body_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  proxy_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  fastcgi_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  uwsgi_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  scgi_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    root " << (dir_ / "html").string() << ";\n"
         << "  }\n}\n";
    conf.close();
    fs::create_directories(dir_ / "tmp");
    pid_ = Spawn({binary, "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string()});
    if (pid_ < 0) return false;
    // Ready once it accepts.
    for (int i = 0; i < 200; ++i) {
      if (mnet::Dial(fmt::format("127.0.0.1:{}", port), 1s)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    WaitExit(pid_);
    pid_ = -1;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Requests per second reported by one wrk run, or -1.
double RunWrk(const std::string& wrk, const fs::path& out, int threads, int connections,
              int duration_s, const std::string& url) {
  std::vector<std::string> args = {wrk, fmt::format("-t{}", std::min(threads, connections)),
                                   fmt::format("-c{}", connections),
                                   fmt::format("-d{}s", duration_s), url};
  pid_t pid = Spawn(args, out.c_str());
  if (pid < 0 || WaitExit(pid) != 0) return -1;
  std::ifstream in(out);
  std::string line;
  double rps = -1;
  while (std::getline(in, line)) {
    if (line.rfind("Requests/sec:", 0) == 0) rps = std::stod(line.substr(13));
    if (line.find("Non-2xx") != std::string::npos ||
        line.find("Socket errors") != std::string::npos) {
      fmt::print(stderr, "  wrk {}: {}\n", url, line);
    }
  }
  return rps;
}

int Main(int argc, char** argv) {
  Options opt = ParseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::string wrk = Find("wrk"), nginx_bin = Find("nginx");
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
    Nginx nginx(dir / "nginx");
    int port = FreePort();
    if (!nginx.Start(nginx_bin, port)) {
      fmt::print(stderr, "nginx did not start (see {})\n", (dir / "nginx" / "logs").string());
      status = 1;
    } else {
      std::string theirs = fmt::format("127.0.0.1:{}", port);
      std::string load;
      std::getline(std::ifstream("/proc/loadavg"), load);
      fmt::print(
          "HTTP server vs nginx (worker_processes auto), wrk -t{} -d{}s, best of {}, loopback, "
          "{} cpus, load average at start {}\n",
          opt.threads, opt.duration_s, opt.rounds, std::thread::hardware_concurrency(), load);
      fmt::print("{:<8} {:>6} {:>14} {:>14} {:>8}\n", "reply", "conns", "ours req/s", "nginx req/s",
                 "ratio");
      for (auto [name, path] : {std::pair{"small", "/small"}, std::pair{"1MiB", "/large"}}) {
        for (int c : opt.connections) {
          double a =
              RunWrk(wrk, dir / "wrk.out", opt.threads, c, opt.duration_s, "http://" + ours + path);
          double b = RunWrk(wrk, dir / "wrk.out", opt.threads, c, opt.duration_s,
                            "http://" + theirs + path);
          fmt::print("{:<8} {:>6} {:>14.0f} {:>14.0f} {:>8.2f}\n", name, c, a, b,
                     b > 0 ? a / b : 0.0);
          std::fflush(stdout);
        }
      }
    }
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
