/*
 * Runs the updater against scripted host statistics and a fake clock, so that each gauge has a
 * known value. The harness wires both into a real instrumentation object; a test adjusts the
 * script first, then makes a pass, which runs the updater on a second thread while the test moves
 * the clock. Results are read back as gauge values, rendered text or counted error lines. The
 * interface name mapping and the address match are tested directly as well.
 */
#include "internal/metrics/updater.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/config/config.h"
#include "internal/metrics/help.h"
#include "internal/sys/stats.h"
#include "pkg/i15n/exposition.h"
#include "pkg/i15n/i15n.h"
#include "pkg/i15n/test_util.h"
#include "pkg/mconc/clock.h"
#include "product/product.h"

namespace vellicor::metrics {
namespace {

// Scripted statistics: each query answers its field, or fails with its error when set. The two
// CPU queries answer `first` until the clock has moved and `second` after.
class FakeStats : public sys::Stats {
 public:
  merrors::Result<double> ProcessCPUSeconds(pid_t) override {
    // The samplers query from several tasks at once, so the script is read under the lock.
    std::lock_guard lock(mu_);
    // A scripted failure already hits the first reading, so the sampler leaves before it sleeps;
    // Pass counts its sleepers on that basis.
    if (fail.contains("process")) return merrors::Fail(fail["process"]);
    return Moved() ? process_second : process_first;
  }
  merrors::Result<int> LogicalCPUs() override { return Answer("cpus", cpus); }
  merrors::Result<sys::CPUTimes> CPUTimes() override {
    std::lock_guard lock(mu_);
    if (fail.contains("cputimes")) return merrors::Fail(fail["cputimes"]);
    return Moved() ? times_second : times_first;
  }
  merrors::Result<sys::DiskUsage> Disk(const std::string& path) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so the path is known for a failing query too.
    disk_paths.push_back(path);
    if (fail.contains("disk")) return merrors::Fail(fail["disk"]);
    return disk;
  }
  merrors::Result<sys::LoadAverage> Load() override { return Answer("load", load); }
  merrors::Result<sys::Memory> Memory() override { return Answer("memory", memory); }
  merrors::Result<std::vector<sys::NetCounters>> Net() override { return Answer("net", net); }
  merrors::Result<std::vector<std::string>> InterfaceAddrs(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = addrs.find(name);
    // An unknown name is an error, unlike an interface that exists but has no address, such as
    // docker0 below.
    if (it == addrs.end()) return merrors::Fail(merrors::New("no such network interface"));
    return it->second;
  }

  // Takes the lock itself, so a caller must not hold mu_ already: the mutex is not recursive.
  template <class T>
  merrors::Result<T> Answer(const std::string& what, const T& value) {
    std::lock_guard lock(mu_);
    if (fail.contains(what)) return merrors::Fail(fail[what]);
    return value;
  }

  // Without a clock the first reading stands. The comparison is strict, so a query at the start
  // time still gets the first one.
  bool Moved() { return clock != nullptr && clock->Now() > start; }

