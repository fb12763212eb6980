/*
 * Turns log calls into single JSON lines and carries them to an output. A logger holds a shared,
 * immutable state (sink, clock, already encoded fields), so copies are cheap and attaching fields
 * yields a new logger instead of changing the old one. A call that passes the level check takes
 * the time, encodes the line, masks it and hands it to the sink. The basic sink serializes writes
 * to its output with a mutex; the tee sink forwards to another sink and passes a copy of severe
 * enough lines to a function.
 */
#include "pkg/mlog/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"
#include "pkg/mjson/writer.h"
#include "pkg/mlog/encode.h"

namespace vellicor::mlog {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "info";
}

// Stores the value in view_, whereas the rvalue overload below moves the string into owned_, so
// that a temporary's text lives on in the field.
Field String(std::string_view key, std::string_view value) {
  Field f(key, Field::Kind::kString);
  f.view_ = value;
  return f;
}
Field String(std::string_view key, std::string&& value) {
  Field f(key, Field::Kind::kString);
  f.owned_ = std::move(value);
  return f;
}
Field Int(std::string_view key, int64_t value) {
  Field f(key, Field::Kind::kInt);
  f.i_ = value;
  return f;
}
Field Uint(std::string_view key, uint64_t value) {
  Field f(key, Field::Kind::kUint);
  f.u_ = value;
  return f;
}
Field Bool(std::string_view key, bool value) {
  Field f(key, Field::Kind::kBool);
  f.b_ = value;
  return f;
}
Field Float(std::string_view key, double value) {
  Field f(key, Field::Kind::kFloat);
  f.d_ = value;
  return f;
}
// Nanoseconds share i_ with Int and Time; the kind alone tells AppendField to write them as
// seconds.
Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  Field f(key, Field::Kind::kDuration);
  f.i_ = value.count();
  return f;
}
Field Time(std::string_view key, TimePoint value) {
  Field f(key, Field::Kind::kTime);
  f.i_ = value.time_since_epoch().count();
  return f;
}
Field Err(const merrors::Error& err) { return Err("error", err); }
Field Err(std::string_view key, const merrors::Error& err) {
  // A nil error becomes a skipped field, so the line has no such key at all, rather than a null.
  if (err.IsNil()) return Field(key, Field::Kind::kSkip);
  return String(key, err.Text());
}
// The text goes into the line without escaping or checking, so the caller must supply one valid
// JSON value without line breaks.
Field Json(std::string_view key, std::string_view json) {
  Field f(key, Field::Kind::kJson);
  f.view_ = json;
  return f;
}
Field Json(std::string_view key, std::string&& json) {
  Field f(key, Field::Kind::kJson);
  f.owned_ = std::move(json);
  return f;
}

Field Strings(std::string_view key, const std::vector<std::string>& values) {
  mjson::Writer w;
  w.BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
  return Json(key, w.Take());
}

namespace {

// Writes the field as ,"key":value. The comma always comes first, so `out` must already hold at
// least one member of the object, as it does after "msg" in Encode.
void AppendField(std::string& out, const Field& f) {
  // Must come before the comma, or a skipped field would leave a stray one.
  if (f.kind() == Field::Kind::kSkip) return;
  out.push_back(',');
  AppendJsonString(out, f.key());
  out.push_back(':');
  // Enough for both integer kinds: the longest texts, -9223372036854775808 and
  // 18446744073709551615, take 20 characters each.
  char buf[24];
  switch (f.kind()) {
    case Field::Kind::kSkip:
      break;
    case Field::Kind::kString:
      AppendJsonString(out, f.text());
      break;
    case Field::Kind::kJson:
      // An empty text would leave the key without a value and make the whole line invalid JSON.
      out.append(f.text().empty() ? std::string_view("null") : f.text());
      break;
    case Field::Kind::kInt: {
      auto r = std::to_chars(buf, buf + sizeof buf, f.int_value());
      out.append(buf, r.ptr);
      break;
    }
    case Field::Kind::kUint: {
      auto r = std::to_chars(buf, buf + sizeof buf, f.uint_value());
      out.append(buf, r.ptr);
      break;
    }
    case Field::Kind::kBool:
      out.append(f.bool_value() ? "true" : "false");
      break;
    case Field::Kind::kFloat:
      AppendFloat(out, f.float_value());
      break;
    case Field::Kind::kDuration:
      // 1500000000 ns is written as 1.5.
      AppendFloat(out, static_cast<double>(f.int_value()) / 1e9);
      break;
    case Field::Kind::kTime:
      out.push_back('"');
      AppendTime(out, TimePoint(std::chrono::nanoseconds(f.int_value())));
      out.push_back('"');
      break;
  }
}

class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // write may accept only part of the line, so the loop goes on with the remainder. A call
    // interrupted by a signal is repeated; on another error the rest of the line is dropped, as
    // Write has no way to report it.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Sync() override { ::fsync(fd_); }

