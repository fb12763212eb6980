/*
 * Converts durations to and from text and JSON. Both text directions work on an unsigned magnitude
 * with the sign kept apart, because the magnitude of the lowest value, 2^63, does not fit in
 * int64_t. JSON text is decoded by internal::Unmarshal, which calls back into FromJSON; strings
 * then go to ParseDuration and numbers count as nanoseconds.
 */
#include "pkg/mtime/duration.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "pkg/mfmt/number.h"
#include "pkg/mfmt/value.h"
#include "pkg/mtime/json_internal.h"
#include "pkg/mtime/quote_internal.h"

namespace vellicor::mtime {

namespace {

constexpr uint64_t kSecondNs = 1000000000;

// The fraction v / 10^prec as ".ddd" without trailing zeros (nothing when zero); returns the
// whole part.
uint64_t AppendFrac(std::string& frac, uint64_t v, int prec) {
  // At most nine digits are stored, as the callers pass a `prec` of 0, 3, 6 or 9.
  char digits[10];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    // Digits come lowest first, and `print` stays set from the first nonzero one: 1500 with prec 3
    // skips two zeros, stores 5, and ends as ".5" with 1 returned.
    print = print || digit != 0;
    if (print) digits[n++] = char('0' + digit);
    v /= 10;
  }
  if (print) {
    frac += '.';
    while (n > 0) frac += digits[--n];
  }
  return v;
}

std::string InvalidText(std::string_view orig) {
  return "invalid duration " + internal::ParseQuote(orig);
}

}  // namespace

std::string Duration::String() const {
  // Zero would otherwise take the nanosecond branch below and print as "0ns".
  if (ns_ == 0) return "0s";
  // Unsigned, so that the most negative value has a magnitude too.
  uint64_t u = uint64_t(ns_);
  const bool neg = ns_ < 0;
  if (neg) u = -u;
  std::string out = neg ? "-" : "";
  std::string frac;
  if (u < kSecondNs) {
    int prec;
    const char* unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    u = AppendFrac(frac, u, prec);
    return out + std::to_string(u) + frac + unit;
  }
  // For 123500000000 this leaves 123 and ".5"; 123 splits into 2 minutes and 3 seconds, giving
  // "2m3.5s".
  u = AppendFrac(frac, u, 9);
  const uint64_t seconds = u % 60;
  u /= 60;
  if (u > 0) {
    const uint64_t minutes = u % 60;
    u /= 60;
    if (u > 0) out += std::to_string(u) + "h";
    out += std::to_string(minutes) + "m";
  }
  return out + std::to_string(seconds) + frac + "s";
}

std::string Duration::MarshalJSON() const { return "\"" + String() + "\""; }

merrors::Error Duration::UnmarshalJSON(std::string_view json) {
  return internal::Unmarshal(json, *this);
}

namespace {

template <class J>
merrors::Result<Duration> DurationFromJSON(const J& j) {
  if (j.is_string()) return ParseDuration(j.template get_ref<const std::string&>());
  if (j.is_number()) {
    // A number outside the 64-bit range gives nullopt and falls through to the same error as a
    // wrong type.
    auto ns = internal::NumberToNanoseconds(j);
    if (ns) return Duration(*ns);
  }
  return merrors::Fail(
      merrors::Errorf("cannot parse {}:{} as duration", mfmt::TypeName(j), mfmt::V(j)));
}

}  // namespace

merrors::Result<Duration> Duration::FromJSON(const nlohmann::json& j) {
  return DurationFromJSON(j);
}
merrors::Result<Duration> Duration::FromJSON(const nlohmann::ordered_json& j) {
  return DurationFromJSON(j);
}

merrors::Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  // Errors quote `orig`, since `s` shrinks as parts are consumed.
  const auto invalid = [&] { return merrors::Fail(merrors::New(InvalidText(orig))); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // Whole part; it may not exceed 2^63 on its own.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before multiplying, so that `v * 10` cannot wrap around and slip past the check
      // that follows.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction; digits beyond what fits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Dropped digits are still stepped over, so that the unit is found after them.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, so "1.1.1s" reads 1.1 and then finds an empty
    // unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) {
      return merrors::Fail(merrors::New("missing unit in duration " + internal::ParseQuote(orig)));
    }
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = kSecondNs;
    } else if (unit_text == "m") {
      unit = 60 * kSecondNs;
    } else if (unit_text == "h") {
      unit = 3600 * kSecondNs;
    } else {
      return merrors::Fail(merrors::New("unknown unit " + internal::ParseQuote(unit_text) +
                                        " in duration " + internal::ParseQuote(orig)));
    }
    // Dividing first keeps the product within 2^63: for hours the quotient is 2562047, so
    // "3000000h" stops here.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, which adds 5 * 360000000000 = 1800000000000 ns to the
    // whole hour.
    if (f > 0) {
      // Floating point keeps fractions of an hour exact to the nanosecond.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A total of 2^63 is allowed here: negated as unsigned it stays 2^63 and converts to INT64_MIN.
  // Positive totals must end one lower.
  if (neg) return Duration(int64_t(-total));
  if (total > kLimit - 1) return invalid();
  return Duration(int64_t(total));
}

}  // namespace vellicor::mtime
