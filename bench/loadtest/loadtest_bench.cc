// The load test as a macro benchmark: one agent, two load-test clients and the coordinator, all
// started from here as the executable's own commands on the loopback interface.
//
//   loadtest_bench [--binary PATH] [--dir DIR] [--items N] [--span S] [--timeout S]
//                  [--clients N] [--keep]
//
// The agent is `register kelpv2` and `tool wrun` on a fresh persist directory with free ports;
// the clients are `tool load-test-client 127.0.0.1:<free port>`; the settings file is written by
// `tool load-test --create` and then edited here. Two coordinator runs:
//   1. the put phase of --items items (default sizes), then auto-scaling from one get job
//      (GetJobs -1) until the first get error or the span: the put and get rates and the number
//      of get jobs when the first error came (the capacity knee);
//   2. puts skipped, one get job (GetJobs 1) over the same items: the rate of a single editor.
// Each run must exit with 0 and log "put jobs complete" (first run) and "get jobs complete".
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/kelp/flags.h"
#include "bench/kelp/process.h"

namespace vellicor::loadtestbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelpbench::Child;
using nlohmann::json;
using nlohmann::ordered_json;

struct Options {
  std::string binary = VELLICOR_AGENT_BINARY;
  std::string dir;
  int64_t items = 2000;
  int64_t span_s = 60;
  int64_t timeout_s = 2;
  int64_t clients = 2;
  bool keep = false;
};

Options Parse(int argc, char** argv) {
  Options o;
  o.dir = fs::temp_directory_path().string();
  kelpbench::Flags("loadtest_bench",
                   "loadtest_bench [--binary PATH] [--dir DIR] [--items N] [--span S]\n"
                   "                      [--timeout S] [--clients N] [--keep]")
      .Text("--binary", &o.binary)
      .Text("--dir", &o.dir)
      .Number("--items", &o.items)
      .Number("--span", &o.span_s)
      .Number("--timeout", &o.timeout_s)
      .Number("--clients", &o.clients)
      .Switch("--keep", &o.keep)
      .Parse(argc, argv);
  return o;
}

// The exit code of a wait status; -1 when the process did not exit by itself.
int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Runs one short command to its end; false, with its log's end on standard error, unless it
// exits with 0.
bool RunCommand(const std::vector<std::string>& args, const fs::path& log) {
  Child c;
  if (!c.Start(args, Child::Output::kFile, log.string())) {
    fmt::print(stderr, "cannot start {}\n", args[0]);
    return false;
  }
  const int code = ExitCode(c.Wait(120s));
  if (code == 0) return true;
  std::ifstream in(log);
  fmt::print(stderr, "{} {} exited with {}:\n{}\n", args[1], args.size() > 2 ? args[2] : "", code,
             std::string(std::istreambuf_iterator<char>(in), {}));
  return false;
}

// The figures of one coordinator run, taken from its log lines.
struct RunFigures {
  std::optional<json> put_complete, get_complete, autoscaling_done;
  int64_t error_lines = 0;  // lines at error level
};

RunFigures ReadLog(const fs::path& log) {
  RunFigures f;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    const std::string msg = j.value("msg", "");
    if (j.value("level", "") == "error") ++f.error_lines;
    if (msg == "put jobs complete") f.put_complete = j;
    if (msg == "get jobs complete") f.get_complete = j;
    if (msg == "auto-scaling done") f.autoscaling_done = j;
  }
  return f;
}