 private:
  int fd_;
};

class FnOutput : public Output {
 public:
  explicit FnOutput(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Write(std::string_view line) override { fn_(line); }

 private:
  std::function<void(std::string_view)> fn_;
};

// Joins an output with a shared level switch, which is asked on each Enabled call. Write itself
// does not test the level; the caller has done that. The mutex belongs to the sink, so lines from
// loggers sharing one sink do not interleave.
class WriterSink : public Sink {
 public:
  WriterSink(std::shared_ptr<Output> out, std::shared_ptr<const LevelSwitch> level)
      : out_(std::move(out)), level_(std::move(level)) {}
  bool Enabled(Level level) const override { return level_->Enabled(level); }
  void Write(Level level, std::string_view line) override {
    // Lock order: taken alone; the output must not log.
    std::lock_guard lock(mu_);
    out_->Write(line);
  }
  void Sync() override {
    std::lock_guard lock(mu_);
    out_->Sync();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Output> out_;
  std::shared_ptr<const LevelSwitch> level_;
};

// Enabled asks only the inner sink, so a tee level below the inner one brings no extra lines. The
// class takes no lock around copy_, which must therefore cope with calls from several threads at
// once.
class TeeSink : public Sink {
 public:
  TeeSink(std::shared_ptr<Sink> inner, Level tee_level, std::function<void(std::string_view)> copy)
      : inner_(std::move(inner)), tee_level_(tee_level), copy_(std::move(copy)) {}
  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  void Write(Level level, std::string_view line) override {
    inner_->Write(level, line);
    // Levels are compared as numbers, so the enumerators must ascend with severity.
    if (copy_ && static_cast<int32_t>(level) >= static_cast<int32_t>(tee_level_)) copy_(line);
  }
  void Sync() override { inner_->Sync(); }

