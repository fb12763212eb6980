/*
 * Hands out counters, gauges, labelled counter families, throughputs and HTTP loggers by component
 * and name. The metric getters build the full name, look in a table under the exclusive lock, and
 * otherwise register a new collector and store its handle, so equal requests share one handle.
 * Persisted metrics are restored first and marked provisional; when the program asks for the same
 * name as another kind, the restored one gives way. Program-side getters end in Fatal on an error,
 * restore-side getters return it.
 */
#include "pkg/i15n/i15n.h"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "pkg/i15n/collectors.h"
#include "pkg/i15n/standard.h"
#include "pkg/mhttp/request_logger.h"

namespace vellicor::i15n {

namespace {
std::atomic<uint64_t> g_id{0};
}  // namespace

// fetch_add gives the value before the addition, so the first ID is 1. Relaxed order is enough for
// numbers that only need to differ.
uint64_t NewID() { return g_id.fetch_add(1, std::memory_order_relaxed) + 1; }

// Empty parts add no underscore: ("app", "", "up") gives "app_up", not "app__up".
std::string MetricName(std::string_view ns, std::string_view component, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, component, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

std::shared_ptr<I15N> New(std::string ns, mlog::Logger logger, std::string environment_type,
                          const std::string& persisted_metrics_path, HelpTable help_map) {
  auto inst = std::make_shared<internal::StandardInstrumentation>(
      std::move(ns), std::move(logger), std::move(environment_type), std::move(help_map));
  // Restoring ends before the instance is returned, so the program's own requests find the
  // restored metrics in place.
  inst->Init(persisted_metrics_path);
  return inst;
}

namespace internal {

// Counts one exchange, without a lock once its status and method are in the fixed table, which is
// searched by linear probing. A new pair goes through the family and is then stored; when the
// table is full it keeps going through the family, which loses no count.
void ExchangeCounters::Add(int status, std::string_view method) {
  // Methods outside the standard ones share one label value, so that clients cannot make the
  // family grow without bound.
  const std::string_view counted = mhttp::CounterMethod(method);
  static constexpr std::array<std::string_view, 10> kLabels = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE", "OTHER"};
  // The position, plus one, fills the low eight bits and the status the bits above: 200 with GET
  // gives 200 * 256 + 1 = 51201, 404 with OTHER gives 404 * 256 + 10 = 103434.
  const auto label = std::find(kLabels.begin(), kLabels.end(), counted);
  // Never 0, the mark of a free slot; a label value the list lacks has no slot of its own.
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(status)) << 8) |
                       static_cast<uint64_t>(label - kLabels.begin() + 1);
  const size_t home = std::hash<uint64_t>()(key) % kSlots;
  for (size_t probe = 0; label != kLabels.end() && probe < kSlots; ++probe) {
    Slot& s = slots_[(home + probe) % kSlots];
    const uint64_t seen = s.key.load(std::memory_order_acquire);
    if (seen == key) {
      s.counter.load(std::memory_order_acquire)->Add(1);
      return;
    }
    // Slots are filled in probe order and not emptied here, so a free one means the key was not
    // stored yet.
    if (seen == 0) break;
  }
  std::shared_ptr<i15n::Counter> counter =
      family_->Counter({{"code", std::to_string(status)}, {"method", std::string(counted)}});
  counter->Add(1);
  if (label == kLabels.end()) return;
  // Writers take turns, and each searches afresh since another may have filled a slot meanwhile;
  // without the lock two of them could claim the same one. That is also why a relaxed load of the
  // key is enough here.
  std::lock_guard lock(mu_);
  for (size_t probe = 0; probe < kSlots; ++probe) {
    Slot& s = slots_[(home + probe) % kSlots];
    const uint64_t seen = s.key.load(std::memory_order_relaxed);
    if (seen == key) return;  // another exchange filled it meanwhile
    if (seen != 0) continue;
    // The counter is published before its key, so a reader that sees the key finds it.
    s.counter.store(counter.get(), std::memory_order_release);
    s.key.store(key, std::memory_order_release);
    // The slot has just a raw pointer; this shared one keeps the counter alive.
    held_.push_back(std::move(counter));
    return;
  }
}

std::shared_ptr<i15n::Counter> StandardCounters::Counter(const Labels& labels) {
  return std::make_shared<StandardCounter>(metric_->With(labels));
}

namespace {
// Per second: 500 in 250000000 ns is 500 / 0.25 = 2000. No time yet gives 0 instead of a division
// by zero.
double Rate(uint64_t count, uint64_t nanoseconds) {
  if (nanoseconds == 0) return 0;
  return static_cast<double>(count) / (static_cast<double>(nanoseconds) / 1e9);
}
}  // namespace

// The gauge shows the average over all that was added, not the latest rate: 100 in one second and
// then 300 in one second give 400 / 2 = 200. fetch_add returns the old total, hence the second
// addition.
void StandardThroughput::Add(uint64_t count, uint64_t nanoseconds) {
  const uint64_t total = count_.fetch_add(count) + count;
  const uint64_t ns = nanoseconds_.fetch_add(nanoseconds) + nanoseconds;
  metric_->Set(Rate(total, ns));
}

ThroughputReading StandardThroughput::Read() {
  return {count_.load(), nanoseconds_.load(), metric_->Read()};
}

// Returns what came in since the previous rolling read and moves the baseline, which all callers
// share. With totals going from 400 and 2 s to 1000 and 5 s, the result is 600, 3 s and a rate of
// 200. The lock keeps both baseline figures of one read together.
ThroughputReading StandardThroughput::RollingRead() {
  std::lock_guard lock(rolling_lock_);
  const uint64_t c = count_.load(), n = nanoseconds_.load();
  const uint64_t dc = c - rolling_count_, dn = n - rolling_nanoseconds_;
  rolling_count_ = c;
  rolling_nanoseconds_ = n;
  return {dc, dn, Rate(dc, dn)};
}

StandardInstrumentation::StandardInstrumentation(std::string ns, mlog::Logger logger,
                                                 std::string environment_type, HelpTable help_map)
    : environment_type_(std::move(environment_type)),
      namespace_(std::move(ns)),
      logger_(std::move(logger)),
      help_map_(std::move(help_map)) {
  // The standard collectors go in first and so own their names; a later metric whose full name is
  // "process_open_fds" is refused.
  for (auto collector : {NewProcessCollector(), NewRuntimeCollector()}) {
    if (merrors::Error err = registry_.Register(collector)) Fatal(err.Text());
  }
  handler_ = NewMetricsHandler(registry_);
}

void StandardInstrumentation::Init(const std::string& persisted_metrics_path) {
  RestorePersisted(*this, persisted_metrics_path);
}

std::string StandardInstrumentation::Help(const std::string& component,
                                          const std::string& name) const {
  auto c = help_map_.find(component);
  if (c == help_map_.end()) return {};
  auto n = c->second.find(name);
  return n == c->second.end() ? std::string() : n->second;
}

merrors::Result<std::string> StandardInstrumentation::FullName(const std::string& component,
                                                               const std::string& name) const {
  if (name.empty()) {
    return merrors::Fail(merrors::Errorf("metric name of component \"{}\" is empty", component));
  }
  return MetricName(namespace_, component, name);
}

// Needs `lock_` held exclusively, as the tables may change. A clash is settled in the program's
// favour only against a provisional metric; a restored metric never pushes out another, and a
// clash with a claimed one stays an error.
merrors::Error StandardInstrumentation::RegisterLocked(std::shared_ptr<Collector> metric,
                                                       const std::string& full, bool restoring) {
  merrors::Error err = registry_.Register(metric);
  // The mark is kept by full name because different pairs can meet in one: ("a", "b_c") and
  // ("a_b", "c") both end in "a_b_c".
  if (err && !restoring && provisional_.contains(full)) {
    DropProvisionalLocked(full);
    err = registry_.Register(metric);
  }
  return err;
}

void StandardInstrumentation::DropProvisionalLocked(const std::string& full) {
  auto it = provisional_.find(full);
  if (it == provisional_.end()) return;
  const Provisional p = it->second;
  provisional_.erase(it);
  // Generic because each table holds another handle type. Takes the handle out and returns the
  // address of its collector, which Unregister needs, or null when there is none.
  const auto take = [&](auto& table) -> const Collector* {
    auto c = table.find(p.component);
    if (c == table.end()) return nullptr;
    auto n = c->second.find(p.name);
    if (n == c->second.end()) return nullptr;
    const Collector* metric = n->second->metric().get();
    c->second.erase(n);
    return metric;
  };
  const Collector* metric = nullptr;
  switch (p.kind) {
    case Kind::kCounter:
      metric = take(counter_map_);
      break;
    case Kind::kCounters:
      metric = take(counters_map_);
      break;
    case Kind::kGauge:
      metric = take(gauge_map_);
      // A throughput writes into the gauge of its name, so it goes along; left behind, it would be
      // handed out again while feeding an unregistered gauge.
      if (auto c = throughput_map_.find(p.component); c != throughput_map_.end()) {
        c->second.erase(p.name);
      }
      break;
  }
  if (metric != nullptr) registry_.Unregister(metric);
  dropped_.push_back(full);
}

// Exclusive lock that reports dropped metrics as it ends. The list and the logger are taken while
// the lock is held and the warnings go out after the unlock, so a slow log does not hold up the
// getters.
class StandardInstrumentation::WriteLock {
 public:
  explicit WriteLock(StandardInstrumentation& inst) : inst_(inst), lock_(inst.lock_) {}
  ~WriteLock() {
    std::vector<std::string> dropped;
    dropped.swap(inst_.dropped_);
    const mlog::Logger log = inst_.logger_;
    lock_.unlock();
    for (const std::string& full : dropped) {
      log.Warn("persisted metric dropped: the program registers it as another kind",
               mlog::String("component", "instrumentation"), mlog::String("metric", full));
    }
  }

