/*
 * Runs programs as child processes, reads what they print, and takes CPU and memory figures from
 * /proc around a benchmark run. Start forks and records the pid and the read end of the output
 * pipe; ReadLine and ReadAll share one buffer of bytes read ahead; Wait and Stop reap the child
 * and clear the pid, which the destructor checks. RunTool, StartServeChild and StartNginx are
 * built on that cycle, and RunWrk turns a RunTool result into rates. Time limits here are
 * deadlines on the steady clock, so a change of the wall clock does not move them.
 */
#include "bench/kelp/process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vellicor::kelpbench {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

Child::~Child() {
  // Wait and Stop set pid_ to -1 once they have reaped the child, so a pid still held here belongs
  // to a process nobody has waited for. SIGKILL cannot be caught, which is why the wait after it
  // has no limit.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

// Each comma-separated item is one number or a range. On false, `*set` may already hold the items
// before the bad one, so callers must not use it then.
bool ParseCpuList(std::string_view text, cpu_set_t* set) {
  CPU_ZERO(set);
  if (text.empty()) return false;
  std::istringstream items{std::string(text)};
  for (std::string item; std::getline(items, item, ',');) {
    const size_t dash = item.find('-');
    char* end = nullptr;
    const long first = std::strtol(item.c_str(), &end, 10);
    // The number must end exactly at the dash, or at the end of the item without one. For "4-7"
    // strtol stops at '-'; for "-4" it reads the sign as part of the number and stops at the end,
    // so the item is refused.
    if (end == item.c_str() || (dash == std::string::npos ? *end != '\0' : *end != '-')) {
      return false;
    }
    long last = first;
    if (dash != std::string::npos) {
      const char* from = item.c_str() + dash + 1;
      last = std::strtol(from, &end, 10);
      if (end == from || *end != '\0') return false;
    }
    // The upper bound is checked before CPU_SET, which indexes a fixed-size bitmap. "7-4" fails
    // here because 4 < 7.
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), set);
  }
  return CPU_COUNT(set) > 0;
}