  std::mutex mu_;
  mconc::Clock* clock = nullptr;
  mconc::TimePoint start;
  // Keyed by the query names used above. A misspelt key makes nothing fail, and entries have to be
  // in place before the pass starts, because Pass reads the map without the lock.
  std::map<std::string, merrors::Error> fail;
  // The rise of 1.5 CPU seconds over one second on 4 CPUs is what the 37.5 percent in the first
  // test comes from.
  double process_first = 10, process_second = 11.5;
  int cpus = 4;
  // A quarter of the machine busy between the two readings.
  sys::CPUTimes times_first{.user = 100,
                            .system = 50,
                            .idle = 800,
                            .nice = 1,
                            .iowait = 2,
                            .irq = 3,
                            .softirq = 4,
                            .steal = 5,
                            .guest = 6,
                            .guestnice = 7};
  // Against the first reading user grows by 30 and idle by 90 while the rest stands still, so 30
  // of 120 jiffies are busy, which is 25 percent.
  sys::CPUTimes times_second{.user = 130,
                             .system = 50,
                             .idle = 890,
                             .nice = 1,
                             .iowait = 2,
                             .irq = 3,
                             .softirq = 4,
                             .steal = 5,
                             .guest = 6,
                             .guestnice = 7};
  // Free is not total less used (1000 - 600 is 400, not 300), so a gauge computed from the other
  // two would fail the test.
  sys::DiskUsage disk{1000, 600, 300, 50, 20, 30};
  sys::LoadAverage load{0.5, 1.25, 2};
  sys::Memory memory{.total = 8000, .used = 5000, .available = 2500};
  // The eight counters of an interface all differ, so a gauge fed from the wrong field shows up.
  // In order: bytes sent and received, packets sent and received, errors in and out, drops in and
  // out.
  std::vector<sys::NetCounters> net = {
      {"lo", 1, 2, 3, 4, 5, 6, 7, 8},
      {"Ethernet 2", 11, 12, 13, 14, 15, 16, 17, 18},
      {"docker0", 21, 22, 23, 24, 25, 26, 27, 28},
  };
  std::map<std::string, std::vector<std::string>> addrs = {
      {"lo", {"127.0.0.1/8", "::1/128"}},
      {"Ethernet 2", {"10.0.0.12/24", "fe80::1/64"}},
      {"docker0", {}},
  };
  std::vector<std::string> disk_paths;
};

class UpdaterHarness {
 public:
  explicit UpdaterHarness(std::string last_ip = "10.0.0.1", std::string cache_dir = "/cache",
                          std::string persisted = "") {
    instrm = i15n::New("ksv_agent", lines.Logger(), "test", persisted, HelpMap());
    auto cfg = std::make_shared<config::Config>();
    cfg->LastUsedIP = std::move(last_ip);
    cfg->CacheDir = std::move(cache_dir);
    stats->clock = &clock;
    // The scripted CPU readings change once the clock is later than this time, so it has to be the
    // clock's value before the pass.
    stats->start = clock.Now();
    updater =
        NewStandardUpdater({.Instrm = instrm, .AgentCfg = cfg, .Stats = stats, .Clock = &clock});
  }

  // One pass; the two one-second measurements run on the fake clock.
  void Pass() {
    // Run blocks until its sleeping samplers wake, and only this thread moves the clock, so the
    // pass needs a thread of its own.
    std::thread pass([&] { EXPECT_FALSE(updater->Run(rollcall::SignalChan(1))); });
    // Two samplers sleep in a healthy pass. One whose first query fails never gets that far: with
    // "process" failing, 2 - 1 leaves one to wait for. A failing "cpus" query comes after the
    // sleep and changes nothing here.
    const size_t sleepers = 2 - stats->fail.count("process") - stats->fail.count("cputimes");
    // Moving the clock before the samplers are asleep would let one take its first reading late
    // and then sleep with nobody left to wake it.
    ASSERT_TRUE(clock.AwaitTimers(sleepers));
    clock.Advance(std::chrono::seconds(1));
    pass.join();
  }

  double G(const std::string& component, const std::string& name) {
    return instrm->Gauge(component, name)->Read();
  }
  std::string Text() { return *i15n::RenderRegistry(instrm->MetricsRegistry()); }
  size_t ErrorLines() {
    size_t n = 0;
    // Adds 1 for each line whose JSON text carries the error level; the comparison converts to 0
    // or 1.
    for (const auto& l : lines.Get()) n += l.find("\"level\":\"error\"") != std::string::npos;
    return n;
  }

