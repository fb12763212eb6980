// What bursts of clients and clients that never read cost the agent's whole process: threads,
// open descriptors, resident memory, and how long a fresh client waits meanwhile.
//
//   burst_bench [--server PATH] [--only a,b] [--idle 6000] [--idle-large 10000] [--window 15]
//               [--noread-conns 100] [--noread-depth 500] [--http-noread 1000]
//               [--nofile-conns 20] [--http-file-noread 1000] [--http-file-pipe 100]
//
// Each scenario starts vellicor_test_server (the agent's servers behind the protocol router on
// one port, no certificate unless it says so) on a fresh persist directory, reads its figures when
// idle, runs the burst, and samples the figures every 20 ms and a fresh client every 100 ms for
// `window` seconds (every wait below is bounded by it):
//   idle-close    `idle` connections that sent nothing, closed at once;
//   idle-close-l  the same with `idle-large` connections;
//   idle-get      `idle` connections that each send one GET /api/agent-health at once;
//   kelp-noread   `noread-conns` cache-protocol connections with a 4 KiB receive buffer, each
//                 pipelining `noread-depth` gets of a 1 MiB value and reading nothing;
//   http-noread   `http-noread` HTTP connections with a 4 KiB receive buffer that each pipeline
//                 64 GET /metrics and read nothing;
//   http-file-noread `http-file-noread` HTTP connections with a 4 KiB receive buffer that each
//                 pipeline 2 GETs of a 1 MiB file of the dashboard's overlay and read nothing;
//   http-file-pipe `http-file-pipe` such connections that each pipeline 16 GETs of the file;
//   nofile        the server under an open-file limit of 1024, `nofile-conns` kelp-noread
//                 clients, and the fresh client's gets counted;
//   kelp-noread-close  kelp-noread's connections, held for half the window and then closed all
//                 at once; kelp-noread-close-tls the same over TLS, from a server with a
//                 certificate.
// The fresh client of the HTTP scenarios is GET /api/agent-health on a new connection (time-out
// 2 s); of the cache-protocol ones a 4 KiB get on one kept connection, on a new one after a
// failure. Only loopback addresses are used.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/flags.h"
#include "bench/kelp/frames.h"
#include "bench/kelp/process.h"
#include "bench/kelp/tls_client.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mnet/selfsigned.h"

namespace vellicor::kelpbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string server = VELLICOR_TEST_SERVER;
  std::string only;
  int idle = 6000;
  int idle_large = 10000;
  int window_s = 15;
  int noread_conns = 100;
  int noread_depth = 500;
  int http_noread = 1000;
  int nofile_conns = 20;
  int http_file_noread = 1000;
  int http_file_pipe = 100;
};

