// A metrics registry: metric families in the data model of the Prometheus text exposition
// format, the collectors that produce them, and the counter, gauge and labelled counter family
// metrics that the instrumentation object registers.
//
// Thread-safety: every type here is safe from any thread. A metric's value changes atomically;
// Gather sees each value as it was at some moment during the call, a counter's as no less than
// it was when the call began and no more than when it ended (its cells are read one by one).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::i15n {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped, kHistogram };

// "counter", "gauge", "summary", "untyped", "histogram".
std::string_view TypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
  friend bool operator==(const Quantile&, const Quantile&) = default;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

// One sample set of a family: its labels (ascending by name) and, by the family's type, a
// value (counter, gauge, untyped) or a count, a sum and quantiles (summary) or buckets
// (histogram, ascending by upper bound).
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles;
  std::vector<Bucket> buckets;
  std::optional<int64_t> timestamp_ms;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

// What a collector promises to produce: one family of this name, type, help and label names.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<std::string> label_names;
};

bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current families (of the described names only).
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

class Registry {
 public:
  // Fails when a described name or label name is invalid, or when a name is already registered
  // (by this collector or another, whatever its kind).
  merrors::Error Register(std::shared_ptr<Collector> collector);
  // Removes a registered collector; false when it was not registered.
  bool Unregister(const Collector* collector);
  // Every family, ascending by name, each family's metrics ascending by label values. Fails when
  // two metrics of one family carry the same labels or a family's metrics break its description.
  // Collects the collectors registered when it began, outside the registry's lock: concurrent
  // calls run side by side, and a collector unregistered meanwhile may be collected once more.
  merrors::Result<std::vector<MetricFamily>> Gather() const;

 private:
  // Guards collectors_ and names_; held only to read or change them, never across a Collect.
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, const Collector*, std::less<>> names_;
};

// A metric of one unlabelled value.
class ScalarMetric : public Collector {
 public:
  virtual double Value() const = 0;
  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 protected:
  ScalarMetric(std::string name, std::string help, MetricType type);

 private:
  std::string name_, help_;
  MetricType type_;
};

// A counter: starts at 0 and only grows. Counters are added to by every thread that serves a
// request, a few times a request: one shared value would bounce its cache line between all of
// them. So each thread adds to one of kCells cells, each on a line of its own (threads take the
// cells in turn), and Value sums them. Every cell only grows, so one thread's successive reads
// never go down.
class CounterMetric : public ScalarMetric {
 public:
  CounterMetric(std::string name, std::string help)
      : ScalarMetric(std::move(name), std::move(help), MetricType::kCounter) {}
  // A negative `v` ends the process: a counter never decreases.
  void Add(double v);
  void Inc() { Add(1); }
  double Value() const override;

  static constexpr size_t kCells = 16;

 private:
  static constexpr size_t kLineSize = 64;
  struct alignas(kLineSize) Cell {
    std::atomic<double> value{0};
  };
  std::array<Cell, kCells> cells_;
};

class GaugeMetric : public ScalarMetric {
 public:
  GaugeMetric(std::string name, std::string help)
      : ScalarMetric(std::move(name), std::move(help), MetricType::kGauge) {}
  double Value() const override { return value_.load(std::memory_order_relaxed); }
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void SetToCurrentTime();

 private:
  std::atomic<double> value_{0};
};

using Labels = std::map<std::string, std::string>;

// A family of counters told apart by label values; children are made on first use and kept.
class CounterVecMetric : public Collector {
 public:
  CounterVecMetric(std::string name, std::string help, std::vector<std::string> label_names);

  // The child for exactly these labels; fails when the label names differ from the family's
  // (in any order they are the same) or a value is not valid UTF-8.
  merrors::Result<std::shared_ptr<CounterMetric>> GetMetricWith(const Labels& labels);
  // The child for values given in the order of the family's label names.
  merrors::Result<std::shared_ptr<CounterMetric>> GetMetricWithLabelValues(
      const std::vector<std::string>& values);
  // As above; a mismatch ends the process.
  std::shared_ptr<CounterMetric> With(const Labels& labels);
  std::shared_ptr<CounterMetric> WithLabelValues(const std::vector<std::string>& values);
  bool Delete(const Labels& labels);
  bool DeleteLabelValues(const std::vector<std::string>& values);

  const std::vector<std::string>& label_names() const { return label_names_; }

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  merrors::Result<std::vector<std::string>> ValuesOf(const Labels& labels) const;

  std::string name_, help_;
  std::vector<std::string> label_names_;
  // Guards children_; taken alone. Shared by the lookups of existing children and by
  // collections, so that concurrent scrapes and the requests they count wait for none of each
  // other; only the first use of new labels and Delete take it alone.
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<CounterMetric>> children_;
};

// Ends the process with `message` on standard error: the registry's misuse is a defect that
// the program cannot recover from.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace vellicor::i15n
