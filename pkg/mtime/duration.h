// Duration: a signed 64-bit count of nanoseconds with the system's text form ("10m0s",
// "1.5µs", "-2m3s", "0s") and JSON form (the text as a JSON string; a JSON number of
// nanoseconds is also read).
//
// Converts implicitly to and from std::chrono durations (mconc::Duration is
// std::chrono::nanoseconds), so it can be handed to clocks and timers directly. A plain value;
// safe to copy and read from any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::mtime {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr operator std::chrono::nanoseconds() const {  // NOLINT: implicit by design
    return std::chrono::nanoseconds(ns_);
  }
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns_); }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr double Seconds() const { return double(ns_) / 1e9; }

  // The text form: "0s"; below one second a single unit of ns, µs or ms with a fraction
  // ("1.5µs", "250ms"); from one second hours, minutes and seconds ("45s", "2m3.5s", "10m0s",
  // "1h0m0s"); negative values with a leading "-".
  std::string String() const;

  // The JSON string of String(), quotes included.
  std::string MarshalJSON() const;
  // Reads a JSON text: a string in the duration notation (ParseDuration's error on failure) or
  // a number of nanoseconds (a fraction cut off toward zero). Anything else fails with
  // "cannot parse %T:%v as duration". On failure *this is unchanged.
  merrors::Error UnmarshalJSON(std::string_view json);
  // The same for an already decoded value.
  static merrors::Result<Duration> FromJSON(const nlohmann::json& j);
  static merrors::Result<Duration> FromJSON(const nlohmann::ordered_json& j);

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }
  constexpr Duration& operator-=(Duration o) {
    ns_ -= o.ns_;
    return *this;
  }

 private:
  int64_t ns_ = 0;
};

constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

inline constexpr Duration kNanosecond{int64_t{1}};
inline constexpr Duration kMicrosecond{int64_t{1000}};
inline constexpr Duration kMillisecond{int64_t{1000000}};
inline constexpr Duration kSecond{int64_t{1000000000}};
inline constexpr Duration kMinute{int64_t{60} * 1000000000};
inline constexpr Duration kHour{int64_t{3600} * 1000000000};

// Reads the duration notation: an optional sign, then one or more decimal numbers (with an
// optional fraction) each followed by a unit ns, us, µs (U+00B5 or U+03BC), ms, s, m or h;
// "0" alone is zero. Errors: `invalid duration "x"`, `missing unit in duration "1"`,
// `unknown unit "d" in duration "1d"`; totals beyond the signed 64-bit nanosecond range are
// invalid.
merrors::Result<Duration> ParseDuration(std::string_view s);

}  // namespace vellicor::mtime

template <>
struct fmt::formatter<vellicor::mtime::Duration> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const vellicor::mtime::Duration& d, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(d.String(), ctx);
  }
};