double Num(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

void PrintPhase(const char* name, const json& j, bool with_missing) {
  fmt::print(
      "  {:<4} {:>9.0f} requests, {:>9.0f} ok, {:>6.0f} errors{} in {:>6.1f} s: {:>8.1f} ok/s, "
      "{:>8.2f} MB/s\n",
      name, Num(j, "count"), Num(j, "success_count"), Num(j, "error_count"),
      with_missing ? fmt::format(", {:>6.0f} missing", Num(j, "missing_count")) : "",
      Num(j, "elapsed"), Num(j, "success_count_persec"), Num(j, "byte_count_persec") / 1e6);
}

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {}

  int Run() {
    std::string tmpl = (fs::path(o_.dir) / "loadtest-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      fmt::print(stderr, "cannot make a directory under {}\n", o_.dir);
      return 1;
    }
    root_ = tmpl;
    const int code = RunAll();
    StopAll();
    if (o_.keep || code != 0) {
      fmt::print("logs and data kept in {}\n", root_.string());
    } else {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
    return code;
  }

 private:
  int RunAll() {
    // No analytics events leave the machine from a benchmark.
    ::setenv("VELLICOR_PLEXON_DISABLE", "true", 1);
    if (!StartAgent() || !StartClients()) return 1;
    const unsigned cores = std::thread::hardware_concurrency();
    fmt::print("loadtest_bench: {} cores, {} clients, {} items, span {} s, request time-out {} s\n",
               cores, o_.clients, o_.items, o_.span_s, o_.timeout_s);

    const auto scaled = RunCoordinator("autoscale", -1, false);
    if (!scaled || !scaled->put_complete) return 1;
    fmt::print("auto-scaling run (GetJobs -1):\n");
    PrintPhase("put", *scaled->put_complete, false);
    PrintPhase("get", *scaled->get_complete, true);
    const double get_errors = Num(*scaled->get_complete, "error_count");
    const double launched = Num(*scaled->get_complete, "get_job_count");
    if (get_errors > 0 && scaled->autoscaling_done) {
      // The auto-scaler stops at the first reported get error, so its count is the number of
      // concurrent editors the server carried before it failed one request.
      fmt::print("  knee: first get error with {:.0f} get jobs launched\n",
                 Num(*scaled->autoscaling_done, "get_job_count"));
    } else {
      fmt::print("  knee: not reached; no get error within the span ({:.0f} get jobs launched)\n",
                 launched);
    }

    const auto single = RunCoordinator("single", 1, true);
    if (!single) return 1;
    fmt::print("one get job (GetJobs 1, puts skipped):\n");
    PrintPhase("get", *single->get_complete, true);
    return 0;
  }

  bool StartAgent() {
    const fs::path persist = root_ / "agent";
    fs::create_directories(persist);
    if (!RunCommand({o_.binary, "register", "kelpv2", "--persist", persist.string()},
                    root_ / "register.log")) {
      return false;
    }
    const int http = kelpbench::FreePort();
    pb_port_ = kelpbench::FreePort();
    if (!agent_.Start(
            {o_.binary, "tool", "wrun", "--persist", persist.string(), "--http-port",
             std::to_string(http), "--protobuf-port", std::to_string(pb_port_), "--log-stdout"},
            Child::Output::kFile, (root_ / "agent.log").string()) ||
        !kelpbench::WaitListening(pb_port_, 60s)) {
      fmt::print(stderr, "the agent did not start; see {}\n", (root_ / "agent.log").string());
      return false;
    }
    return true;
  }

  bool StartClients() {
    for (int64_t i = 0; i < o_.clients; ++i) {
      const int port = kelpbench::FreePort();
      const fs::path log = root_ / fmt::format("client-{}.log", i);
      auto& c = clients_.emplace_back(std::make_unique<Child>());
      if (!c->Start({o_.binary, "tool", "load-test-client", fmt::format("127.0.0.1:{}", port)},
                    Child::Output::kFile, log.string()) ||
          !kelpbench::WaitListening(port, 30s)) {
        fmt::print(stderr, "load-test client {} did not start; see {}\n", i, log.string());
        return false;
      }
      client_addrs_.push_back(fmt::format("127.0.0.1:{}", port));
    }
    return true;
  }

  // One coordinator run on a settings file made by --create and edited here; nothing when it
  // fails or lacks its closing lines.
  std::optional<RunFigures> RunCoordinator(const std::string& name, int64_t get_jobs,
                                           bool skip_puts) {
    const fs::path cfg = root_ / (name + ".cfg");
    if (!RunCommand({o_.binary, "tool", "load-test", "--create", cfg.string()},
                    root_ / (name + "-create.log"))) {
      return std::nullopt;
    }
    ordered_json settings;
    {
      std::ifstream in(cfg);
      settings = ordered_json::parse(in, nullptr, false);
    }
    if (!settings.is_object()) {
      fmt::print(stderr, "{} is no JSON object\n", cfg.string());
      return std::nullopt;
    }
    settings["Name"] = "bench-" + name;
    settings["Clients"] = client_addrs_;
    settings["Target"] = fmt::format("127.0.0.1:{}", pb_port_);
    settings["Span"] = fmt::format("{}s", o_.span_s);
    settings["NamespacePrefixes"] = std::vector<std::string>{"bench"};
    settings["ItemCount"] = o_.items;
    settings["RequestTimeout"] = fmt::format("{}s", o_.timeout_s);
    settings["SkipPuts"] = skip_puts;
    settings["GetJobs"] = get_jobs;
    std::ofstream(cfg) << settings.dump(4) << "\n";

    const fs::path log = root_ / (name + ".log");
    Child coordinator;
    if (!coordinator.Start({o_.binary, "tool", "load-test", cfg.string()}, Child::Output::kNull,
                           log.string())) {
      fmt::print(stderr, "cannot start the coordinator\n");
      return std::nullopt;
    }
    // Puts and gets each run for at most the span; auto-scaled jobs started late in the span
    // run one span more.
    const auto limit = std::chrono::seconds(4 * o_.span_s + 120);
    const int status = coordinator.Wait(limit);
    const int code = status < 0 ? -1 : ExitCode(status);
    if (status < 0) coordinator.Stop(10s, SIGINT);
    RunFigures f = ReadLog(log);
    if (code != 0 || !f.get_complete || (!skip_puts && !f.put_complete)) {
      fmt::print(stderr,
                 "coordinator run {} exited with {} (put complete: {}, get complete: {}); "
                 "see {}\n",
                 name, code, f.put_complete.has_value(), f.get_complete.has_value(), log.string());
      return std::nullopt;
    }
    if (f.error_lines > 0) {
      fmt::print("  ({} error lines in {})\n", f.error_lines, log.string());
    }
    return f;
  }

  void StopAll() {
    for (auto& c : clients_) c->Stop(10s);
    clients_.clear();
    agent_.Stop(30s, SIGINT);
  }

  const Options o_;
  fs::path root_;
  Child agent_;
  int pb_port_ = 0;
  std::vector<std::unique_ptr<Child>> clients_;
  std::vector<std::string> client_addrs_;
};

}  // namespace
}  // namespace vellicor::loadtestbench

int main(int argc, char** argv) {
  return vellicor::loadtestbench::Bench(vellicor::loadtestbench::Parse(argc, argv)).Run();
}