int64_t OpenFiles(pid_t pid) {
  std::error_code ec;
  int64_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A blocking loopback connection with send and receive time-outs; -1 on failure. `rcvbuf` > 0
// sets the receive buffer before the connect (so the window is small from the start).
int Connect(int port, int rcvbuf = 0, std::chrono::milliseconds timeout = 2000ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `fd` got a whole HTTP reply head ("HTTP/1.1 200") within its receive time-out.
bool ReadsOk(int fd) {
  char buf[512];
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos && got.size() < 4096) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

const std::string kHealth = "GET /api/agent-health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One fresh HTTP health request; its time, or nullopt when it failed or took over 2 s.
std::optional<double> HealthProbe(int port) {
  const auto start = Clock::now();
  const int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  const bool ok = WriteAll(fd, kHealth) == merrors::Error() && ReadsOk(fd);
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The figures of one scenario.
struct Figures {
  int64_t threads_idle = 0, threads_max = 0;
  int64_t fds_idle = 0, fds_max = 0;
  int64_t rss_idle_kib = 0, rss_max_kib = 0;
  int probes = 0, probes_failed = 0;
  double probe_max_ms = 0;
  std::string note;
};

void PrintHeader() {
  fmt::print(
      "| scenario | threads idle | threads max (+) | fds idle | fds max (+) | RSS idle MiB | RSS "
      "max "
      "(+) MiB | fresh client: probes, failed, max ms | note |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
}

void PrintRow(const std::string& name, const Figures& f) {
  fmt::print("| {} | {} | {} (+{}) | {} | {} (+{}) | {} | {} (+{}) | {}, {}, {:.0f} | {} |\n", name,
             f.threads_idle, f.threads_max, f.threads_max - f.threads_idle, f.fds_idle, f.fds_max,
             f.fds_max - f.fds_idle, f.rss_idle_kib / 1024, f.rss_max_kib / 1024,
             (f.rss_max_kib - f.rss_idle_kib) / 1024, f.probes, f.probes_failed, f.probe_max_ms,
             f.note);
  std::fflush(stdout);
}

// Samples the server's figures and a fresh client while `burst` runs, for the window.
class Watch {
 public:
  Watch(pid_t pid, int window_s, std::function<std::optional<double>()> probe)
      : pid_(pid), window_(std::chrono::seconds(window_s)), probe_(std::move(probe)) {}

  void Idle(Figures& f) {
    const ProcFigures p = ReadProcFigures(pid_);
    f.threads_idle = f.threads_max = p.threads;
    f.rss_idle_kib = f.rss_max_kib = p.rss_kib;
    f.fds_idle = f.fds_max = OpenFiles(pid_);
  }

  // Runs `burst` on a thread of its own and samples until the window ends.
  void Run(Figures& f, const std::function<void()>& burst) {
    const auto end = Clock::now() + window_;
    std::thread b(burst);
    std::thread prober([&] {
      while (Clock::now() < end) {
        const auto next = Clock::now() + 100ms;
        std::optional<double> ms = probe_();
        std::lock_guard lock(mu_);
        ++f.probes;
        if (!ms) {
          ++f.probes_failed;
          f.probe_max_ms = std::max(f.probe_max_ms, 2000.0);
        } else {
          f.probe_max_ms = std::max(f.probe_max_ms, *ms);
        }
        std::this_thread::sleep_until(next);
      }
    });
    while (Clock::now() < end) {
      const ProcFigures p = ReadProcFigures(pid_);
      const int64_t fds = OpenFiles(pid_);
      {
        std::lock_guard lock(mu_);
        f.threads_max = std::max(f.threads_max, p.threads);
        f.rss_max_kib = std::max(f.rss_max_kib, p.rss_kib);
        f.fds_max = std::max(f.fds_max, fds);
      }
      std::this_thread::sleep_for(20ms);
    }
    prober.join();
    b.join();
  }

 private:
  pid_t pid_;
  std::chrono::seconds window_;
  std::function<std::optional<double>()> probe_;
  std::mutex mu_;
};

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {
    root_ = fs::temp_directory_path() / fmt::format("burst-bench-{}", ::getpid());
    fs::create_directories(root_);
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void RunAll() {
    PrintHeader();
    if (Wanted("idle-close")) IdleClose("idle-close", o_.idle);
    if (Wanted("idle-close-l")) IdleClose("idle-close-l", o_.idle_large);
    if (Wanted("idle-get")) IdleGet();
    if (Wanted("kelp-noread")) KelpNoRead("kelp-noread", o_.noread_conns, false);
    if (Wanted("http-noread")) HttpNoRead();
    if (Wanted("nofile")) KelpNoRead("nofile", o_.nofile_conns, true);
    if (Wanted("http-file-noread")) HttpFileNoRead();
    if (Wanted("kelp-noread-close")) KelpNoReadClose("kelp-noread-close", false);
    if (Wanted("kelp-noread-close-tls")) KelpNoReadClose("kelp-noread-close-tls", true);
    if (Wanted("http-file-pipe")) HttpFilePipelined();
  }

 private:
  bool Wanted(const std::string& name) const {
    return o_.only.empty() || ("," + o_.only + ",").find("," + name + ",") != std::string::npos;
  }

  // Starts a server on a fresh persist directory; `nofile` > 0 limits its open files; with
  // `certificate` it has a self-signed one and serves TLS too.
  bool Start(Child& server, const std::string& name, int* port, int nofile = 0,
             bool certificate = false) {
    const std::string dir = (root_ / name).string();
    fs::create_directories(dir);
    if (certificate) {
      if (mnet::WriteSelfSigned(dir)) return false;
      std::ofstream(dir + "/pellimar-vellicor.cfg")
          << R"({"CertPEM":"cert.pem","KeyPEM":"key.pem"})";
    }
    std::vector<std::string> args;
    if (nofile > 0) args = {"prlimit", fmt::format("--nofile={}", nofile), "--"};
    for (const std::string& a : {o_.server, std::string("--persist"), dir, std::string("--listen"),
                                 std::string("127.0.0.1:0")}) {
      args.push_back(a);
    }
    if (!server.Start(args, Child::Output::kPipe, dir + "/server.log")) return false;
    const auto ready = AwaitReady(server, 60s);
    if (!ready) return false;
    *port = std::atoi(ready->c_str());
    // Warm: the first connections start the poller's and servers' threads.
    for (int i = 0; i < 3; ++i) HealthProbe(*port);
    std::this_thread::sleep_for(500ms);
    return *port > 0;
  }

  // Opens `n` connections that send nothing; false when fewer could be opened.
  static bool OpenIdle(int port, int n, std::vector<int>* fds) {
    for (int i = 0; i < n; ++i) {
      const int fd = Connect(port);
      if (fd < 0) return false;
      fds->push_back(fd);
    }
    return true;
  }

  // Once the burst: until the fresh client is answered again and the window has passed.
  void IdleClose(const std::string& name, int n) {
    Child server;
    int port = 0;
    Figures f;
    if (!Start(server, name, &port)) return PrintRow(name, Failed(f, "server did not start"));
    std::vector<int> fds;
    if (!OpenIdle(port, n, &fds)) f.note = fmt::format("opened only {}", fds.size());
    std::this_thread::sleep_for(2s);
    Watch w(server.pid(), o_.window_s, [port] { return HealthProbe(port); });
    w.Idle(f);
    w.Run(f, [&] {
      for (int fd : fds) ::close(fd);
    });
    server.Stop(10s);
    PrintRow(fmt::format("{} ({})", name, n), f);
  }

  void IdleGet() {
    Child server;
    int port = 0;
    Figures f;
    if (!Start(server, "idle-get", &port)) return PrintRow("idle-get", Failed(f, "no server"));
    std::vector<int> fds;
    if (!OpenIdle(port, o_.idle, &fds)) f.note = fmt::format("opened only {}", fds.size());
    std::this_thread::sleep_for(2s);
    Watch w(server.pid(), o_.window_s, [port] { return HealthProbe(port); });
    w.Idle(f);
    std::atomic<int> answered{0};
    w.Run(f, [&] {
      for (int fd : fds) WriteAll(fd, kHealth);
      for (int fd : fds) answered += ReadsOk(fd) ? 1 : 0;
    });
    for (int fd : fds) ::close(fd);
    server.Stop(10s);
    f.note += fmt::format(" {} of {} answered within the window", answered.load(), fds.size());
    PrintRow(fmt::format("idle-get ({})", o_.idle), f);
  }

  // Puts `value` under `key` over a fresh connection.
  static bool Put(int port, const std::string& key, const std::string& value) {
    auto fd = Dial(port);
    if (!fd) return false;
    EncodedPut put(key, value, mcache::ModifiedXXH64(value));
    put.Retarget(kFirstPutId, key);
    std::string body;
    const bool ok = put.error().empty() && WriteAll(*fd, put.bytes()) == merrors::Error() &&
                    ReadFrameBlocking(*fd, &body) == merrors::Error();
    ::close(*fd);
    return ok;
  }

  // The values the cache-protocol scenarios get: a 1 MiB one for the burst, a 4 KiB one for
  // the fresh client.
  static const std::string& BigValue() {
    static const std::string v(1 << 20, 'b');
    return v;
  }
  static const std::string& SmallValue() {
    static const std::string v(4 << 10, 's');
    return v;
  }
  // Start, then both values put; false, with the row printed, when either fails.
  bool StartWithValues(Child& server, const std::string& name, int* port, Figures& f, int nofile,
                       bool certificate) {
    if (!Start(server, name, port, nofile, certificate)) {
      PrintRow(name, Failed(f, "server did not start"));
      return false;
    }
    if (!Put(*port, "big-value", BigValue()) || !Put(*port, "small-value", SmallValue())) {
      server.Stop(10s);
      PrintRow(name, Failed(f, "puts failed"));
      return false;
    }
    return true;
  }
  // `noread_depth` gets of the big value, back to back.
  std::string BigGets() const {
    std::string gets;
    for (int i = 0; i < o_.noread_depth; ++i)
      gets += GetFrame(static_cast<uint32_t>(i + 1), "big-value");
    return gets;
  }

  // The fresh client of the cache-protocol scenarios: a 4 KiB get on one kept connection, a new
  // one after a failure.
  class KelpProbe {
   public:
    explicit KelpProbe(int port) : port_(port) {}
    ~KelpProbe() {
      if (fd_ >= 0) ::close(fd_);
    }
    std::optional<double> operator()() {
      const auto start = Clock::now();
      if (fd_ < 0) {
        auto fd = Dial(port_);
        if (!fd) return std::nullopt;
        fd_ = *fd;
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      }
      auto got = GetChecked(fd_, id_++, "small-value");
      if (!got || *got != SmallValue()) {
        ::close(fd_);
        fd_ = -1;
        return std::nullopt;
      }
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

   private:
    const int port_;
    int fd_ = -1;
    uint32_t id_ = 1;
  };

  void KelpNoRead(const std::string& name, int conns, bool limited) {
    Child server;
    int port = 0;
    Figures f;
    if (!StartWithValues(server, name, &port, f, limited ? 1024 : 0, false)) return;
    const std::string gets = BigGets();
    KelpProbe probe(port);
    probe();
    Watch w(server.pid(), o_.window_s, std::ref(probe));
    w.Idle(f);
    std::vector<int> fds;
    w.Run(f, [&] {
      for (int i = 0; i < conns; ++i) {
        const int fd = Connect(port, 4096);
        if (fd < 0) break;
        fds.push_back(fd);
      }
      for (int fd : fds) SendPreambleAndGets(fd, gets);
    });
    if (static_cast<int>(fds.size()) < conns) f.note = fmt::format("opened only {}", fds.size());
    for (int fd : fds) ::close(fd);
    server.Stop(10s);
    PrintRow(fmt::format("{} ({} x {} gets of 1 MiB{})", name, conns, o_.noread_depth,
                         limited ? ", nofile 1024" : ""),
             f);
  }

  // kelp-noread's clients, over TLS when `tls`, held until half the window has passed and then
  // closed all at once, the server's figures sampled throughout: what the ends of connections
  // with pending work cost. The note gives the most threads seen before the close and how long
  // the server took to let every connection go (its descriptors back to within 16 of idle).
  void KelpNoReadClose(const std::string& name, bool tls) {
    Child server;
    int port = 0;
    Figures f;
    if (!StartWithValues(server, name, &port, f, 0, tls)) return;
    const std::string gets = BigGets();
    KelpProbe probe(port);
    probe();
    Watch w(server.pid(), o_.window_s, std::ref(probe));
    w.Idle(f);
    TlsClient client;
    std::vector<int> fds;
    std::vector<std::unique_ptr<TlsSession>> sessions;
    int opened = 0;
    int64_t threads_before_close = 0;
    double closed_ms = -1;
    w.Run(f, [&] {
      const auto close_at = Clock::now() + std::chrono::seconds(o_.window_s) / 2;
      for (int i = 0; i < o_.noread_conns; ++i) {
        if (!tls) {
          const int fd = Connect(port, 4096);
          if (fd < 0) break;
          fds.push_back(fd);
          ++opened;
          SendPreambleAndGets(fd, gets);
          continue;
        }
        auto session = client.Dial(port);
        if (!session) break;
        const int small = 4096;
        ::setsockopt((*session)->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval tv{2, 0};
        ::setsockopt((*session)->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        (*session)->WriteAll(gets);
        sessions.push_back(std::move(*session));
        ++opened;
      }
      while (Clock::now() < close_at) {
        threads_before_close =
            std::max(threads_before_close, ReadProcFigures(server.pid()).threads);
        std::this_thread::sleep_for(20ms);
      }
      const auto closed = Clock::now();
      for (int fd : fds) ::close(fd);
      sessions.clear();
      const auto give_up = closed + std::chrono::seconds(o_.window_s) / 2;
      while (Clock::now() < give_up) {
        if (OpenFiles(server.pid()) <= f.fds_idle + 16) {
          closed_ms = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    f.note = fmt::format("{}before the close: threads max {} (+{}); all let go {}",
                         opened < o_.noread_conns ? fmt::format("opened only {}; ", opened) : "",
                         threads_before_close, threads_before_close - f.threads_idle,
                         closed_ms < 0 ? std::string("not within the window")
                                       : fmt::format("in {:.0f} ms", closed_ms));
    server.Stop(10s);
    PrintRow(fmt::format("{} ({} x {} gets of 1 MiB{})", name, o_.noread_conns, o_.noread_depth,
                         tls ? ", TLS" : ""),
             f);
  }

  // Sends the preamble, reads its answer, then writes the gets (bounded by the send time-out);
  // nothing is read after.
  static void SendPreambleAndGets(int fd, const std::string& gets) {
    if (ExchangePreamble(fd)) return;
    size_t off = 0;
    while (off < gets.size()) {
      const ssize_t n = ::write(fd, gets.data() + off, gets.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void HttpNoRead() {
    std::string requests;
    for (int i = 0; i < 64; ++i) requests += "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    HttpClientsNoRead("http-noread", o_.http_noread, requests, "64 GET /metrics");
  }

  void HttpFileNoRead() { HttpFilesNoRead("http-file-noread", o_.http_file_noread, 2); }

  // Editors on a slow link: `http-file-pipe` connections that each pipeline 16 GETs of the file.
  void HttpFilePipelined() { HttpFilesNoRead("http-file-pipe", o_.http_file_pipe, 16); }

  // `conns` HTTP connections that each pipeline `depth` GETs of a 1 MiB file of the dashboard's
  // overlay and read nothing.
  void HttpFilesNoRead(const std::string& name, int conns, int depth) {
    // The file, in the persist directory's dashboard overlay, before the server starts.
    const fs::path overlay = root_ / name / "dashboard";
    fs::create_directories(overlay);
    std::string content(1 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    FILE* out = ::fopen((overlay / "big.bin").c_str(), "wb");
    if (out == nullptr) {
      Figures f;
      return PrintRow(name, Failed(f, "no file"));
    }
    ::fwrite(content.data(), 1, content.size(), out);
    ::fclose(out);
    std::string requests;
    for (int i = 0; i < depth; ++i) {
      requests += "GET /dashboard/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    HttpClientsNoRead(name, conns, requests, fmt::format("{} GET of 1 MiB", depth));
  }

  // `conns` HTTP connections with a 4 KiB receive buffer that each send `requests` at once and
  // read nothing; the row is named `name` and says `what` each sent.
  void HttpClientsNoRead(const std::string& name, int conns, const std::string& requests,
                         const std::string& what) {
    Child server;
    int port = 0;
    Figures f;
    if (!Start(server, name, &port)) return PrintRow(name, Failed(f, "no server"));
    Watch w(server.pid(), o_.window_s, [port] { return HealthProbe(port); });
    w.Idle(f);
    std::vector<int> fds;
    w.Run(f, [&] {
      for (int i = 0; i < conns; ++i) {
        const int fd = Connect(port, 4096, 200ms);
        if (fd < 0) break;
        fds.push_back(fd);
        WriteAll(fd, requests);
      }
    });
    for (int fd : fds) ::close(fd);
    server.Stop(10s);
    PrintRow(fmt::format("{} ({} x {})", name, fds.size(), what), f);
  }

  static Figures& Failed(Figures& f, const std::string& why) {
    f.note = why;
    return f;
  }

  Options o_;
  fs::path root_;
};

}  // namespace
}  // namespace vellicor::kelpbench

int main(int argc, char** argv) {
  using namespace vellicor::kelpbench;
  Options o;
  Flags flags("burst_bench",
              "burst_bench [--server PATH] [--only a,b] [--idle N] [--idle-large N] [--window S]\n"
              "  [--noread-conns N] [--noread-depth N] [--http-noread N] [--nofile-conns N]\n"
              "  [--http-file-noread N] [--http-file-pipe N]");
  flags.Text("--server", &o.server)
      .Text("--only", &o.only)
      .Number("--idle", &o.idle)
      .Number("--idle-large", &o.idle_large)
      .Number("--window", &o.window_s)
      .Number("--noread-conns", &o.noread_conns)
      .Number("--noread-depth", &o.noread_depth)
      .Number("--http-noread", &o.http_noread)
      .Number("--nofile-conns", &o.nofile_conns)
      .Number("--http-file-noread", &o.http_file_noread)
      .Number("--http-file-pipe", &o.http_file_pipe);
  flags.Parse(argc, argv);
  RaiseFileLimit();
  Bench(o).RunAll();
  return 0;
}
