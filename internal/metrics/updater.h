// The system metrics updater: the worker that keeps the host statistics of the agent's machine
// current as gauges (component "sys_…"), plus the once-per-start version marker `ksv_agent_info`
// and the fixed gauge `ksv_agent_sys_max_open_files`.
//
// Each Run is one pass: seven samplers run side by side (agent process CPU, machine CPU, CPU
// times, disk of the cache directory, load, memory, network interface of the agent's address);
// the two CPU-use samplers measure over one second of the given clock. A failing sampler sets
// nothing and logs one line; the others go on, and no pass fails. Gauges keep their last value
// until a later pass sets them.
//
// Thread-safety: Run is called from one task at a time; its samplers each set only their own
// gauges.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/mconc/clock.h"
#include "rollcall/worker.h"

namespace vellicor::config {
class Config;
}
namespace vellicor::i15n {
class I15N;
}
namespace vellicor::sys {
class Stats;
}

namespace vellicor::metrics {

struct UpdaterConfig {
  std::shared_ptr<i15n::I15N> Instrm;              // required
  std::shared_ptr<const config::Config> AgentCfg;  // CacheDir, LastUsedIP; required
  std::shared_ptr<sys::Stats> Stats;               // null: this machine's
  mconc::Clock* Clock = nullptr;                   // null: the real clock
};

class Updater : public rollcall::Worker {
 public:
  merrors::Error Cleanup() override = 0;
  // Counts 1 on `ksv_agent_info{version=<build version>}` and sets max_open_files to 0.
  merrors::Error Init() override = 0;
  // One pass; always returns no error and never reads `signals`.
  merrors::Error Run(rollcall::SignalChan signals) override = 0;
};

std::shared_ptr<Updater> NewStandardUpdater(UpdaterConfig config);

// The metric-name form of an interface name: "A"-"Z" lower-cased, "a"-"z" and "0"-"9" kept,
// every other character (each non-ASCII code point counts once) becomes "_".
std::string metricName(std::string_view name);

// True when one address of the interface `name`, as "address/prefix", contains `ip` as a
// substring (so an empty `ip` picks any interface with an address); false for an unknown name.
bool interfaceContainsIP(sys::Stats& stats, const std::string& name, std::string_view ip);

}  // namespace vellicor::metrics
