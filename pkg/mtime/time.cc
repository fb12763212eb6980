/*
 * Turns instants to and from RFC 3339 text, short clock times, JSON values and wall-clock fields.
 * An instant is held as whole seconds since 1970 plus nanoseconds counted forward from them, with
 * the zone offset kept beside it for display. Reading text runs ParseLayout over a table of
 * elements and hands the fields to Time::FromCivil or, for a time of day, to mktime; writing goes
 * through ToCivil. JSON strings take the same parsers, while JSON numbers go through
 * Time::FromUnix. Local offsets come from the C library by way of LocalTm.
 */
#include "pkg/mtime/time.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "pkg/mfmt/value.h"
#include "pkg/mstrings/strings.h"
#include "pkg/mtime/json_internal.h"
#include "pkg/mtime/quote_internal.h"

namespace vellicor::mtime {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int64_t kDaySeconds = 86400;

// Rounds towards minus infinity, where plain C++ division rounds towards zero. Instants before
// 1970 need this: -1 ns becomes second -1 with 999999999 ns left over, so the remainder stays in
// 0..b-1 for the positive divisors used here.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01, negative before it. The calendar converts the first of the month and the
// day is added as a plain count, so `m` must be 1..12.
int64_t DaysFromCivil(int y, int m, int d) {
  sys_days sd = sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(1));
  return sd.time_since_epoch().count() + (d - 1);
}

// `month` must be 1..12. ParseLayout gets here only after its own month check, or with the default
// January when the layout has no date.
int DaysIn(int month, int year) {
  auto ymdl = std::chrono::year(year) / std::chrono::month(month) / std::chrono::last;
  return int(unsigned(ymdl.day()));
}