 private:
  std::shared_ptr<Sink> inner_;
  Level tee_level_;
  std::function<void(std::string_view)> copy_;
};

}  // namespace

std::shared_ptr<Output> StdoutOutput() {
  static const auto out = std::make_shared<FdOutput>(STDOUT_FILENO);
  return out;
}
std::shared_ptr<Output> StderrOutput() {
  static const auto out = std::make_shared<FdOutput>(STDERR_FILENO);
  return out;
}
std::shared_ptr<Output> FuncOutput(std::function<void(std::string_view)> fn) {
  return std::make_shared<FnOutput>(std::move(fn));
}

std::shared_ptr<Sink> NewWriterSink(std::shared_ptr<Output> out,
                                    std::shared_ptr<const LevelSwitch> level) {
  return std::make_shared<WriterSink>(std::move(out), std::move(level));
}
std::shared_ptr<Sink> NewTeeSink(std::shared_ptr<Sink> inner, Level tee_level,
                                 std::function<void(std::string_view)> copy) {
  return std::make_shared<TeeSink>(std::move(inner), tee_level, std::move(copy));
}

// Never modified once a logger holds it, which lets copies share it across threads without a lock.
// The clock is a plain pointer: it is not owned and must outlive the loggers that use it.
struct Logger::State {
  std::shared_ptr<Sink> sink;
  mconc::Clock* clock;
  // The encoded attached fields, each with its leading comma.
  std::string fields;
};

Logger::Logger(std::shared_ptr<Sink> sink, mconc::Clock* clock) {
  // Without a sink state_ stays null; such a logger has nowhere to write, and WithList returns it
  // unchanged.
  if (sink) state_ = std::make_shared<const State>(State{std::move(sink), clock, {}});
}

// Needs a non-null state_, as does Write.
bool Logger::SinkEnabled(Level level) const { return state_->sink->Enabled(level); }

// Rebuilds the field that WithList packed into eight bytes. An Int of -3 is held as
// 18446744073709551613, and the cast back to int64_t restores -3.
Field Logger::Tail() const {
  switch (tail_kind_) {
    case Field::Kind::kInt:
      return Int(tail_key_, static_cast<int64_t>(tail_value_));
    case Field::Kind::kUint:
      return Uint(tail_key_, tail_value_);
    case Field::Kind::kBool:
      return Bool(tail_key_, tail_value_ != 0);
    default:
      return Field();
  }
}

namespace {
// The kinds of field a logger keeps beside its state: a key and eight bytes.
bool KeptBeside(Field::Kind kind) {
  return kind == Field::Kind::kInt || kind == Field::Kind::kUint || kind == Field::Kind::kBool;
}
}  // namespace

// Attaches fields in one of two ways. A lone integer or bool, when no tail is held yet, is stored
// in the new logger itself and state_ stays shared, so nothing is encoded or allocated for a new
// state. Otherwise the state is copied and the fields are encoded into it. Attaching a=1 and then
// b=2 takes the first way, then the second, leaving ,"a":1,"b":2 in the new state.
Logger Logger::WithList(std::span<const Field* const> fields) const {
  if (!state_ || fields.empty()) return *this;
  if (fields.size() == 1 && tail_kind_ == Field::Kind::kSkip && KeptBeside(fields[0]->kind())) {
    const Field& f = *fields[0];
    Logger out = *this;
    out.tail_key_ = f.key();
    out.tail_kind_ = f.kind();
    out.tail_value_ = f.kind() == Field::Kind::kInt    ? static_cast<uint64_t>(f.int_value())
                      : f.kind() == Field::Kind::kUint ? f.uint_value()
                                                       : static_cast<uint64_t>(f.bool_value());
    return out;
  }
  State next = *state_;
  // The held tail was attached earlier, so it is encoded before the new fields to keep the order
  // of attachment.
  AppendField(next.fields, Tail());
  for (const Field* f : fields) AppendField(next.fields, *f);
  return Logger(std::make_shared<const State>(std::move(next)));
}

namespace {
// The pointers refer to the caller's fields and are good only while that span lives; the callers
// here use them within a single call.
std::vector<const Field*> Pointers(std::span<const Field> fields) {
  std::vector<const Field*> list;
  list.reserve(fields.size());
  for (const Field& f : fields) list.push_back(&f);
  return list;
}
}  // namespace

Logger Logger::WithFields(std::span<const Field> fields) const {
  return WithList(Pointers(fields));
}

// Members go out in a fixed order: level, ts, msg, attached fields, the tail, then this call's
// fields. Repeated keys are not merged.
std::string Logger::Encode(Level level, std::string_view msg, std::span<const Field* const> fields,
                           TimePoint ts) const {
  std::string line;
  line.reserve(128 + (state_ ? state_->fields.size() : 0) + msg.size());
  line.append("{\"level\":\"");
  line.append(LevelName(level));
  line.append("\",\"ts\":\"");
  AppendTime(line, ts);
  line.append("\",\"msg\":");
  AppendJsonString(line, msg);
  if (state_) line.append(state_->fields);
  AppendField(line, Tail());
  for (const Field* f : fields) AppendField(line, *f);
  line.append("}\n");
  // Runs last, over the complete line, so that the message, attached fields and call fields all
  // pass through it.
  MaskSigningValuesInPlace(line);
  return line;
}

void Logger::Write(Level level, std::string_view msg, std::span<const Field* const> fields) const {
  // A null clock means the system clock.
  const TimePoint now = state_->clock ? state_->clock->Now()
                                      : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now());
  state_->sink->Write(level, Encode(level, msg, fields, now));
}

void Logger::LogFields(Level level, std::string_view msg, std::span<const Field> fields) const {
  // Tested before any pointer list or text is built, so a disabled level costs little.
  if (!Enabled(level)) return;
  Write(level, msg, Pointers(fields));
}

void Logger::Sync() const {
  if (state_) state_->sink->Sync();
}

// The shared logger has no state, so Sync on it does nothing.
const Logger& Discard() {
  static const Logger discard;
  return discard;
}

}  // namespace vellicor::mlog
