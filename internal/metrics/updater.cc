/*
 * Turns readings from sys::Stats into gauges. The constructor looks up a fixed set of gauges,
 * indexed by G; a sampler queries its statistic and stores the results by index, or leaves through
 * `failed`, which decides whether to log. Run starts the samplers side by side and waits for them,
 * without a lock, because no two write the same gauge. Network gauges are looked up by name on
 * each pass instead, since their names depend on the interfaces found.
 */
#include "internal/metrics/updater.h"

#include <unistd.h>

#include <array>
#include <chrono>

#include "internal/config/config.h"
#include "internal/sys/stats.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mlog/logger.h"
#include "product/product.h"

namespace vellicor::metrics {

namespace {

// The gauges held by the updater, in the order they are registered.
enum G {
  kCPUProcessPercent,
  kCPUPercent,
  kCPUUser,
  kCPUSystem,
  kCPUIdle,
  kCPUNice,
  kCPUIOWait,
  kCPUSoftIRQ,
  kCPUSteal,
  kCPUGuest,
  kCPUGuestNice,
  kCPUTotal,
  kDiskBytesTotal,
  kDiskBytesUsed,
  kDiskBytesFree,
  kDiskInodesTotal,
  kDiskInodesUsed,
  kDiskInodesFree,
  kLoad1,
  kLoad5,
  kLoad15,
  kMemTotal,
  kMemUsed,
  kMemFree,
  // Has to stay last: its value is the size of both the name table and the gauge array.
  kGaugeCount,
};

struct GaugeName {
  const char* component;
  const char* name;
};

// Row i names the gauge of enumerator i. The compiler rejects surplus rows but not swapped ones,
// which would publish a figure under another name, nor a missing one, which would leave null names
// at the end. A new gauge therefore needs its enumerator and its row at the same position.
constexpr std::array<GaugeName, kGaugeCount> kGauges = {{
    {"sys_cpu", "process_percent"},
    {"sys_cpu", "percent"},
    {"sys_cpu", "user_jiffies"},
    {"sys_cpu", "system_jiffies"},
    {"sys_cpu", "idle_jiffies"},
    {"sys_cpu", "nice_jiffies"},
    {"sys_cpu", "iowait_jiffies"},
    {"sys_cpu", "softirq_jiffies"},
    {"sys_cpu", "steal_jiffies"},
    {"sys_cpu", "guest_jiffies"},
    {"sys_cpu", "guestnice_jiffies"},
    {"sys_cpu", "total_jiffies"},
    {"sys_disk", "bytes_total"},
    {"sys_disk", "bytes_used"},
    {"sys_disk", "bytes_free"},
    {"sys_disk", "inodes_total"},
    {"sys_disk", "inodes_used"},
    {"sys_disk", "inodes_free"},
    {"sys_load", "1"},
    {"sys_load", "5"},
    {"sys_load", "15"},
    {"sys_mem", "bytes_total"},
    {"sys_mem", "bytes_used"},
    {"sys_mem", "bytes_free"},
}};

// Both CPU-use samplers sleep this long at the same time, so a pass takes about one span rather
// than two.
constexpr mconc::Duration kMeasureSpan = std::chrono::seconds(1);

double Seconds(mconc::Duration d) { return std::chrono::duration<double>(d).count(); }

// The members are set up in declaration order, and this matters: dir_ reads the configuration
// before agent_cfg_ takes it over, and the logger comes from instrm_ because c.Instrm has been
// moved from by then.
class StandardUpdater : public Updater {
 public:
  explicit StandardUpdater(UpdaterConfig c)
      : instrm_(std::move(c.Instrm)),
        dir_(c.AgentCfg->CacheDir.empty() ? "." : c.AgentCfg->CacheDir),
        agent_cfg_(std::move(c.AgentCfg)),
        logger_(instrm_->Logger().With(mlog::String("component", "metricsupdater"),
                                       mlog::Uint("subprocess_id", i15n::NewID()))),
        stats_(c.Stats ? std::move(c.Stats) : sys::NewHostStats()),
        clock_(c.Clock ? *c.Clock : mconc::RealClock()) {
    for (size_t i = 0; i < kGauges.size(); ++i) {
      gauges_[i] = instrm_->Gauge(kGauges[i].component, kGauges[i].name);
    }
  }

