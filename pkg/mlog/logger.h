// Structured, levelled logging: one JSON object per line.
//
// Line form (keys in this order, duplicates kept as written):
//   {"level":"info","ts":"2025-03-07T14:05:09.123+0800","msg":"...",<logger's>,<call's>}\n
// "level" is lower case; "ts" is local time with milliseconds and the zone offset as +hhmm/-hhmm,
// or "Z" when the offset is zero. Logger fields come in the order they were attached by With,
// parent's first; then the call's fields in the order given.
//
// Usage:
//   auto level = std::make_shared<mlog::LevelSwitch>();           // info; Set(kDebug) at will
//   mlog::Logger root(mlog::NewWriterSink(mlog::StdoutOutput(), level));
//   mlog::Logger log = root.With(mlog::String("component", "cache"));
//   log.Info("cache opened", mlog::Int("entries", n), mlog::Duration("took", d));
//   log.Error("could not open", mlog::Err(err));
//
// Fields are cheap views: a `Field` built from a `std::string_view` or `const char*` refers to the
// caller's text, so build fields inside the logging call (or keep the text alive while the field
// lives). A field built from a `std::string` rvalue owns its text. Keys are always views (use
// literals). The line is encoded and written inside the call; nothing is kept afterwards.
// With encodes the attached fields once, so derived loggers cost nothing extra per line. A single
// number or bool field attached last (With(Uint("segment_id", id)), the form of a request's
// logger) is kept beside the logger instead and encoded only when a line is written, so such a
// logger is made without an allocation.
// The agent's root logger comes from i15n::NewLoggerSetup; the size-rotating file output is
// RotatingFile (rotating_file.h); the string, time and number encodings are in encode.h.
//
// A default-constructed Logger (and `Discard()`, the process-wide default) writes nothing.
// Loggers are immutable values, cheap to copy, and safe to use from any thread at once. A call
// whose level is disabled returns before encoding anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::merrors {
class Error;
}
namespace vellicor::mconc {
class Clock;
}

namespace vellicor::mlog {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class Level : int32_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// "debug", "info", "warn", "error".
std::string_view LevelName(Level level);

// The switchable level of a logger tree: 0 info (debug lines dropped), -1 debug. Read and written
// atomically, so a change takes effect at the next call of every logger that shares it.
class LevelSwitch {
 public:
  explicit LevelSwitch(Level level = Level::kInfo) : level_(static_cast<int32_t>(level)) {}
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level level) { level_.store(static_cast<int32_t>(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const {
    return static_cast<int32_t>(level) >= level_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<int32_t> level_;
};

// One key and typed value of a log line.
class Field {
 public:
  enum class Kind : uint8_t { kSkip, kString, kInt, kUint, kBool, kFloat, kDuration, kTime, kJson };

  Field() = default;
  Field(std::string_view key, Kind kind) : key_(key), kind_(kind) {}

  std::string_view key() const { return key_; }
  Kind kind() const { return kind_; }
  // kString and kJson (raw JSON text).
  std::string_view text() const { return owned_.empty() ? view_ : std::string_view(owned_); }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return d_; }
  bool bool_value() const { return b_; }

 private:
  friend Field String(std::string_view, std::string_view);
  friend Field String(std::string_view, std::string&&);
  friend Field Int(std::string_view, int64_t);
  friend Field Uint(std::string_view, uint64_t);
  friend Field Bool(std::string_view, bool);
  friend Field Float(std::string_view, double);
  friend Field Duration(std::string_view, std::chrono::nanoseconds);
  friend Field Time(std::string_view, TimePoint);
  friend Field Err(std::string_view, const merrors::Error&);
  friend Field Json(std::string_view, std::string_view);
  friend Field Json(std::string_view, std::string&&);

  std::string_view key_;
  Kind kind_ = Kind::kSkip;
  bool b_ = false;
  union {
    int64_t i_ = 0;  // kInt, kDuration (nanoseconds), kTime (nanoseconds since the epoch)
    uint64_t u_;
    double d_;
  };
  std::string_view view_;
  std::string owned_;
};

Field String(std::string_view key, std::string_view value);
Field String(std::string_view key, std::string&& value);
inline Field String(std::string_view key, const char* value) {
  return String(key, std::string_view(value));
}
inline Field String(std::string_view key, const std::string& value) {
  return String(key, std::string_view(value));
}
Field Int(std::string_view key, int64_t value);
Field Uint(std::string_view key, uint64_t value);
Field Bool(std::string_view key, bool value);
// Written in the shortest form that reads back exactly, without exponent (1.5, 0.001, 2000);
// NaN and infinities as the strings "NaN", "+Inf", "-Inf".
Field Float(std::string_view key, double value);
// Floating seconds: 1500ms is 1.5.
Field Duration(std::string_view key, std::chrono::nanoseconds value);
// The "ts" form in local time.
Field Time(std::string_view key, TimePoint value);
// The error's text under "error" (or `key`); a nil error writes no field at all.
Field Err(const merrors::Error& err);
Field Err(std::string_view key, const merrors::Error& err);
// Raw JSON text (an object, array or other value), written unchanged; the caller vouches for it.
Field Json(std::string_view key, std::string_view json);
Field Json(std::string_view key, std::string&& json);
inline Field Json(std::string_view key, const char* json) {
  return Json(key, std::string_view(json));
}
inline Field Json(std::string_view key, const std::string& json) {
  return Json(key, std::string_view(json));
}
// A JSON array of the texts, in order.
Field Strings(std::string_view key, const std::vector<std::string>& values);

// Where encoded lines go. `Write` receives whole lines, "\n" included, each in one call, and may
// be called from many threads at once. Implementations never report errors to the logger.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Sync() {}
};

// The process's standard output / standard error (unbuffered writes of whole lines).
std::shared_ptr<Output> StdoutOutput();
std::shared_ptr<Output> StderrOutput();
// Calls `fn` for each line; `fn` must be thread-safe.
std::shared_ptr<Output> FuncOutput(std::function<void(std::string_view)> fn);

// The destination of a logger tree: decides which levels are written and writes lines.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(Level level, std::string_view line) = 0;
  virtual void Sync() {}
};

// Writes lines to `out` (one write at a time) while `level` lets them through.
std::shared_ptr<Sink> NewWriterSink(std::shared_ptr<Output> out,
                                    std::shared_ptr<const LevelSwitch> level);
// Passes every line to `inner` and copies those at or above `tee_level` to `copy` (after the
// write to `inner`). Enabled exactly when `inner` is: a line the inner sink drops is never copied.
std::shared_ptr<Sink> NewTeeSink(std::shared_ptr<Sink> inner, Level tee_level,
                                 std::function<void(std::string_view)> copy);

class Logger {
 public:
  // Writes nothing.
  Logger() = default;
  // `clock` (not owned, must outlive every derived logger) stamps "ts"; null means the real clock.
  explicit Logger(std::shared_ptr<Sink> sink, mconc::Clock* clock = nullptr);