void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (int(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// --- reading layouts ---
//
// A layout is a list of elements, each after a literal prefix. Errors name the layout and the
// element that failed, the way these messages have always read.

enum class Elem {
  kYear,
  kZeroMonth,
  kZeroDay,
  kHour,
  kHour12,
  kZeroMinute,
  kZeroSecond,
  kFraction,
  kPM,
  kZone
};

// `prefix` must match literally before the element; `text` is what error messages call the
// element.
struct Chunk {
  std::string_view prefix;
  Elem elem;
  std::string_view text;
};

struct Layout {
  std::string_view text;
  std::span<const Chunk> chunks;
};

constexpr Chunk kRFC3339Chunks[] = {
    {"", Elem::kYear, "YYYY"},
    {"-", Elem::kZeroMonth, "MM"},
    {"-", Elem::kZeroDay, "DD"},
    {"T", Elem::kHour, "hh"},
    {":", Elem::kZeroMinute, "mm"},
    {":", Elem::kZeroSecond, "ss"},
    {"", Elem::kFraction, "[.fffffffff]"},
    {"", Elem::kZone, "(Z|+hh:mm)"},
};
constexpr Chunk kClock24Chunks[] = {{"", Elem::kHour, "hh"}, {":", Elem::kZeroMinute, "mm"}};
constexpr Chunk kClock12Chunks[] = {
    {"", Elem::kHour12, "h"}, {":", Elem::kZeroMinute, "mm"}, {"", Elem::kPM, "(AM|PM)"}};

constexpr Layout kRFC3339{"YYYY-MM-DDThh:mm:ss[.fffffffff](Z|+hh:mm)", kRFC3339Chunks};
constexpr Layout kClock24{"hh:mm", kClock24Chunks};
constexpr Layout kClock12{"h:mm(AM|PM)", kClock12Chunks};

// Clock-only layouts leave the date at its defaults, 1 January of year 0, which passes the final
// day check.
struct Fields {
  Civil civil{0, 1, 1, 0, 0, 0, 0};
  int offset = 0;
};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when `fixed`).
std::optional<int> GetNum(std::string_view& s, bool fixed) {
  if (!IsDigit(s, 0)) return std::nullopt;
  if (!IsDigit(s, 1)) {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

merrors::Error ElemError(const Layout& layout, std::string_view value, std::string_view elem,
                         std::string_view rest) {
  return merrors::New("parsing time " + internal::ParseQuote(value) + " as " +
                      internal::ParseQuote(layout.text) + ": cannot parse " +
                      internal::ParseQuote(rest) + " as " + internal::ParseQuote(elem));
}

merrors::Error MessageError(std::string_view value, std::string_view message) {
  return merrors::New("parsing time " + internal::ParseQuote(value) + std::string(message));
}

// Walks the layout once from left to right, each element taking its part off the front of `rest`.
// A syntax error or a number out of range stops at its element; leftover text, AM/PM and the day
// are settled after the loop.
merrors::Result<Fields> ParseLayout(const Layout& layout, std::string_view value) {
  Fields f;
  Civil& c = f.civil;
  bool pm = false, am = false;
  std::string_view rest = value;
  for (const Chunk& chunk : layout.chunks) {
    if (!rest.starts_with(chunk.prefix)) {
      return merrors::Fail(ElemError(layout, value, chunk.prefix, rest));
    }
    rest.remove_prefix(chunk.prefix.size());
    // Kept because an element may consume text before it turns out bad: for "*01:00" the zone case
    // has already removed six characters, yet the error must quote them.
    const std::string_view hold = rest;
    bool bad = false;
    const char* range = nullptr;
    switch (chunk.elem) {
      case Elem::kYear: {
        const auto y = mstrings::ParseInt<int>(rest.substr(0, 4));
        if (rest.size() < 4 || !y) {
          bad = true;
          break;
        }
        c.year = *y;
        rest.remove_prefix(4);
        break;
      }
      case Elem::kZeroMonth: {
        auto v = GetNum(rest, true);
        if (!v) {
          bad = true;
        } else {
          c.month = *v;
          if (*v <= 0 || *v > 12) range = "month";
        }
        break;
      }
      case Elem::kZeroDay: {
        auto v = GetNum(rest, true);
        if (!v)
          bad = true;
        else
          c.day = *v;  // checked against the month once everything is read
        break;
      }
      case Elem::kHour:
      case Elem::kHour12: {
        auto v = GetNum(rest, false);
        if (!v) {
          bad = true;
        } else {
          c.hour = *v;
          if (chunk.elem == Elem::kHour ? *v >= 24 : *v > 12) range = "hour";
        }
        break;
      }
      case Elem::kZeroMinute: {
        auto v = GetNum(rest, true);
        if (!v) {
          bad = true;
        } else {
          c.minute = *v;
          if (*v >= 60) range = "minute";
        }
        break;
      }
      case Elem::kZeroSecond: {
        auto v = GetNum(rest, true);
        if (!v) {
          bad = true;
        } else {
          c.second = *v;
          if (*v >= 60) range = "second";
        }
        break;
      }
      case Elem::kFraction: {
        // Optional; any number of digits, of which the first nine count.
        if (rest.size() < 2 || (rest[0] != '.' && rest[0] != ',') || !IsDigit(rest, 1)) break;
        // `n` counts the separator too, hence the limit of ten below for nine digits, whose
        // largest value still fits an int. For ".5", `ns` starts as 5 and eight multiplications
        // make it 500000000.
        size_t n = 1;
        while (IsDigit(rest, n)) ++n;
        int ns = 0;
        size_t used = std::min<size_t>(n, 10);
        for (size_t i = 1; i < used; ++i) ns = ns * 10 + (rest[i] - '0');
        for (size_t i = used; i < 10; ++i) ns *= 10;
        c.nanosecond = ns;
        rest.remove_prefix(n);
        break;
      }
      case Elem::kPM: {
        if (rest.size() < 2) {
          bad = true;
          break;
        }
        std::string_view p = rest.substr(0, 2);
        rest.remove_prefix(2);
        if (p == "PM")
          pm = true;
        else if (p == "AM")
          am = true;
        else
          bad = true;
        break;
      }
      case Elem::kZone: {
        if (!rest.empty() && rest[0] == 'Z') {
          rest.remove_prefix(1);
          f.offset = 0;
          break;
        }
        if (rest.size() < 6 || rest[3] != ':') {
          bad = true;
          break;
        }
        std::string_view hh = rest.substr(1, 2), mm = rest.substr(4, 2);
        char sign = rest[0];
        rest.remove_prefix(6);
        auto hr = GetNum(hh, true);
        auto mn = hr ? GetNum(mm, true) : std::nullopt;
        if (!hr || !mn || (sign != '+' && sign != '-')) {
          bad = true;
          break;
        }
        // Offsets of 24 hours or 60 minutes are written by some, so only beyond is refused.
        if (*hr > 24) range = "time zone offset hour";
        if (*mn > 60) range = "time zone offset minute";
        // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800 seconds.
        f.offset = (*hr * 60 + *mn) * 60 * (sign == '-' ? -1 : 1);
        break;
      }
    }
    if (range)
      return merrors::Fail(MessageError(value, std::string(": ") + range + " out of range"));
    if (bad) return merrors::Fail(ElemError(layout, value, chunk.text, hold));
  }
  if (!rest.empty()) {
    return merrors::Fail(MessageError(value, ": extra text: " + internal::ParseQuote(rest)));
  }
  // Noon and midnight are the odd ones: 12PM stays 12 and 12AM becomes 0, while 7PM becomes 19.
  if (pm && c.hour < 12)
    c.hour += 12;
  else if (am && c.hour == 12)
    c.hour = 0;
  if (c.day < 1 || c.day > DaysIn(c.month, c.year)) {
    return merrors::Fail(MessageError(value, ": day out of range"));
  }
  return f;
}

std::tm LocalTm(int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

TimePoint RealNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

template <class J>
merrors::Result<int64_t> JsonNanoseconds(const J& j) {
  if (j.is_number()) {
    if (auto ns = internal::NumberToNanoseconds(j)) return *ns;
  }
  return merrors::Fail(
      merrors::Errorf("cannot parse {}:{} as time", mfmt::TypeName(j), mfmt::V(j)));
}

template <class J>
merrors::Result<Time> TimeFromJSON(const J& j) {
  if (j.is_string()) return Time::Parse(j.template get_ref<const std::string&>());
  auto ns = JsonNanoseconds(j);
  if (!ns) return merrors::Fail(ns.error());
  return Time::FromUnix(0, *ns);
}

template <class J>
merrors::Result<TimeOnly> TimeOnlyFromJSON(const J& j) {
  // A bare clock time needs a date, so the result for the same JSON string depends on the day it
  // is read.
  if (j.is_string()) return TimeOnly::Parse(j.template get_ref<const std::string&>(), RealNow());
  auto ns = JsonNanoseconds(j);
  if (!ns) return merrors::Fail(ns.error());
  return TimeOnly(Time::FromUnix(0, *ns));
}

}  // namespace

int LocalOffset(int64_t sec) { return int(LocalTm(sec).tm_gmtoff); }

// The local offset depends on the instant, so the seconds are worked out first, in UTC, and the
// value is then moved to the zone found for them.
Time Time::FromTimePoint(TimePoint tp) {
  Time t = FromTimePoint(tp, 0);
  return t.In(LocalOffset(t.sec_));
}

Time Time::FromTimePoint(TimePoint tp, int offset_seconds) {
  int64_t ns = tp.time_since_epoch().count();
  return Time(FloorDiv(ns, 1000000000), int(ns - FloorDiv(ns, 1000000000) * 1000000000),
              offset_seconds);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // The carry must be taken before `nsec` is reduced, and the offset looked up after `sec` is
  // final. With (0, -600000000) the carry is -1, giving second -1 and 400000000 ns.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  return Time(sec, int(nsec), LocalOffset(sec));
}

Time Time::FromCivil(const Civil& c, int offset_seconds) {
  // Subtracting the offset turns wall-clock time into UTC: 07:05 at +01:00 (3600) is stored as
  // 06:05 UTC.
  int64_t sec = DaysFromCivil(c.year, c.month, c.day) * kDaySeconds + c.hour * 3600 +
                c.minute * 60 + c.second - offset_seconds;
  return Time(sec, c.nanosecond, offset_seconds);
}

Time Time::In(int offset_seconds) const { return Time(sec_, nsec_, offset_seconds); }

Time Time::Local() const { return In(LocalOffset(sec_)); }

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

TimePoint Time::ToTimePoint() const {
  // One second short of the limit leaves room for `nsec_` to be added without overflow. The zero
  // time of year 1 lies far below the range and comes out as TimePoint::min().
  constexpr int64_t kMaxSec = INT64_MAX / 1000000000 - 1;
  if (sec_ > kMaxSec) return TimePoint::max();
  if (sec_ < -kMaxSec) return TimePoint::min();
  return TimePoint(std::chrono::nanoseconds(sec_ * 1000000000 + nsec_));
}

Civil Time::ToCivil() const {
  // The offset shifts the instant to local seconds before it is split. Flooring keeps `secs` in
  // 0..86399 before 1970 too: local -1 is day -1 and second 86399, 23:59:59 on 31 December 1969.
  int64_t local = sec_ + offset_;
  int64_t day = FloorDiv(local, kDaySeconds);
  int64_t secs = local - day * kDaySeconds;
  std::chrono::year_month_day ymd{sys_days(days(day))};
  Civil c;
  c.year = int(ymd.year());
  c.month = int(unsigned(ymd.month()));
  c.day = int(unsigned(ymd.day()));
  c.hour = int(secs / 3600);
  c.minute = int(secs / 60 % 60);
  c.second = int(secs % 60);
  c.nanosecond = nsec_;
  return c;
}

std::string Time::String() const {
  Civil c = ToCivil();
  std::string out;
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += 'T';
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
  if (c.nanosecond != 0) {
    std::string frac;
    // Padding to nine digits first gives the zeros their place value: 1000 ns is "000001000",
    // trimmed to "000001". The trimming stops because the number isn't zero.
    AppendInt(frac, c.nanosecond, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int zone = offset_ / 60;
    out += zone < 0 ? '-' : '+';
    // The sign is already written, so the minutes are made positive before the split; -330 would
    // otherwise print another minus in both parts.
    if (zone < 0) zone = -zone;
    AppendInt(out, zone / 60, 2);
    out += ':';
    AppendInt(out, zone % 60, 2);
  }
  return out;
}

std::string Time::MarshalJSON() const { return "\"" + String() + "\""; }

merrors::Result<Time> Time::Parse(std::string_view text) {
  auto f = ParseLayout(kRFC3339, text);
  if (!f) return merrors::Fail(f.error());
  return FromCivil(f->civil, f->offset);
}

merrors::Error Time::UnmarshalJSON(std::string_view json) {
  return internal::Unmarshal(json, *this);
}

merrors::Result<Time> Time::FromJSON(const nlohmann::json& j) { return TimeFromJSON(j); }
merrors::Result<Time> Time::FromJSON(const nlohmann::ordered_json& j) { return TimeFromJSON(j); }

// Not virtual: called through a Time reference, the full RFC 3339 form comes out instead. Seconds
// are dropped, not rounded.
std::string TimeOnly::String() const {
  Civil c = ToCivil();
  std::string out;
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  return out;
}

std::string TimeOnly::MarshalJSON() const { return "\"" + String() + "\""; }

merrors::Result<TimeOnly> TimeOnly::Parse(std::string_view text, TimePoint now) {
  auto f = ParseLayout(kClock24, text);
  if (!f) {
    // The second attempt overwrites the first error, which is why callers see the 12-hour form's
    // message even for "24:00".
    f = ParseLayout(kClock12, text);
    if (!f) return merrors::Fail(f.error());
  }
  // The local date of `now`, at the clock time read, in the zone in force at that moment.
  std::tm tm = LocalTm(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  // Only the time of day is replaced; the date stays that of `now`, even when the result lies
  // before it.
  tm.tm_hour = f->civil.hour;
  tm.tm_min = f->civil.minute;
  tm.tm_sec = 0;
  // -1 makes mktime work out daylight saving for the new clock time. The flag LocalTm filled in
  // belongs to `now`, and on a day when the clocks change it could be wrong by an hour.
  tm.tm_isdst = -1;
  int64_t sec = std::mktime(&tm);
  return TimeOnly(Time::FromUnix(sec, 0));
}

merrors::Error TimeOnly::UnmarshalJSON(std::string_view json) {
  return internal::Unmarshal(json, *this);
}

merrors::Result<TimeOnly> TimeOnly::FromJSON(const nlohmann::json& j) {
  return TimeOnlyFromJSON(j);
}
merrors::Result<TimeOnly> TimeOnly::FromJSON(const nlohmann::ordered_json& j) {
  return TimeOnlyFromJSON(j);
}

}  // namespace vellicor::mtime