  merrors::Error Cleanup() override { return {}; }

  merrors::Error Init() override {
    // The count is added, not set, so a second Init in the same process would show 2.
    instrm_->Counters("", "info", {"version"})
        ->Counter({{"version", std::string(product::Version())}})
        ->Add(1);
    instrm_->Gauge("sys", "max_open_files")->Set(0);
    return {};
  }

  merrors::Error Run(rollcall::SignalChan) override {
    const std::array<void (StandardUpdater::*)(), 7> samplers = {
        &StandardUpdater::processCPU, &StandardUpdater::machineCPU, &StandardUpdater::cpuTimes,
        &StandardUpdater::disk,       &StandardUpdater::load,       &StandardUpdater::memory,
        &StandardUpdater::net,
    };
    // Lives on this stack frame and is captured by reference, so Run must not return before Wait
    // has seen every sampler finish.
    mconc::WaitGroup wg;
    // The full count is added before the first task starts; adding it task by task could let Wait
    // return early.
    wg.Add(static_cast<int64_t>(samplers.size()));
    for (auto sampler : samplers) {
      // The sampler is captured by value, because the loop variable changes while earlier tasks
      // may not have started yet.
      mconc::Spawn([this, sampler, &wg] {
        (this->*sampler)();
        wg.Done();
      });
    }
    wg.Wait();
    return {};
  }

 private:
  void set(G g, double v) { gauges_[g]->Set(v); }

  // Logs a failed query unless the platform simply lacks the statistic and `quiet_if_absent`.
  template <class... F>
  void failed(std::string_view msg, const merrors::Error& err, bool quiet_if_absent,
              const F&... fields) {
    // The CPU-times and load samplers ask for this silence, so a platform without these figures
    // does not log an error on every pass. The others log this error too.
    if (quiet_if_absent && merrors::Is(err, sys::ErrNotImplemented)) return;
    logger_.Error(msg, fields..., mlog::Err(err));
  }

  void processCPU() {
    const pid_t pid = ::getpid();
    // Taken before the first reading, while the end is taken after the second, so the span also
    // covers the time the queries need.
    const auto before_at = clock_.Now();
    auto before = stats_->ProcessCPUSeconds(pid);
    if (!before)
      return failed("unable to find the agent process", before.error(), false,
                    mlog::Int("pid", pid));
    clock_.Sleep(kMeasureSpan);
    auto after = stats_->ProcessCPUSeconds(pid);
    // The elapsed time is measured rather than assumed, since a sleep can last longer than asked.
    const double span = Seconds(clock_.Now() - before_at);
    if (!after)
      return failed("unable to measure the agent process's CPU use", after.error(), false,
                    mlog::Int("pid", pid));
    auto cpus = stats_->LogicalCPUs();
    if (!cpus) return failed("unable to count the logical CPUs", cpus.error(), false);
    // CPU seconds per elapsed second, as a percentage, then shared over the logical CPUs: 1.5 s
    // used in 1 s is 150, and on 4 CPUs the gauge shows 37.5. A clock that did not advance gives 0
    // instead of a division by zero.
    const double percent = span > 0 ? (*after - *before) / span * 100 : 0;
    set(kCPUProcessPercent, percent / *cpus);
  }

  void machineCPU() {
    auto before = stats_->CPUTimes();
    if (!before) return failed("unable to measure the machine's CPU use", before.error(), true);
    clock_.Sleep(kMeasureSpan);
    auto after = stats_->CPUTimes();
    if (!after) return failed("unable to measure the machine's CPU use", after.error(), true);
    set(kCPUPercent, sys::BusyPercent(*before, *after));
  }

  void cpuTimes() {
    // A reading of its own, apart from the two in machineCPU, so one broken query is logged once
    // by each of the two samplers.
    auto t = stats_->CPUTimes();
    if (!t) return failed("unable to read the machine's CPU times", t.error(), true);
    set(kCPUUser, t->user);
    set(kCPUSystem, t->system);
    set(kCPUIdle, t->idle);
    set(kCPUNice, t->nice);
    set(kCPUIOWait, t->iowait);
    set(kCPUSoftIRQ, t->softirq);
    set(kCPUSteal, t->steal);
    set(kCPUGuest, t->guest);
    set(kCPUGuestNice, t->guestnice);
    // Interrupt time has no gauge of its own but counts here; guest time is already in user.
    set(kCPUTotal,
        t->user + t->system + t->nice + t->iowait + t->irq + t->softirq + t->steal + t->idle);
  }

