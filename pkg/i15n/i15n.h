// The instrumentation object: the one object through which every part of the agent counts and
// logs. It owns a private metrics registry (served in the text exposition format by its metrics
// handler), the counters, labelled counter families, gauges and throughputs the parts register
// under one namespace, the root logger, and one request logger per component and name.
//
// A metric's full name is the non-empty ones of namespace, component and name joined by "_"
// ("ksv_agent" + "cache" + "hits" -> "ksv_agent_cache_hits"); its help text comes from the help
// table. Handles are made on first request and kept for the object's life; asking again returns
// the same handle. Each lookup takes the object's lock, so parts take their handles when they are
// built; using a handle never touches that lock.
//
// Misuse is fatal and ends the process with the registry's message: an invalid full name, a
// pair asked for as two kinds (a counter and a gauge), label values that do not match a family's
// label names, a negative counter increment. Values restored from the persisted metrics file that
// the program later asks for as another kind give way to the program's metric (with a warning)
// instead.
//
// Thread-safety: every operation and every handle is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/i15n/registry.h"
#include "pkg/mlog/logger.h"

namespace vellicor::mhttp {
class Handler;
class Logger;
}  // namespace vellicor::mhttp

namespace vellicor::i15n {

// component -> name -> help text.
using HelpTable = std::map<std::string, std::map<std::string, std::string>>;

class Counter {
 public:
  virtual ~Counter() = default;
  // A negative value is fatal.
  virtual void Add(double value) = 0;
  virtual double Read() = 0;
  // The increase since the previous rolling read through this handle (0 at first).
  virtual double RollingRead() = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Add(double value) = 0;
  virtual double Read() = 0;
  // The change since the previous rolling read, negative when the gauge fell.
  virtual double RollingRead() = 0;
  virtual void Set(double value) = 0;
};

class Counters {
 public:
  virtual ~Counters() = default;
  // A fresh handle (rolling value 0) on the child for exactly these labels; the label names must
  // be the family's, in any order, else the process ends.
  virtual std::shared_ptr<i15n::Counter> Counter(const Labels& labels) = 0;
};

struct ThroughputReading {
  uint64_t count = 0;        // bytes
  uint64_t nanoseconds = 0;  // time spent moving them
  double rate = 0;           // bytes per second
  friend bool operator==(const ThroughputReading&, const ThroughputReading&) = default;
};

// Bytes moved and the time they took; shows the rate on the gauge of its component and name.
class Throughput {
 public:
  virtual ~Throughput() = default;
  // Adds to both totals and sets the rate gauge to total bytes / total seconds (0 while no time
  // was counted); Add(0, 0) sets the gauge again from the totals.
  virtual void Add(uint64_t count, uint64_t nanoseconds) = 0;
  virtual const std::string& Component() const = 0;
  virtual const std::string& Name() const = 0;
  // The totals and the rate gauge's value.
  virtual ThroughputReading Read() = 0;
  // The totals' increase since the previous rolling read and its rate.
  virtual ThroughputReading RollingRead() = 0;
};

class I15N {
 public:
  virtual ~I15N() = default;
  virtual std::shared_ptr<i15n::Counter> Counter(const std::string& component,
                                                 const std::string& name) = 0;
  // `label_names` counts only when the family is made.
  virtual std::shared_ptr<i15n::Counters> Counters(const std::string& component,
                                                   const std::string& name,
                                                   const std::vector<std::string>& label_names) = 0;
  virtual const std::string& EnvironmentType() const = 0;
  virtual std::shared_ptr<i15n::Gauge> Gauge(const std::string& component,
                                             const std::string& name) = 0;
  // The request logger of the pair: lines through the root logger with the message
  // "<component> <name> request" ("<component> request" for an empty name), counted in the
  // family "<name>_requests" ("requests") with the labels code and method.
  virtual std::shared_ptr<const mhttp::Logger> HTTPLogger(const std::string& component,
                                                          const std::string& name) = 0;
  virtual mlog::Logger Logger() = 0;
  // Serves the registry in the text exposition format.
  virtual std::shared_ptr<mhttp::Handler> MetricsHTTPHandler() const = 0;
  virtual const std::string& Namespace() const = 0;
  virtual std::shared_ptr<i15n::Throughput> Throughput(const std::string& component,
                                                       const std::string& name) = 0;
  // Every throughput made so far, in no fixed order.
  virtual std::vector<std::shared_ptr<i15n::Throughput>> Throughputs() = 0;

  // The registry behind the metrics handler, for writers of the exposition text (the persisted
  // metrics file).
  virtual const Registry& MetricsRegistry() const = 0;
};

// Builds the instrumentation object and restores the values persisted in
// `persisted_metrics_path` (nothing when empty or missing).
std::shared_ptr<I15N> New(std::string ns, mlog::Logger logger, std::string environment_type,
                          const std::string& persisted_metrics_path, HelpTable help_map);

// The full metric name of a pair (see above).
std::string MetricName(std::string_view ns, std::string_view component, std::string_view name);

// The next subprocess id of this process: 1, 2, ...
uint64_t NewID();

}  // namespace vellicor::i15n