  // A logger whose lines carry this one's fields followed by `fields`.
  template <class... F>
  Logger With(const F&... fields) const {
    const Field* list[] = {&fields..., nullptr};
    return WithList(std::span<const Field* const>(list, sizeof...(F)));
  }
  Logger WithFields(std::span<const Field> fields) const;

  bool Enabled(Level level) const { return state_ != nullptr && SinkEnabled(level); }

  template <class... F>
  void Debug(std::string_view msg, const F&... fields) const {
    Log(Level::kDebug, msg, fields...);
  }
  template <class... F>
  void Info(std::string_view msg, const F&... fields) const {
    Log(Level::kInfo, msg, fields...);
  }
  template <class... F>
  void Warn(std::string_view msg, const F&... fields) const {
    Log(Level::kWarn, msg, fields...);
  }
  template <class... F>
  void Error(std::string_view msg, const F&... fields) const {
    Log(Level::kError, msg, fields...);
  }
  template <class... F>
  void Log(Level level, std::string_view msg, const F&... fields) const {
    static_assert((std::is_same_v<F, Field> && ...), "log calls take mlog::Field arguments");
    if (!Enabled(level)) return;
    const Field* list[] = {&fields..., nullptr};
    Write(level, msg, std::span<const Field* const>(list, sizeof...(F)));
  }
  void LogFields(Level level, std::string_view msg, std::span<const Field> fields) const;

  // Flushes the sink's output.
  void Sync() const;

  // The line this logger would write now (for tests and diagnostics), "\n" included.
  std::string Encode(Level level, std::string_view msg, std::span<const Field* const> fields,
                     TimePoint ts) const;

  struct State;

 private:
  explicit Logger(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  bool SinkEnabled(Level level) const;
  Logger WithList(std::span<const Field* const> fields) const;
  void Write(Level level, std::string_view msg, std::span<const Field* const> fields) const;
  // The field kept beside the state, as a field (kSkip: none).
  Field Tail() const;

  std::shared_ptr<const State> state_;
  // The last attached field when it is a number or a bool, not yet in the state's fields.
  std::string_view tail_key_;
  uint64_t tail_value_ = 0;  // kInt's bits, kUint, or kBool as 0 or 1
  Field::Kind tail_kind_ = Field::Kind::kSkip;
};

// The process-wide default logger: writes nothing.
const Logger& Discard();

}  // namespace vellicor::mlog