  void disk() {
    // dir_ was fixed at construction, with "." for an empty CacheDir, so a later change of the
    // setting has no effect here.
    auto d = stats_->Disk(dir_);
    if (!d) {
      return failed("unable to read the disk usage", d.error(), false, mlog::String("dir", dir_));
    }
    set(kDiskBytesTotal, static_cast<double>(d->total));
    set(kDiskBytesUsed, static_cast<double>(d->used));
    set(kDiskBytesFree, static_cast<double>(d->free));
    set(kDiskInodesTotal, static_cast<double>(d->inodes_total));
    set(kDiskInodesUsed, static_cast<double>(d->inodes_used));
    set(kDiskInodesFree, static_cast<double>(d->inodes_free));
  }

  void load() {
    auto l = stats_->Load();
    if (!l) return failed("unable to read the load averages", l.error(), true);
    set(kLoad1, l->load1);
    set(kLoad5, l->load5);
    set(kLoad15, l->load15);
  }

  void memory() {
    // The "bytes_free" gauge gets the available figure, so used and free need not add up to the
    // total.
    auto m = stats_->Memory();
    if (!m) return failed("unable to read the memory figures", m.error(), false);
    set(kMemTotal, static_cast<double>(m->total));
    set(kMemUsed, static_cast<double>(m->used));
    set(kMemFree, static_cast<double>(m->available));
  }

  void net() {
    auto list = stats_->Net();
    if (!list) return failed("unable to read the network counters", list.error(), false);
    for (const sys::NetCounters& n : *list) {
      // The address is read from the configuration on each pass, so a change takes effect with the
      // next one. Gauges of an interface that no longer matches keep their last values.
      if (!interfaceContainsIP(*stats_, n.name, agent_cfg_->LastUsedIP)) continue;
      // Two interfaces can map to one name, for example "eth-0" and "eth.0"; the later one in the
      // list then overwrites the earlier.
      const std::string base = metricName(n.name);
      const auto put = [&](const char* suffix, uint64_t v) {
        instrm_->Gauge("sys_net", base + suffix)->Set(static_cast<double>(v));
      };
      put("_bytes_out", n.bytes_sent);
      put("_bytes_in", n.bytes_recv);
      put("_packets_out", n.packets_sent);
      put("_packets_in", n.packets_recv);
      put("_errors_in", n.errin);
      put("_errors_out", n.errout);
      put("_drop_in", n.dropin);
      put("_drop_out", n.dropout);
    }
  }

  const std::shared_ptr<i15n::I15N> instrm_;
  const std::string dir_;
  const std::shared_ptr<const config::Config> agent_cfg_;
  const mlog::Logger logger_;
  const std::shared_ptr<sys::Stats> stats_;
  // Held by reference, so a clock passed in has to outlive the updater.
  mconc::Clock& clock_;
  std::array<std::shared_ptr<i15n::Gauge>, kGaugeCount> gauges_;
};

}  // namespace

std::shared_ptr<Updater> NewStandardUpdater(UpdaterConfig config) {
  return std::make_shared<StandardUpdater>(std::move(config));
}

std::string metricName(std::string_view name) {
  std::string out;
  // The index moves by the length of the character just handled, so the loop header has no
  // increment.
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    // A multi-byte character counts once: skip its continuation bytes (at most three).
    size_t len = 1;
    if (c >= 0xC0) {
      const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // Stops at the first byte that is not a continuation, so a cut-off sequence does not swallow
      // what follows: 0xE2 and then "A" gives "_a". A stray continuation byte falls below 0xC0 and
      // becomes a "_" of its own.
      while (len < want && i + len < name.size() &&
             (static_cast<unsigned char>(name[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
    }
    i += len;
  }
  return out;
}

bool interfaceContainsIP(sys::Stats& stats, const std::string& name, std::string_view ip) {
  auto addrs = stats.InterfaceAddrs(name);
  // A failed query counts as no match, and the network sampler then skips the interface without a
  // log line.
  if (!addrs) return false;
  for (const std::string& a : *addrs) {
    if (a.find(ip) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vellicor::metrics
