// Child processes and /proc figures for the benchmark: the server under test and its peers
// (iperf3, redis) are started, watched and stopped from here.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::kelpbench {

// The processors of a list as `taskset -c` takes it ("4-7", "4,6,9-10") into `*set`; false when
// `text` is not such a list.
bool ParseCpuList(std::string_view text, cpu_set_t* set);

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
  // The next Start runs the child on the processors of `cpus` (a ParseCpuList list) rather than
  // on this process's; "" leaves it on this process's. Start fails on a list it cannot read.
  void RunOn(std::string cpus) { cpus_ = std::move(cpus); }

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
  std::string cpus_;
  std::string pending_;  // output read past the last line handed out
};

// A tool run to its end: its standard output and how it ended.
struct ToolRun {
  bool started = false;
  bool ended = false;  // it closed its output within the limit
  int status = -1;     // the wait status; -1 when it did not exit
  std::string out;
};
// Runs `args` and reads its standard output until the tool closes it or `limit` passes, then
// waits up to 10 s for its exit. A tool still writing at the limit is killed.
ToolRun RunTool(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// The child's first line of output within `limit` when it is "READY <words>": the words.
std::optional<std::string> AwaitReady(Child& child, std::chrono::milliseconds limit);
// This program started again as `child` with "--serve=<mode>" and its output on a pipe, once
// it printed its READY line: the words after READY.
std::optional<std::string> StartServeChild(Child& child, const std::string& mode,
                                           std::chrono::milliseconds limit);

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
// paths inside it, no access log, unbounded keep-alive, sendfile and open_file_cache on),
// ending inside the open "http {" block.
std::string NginxConfigHead(const std::string& dir);
// Starts nginx from `binary` as `child` on `dir` with NginxConfigHead(dir) followed by `http`,
// the inside of the "http {" block, which this closes; true once every one of `ports` listens.
bool StartNginx(Child& child, const std::string& binary, const std::string& dir,
                const std::string& http, const std::vector<int>& ports);

// One wrk run.
struct WrkRun {
  int threads = 1;  // held to `connections`
  int connections = 1;
  int seconds = 5;
  std::vector<std::string> headers;  // "Name: value"
  std::string script;                // a Lua script's path, or empty
  int timeout_s = 0;                 // a request's time-out; 0: wrk's own
};
struct WrkResult {
  double rps = -1;          // -1: not reported
  double bytes_per_s = -1;  // -1: not reported
};
// Runs `wrk` on `url`; lines about non-2xx replies and socket errors go to standard error.
WrkResult RunWrk(const std::string& wrk, const WrkRun& run, const std::string& url);
// The first line of /proc/loadavg.
std::string LoadAverage();

// Raises this process's open-file limit to its hard limit (many connections at once).
void RaiseFileLimit();

// Whether some socket listens on `port` of the IPv4 loopback or any address (/proc/net/tcp).
bool IsListening(int port);
// Polls IsListening until it holds or `limit` passes.
bool WaitListening(int port, std::chrono::milliseconds limit);

}  // namespace vellicor::kelpbench
