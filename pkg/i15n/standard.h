// The standard instrumentation object and its handles; shared by the object's own files (the
// restore of persisted values reaches into it). Not for other packages.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/i15n/i15n.h"

namespace vellicor::i15n::internal {

// The value a handle saw at its previous rolling read.
class RollingValue {
 public:
  // The change from the previous reading to `v`; `v` becomes the previous reading.
  double Next(double v) {
    std::lock_guard lock(mu_);
    const double diff = v - last_;
    last_ = v;
    return diff;
  }

 private:
  std::mutex mu_;
  double last_ = 0;
};

class StandardCounter : public i15n::Counter {
 public:
  explicit StandardCounter(std::shared_ptr<CounterMetric> metric) : metric_(std::move(metric)) {}
  void Add(double value) override { metric_->Add(value); }
  double Read() override { return metric_->Value(); }
  double RollingRead() override { return rolling_value_.Next(metric_->Value()); }
  const std::shared_ptr<CounterMetric>& metric() const { return metric_; }

 private:
  std::shared_ptr<CounterMetric> metric_;
  RollingValue rolling_value_;
};

class StandardGauge : public i15n::Gauge {
 public:
  explicit StandardGauge(std::shared_ptr<GaugeMetric> metric) : metric_(std::move(metric)) {}
  void Add(double value) override { metric_->Add(value); }
  double Read() override { return metric_->Value(); }
  double RollingRead() override { return rolling_value_.Next(metric_->Value()); }
  void Set(double value) override { metric_->Set(value); }
  const std::shared_ptr<GaugeMetric>& metric() const { return metric_; }

 private:
  std::shared_ptr<GaugeMetric> metric_;
  RollingValue rolling_value_;
};

class StandardCounters : public i15n::Counters {
 public:
  explicit StandardCounters(std::shared_ptr<CounterVecMetric> metric)
      : metric_(std::move(metric)) {}
  std::shared_ptr<i15n::Counter> Counter(const Labels& labels) override;
  const std::shared_ptr<CounterVecMetric>& metric() const { return metric_; }

 private:
  std::shared_ptr<CounterVecMetric> metric_;
};

class StandardThroughput : public i15n::Throughput {
 public:
  StandardThroughput(std::string component, std::string name, std::shared_ptr<i15n::Gauge> metric)
      : component_(std::move(component)), name_(std::move(name)), metric_(std::move(metric)) {}
  void Add(uint64_t count, uint64_t nanoseconds) override;
  const std::string& Component() const override { return component_; }
  const std::string& Name() const override { return name_; }
  ThroughputReading Read() override;
  ThroughputReading RollingRead() override;

 private:
  const std::string component_, name_;
  std::atomic<uint64_t> count_{0}, nanoseconds_{0};
  std::shared_ptr<i15n::Gauge> metric_;
  std::mutex rolling_lock_;
  uint64_t rolling_count_ = 0, rolling_nanoseconds_ = 0;
};

template <class T>
using PairTable = std::map<std::string, std::map<std::string, std::shared_ptr<T>>>;

// The request counters of one HTTP logger, by status and method: each pair's counter is found
// in the family once and then from a table without a lock, so that counting an exchange costs
// no label look-up. Past the table's room a pair is counted through the family every time.
class ExchangeCounters {
 public:
  explicit ExchangeCounters(std::shared_ptr<i15n::Counters> family) : family_(std::move(family)) {}
  ExchangeCounters(const ExchangeCounters&) = delete;
  ExchangeCounters& operator=(const ExchangeCounters&) = delete;
  // Adds one to the counter of `status` and `method` (methods outside the standard ones as
  // "OTHER"). Safe from any thread.
  void Add(int status, std::string_view method);

 private:
  static constexpr size_t kSlots = 128;
  struct Slot {
    std::atomic<uint64_t> key{0};  // the status and the method's label; 0 while free
    std::atomic<i15n::Counter*> counter{nullptr};
  };
  const std::shared_ptr<i15n::Counters> family_;
  std::array<Slot, kSlots> slots_;
  std::mutex mu_;                                     // guards filling a slot and `held_`
  std::vector<std::shared_ptr<i15n::Counter>> held_;  // the counters the slots point at
};

class StandardInstrumentation : public I15N {
 public:
  StandardInstrumentation(std::string ns, mlog::Logger logger, std::string environment_type,
                          HelpTable help_map);