 private:
  StandardInstrumentation& inst_;
  std::unique_lock<std::shared_mutex> lock_;
};

// A request by the program makes a restored metric its own: without the mark it can no longer be
// dropped.
void StandardInstrumentation::ClaimLocked(const std::string& full, bool restoring) {
  if (!restoring) provisional_.erase(full);
}

// Looks up or creates a counter or gauge. The lookup itself inserts an empty entry, which is why a
// failed registration has to erase it again.
template <class Handle, class MetricT>
merrors::Result<std::shared_ptr<Handle>> StandardInstrumentation::GetScalar(
    PairTable<Handle>& table, Kind kind, const std::string& component, const std::string& name,
    bool restoring) {
  WriteLock lock(*this);
  auto full = FullName(component, name);
  if (!full) return merrors::Fail(full.error());
  if (auto& found = table[component][name]) {
    ClaimLocked(*full, restoring);
    return found;
  }
  auto metric = std::make_shared<MetricT>(*full, Help(component, name));
  if (merrors::Error err = RegisterLocked(metric, *full, restoring)) {
    table[component].erase(name);
    return merrors::Fail(err);
  }
  auto handle = std::make_shared<Handle>(metric);
  table[component][name] = handle;
  // Kind, component and name are what a later drop needs to find the handle, as the full name
  // cannot be split back.
  if (restoring) provisional_[*full] = {kind, component, name};
  return handle;
}

merrors::Result<std::shared_ptr<StandardCounter>> StandardInstrumentation::GetCounter(
    const std::string& component, const std::string& name, bool restoring) {
  return GetScalar<StandardCounter, CounterMetric>(counter_map_, Kind::kCounter, component, name,
                                                   restoring);
}

merrors::Result<std::shared_ptr<StandardGauge>> StandardInstrumentation::GetGauge(
    const std::string& component, const std::string& name, bool restoring) {
  return GetScalar<StandardGauge, GaugeMetric>(gauge_map_, Kind::kGauge, component, name,
                                               restoring);
}

merrors::Result<std::shared_ptr<StandardCounters>> StandardInstrumentation::GetCounters(
    const std::string& component, const std::string& name,
    const std::vector<std::string>& label_names, bool restoring) {
  WriteLock lock(*this);
  auto full = FullName(component, name);
  if (!full) return merrors::Fail(full.error());
  if (auto& found = counters_map_[component][name]) {
    // Compared as sets, so {"code", "method"} and {"method", "code"} are the same.
    const auto& have = found->metric()->label_names();
    const bool same =
        std::set(have.begin(), have.end()) == std::set(label_names.begin(), label_names.end());
    // A restored family with other label names would make every later count fatal.
    if (same || restoring || !provisional_.contains(*full)) {
      ClaimLocked(*full, restoring);
      return found;
    }
    DropProvisionalLocked(*full);
  }
  auto metric = std::make_shared<CounterVecMetric>(*full, Help(component, name), label_names);
  if (merrors::Error err = RegisterLocked(metric, *full, restoring)) {
    counters_map_[component].erase(name);
    return merrors::Fail(err);
  }
  auto handle = std::make_shared<StandardCounters>(metric);
  // Looked up afresh, since a drop above may have erased the entry `found` referred to.
  counters_map_[component][name] = handle;
  if (restoring) provisional_[*full] = {Kind::kCounters, component, name};
  return handle;
}

merrors::Result<std::shared_ptr<i15n::Throughput>> StandardInstrumentation::GetThroughput(
    const std::string& component, const std::string& name, bool restoring) {
  // GetGauge takes and releases the lock itself, so it has to run before the lock below;
  // std::shared_mutex must not be locked twice by one thread.
  auto gauge = GetGauge(component, name, restoring);
  if (!gauge) return merrors::Fail(gauge.error());
  std::unique_lock lock(lock_);
  auto& slot = throughput_map_[component][name];
  if (!slot) slot = std::make_shared<StandardThroughput>(component, name, *gauge);
  return slot;
}

namespace {
// Fatal must not return, since the result is dereferenced right after it.
template <class T>
T OrFatal(merrors::Result<T> r) {
  if (!r) Fatal(r.error().Text());
  return std::move(*r);
}
}  // namespace

std::shared_ptr<i15n::Counter> StandardInstrumentation::Counter(const std::string& component,
                                                                const std::string& name) {
  return OrFatal(GetCounter(component, name, false));
}

std::shared_ptr<i15n::Counters> StandardInstrumentation::Counters(
    const std::string& component, const std::string& name,
    const std::vector<std::string>& label_names) {
  return OrFatal(GetCounters(component, name, label_names, false));
}

std::shared_ptr<i15n::Gauge> StandardInstrumentation::Gauge(const std::string& component,
                                                            const std::string& name) {
  return OrFatal(GetGauge(component, name, false));
}

std::shared_ptr<i15n::Throughput> StandardInstrumentation::Throughput(const std::string& component,
                                                                      const std::string& name) {
  return OrFatal(GetThroughput(component, name, false));
}

merrors::Result<std::shared_ptr<StandardCounter>> StandardInstrumentation::RestoreCounter(
    const std::string& component, const std::string& name) {
  return GetCounter(component, name, true);
}

merrors::Result<std::shared_ptr<StandardCounters>> StandardInstrumentation::RestoreCounters(
    const std::string& component, const std::string& name,
    const std::vector<std::string>& label_names) {
  return GetCounters(component, name, label_names, true);
}

merrors::Result<std::shared_ptr<StandardGauge>> StandardInstrumentation::RestoreGauge(
    const std::string& component, const std::string& name) {
  return GetGauge(component, name, true);
}

merrors::Result<std::shared_ptr<i15n::Throughput>> StandardInstrumentation::RestoreThroughput(
    const std::string& component, const std::string& name) {
  return GetThroughput(component, name, true);
}

std::vector<std::shared_ptr<i15n::Throughput>> StandardInstrumentation::Throughputs() {
  std::unique_lock lock(lock_);
  std::vector<std::shared_ptr<i15n::Throughput>> out;
  for (const auto& [component, names] : throughput_map_) {
    for (const auto& [name, t] : names) out.push_back(t);
  }
  return out;
}

mlog::Logger StandardInstrumentation::Logger() {
  std::shared_lock lock(lock_);
  return logger_;
}

std::shared_ptr<const mhttp::Logger> StandardInstrumentation::HTTPLogger(
    const std::string& component, const std::string& name) {
  // Logger and Counters both lock `lock_`, so they are called before it is taken here.
  const mlog::Logger root = Logger();
  // For "api" and "upload" the message is "api upload request" and the family "upload_requests";
  // with an empty name they are "api request" and "requests".
  std::string message = name.empty() ? component + " request" : component + " " + name + " request";
  std::shared_ptr<i15n::Counters> family =
      Counters(component, name.empty() ? "requests" : name + "_requests", {"code", "method"});
  std::unique_lock lock(lock_);
  auto& slot = http_logger_map_[component][name];
  if (!slot) {
    auto counters = std::make_shared<ExchangeCounters>(std::move(family));
    // The callback shares ownership of the slot table, which so lives at least as long as the
    // callback does.
    slot = mhttp::NewLogger(
        root, std::move(message),
        [counters](int status, std::string_view method) { counters->Add(status, method); });
  }
  return slot;
}

}  // namespace internal
}  // namespace vellicor::i15n
