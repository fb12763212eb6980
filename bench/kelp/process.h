// Child processes and /proc figures for the benchmark: the server under test and its peers
// (iperf3, redis) are started, watched and stopped from here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::kelpbench {

// A child process. It dies with the benchmark (parent-death signal) and is killed and reaped
// on destruction if it is still there. Used from one thread.
class Child {
 public:
  enum class Output { kPipe, kNull, kFile };

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts args[0] (looked up on PATH when it has no "/"). Standard output goes to a pipe that
  // ReadLine/ReadAll read, to /dev/null, or to `log_path`; standard error goes to `log_path`
  // when it is set, else to /dev/null. False when the program cannot be started.
  bool Start(const std::vector<std::string>& args, Output out, const std::string& log_path = "");

  // One line of standard output without its newline; false at end of output or when `limit`
  // passes first.
  bool ReadLine(std::string* line, std::chrono::milliseconds limit);
  // Appends standard output to `out` until the child closes it; false when `limit` passes
  // first.
  bool ReadAll(std::string* out, std::chrono::milliseconds limit);

  // Waits for the exit within `limit`; the wait status, or -1 when the child is still running.
  int Wait(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL when it has not exited within `grace`. Returns the wait status.
  int Stop(std::chrono::milliseconds grace, int sig = 15);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;  // output read past the last line handed out
};

// The named process's figures from /proc/<pid>/status and /proc/<pid>/stat.
struct ProcFigures {
  int64_t threads = 0;
  int64_t rss_kib = 0;
  int64_t hwm_kib = 0;
  double cpu_seconds = 0;  // user + system
};
ProcFigures ReadProcFigures(pid_t pid);

// User + system CPU seconds of this process.
double SelfCpuSeconds();
// CPU seconds the whole machine has been busy (all of /proc/stat but idle and iowait).
double MachineBusySeconds();

// Cores used between construction and Stop by the server (when `server` > 0), this process and
// the whole machine, the last showing what else competed for the cores.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t server = -1);
  struct Cores {
    double server = 0;
    double self = 0;
    double machine = 0;
    ProcFigures server_after;
  };
  Cores Stop(double seconds) const;

 private:
  pid_t server_;
  double server_cpu_ = 0;
  double self_cpu_ = 0;
  double machine_cpu_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int FreePort();
// The path of a peer tool in /usr/sbin, /usr/bin, /usr/local/sbin or /usr/local/bin; "" when
// it is in none of them.
std::string FindTool(std::string_view name);
// The start of an nginx configuration for a benchmark peer in `dir` (pid, error log and temp
// paths inside it, no access log, unbounded keep-alive), ending inside the open "http {" block.
std::string NginxConfigHead(const std::string& dir);
// Raises this process's open-file limit to its hard limit (many connections at once).
void RaiseFileLimit();

// Whether some socket listens on `port` of the IPv4 loopback or any address (/proc/net/tcp).
bool IsListening(int port);
// Polls IsListening until it holds or `limit` passes.
bool WaitListening(int port, std::chrono::milliseconds limit);

}  // namespace vellicor::kelpbench