  std::shared_ptr<i15n::Counter> Counter(const std::string& component,
                                         const std::string& name) override;
  std::shared_ptr<i15n::Counters> Counters(const std::string& component, const std::string& name,
                                           const std::vector<std::string>& label_names) override;
  const std::string& EnvironmentType() const override { return environment_type_; }
  std::shared_ptr<i15n::Gauge> Gauge(const std::string& component,
                                     const std::string& name) override;
  std::shared_ptr<const mhttp::Logger> HTTPLogger(const std::string& component,
                                                  const std::string& name) override;
  mlog::Logger Logger() override;
  std::shared_ptr<mhttp::Handler> MetricsHTTPHandler() const override { return handler_; }
  const std::string& Namespace() const override { return namespace_; }
  std::shared_ptr<i15n::Throughput> Throughput(const std::string& component,
                                               const std::string& name) override;
  std::vector<std::shared_ptr<i15n::Throughput>> Throughputs() override;
  const Registry& MetricsRegistry() const override { return registry_; }

  // For the restore of persisted values: like the operations above, but a registration
  // failure comes back as an error, and what is made is provisional: a later request of the
  // program for the same full name as another kind replaces it.
  merrors::Result<std::shared_ptr<StandardCounter>> RestoreCounter(const std::string& component,
                                                                   const std::string& name);
  merrors::Result<std::shared_ptr<StandardCounters>> RestoreCounters(
      const std::string& component, const std::string& name,
      const std::vector<std::string>& label_names);
  merrors::Result<std::shared_ptr<StandardGauge>> RestoreGauge(const std::string& component,
                                                               const std::string& name);
  merrors::Result<std::shared_ptr<i15n::Throughput>> RestoreThroughput(const std::string& component,
                                                                       const std::string& name);

  void Init(const std::string& persisted_metrics_path);

 private:
  enum class Kind { kCounter, kCounters, kGauge };
  struct Provisional {
    Kind kind;
    std::string component, name;
  };

  std::string Help(const std::string& component, const std::string& name) const;
  merrors::Result<std::string> FullName(const std::string& component,
                                        const std::string& name) const;
  // Registers `metric`; when the name is held by a provisional metric and `restoring` is false,
  // that one is dropped first. Caller holds lock_ for writing.
  merrors::Error RegisterLocked(std::shared_ptr<Collector> metric, const std::string& full,
                                bool restoring);
  void DropProvisionalLocked(const std::string& full);
  // Holds lock_ for writing; once it is released, warns of the restored metrics dropped
  // meanwhile, so that no log line is written under the lock.
  class WriteLock;
  void ClaimLocked(const std::string& full, bool restoring);

  // Get-or-make of an unlabelled counter or gauge.
  template <class Handle, class MetricT>
  merrors::Result<std::shared_ptr<Handle>> GetScalar(PairTable<Handle>& table, Kind kind,
                                                     const std::string& component,
                                                     const std::string& name, bool restoring);
  merrors::Result<std::shared_ptr<StandardCounter>> GetCounter(const std::string& component,
                                                               const std::string& name,
                                                               bool restoring);
  merrors::Result<std::shared_ptr<StandardCounters>> GetCounters(
      const std::string& component, const std::string& name,
      const std::vector<std::string>& label_names, bool restoring);
  merrors::Result<std::shared_ptr<StandardGauge>> GetGauge(const std::string& component,
                                                           const std::string& name, bool restoring);
  merrors::Result<std::shared_ptr<i15n::Throughput>> GetThroughput(const std::string& component,
                                                                   const std::string& name,
                                                                   bool restoring);

  const std::string environment_type_;
  const std::string namespace_;
  Registry registry_;
  std::shared_ptr<mhttp::Handler> handler_;
  // Guards the tables, provisional_ and logger_. Taken alone: no call made while holding it
  // takes it again or waits on another part.
  std::shared_mutex lock_;
  mlog::Logger logger_;
  PairTable<StandardCounter> counter_map_;
  PairTable<StandardCounters> counters_map_;
  PairTable<StandardGauge> gauge_map_;
  PairTable<i15n::Throughput> throughput_map_;
  PairTable<const mhttp::Logger> http_logger_map_;
  std::map<std::string, Provisional> provisional_;
  std::vector<std::string> dropped_;  // full names dropped under the current WriteLock
  const HelpTable help_map_;
};

// Reads the persisted metrics file at `path` into `inst`; logs every failure.
void RestorePersisted(StandardInstrumentation& inst, const std::string& path);

// The metrics handler over `registry`, with its scrape counter and in-flight gauge registered
// in it.
std::shared_ptr<mhttp::Handler> NewMetricsHandler(Registry& registry);

}  // namespace vellicor::i15n::internal
