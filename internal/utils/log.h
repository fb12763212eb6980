// Log: one log record as one JSON line, for the places that have no structured logger yet (the
// supervisor, the agent process before the agent's logger exists, the command-line enrolment).
//
// The line reads like the agent's own log lines so that the same tools read both:
//   {"level":"info","ts":"2026-03-07T14:05:09+08:00","msg":"tool wrun start","cmd":"...","pid":7}
// "level" is "error" when an error is given, else "info"; "ts" has whole seconds and the local
// zone offset ("Z" in UTC). "error" follows "msg" when there is one; the key/value pairs follow
// in ascending byte order of their keys (a key given twice keeps its last value). A pair "ts"
// whose value is a point in time replaces the current time and is no field.
//
// The writer receives exactly one Write per record; write failures are not reported. Log keeps
// no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"

namespace vellicor::utils {

// One item of the flat key/value list: a key (text) or a value.
class LogItem {
 public:
  using TimePoint = mtime::TimePoint;
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::vector<std::string>,
                             mtime::Duration, TimePoint>;

  LogItem(std::string_view v) : value_(std::string(v)) {}        // NOLINT: implicit by design
  LogItem(const char* v) : value_(std::string(v)) {}             // NOLINT
  LogItem(const std::string& v) : value_(v) {}                   // NOLINT
  LogItem(int v) : value_(int64_t{v}) {}                         // NOLINT
  LogItem(long v) : value_(int64_t{v}) {}                        // NOLINT
  LogItem(long long v) : value_(int64_t{v}) {}                   // NOLINT
  LogItem(unsigned v) : value_(uint64_t{v}) {}                   // NOLINT
  LogItem(unsigned long v) : value_(uint64_t{v}) {}              // NOLINT
  LogItem(unsigned long long v) : value_(uint64_t{v}) {}         // NOLINT
  LogItem(double v) : value_(v) {}                               // NOLINT
  LogItem(bool v) : value_(v) {}                                 // NOLINT
  LogItem(std::vector<std::string> v) : value_(std::move(v)) {}  // NOLINT
  LogItem(mtime::Duration v) : value_(v) {}                      // NOLINT
  template <class Rep, class Period>
  LogItem(std::chrono::duration<Rep, Period> v) : value_(mtime::Duration(v)) {}  // NOLINT
  LogItem(TimePoint v) : value_(v) {}                                            // NOLINT

  const Value& value() const { return value_; }
  // The plain text form (%v): texts as they are, lists as "[a b]", durations as "10s".
  std::string Text() const;

 private:
  Value value_;
};

// Writes the record to `out`. `err` may be nil.
void Log(mlog::Output& out, std::string_view msg, const merrors::Error& err,
         std::initializer_list<LogItem> keyvalues = {});
void Log(mlog::Output& out, std::string_view msg, const merrors::Error& err,
         const std::vector<LogItem>& keyvalues);

// The record as Log would write it at `now` (for tests).
std::string EncodeLogLine(std::string_view msg, const merrors::Error& err,
                          const std::vector<LogItem>& keyvalues, mtime::TimePoint now);

}  // namespace vellicor::utils
