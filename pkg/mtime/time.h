// Time and TimeOnly: points in time that carry their zone offset, with the text and JSON
// forms the configuration file and the dashboard use.
//
//   Time      RFC 3339 with nanoseconds in its own zone: 2024-03-01T07:05:00.5+01:00,
//             2024-03-01T06:05:00Z (fraction without trailing zeros, none when zero; "Z" for
//             offset zero). JSON: that text as a string; a JSON number is read as nanoseconds
//             since 1970-01-01T00:00:00Z in local time.
//   TimeOnly  the same value used as a time of day: written "07:05" (24-hour clock, the
//             value's zone); read as "7:05"/"07:05" or, failing that, "7:05PM"/"12:00AM",
//             placed on the current local date in local time.
//
// The default value of both is the zero time, 0001-01-01T00:00:00Z (IsZero), which a
// TimeOnly prints as "00:00". Plain values; safe to copy and read from any thread. "Local"
// is the process's time zone (TZ) as the C library sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::mtime {

// The same type as mconc::TimePoint.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A date and clock time as read on a wall clock of some zone.
struct Civil {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

class Time {
 public:
  Time() = default;
  // `tp` in the local zone.
  static Time FromTimePoint(TimePoint tp);
  // `tp` in the zone `offset_seconds` east of UTC.
  static Time FromTimePoint(TimePoint tp, int offset_seconds);
  // Unix seconds and nanoseconds (normalised) in the local zone.
  static Time FromUnix(int64_t sec, int64_t nsec);
  // The wall-clock reading `c` in the zone `offset_seconds` east of UTC; `c` must be valid.
  static Time FromCivil(const Civil& c, int offset_seconds);

  // The same instant shown in another zone.
  Time In(int offset_seconds) const;
  Time UTC() const { return In(0); }
  Time Local() const;

  bool IsZero() const;
  int64_t Unix() const { return sec_; }
  int Nanosecond() const { return nsec_; }
  // Seconds east of UTC.
  int Offset() const { return offset_; }
  // The instant; saturates at the ends of the 64-bit nanosecond range (years 1678 to 2261).
  TimePoint ToTimePoint() const;
  Civil ToCivil() const;
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Whether this instant comes after `o`'s, whatever the zones.
  bool After(const Time& o) const { return sec_ != o.sec_ ? sec_ > o.sec_ : nsec_ > o.nsec_; }
  // Same instant and same zone.
  bool operator==(const Time&) const = default;

  std::string String() const;
  std::string MarshalJSON() const;
  // Reads a JSON string in RFC 3339 form (fraction optional, of any length; digits past the
  // ninth are dropped) or a JSON number of nanoseconds; anything else fails with
  // "cannot parse %T:%v as time". On failure *this is unchanged.
  merrors::Error UnmarshalJSON(std::string_view json);
  static merrors::Result<Time> FromJSON(const nlohmann::json& j);
  static merrors::Result<Time> FromJSON(const nlohmann::ordered_json& j);

  // The RFC 3339 text as written by String(); errors read
  // `parsing time "x" as "YYYY-MM-DDThh:mm:ss[.fffffffff](Z|+hh:mm)": cannot parse "x" as "YYYY"`.
  static merrors::Result<Time> Parse(std::string_view text);

 protected:
  Time(int64_t sec, int nsec, int offset) : sec_(sec), nsec_(nsec), offset_(offset) {}

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

class TimeOnly : public Time {
 public:
  TimeOnly() = default;
  explicit TimeOnly(const Time& t) : Time(t) {}

  // "HH:MM" in the value's zone.
  std::string String() const;
  std::string MarshalJSON() const;
  // A JSON string as Parse reads it (on the current local date), or a JSON number as for
  // Time; anything else fails with "cannot parse %T:%v as time". On failure *this is
  // unchanged.
  merrors::Error UnmarshalJSON(std::string_view json);
  static merrors::Result<TimeOnly> FromJSON(const nlohmann::json& j);
  static merrors::Result<TimeOnly> FromJSON(const nlohmann::ordered_json& j);

  // Reads "H:MM"/"HH:MM" (hours 0-23) or, when that fails, "H:MMAM"/"H:MMPM" (hours 0-12;
  // 12AM is midnight, 12PM noon), and places it on the local date of `now` in local time.
  // When both fail, the 12-hour form's error is returned.
  static merrors::Result<TimeOnly> Parse(std::string_view text, TimePoint now);
};

// Seconds east of UTC of the local zone at the Unix time `sec`.
int LocalOffset(int64_t sec);

}  // namespace vellicor::mtime
