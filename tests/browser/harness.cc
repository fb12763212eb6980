// dashboard_harness: the plain HTTP service of the agent, alone, for the dashboard's browser
// tests. It lays out a fresh persist directory (settings file, an agent log of 2,100 records
// with some lines that are no JSON), answers the configuration-update callback as the agent
// does (apply, save, restart reasons from the difference to the running settings), serves
// /metrics from a text the driver switches, and on a restart request serves a second instance
// on the saved HTTPPort a moment later, as a restarted agent would.
//
// Driven over standard input, one command a line, each answered "ok" (or "error: ...") on
// standard output:
//   metrics loading|ready|later   the metrics text: free disk 0, full figures, a newer version
//   accounts on|off               the dashboard accounts file with login "admin" / "s3cret"
//   restarts up|down              whether a restart serves again (down: it never comes back)
//   quit                          (also at end of input)
// Events on standard output: "listening <base URL> <persist dir>" first, then "restart
// requested" and "restarted <base URL>".
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashboardembed/fs.h"
#include "internal/config/config.h"
#include "internal/httpservice/service.h"
#include "internal/localaccounts/accounts.h"
#include "internal/metrics/help.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/agent_http.h"
#include "product/product.h"

namespace vellicor::browsertest {
namespace {

std::mutex out_mu;  // one line at a time on standard output

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

// The metrics source the driver switches between.
class MetricsText : public mhttp::Handler {
 public:
  void Set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  void ServeHTTP(mhttp::ResponseWriter& w, mhttp::Request&) override {
    std::string text;
    {
      std::lock_guard lock(mu_);
      text = text_;
    }
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    (void)w.WriteString(text);
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The instrumentation of the agent, with the metrics page answered from MetricsText.
class Instrumentation : public i15n::I15N {
 public:
  Instrumentation(std::shared_ptr<i15n::I15N> real, std::shared_ptr<MetricsText> metrics)
      : real_(std::move(real)), metrics_(std::move(metrics)) {}
  std::shared_ptr<i15n::Counter> Counter(const std::string& c, const std::string& n) override {
    return real_->Counter(c, n);
  }
  std::shared_ptr<i15n::Counters> Counters(const std::string& c, const std::string& n,
                                           const std::vector<std::string>& l) override {
    return real_->Counters(c, n, l);
  }
  const std::string& EnvironmentType() const override { return real_->EnvironmentType(); }
  std::shared_ptr<i15n::Gauge> Gauge(const std::string& c, const std::string& n) override {
    return real_->Gauge(c, n);
  }
  std::shared_ptr<const mhttp::Logger> HTTPLogger(const std::string& c,
                                                  const std::string& n) override {
    return real_->HTTPLogger(c, n);
  }
  mlog::Logger Logger() override { return real_->Logger(); }
  std::shared_ptr<mhttp::Handler> MetricsHTTPHandler() const override { return metrics_; }
  const std::string& Namespace() const override { return real_->Namespace(); }
  std::shared_ptr<i15n::Throughput> Throughput(const std::string& c,
                                               const std::string& n) override {
    return real_->Throughput(c, n);
  }
  std::vector<std::shared_ptr<i15n::Throughput>> Throughputs() override {
    return real_->Throughputs();
  }
  const i15n::Registry& MetricsRegistry() const override { return real_->MetricsRegistry(); }

 private:
  std::shared_ptr<i15n::I15N> real_;
  std::shared_ptr<MetricsText> metrics_;
};

std::string MetricsFigures(bool ready, const std::string& version) {
  std::string t;
  auto add = [&t](const std::string& name, const std::string& value) {
    t += "# TYPE " + name + " gauge\n" + name + " " + value + "\n";
  };
  t += "# HELP ksv_agent_info General information.\n# TYPE ksv_agent_info gauge\n";
  t += "ksv_agent_info{agent_id=\"harness\",version=\"" + version + "\"} 1\n";
  add("ksv_agent_sys_disk_bytes_free", ready ? "4e+11" : "0");
  add("ksv_agent_sys_disk_bytes_total", "1e+12");
  add("ksv_agent_sys_disk_bytes_used", "6e+11");
  add("ksv_agent_cache_bytes_stored", "2.5e+11");
  add("ksv_agent_sys_cpu_percent", "12.346");
  add("ksv_agent_sys_cpu_process_percent", "3.1");
  add("ksv_agent_cache_bytes_in", "1.5e+09");
  add("ksv_agent_cache_bytes_out", "2.4e+12");
  add("ksv_agent_download_seconds", "43381");
  add("ksv_agent_downstream_bytes_out_persec", "4e+08");
  add("ksv_agent_download_saved_seconds", "90061");
  add("ksv_agent_cache_files_evicted", "18234");
  add("ksv_agent_cache_bytes_evicted", "4.2e+09");
  return t;
}

// 2,100 log records, with a line that is no JSON after every 100th and an empty line at the end.
std::string AgentLog() {
  std::string log;
  for (int i = 0; i < 2100; ++i) {
    log += "{\"level\":\"info\",\"ts\":\"2026-12-15T10:00:00.000+00:00\",\"msg\":\"record " +
           std::to_string(i) + "\",\"component\":\"harness\",\"n\":" + std::to_string(i) + "}\n";
    if (i % 100 == 99) log += "not a record " + std::to_string(i) + " {\n";
  }
  return log + "\n";
}

class Harness {
 public:
  Harness() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "dashboard-harness.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto c = config::GetConfigAs(dir_, product::DefaultFileName(), false);
    if (!c) throw std::runtime_error(c.error().Text());
    c->LastUsedIP = "127.0.0.1";
    c->TandrelEnabled = false;
    if (merrors::Error err = config::DecodeSettings(*c, R"({"MaintenanceStart":"02:30"})")) {
      throw std::runtime_error(err.Text());
    }
    if (merrors::Error err = c->Save()) throw std::runtime_error(err.Text());
    running_ = std::make_shared<const config::Config>(c->Clone());
    saved_ = c->Clone();
    const std::string log_dir = mfilepath::JoinPath(dir_, saved_.LogDir);
    std::filesystem::create_directories(log_dir);
    std::ofstream(log_dir + "/" + std::string(product::ProductSlug()) + ".log", std::ios::binary)
        << AgentLog();
    metrics_->Set(MetricsFigures(true, "9.8.7"));
  }

  ~Harness() {
    for (auto& s : served_) s.service->Close();
    for (auto& s : served_) s.thread.join();
    shutdown_.Close();
    if (restarter_.joinable()) restarter_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Serves an instance on `listen`; its base URL.
  std::string Serve(const std::string& listen) {
    auto l = mnet::Listen(listen);
    if (!l) throw std::runtime_error(l.error().Text());
    const std::string addr = (*l)->Addr();
    const int64_t port = std::stoll(addr.substr(addr.rfind(':') + 1));
    httpservice::Config sc;
    sc.MasterShutdownChan = shutdown_;
    sc.PersistPath = dir_;
    sc.Instrm = std::make_shared<Instrumentation>(
        i15n::New("ksv_agent", mlog::Logger(), "test", "", metrics::HelpMap()), metrics_);
    sc.AgentCfg = running_;
    sc.DefaultClient = product::NewDefaultClient();
    sc.Ports = {port};
    sc.ConfigUpdate = [this](std::function<void(config::Config&)> fn, std::string) {
      std::lock_guard lock(mu_);
      fn(saved_);
      return saved_.Save();
    };
    sc.RestartReasons = [this] {
      std::lock_guard lock(mu_);
      return running_->RestartReasons(saved_);
    };
    auto service = httpservice::NewStandardHTTPService(std::move(sc));
    std::lock_guard lock(served_mu_);
    served_.push_back({service, std::thread([service, l = *l] { (void)service->Serve(l); })});
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // Waits for the restart route's signal; then, like a restarted agent, serves on the saved
  // HTTPPort after a pause in which that port answers nothing.
  void WatchRestarts() {
    restarter_ = std::thread([this] {
      while (shutdown_.Recv()) {
        Say("restart requested");
        int64_t port;
        {
          std::lock_guard lock(mu_);
          port = saved_.HTTPPort;
        }
        if (port == 0 || restarts_down_) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        try {
          Say("restarted " + Serve("127.0.0.1:" + std::to_string(port)));
        } catch (const std::exception& e) {
          Say(std::string("restart failed: ") + e.what());
        }
      }
    });
  }

  std::string Command(const std::string& line) {
    if (line == "metrics loading") {
      metrics_->Set(MetricsFigures(false, "9.8.7"));
    } else if (line == "metrics ready") {
      metrics_->Set(MetricsFigures(true, "9.8.7"));
    } else if (line == "metrics later") {
      metrics_->Set(MetricsFigures(true, "9.8.8"));
    } else if (line == "accounts on") {
      localaccounts::Accounts a;
      if (merrors::Error err = a.GetOrAdd("admin").SetPassword("s3cret"))
        return "error: " + err.Text();
      if (merrors::Error err =
              a.Write(mfilepath::Join({dir_, product::DefaultDashboardAccountFileName()}))) {
        return "error: " + err.Text();
      }
    } else if (line == "restarts up" || line == "restarts down") {
      restarts_down_ = line == "restarts down";
    } else if (line == "accounts off") {
      std::filesystem::remove(mfilepath::Join({dir_, product::DefaultDashboardAccountFileName()}));
    } else {
      return "error: unknown command " + line;
    }
    return "ok";
  }

  const std::string& dir() const { return dir_; }

 private:
  struct Instance {
    std::shared_ptr<httpservice::Standard> service;
    std::thread thread;
  };
  std::string dir_;
  std::shared_ptr<MetricsText> metrics_ = std::make_shared<MetricsText>();
  std::mutex mu_;  // guards saved_
  std::shared_ptr<const config::Config> running_;
  config::Config saved_;
  rollcall::SignalChan shutdown_{1};
  std::thread restarter_;
  std::atomic<bool> restarts_down_{false};
  std::mutex served_mu_;  // guards served_
  std::vector<Instance> served_;
};

}  // namespace
}  // namespace vellicor::browsertest

int main() {
  using vellicor::browsertest::Harness;
  using vellicor::browsertest::Say;
  vellicor::product::Init();
  if (vellicor::merrors::Error err = vellicor::dashboardembed::Unpack()) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  try {
    Harness h;
    Say("listening " + h.Serve("127.0.0.1:0") + " " + h.dir());
    h.WatchRestarts();
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "quit") break;
      Say(h.Command(line));
    }
  } catch (const std::exception& e) {
    std::cerr << "dashboard_harness: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