  i15n::testutil::Lines lines;
  mconc::FakeClock clock;
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
  std::shared_ptr<i15n::I15N> instrm;
  std::shared_ptr<Updater> updater;
};

TEST(UpdaterTest, PassSetsEveryGauge) {
  UpdaterHarness h;
  h.Pass();
  // 1.5 s of CPU over 1 s on 4 CPUs.
  EXPECT_DOUBLE_EQ(h.G("sys_cpu", "process_percent"), 150.0 / 4);
  EXPECT_DOUBLE_EQ(h.G("sys_cpu", "percent"), 25);
  // The CPU-times sampler read one of the scripted readings; the total follows its formula.
  const sys::CPUTimes& t =
      h.G("sys_cpu", "user_jiffies") == 100 ? h.stats->times_first : h.stats->times_second;
  EXPECT_DOUBLE_EQ(h.G("sys_cpu", "idle_jiffies"), t.idle);
  EXPECT_DOUBLE_EQ(h.G("sys_cpu", "guestnice_jiffies"), 7);
  double kinds = 0;
  for (const char* k :
       {"user", "system", "idle", "nice", "iowait", "softirq", "steal", "guest", "guestnice"}) {
    kinds += h.G("sys_cpu", std::string(k) + "_jiffies");
  }
  // The sum above lacks interrupt time, which has no gauge, and includes both guest kinds, which
  // the total leaves out. For the first reading that is 975 + 3 - 6 - 7 = 965.
  EXPECT_DOUBLE_EQ(h.G("sys_cpu", "total_jiffies"), kinds + t.irq - t.guest - t.guestnice);
  EXPECT_EQ(h.G("sys_disk", "bytes_total"), 1000);
  EXPECT_EQ(h.G("sys_disk", "bytes_used"), 600);
  EXPECT_EQ(h.G("sys_disk", "bytes_free"), 300);
  EXPECT_EQ(h.G("sys_disk", "inodes_total"), 50);
  EXPECT_EQ(h.G("sys_disk", "inodes_used"), 20);
  EXPECT_EQ(h.G("sys_disk", "inodes_free"), 30);
  EXPECT_EQ(h.G("sys_load", "1"), 0.5);
  EXPECT_EQ(h.G("sys_load", "5"), 1.25);
  EXPECT_EQ(h.G("sys_load", "15"), 2);
  EXPECT_EQ(h.G("sys_mem", "bytes_total"), 8000);
  EXPECT_EQ(h.G("sys_mem", "bytes_used"), 5000);
  EXPECT_EQ(h.G("sys_mem", "bytes_free"), 2500);
  // Only the interface that carries 10.0.0.1 (as 10.0.0.12/24) has network gauges.
  const std::string text = h.Text();
  EXPECT_NE(text.find("ksv_agent_sys_net_ethernet_2_bytes_out 11\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ksv_agent_sys_net_ethernet_2_bytes_in 12\n"), std::string::npos);
  EXPECT_NE(text.find("ksv_agent_sys_net_ethernet_2_packets_out 13\n"), std::string::npos);
  EXPECT_NE(text.find("ksv_agent_sys_net_ethernet_2_packets_in 14\n"), std::string::npos);
  EXPECT_NE(text.find("ksv_agent_sys_net_ethernet_2_errors_in 15\n"), std::string::npos);
  EXPECT_NE(text.find("ksv_agent_sys_net_ethernet_2_errors_out 16\n"), std::string::npos);
  EXPECT_NE(text.find("ksv_agent_sys_net_ethernet_2_drop_in 17\n"), std::string::npos);
  EXPECT_NE(text.find("ksv_agent_sys_net_ethernet_2_drop_out 18\n"), std::string::npos);
  EXPECT_EQ(text.find("sys_net_lo"), std::string::npos);
  EXPECT_EQ(text.find("sys_net_docker0"), std::string::npos);
  // A single entry also shows that the disk is queried once per pass.
  EXPECT_EQ(h.stats->disk_paths, std::vector<std::string>{"/cache"});
  EXPECT_EQ(h.ErrorLines(), 0u) << h.lines.All();
}

TEST(UpdaterTest, NetworkSelection) {
  struct Case {
    std::string name, last_ip;
    std::vector<std::string> present, absent;
  };
  // With an empty address lo and Ethernet 2 both match, but docker0 stays out because it has no
  // address to search in.
  const Case cases[] = {
      {"empty address: every interface with an address",
       "",
       {"sys_net_lo_bytes_out 1\n", "sys_net_ethernet_2_bytes_out 11\n"},
       {"sys_net_docker0"}},
      {"no interface carries it", "192.168.7.7", {}, {"sys_net_"}},
  };
  for (const Case& c : cases) {
    UpdaterHarness h(c.last_ip);
    h.Pass();
    const std::string text = h.Text();
    // Searches the rendered text rather than reading gauges, so that a name that was never
    // published can be told from one with the value 0.
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << c.name << p;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.name << a;
  }
}

TEST(UpdaterTest, SameMetricNameLaterInterfaceWins) {
  UpdaterHarness h("");
  // Both names map to "eth_0", and the interface listed second overwrites the first, which leaves
  // 2.
  h.stats->net = {{"eth-0", 1, 0, 0, 0, 0, 0, 0, 0}, {"eth.0", 2, 0, 0, 0, 0, 0, 0, 0}};
  h.stats->addrs = {{"eth-0", {"10.1.1.1/24"}}, {"eth.0", {"10.1.1.2/24"}}};
  h.Pass();
  EXPECT_EQ(h.G("sys_net", "eth_0_bytes_out"), 2);
}

TEST(UpdaterTest, EmptyCacheDirReadsWorkingDirectory) {
  UpdaterHarness h("10.0.0.1", "");
  h.Pass();
  EXPECT_EQ(h.stats->disk_paths, std::vector<std::string>{"."});
}

// One failing query sets none of its gauges, logs once (unless the platform lacks the figure
// where that is quiet), and leaves every other sampler's gauges set.
TEST(UpdaterTest, OneFailingSamplerLeavesTheOthers) {
  const merrors::Error broken = merrors::New("broken");
  struct Case {
    std::string query;
    merrors::Error err;
    std::vector<std::pair<std::string, std::string>> unset;
    size_t error_lines;
  };
  using Names = std::vector<std::pair<std::string, std::string>>;
  const Names cpu_times = {
      {"sys_cpu", "percent"}, {"sys_cpu", "user_jiffies"}, {"sys_cpu", "total_jiffies"}};
  const Names disk = {
      {"sys_disk", "bytes_total"}, {"sys_disk", "bytes_used"}, {"sys_disk", "inodes_free"}};
  const Names load = {{"sys_load", "1"}, {"sys_load", "5"}, {"sys_load", "15"}};
  // A broken "cputimes" costs two lines because two samplers use that query, and a broken "cpus"
  // leaves only the process percentage unset. A platform that lacks the figure is quiet for CPU
  // times and load, but still logs for the disk.
  const Case cases[] = {
      {"process", broken, {{"sys_cpu", "process_percent"}}, 1},
      {"cpus", broken, {{"sys_cpu", "process_percent"}}, 1},
      {"cputimes", broken, cpu_times, 2},
      {"cputimes", sys::ErrNotImplemented, cpu_times, 0},
      {"disk", broken, disk, 1},
      {"disk", sys::ErrNotImplemented, disk, 1},
      {"load", sys::ErrNotImplemented, load, 0},
      {"load", broken, load, 1},
      {"memory", broken, {{"sys_mem", "bytes_total"}, {"sys_mem", "bytes_free"}}, 1},
      {"net", broken, {{"sys_net", "ethernet_2_bytes_out"}}, 1},
  };
  // Each of these is non-zero in a healthy pass, so a value of 0 can stand for "not set" in the
  // loop below.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"sys_cpu", "process_percent"},
      {"sys_cpu", "percent"},
      {"sys_cpu", "user_jiffies"},
      {"sys_cpu", "total_jiffies"},
      {"sys_disk", "bytes_total"},
      {"sys_disk", "bytes_used"},
      {"sys_disk", "inodes_free"},
      {"sys_load", "1"},
      {"sys_load", "5"},
      {"sys_load", "15"},
      {"sys_mem", "bytes_total"},
      {"sys_mem", "bytes_free"},
      {"sys_net", "ethernet_2_bytes_out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + ": " + c.err.Text());
    UpdaterHarness h;
    // A fresh harness for each case keeps gauges and log lines of an earlier failure out; the
    // failure is scripted before the pass.
    h.stats->fail[c.query] = c.err;
    h.Pass();
    for (const auto& g : all) {
      // A gauge listed in `unset` must read 0 and any other must not, so a failure that spreads to
      // another sampler is caught as well.
      const bool unset = std::find(c.unset.begin(), c.unset.end(), g) != c.unset.end();
      if (unset) {
        EXPECT_EQ(h.G(g.first, g.second), 0) << g.first << " " << g.second;
      } else {
        EXPECT_NE(h.G(g.first, g.second), 0) << g.first << " " << g.second;
      }
    }
    EXPECT_EQ(h.ErrorLines(), c.error_lines) << h.lines.All();
    // The log line has to say which directory could not be read; the process case below likewise
    // asks for the process id.
    if (c.query == "disk") {
      EXPECT_NE(h.lines.All().find("\"dir\":\"/cache\""), std::string::npos);
    }
    if (c.query == "process") {
      EXPECT_NE(h.lines.All().find("\"pid\":"), std::string::npos);
    }
  }
}

// The version marker and the open-files gauge start over on every start, whatever the
// persisted file held.
TEST(UpdaterTest, InitAfterRestartCountsOneAndZero) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("updater_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "p.metrics").string();
  const std::string version(product::Version());
  {
    // The file has to be complete and closed before the harness is built, because the
    // instrumentation object is given its path there.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The stored values 5 and 7 differ from the expected 1 and 0: a count that carried on would
    // show 6, and a gauge left alone would show 7.
    const std::string text =
        "# persisted throughput\n\n"
        "# TYPE ksv_agent_info counter\n"
        "ksv_agent_info{version=\"" +
        version +
        "\"} 5\n"
        "# TYPE ksv_agent_sys_max_open_files gauge\n"
        "ksv_agent_sys_max_open_files 7\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // The version label in the file equals the running one, so the marker meets a stored series with
  // the same label.
  UpdaterHarness h("10.0.0.1", "/cache", path);
  ASSERT_FALSE(h.updater->Init());
  const std::string text = h.Text();
  EXPECT_NE(text.find("ksv_agent_info{version=\"" + version + "\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ksv_agent_sys_max_open_files 0\n"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

TEST(MetricNameTest, Cases) {
  // A run of odd characters is not merged: the space and the bracket in the third row give two
  // underscores. The dash row splits its literal because a hex escape would otherwise take in the
  // digit 1 that follows.
  const std::pair<std::string, std::string> cases[] = {
      {"Ethernet", "ethernet"},
      {"Ethernet 2", "ethernet_2"},
      {"vEthernet (Default Switch)", "vethernet__default_switch_"},
      {"enp3s0", "enp3s0"},
      {"br-1a2b", "br_1a2b"},
      {"Wi-Fi \xC3\xA9t\xC3\xA9", "wi_fi__t_"},  // two-byte characters count once
      {"LAN\xE2\x80\x94"
       "1",
       "lan_1"},                      // a three-byte dash
      {"x\xF0\x9F\x98\x80y", "x_y"},  // a four-byte character
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(metricName(in), want) << in;
}

TEST(InterfaceContainsIPTest, Cases) {
  // Used without a harness: address lookups need no clock, so the unset one does not matter.
  FakeStats stats;
  struct Case {
    std::string name, ip;
    bool want;
  };
  // An empty address matches wherever there is an address text to search. It still gives false for
  // docker0, which has none, and for an unknown interface, whose query fails.
  const Case cases[] = {
      {"Ethernet 2", "10.0.0.1", true},  // a substring of 10.0.0.12/24
      {"Ethernet 2", "10.0.0.12", true},
      {"Ethernet 2", "fe80::1", true},
      {"Ethernet 2", "10.0.0.2", false},
      {"Ethernet 2", "", true},
      {"docker0", "", false},  // no address at all
      {"unknown0", "", false},
      {"unknown0", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interfaceContainsIP(stats, c.name, c.ip), c.want) << c.name << " " << c.ip;
  }
}

}  // namespace
}  // namespace vellicor::metrics
