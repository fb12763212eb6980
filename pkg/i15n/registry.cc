/*
 * Keeps the registered collectors and turns what they report into one sorted, checked list of
 * families. Register claims the described names; Gather copies the collector list, lets each
 * collector append its families, then merges, sorts and checks them. The metrics are collectors
 * themselves: a ScalarMetric reports its Value, a CounterVecMetric one sample per child counter.
 * Bad input comes back as an error, except in CounterMetric::Add, With and WithLabelValues, which
 * end the process through Fatal.
 */
#include "pkg/i15n/registry.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "pkg/mfmt/utf8.h"

namespace vellicor::i15n {
namespace {

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const mfmt::DecodedRune r = mfmt::DecodeRune(s);
    // The size matters as well as the rune: a correctly encoded U+FFFD is three bytes long and is
    // legitimate text, while a broken sequence is reported with size 1.
    if (r.rune == mfmt::kRuneError && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// Label names are separated by blanks, as in Desc{fqName: "x_total", help: "X", variableLabels:
// [code method]}.
std::string DescText(const Desc& d) {
  std::string s = "Desc{fqName: \"" + d.name + "\", help: \"" + d.help + "\", variableLabels: [";
  for (size_t i = 0; i < d.label_names.size(); ++i) {
    if (i) s += " ";
    s += d.label_names[i];
  }
  return s + "]}";
}

}  // namespace

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kUntyped:
      return "untyped";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "untyped";
}

// A digit is allowed anywhere but first: "a1:b" passes, "1a" and the empty name fail.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Stricter than a metric name: no colon, and no leading double underscore, so "_a" passes and
// "__a" fails.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Writes straight to the descriptor, past any stdio buffer, because abort need not flush buffers
// and runs no destructors. The write's result is dropped, as the process ends either way.
void Fatal(std::string_view message) {
  std::string line = "panic: " + std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

// Checks every description before changing anything, so a failure leaves the registry as it was.
// Describe runs before the lock is taken, which keeps the collector's code out of the locked
// section.
merrors::Error Registry::Register(std::shared_ptr<Collector> collector) {
  const std::vector<Desc> descs = collector->Describe();
  std::unique_lock lock(mu_);
  std::set<std::string> mine;
  for (const Desc& d : descs) {
    if (!ValidMetricName(d.name))
      return merrors::Errorf("\"{}\" is not a valid metric name", d.name);
    std::set<std::string_view> labels;
    for (const std::string& l : d.label_names) {
      // The text format itself uses "le" for a histogram's bucket bounds and "quantile" for a
      // summary's quantiles, so a label of that name would clash.
      const bool reserved = (d.type == MetricType::kHistogram && l == "le") ||
                            (d.type == MetricType::kSummary && l == "quantile");
      if (!ValidLabelName(l) || reserved) {
        return merrors::Errorf("\"{}\" is not a valid label name for metric \"{}\"", l, d.name);
      }
      if (!labels.insert(l).second) {
        return merrors::Errorf("duplicate label names in metric \"{}\"", d.name);
      }
    }
    // names_ is filled only after the loop, so `mine` is what catches a name that one collector
    // describes twice.
    if (names_.contains(d.name) || !mine.insert(d.name).second) {
      return merrors::Errorf(
          "duplicate metrics collector registration attempted: {} already exists with the same "
          "fully-qualified name",
          DescText(d));
    }
  }
  // The map's plain pointers are kept valid by the owning entry in collectors_, so both must
  // change under the same lock. They are read here before the collector is moved away.
  for (const Desc& d : descs) names_[d.name] = collector.get();
  collectors_.push_back(std::move(collector));
  return {};
}

bool Registry::Unregister(const Collector* collector) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&](const auto& c) { return c.get() == collector; });
  if (it == collectors_.end()) return false;
  std::erase_if(names_, [&](const auto& kv) { return kv.second == collector; });
  // This may drop the last reference, so a collector's destructor can run while mu_ is held and
  // must not call back into the registry.
  collectors_.erase(it);
  return true;
}