bool Child::Start(const std::vector<std::string>& args, Output out, const std::string& log_path) {
  // One Child holds one process at a time; a second Start is refused until Wait or Stop has reaped
  // the first.
  if (args.empty() || pid_ > 0) return false;
  cpu_set_t cpus;
  const bool pin = !cpus_.empty();
  // The list is parsed and argv built before the fork, since allocating memory between fork and
  // exec is not async-signal-safe.
  if (pin && !ParseCpuList(cpus_, &cpus)) return false;
  std::vector<char*> argv;
  // The pointers refer into `args`, which outlives the exec. execvp does not write to the strings,
  // so the const_cast changes nothing.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps the original descriptors out of the started program. The copies dup2 makes
  // on 0, 1 and 2 do not carry the flag and so stay open.
  if (out == Output::kPipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int log_fd =
      log_path.empty() ? -1
                       : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The child reports a failed exec through this pipe; a successful exec closes it empty.
  int exec_fds[2] = {-1, -1};
  const bool ready =
      null_fd >= 0 && (log_path.empty() || log_fd >= 0) && ::pipe2(exec_fds, O_CLOEXEC) == 0;
  const int stdout_fd =
      out == Output::kPipe ? pipe_fds[1] : (out == Output::kFile ? log_fd : null_fd);
  const int stderr_fd = log_fd >= 0 ? log_fd : null_fd;
  const pid_t parent = ::getpid();
  const pid_t pid = ready ? ::fork() : -1;
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no death signal, so the child compares its
    // parent with the pid noted before the fork and leaves if it has changed.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives exec. Without clearing it, a SIGTERM blocked in the benchmark would
    // stay blocked in the child, and Stop would have to wait out its grace.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_fd, 0);
    ::dup2(stdout_fd, 1);
    ::dup2(stderr_fd, 2);
    // A failed pinning skips the exec and reaches the same errno report, so the child never runs
    // on processors it was not given.
    if (!pin || ::sched_setaffinity(0, sizeof cpus, &cpus) == 0) ::execvp(argv[0], argv.data());
    const int e = errno;
    (void)!::write(exec_fds[1], &e, sizeof e);
    ::_exit(127);
  }
  // The parent must drop its write ends: while it held exec_fds[1] the read below would never see
  // the end of a successful exec, and with pipe_fds[1] open ReadAll would never see the child's
  // output end.
  for (int fd : {pipe_fds[1], null_fd, log_fd, exec_fds[1]}) {
    if (fd >= 0) ::close(fd);
  }
  int exec_errno = 0;
  if (pid > 0) {
    ssize_t n;
    do {
      // Blocks until the exec is decided: 0 bytes mean the pipe was closed by a successful exec, a
      // full int is the errno of the failure.
      n = ::read(exec_fds[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) exec_errno = 0;
  }
  if (exec_fds[0] >= 0) ::close(exec_fds[0]);
  if (pid <= 0 || exec_errno != 0) {
    // A child whose exec failed is already exiting with 127; it is reaped here because pid_ was
    // never set for it.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return false;
  }
  pid_ = pid;
  // Stays -1 unless output goes to a pipe, which ReadLine and ReadAll take as nothing to read.
  out_ = pipe_fds[0];
  return true;
}

bool Child::ReadLine(std::string* line, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so output trickling in without a newline does not extend the
  // limit.
  const auto end = SteadyClock::now() + limit;
  for (;;) {
    // Buffered bytes are searched before the clock is looked at: if one read brought "a\nb\n", the
    // second call returns "b" without touching the pipe.
    if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    if (left <= 0ms) return false;
    pollfd pfd{out_, POLLIN, 0};
    // A time-out and an interrupted poll both go round again; the check of the time left ends the
    // loop.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // An unfinished last line stays in pending_, where a later ReadAll picks it up.
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool Child::ReadAll(std::string* out, std::chrono::milliseconds limit) {
  // Bytes ReadLine read past its last line come first, which keeps the output in order.
  out->append(pending_);
  pending_.clear();
  if (out_ < 0) return true;
  const auto end = SteadyClock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    // What has arrived by now stays in `out`.
    if (left <= 0ms) return false;
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

int Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = SteadyClock::now() + limit;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. It is asked before the deadline is
    // checked, so a limit of 0 still polls once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The kernel may reuse the number once the child is reaped, so it must not be signalled
      // again.
      pid_ = -1;
      return status;
    }
    if (SteadyClock::now() >= end) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

int Child::Stop(std::chrono::milliseconds grace, int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = Wait(grace);
  // Wait also returns -1 for no child, so pid_ is what shows that the process outlived the grace.
  if (status == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  return status;
}

ToolRun RunTool(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  ToolRun run;
  Child child;
  run.started = child.Start(args, Child::Output::kPipe);
  if (!run.started) return run;
  run.ended = child.ReadAll(&run.out, limit);
  if (!run.ended) {
    // The child is reaped here but `status` stays -1, which with `ended` false marks a run cut off
    // at the limit.
    child.Stop(0ms, SIGKILL);
    return run;
  }
  run.status = child.Wait(10s);
  return run;
}

std::optional<std::string> AwaitReady(Child& child, std::chrono::milliseconds limit) {
  std::string line;
  // The 6 below is the length of "READY " with its space: "READY 8080" gives "8080". On failure
  // the child is left running for the caller to stop.
  if (!child.ReadLine(&line, limit) || !line.starts_with("READY ")) return std::nullopt;
  return line.substr(6);
}

std::optional<std::string> StartServeChild(Child& child, const std::string& mode,
                                           std::chrono::milliseconds limit) {
  // The link is resolved here because under a prefix command /proc/self/exe would name that
  // command instead.
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  // VELLICOR_BENCH_SERVE_PREFIX (words split at spaces) runs the child under a profiler, which
  // may take ten times as long to start.
  std::vector<std::string> args;
  if (const char* prefix = std::getenv("VELLICOR_BENCH_SERVE_PREFIX")) {
    std::istringstream words(prefix);
    for (std::string w; words >> w;) args.push_back(w);
    limit *= 10;
  }
  args.push_back(self);
  args.push_back("--serve=" + mode);
  if (!child.Start(args, Child::Output::kPipe)) return std::nullopt;
  return AwaitReady(child, limit);
}

// Figures that cannot be read, as for a process that is gone, stay 0.
ProcFigures ReadProcFigures(pid_t pid) {
  ProcFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    auto field = [&](const char* name, int64_t* out) {
      const size_t len = std::strlen(name);
      // strtoll skips the padding after the name and stops before the unit, so "VmRSS:   2048 kB"
      // gives 2048.
      if (line.compare(0, len, name) == 0) *out = std::strtoll(line.c_str() + len, nullptr, 10);
    };
    field("Threads:", &f.threads);
    field("VmRSS:", &f.rss_kib);
    field("VmHWM:", &f.hwm_kib);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are counted from its closing ")".
  if (const size_t paren = all.rfind(')'); paren != std::string::npos) {
    // Skips ") " so that the first word read is field 3, the process state.
    std::istringstream rest(all.substr(paren + 2));
    std::string skip;
    // Fields 3..13 precede utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> skip;
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    // The fields count clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
    f.cpu_seconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return f;
}

double SelfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double MachineBusySeconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  double total = 0;
  double field = 0;
  // Stops after eight fields because the guest times that follow are already counted in user and
  // nice.
  for (int i = 0; i < 8 && stat >> field; ++i) {
    // user nice system idle iowait irq softirq steal
    if (i != 3 && i != 4) total += field;
  }
  return total / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

CpuMeter::CpuMeter(pid_t server)
    : server_(server),
      server_cpu_(server > 0 ? ReadProcFigures(server).cpu_seconds : 0),
      self_cpu_(SelfCpuSeconds()),
      machine_cpu_(MachineBusySeconds()) {}

// CPU seconds gained divided by elapsed seconds: 6 s of CPU over a 4 s run is 1.5 cores. The
// server must not have been reaped yet, as its figures would then read 0.
CpuMeter::Cores CpuMeter::Stop(double seconds) const {
  Cores c;
  if (server_ > 0) c.server_after = ReadProcFigures(server_);
  if (seconds <= 0) return c;
  if (server_ > 0) c.server = (c.server_after.cpu_seconds - server_cpu_) / seconds;
  c.self = (SelfCpuSeconds() - self_cpu_) / seconds;
  c.machine = (MachineBusySeconds() - machine_cpu_) / seconds;
  return c;
}

std::string FindTool(std::string_view name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (std::filesystem::exists(p)) return p.string();
  }
  return {};
}

std::string NginxConfigHead(const std::string& dir) {
  // In the foreground the master process stays the Child's own pid, so Stop and the destructor
  // reach it.
  std::string c = "daemon off;\nmaster_process on;\nworker_processes auto;\n";
  c += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log warn;\n";
  c += "events { worker_connections 4096; }\n";
  c += "http {\n  access_log off;\n  keepalive_requests 100000000;\n";
  // Files go out as nginx's users serve them: sendfile, and open descriptors kept between
  // requests (a cache hit or a static file then costs no open or stat of its own).
  c += "  sendfile on;\n  tcp_nopush on;\n";
  c += "  open_file_cache max=10000 inactive=60s;\n  open_file_cache_valid 60s;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += std::string("  ") + kind + "_temp_path " + dir + "/tmp;\n";
  }
  return c;
}

bool StartNginx(Child& child, const std::string& binary, const std::string& dir,
                const std::string& http, const std::vector<int>& ports) {
  std::filesystem::create_directories(dir + "/tmp");
  const std::string conf = dir + "/nginx.conf";
  // The temporary stream is closed at the end of this statement, so the whole configuration is
  // written before nginx starts. The "}" closes the http block.
  std::ofstream(conf) << NginxConfigHead(dir) << http << "}\n";
  if (!child.Start({binary, "-p", dir, "-c", conf}, Child::Output::kNull)) return false;
  for (int port : ports) {
    // Each port gets its own 10 s. On false nginx may still be running, and `child` still owns it.
    if (!WaitListening(port, 10s)) return false;
  }
  return true;
}

namespace {

// A transfer rate as wrk prints it ("123.45MB") in bytes.
double ParseRate(const std::string& text) {
  // stod stops at the unit, which is then taken as a power of 1024: "1.50KB" gives 1536.
  double v = std::stod(text);
  if (text.ends_with("GB")) return v * 1024 * 1024 * 1024;
  if (text.ends_with("MB")) return v * 1024 * 1024;
  if (text.ends_with("KB")) return v * 1024;
  return v;
}

}  // namespace

WrkResult RunWrk(const std::string& wrk, const WrkRun& run, const std::string& url) {
  // wrk refuses more threads than connections, so 8 threads with 4 connections run as -t4 -c4.
  std::vector<std::string> args = {
      wrk, "-t" + std::to_string(std::min(run.threads, run.connections)),
      "-c" + std::to_string(run.connections), "-d" + std::to_string(run.seconds) + "s"};
  if (run.timeout_s > 0) {
    args.push_back("--timeout");
    args.push_back(std::to_string(run.timeout_s) + "s");
  }
  for (const std::string& header : run.headers) {
    args.push_back("-H");
    args.push_back(header);
  }
  if (!run.script.empty()) {
    args.push_back("-s");
    args.push_back(run.script);
  }
  args.push_back(url);
  WrkResult r;
  // The extra 60 s leave room for start-up and the last replies. A tool that did not start gives
  // no output, and both rates stay -1.
  const ToolRun tool = RunTool(args, std::chrono::seconds(run.seconds + 60));
  std::istringstream lines(tool.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Requests/sec:")) r.rps = std::stod(line.substr(13));
    if (line.starts_with("Transfer/sec:")) {
      std::string v = line.substr(13);
      v.erase(0, v.find_first_not_of(' '));
      r.bytes_per_s = ParseRate(v);
    }
    if (line.find("Non-2xx") != std::string::npos ||
        line.find("Socket errors") != std::string::npos) {
      std::fprintf(stderr, "  wrk %s: %s\n", url.c_str(), line.c_str());
    }
  }
  return r;
}

std::string LoadAverage() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  return load;
}

void RaiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  // Raising the soft limit up to the hard one needs no privilege.
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Port 0 lets the kernel choose, and getsockname tells which it chose. Nothing holds the port
// after the close, so it should be used promptly. Returns -1 when a step fails.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Reading the kernel's tables opens no connection, so the server under test sees no probe. The
// IPv6 table is read too because a dual-stack listener appears only there.
bool IsListening(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // "  0: 0100007F:1F90 00000000:0000 0A ..." : local address, remote address, state.
      std::istringstream row(line);
      std::string slot, local, remote, state;
      row >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      // State 0A is LISTEN. Ports are in hexadecimal, so 1F90 is 8080; the address is not
      // compared.
      if (colon == std::string::npos || state != "0A") continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
    }
  }
  return false;
}

bool WaitListening(int port, std::chrono::milliseconds limit) {
  const auto end = SteadyClock::now() + limit;
  while (!IsListening(port)) {
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace vellicor::kelpbench