merrors::Result<std::vector<MetricFamily>> Registry::Gather() const {
  // The collectors are collected outside the lock: a collection reads the system's figures
  // (the process's descriptors, its memory), and a registration must not wait behind every
  // scrape under way.
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> raw;
  for (const auto& c : collectors) c->Collect(raw);
  std::map<std::string, MetricFamily> by_name;
  for (MetricFamily& f : raw) {
    auto [it, fresh] = by_name.try_emplace(f.name);
    MetricFamily& into = it->second;
    if (fresh) {
      into = std::move(f);
      continue;
    }
    // What Collect appends is not compared with Describe, so two collectors can still deliver the
    // same name; their samples are merged only when type and help agree.
    if (into.type != f.type || into.help != f.help) {
      return merrors::Fail(merrors::Errorf(
          "collected metric family \"{}\" has help or type inconsistent with an earlier one",
          f.name));
    }
    for (Metric& m : f.metrics) into.metrics.push_back(std::move(m));
  }
  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    // A labelled family without children yet, for example, is left out of the result.
    if (f.metrics.empty()) continue;
    // The comparisons below go position by position, so the labels need one order first: {b=1,
    // a=2} and {a=2, b=1} count as the same set only once sorted.
    for (Metric& m : f.metrics) {
      std::sort(m.labels.begin(), m.labels.end(),
                [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    }
    std::stable_sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const LabelPair& x, const LabelPair& y) {
            return std::tie(x.name, x.value) < std::tie(y.name, y.value);
          });
    });
    // Equal label sets are neighbours after the sort, so one pass finds duplicates. Timestamps are
    // not compared: two samples differing only there still fail.
    for (size_t i = 1; i < f.metrics.size(); ++i) {
      if (f.metrics[i].labels == f.metrics[i - 1].labels) {
        return merrors::Fail(merrors::Errorf(
            "collected metric \"{}\" was collected before with the same name and label values",
            f.name));
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

ScalarMetric::ScalarMetric(std::string name, std::string help, MetricType type)
    : name_(std::move(name)), help_(std::move(help)), type_(type) {}

std::vector<Desc> ScalarMetric::Describe() const { return {Desc{name_, help_, type_, {}}}; }

void ScalarMetric::Collect(std::vector<MetricFamily>& out) const {
  Metric m;
  // Value is virtual, so counters and gauges share this code and differ only in how they read
  // their number.
  m.value = Value();
  out.push_back(MetricFamily{name_, help_, type_, {std::move(m)}});
}

namespace {
// The cell of CounterMetric's that the calling thread adds to: threads take them in turn.
size_t CellOfThisThread() {
  // A thread draws its number once, on its first call, and uses that cell in every counter. With
  // 16 cells the first thread gets cell 0 and the seventeenth 16 % 16 = 0 again.
  static std::atomic<size_t> next{0};
  thread_local const size_t cell =
      next.fetch_add(1, std::memory_order_relaxed) % CounterMetric::kCells;
  return cell;
}
}  // namespace

void CounterMetric::Add(double v) {
  if (v < 0) Fatal("counter cannot decrease in value");
  // Threads may share a cell, so the addition must be atomic. Relaxed order is enough, as no other
  // data is published through the counter.
  cells_[CellOfThisThread()].value.fetch_add(v, std::memory_order_relaxed);
}

double CounterMetric::Value() const {
  double sum = 0;
  for (const Cell& c : cells_) sum += c.value.load(std::memory_order_relaxed);
  return sum;
}

void GaugeMetric::SetToCurrentTime() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Seconds since the Unix epoch with their fraction: 1500 ms after it gives 1.5.
  Set(std::chrono::duration<double>(now).count());
}

CounterVecMetric::CounterVecMetric(std::string name, std::string help,
                                   std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

// Puts the map's values into the family's label order, which the children's keys use: for names
// {method, code}, the map {code=200, method=GET} gives {GET, 200}. With equal sizes and distinct
// names, finding each family name also proves that the map has no extra one.
merrors::Result<std::vector<std::string>> CounterVecMetric::ValuesOf(const Labels& labels) const {
  if (labels.size() != label_names_.size()) {
    return merrors::Fail(
        merrors::Errorf("inconsistent label cardinality: expected {} label "
                        "values but got {}",
                        label_names_.size(), labels.size()));
  }
  std::vector<std::string> values;
  values.reserve(label_names_.size());
  for (const std::string& n : label_names_) {
    auto it = labels.find(n);
    if (it == labels.end()) {
      return merrors::Fail(merrors::Errorf("label name \"{}\" missing in label map", n));
    }
    values.push_back(it->second);
  }
  return values;
}

merrors::Result<std::shared_ptr<CounterMetric>> CounterVecMetric::GetMetricWith(
    const Labels& labels) {
  auto values = ValuesOf(labels);
  if (!values) return merrors::Fail(values.error());
  return GetMetricWithLabelValues(*values);
}

merrors::Result<std::shared_ptr<CounterMetric>> CounterVecMetric::GetMetricWithLabelValues(
    const std::vector<std::string>& values) {
  if (values.size() != label_names_.size()) {
    return merrors::Fail(
        merrors::Errorf("inconsistent label cardinality: expected {} label values but got {}",
                        label_names_.size(), values.size()));
  }
  // Checked before the look-up, so a refused value never leaves a child behind.
  for (const std::string& v : values) {
    if (!ValidUtf8(v)) {
      return merrors::Fail(merrors::Errorf("label value \"{}\" is not valid UTF-8", v));
    }
  }
  {
    // Most calls find their child: they share the lock with each other and with collections.
    std::shared_lock lock(mu_);
    if (auto it = children_.find(values); it != children_.end()) return it->second;
  }
  // The shared lock was released first, so another thread may have made the child meanwhile. The
  // second look-up finds it; replacing it would lose the counts added through the other thread's
  // handle.
  std::unique_lock lock(mu_);
  auto& child = children_[values];
  if (!child) child = std::make_shared<CounterMetric>(name_, help_);
  return child;
}

std::shared_ptr<CounterMetric> CounterVecMetric::With(const Labels& labels) {
  auto c = GetMetricWith(labels);
  if (!c) Fatal(c.error().Text());
  return *c;
}

std::shared_ptr<CounterMetric> CounterVecMetric::WithLabelValues(
    const std::vector<std::string>& values) {
  auto c = GetMetricWithLabelValues(values);
  if (!c) Fatal(c.error().Text());
  return *c;
}

bool CounterVecMetric::Delete(const Labels& labels) {
  auto values = ValuesOf(labels);
  // Labels that do not fit the family give false here, where With would end the process.
  return values && DeleteLabelValues(*values);
}

// A handle taken earlier stays usable, but what is added through it is no longer collected. The
// next look-up of the same values starts a new child at 0.
bool CounterVecMetric::DeleteLabelValues(const std::vector<std::string>& values) {
  std::unique_lock lock(mu_);
  return children_.erase(values) > 0;
}

std::vector<Desc> CounterVecMetric::Describe() const {
  return {Desc{name_, help_, MetricType::kCounter, label_names_}};
}

void CounterVecMetric::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f{name_, help_, MetricType::kCounter, {}};
  std::shared_lock lock(mu_);
  for (const auto& [values, child] : children_) {
    Metric m;
    // Children are created only after their number of values was checked against label_names_, so
    // the index stays in range.
    for (size_t i = 0; i < values.size(); ++i) m.labels.push_back({label_names_[i], values[i]});
    m.value = child->Value();
    f.metrics.push_back(std::move(m));
  }
  out.push_back(std::move(f));
}

}  // namespace vellicor::i15n
