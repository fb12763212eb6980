/*
 * Builds the text pieces of a log line by appending to a string the caller owns: JSON strings,
 * timestamps and numbers, plus a pass that masks signing values. The masking pass looks for each
 * "=", reads the name before it backwards, and on a match replaces everything up to the next end
 * mark. No state is kept between calls.
 */
#include "pkg/mlog/encode.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>

#include "pkg/mjson/writer.h"

namespace vellicor::mlog {
namespace {

// Needs `v` in 0..99; 7 gives "07".
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Since "_" counts as part of a name, "my_token=" is read back as my_token and does not match,
// while "my-token=" is read back as token and does.
bool IsNameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsSigningName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"signature",    "sig",      "token",
                                                "access_token", "id_token", "refresh_token"};
  // Only `name` is folded to lower case, so entries in kNames must be lower case to match.
  for (std::string_view n : kNames) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) {
      const char c = name[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == n[i];
    }
    if (same) return true;
  }
  return false;
}

// The backslash and quote matter because log lines are masked after JSON encoding: stopping there
// leaves escapes and closing quotes intact.
constexpr std::string_view kValueEnd = "&#\"'\\<> \t\r\n";
constexpr std::string_view kMask = "NO-SIR";

// Where the next signing value at or after `from` begins and ends; npos twice when none does.
std::pair<size_t, size_t> NextSigningValue(std::string_view text, size_t from) {
  // For "a=1&token=xyz&b=2" the "=" at 1 has the name a and is passed over; the one at 9 has
  // token, so the result is {10, 13}.
  for (size_t eq = text.find('=', from); eq != std::string_view::npos;
       eq = text.find('=', eq + 1)) {
    size_t start = eq;
    while (start > 0 && IsNameChar(text[start - 1])) --start;
    if (!IsSigningName(text.substr(start, eq - start))) continue;
    const size_t end = text.find_first_of(kValueEnd, eq + 1);
    return {eq + 1, end == std::string_view::npos ? text.size() : end};
  }
  return {std::string_view::npos, std::string_view::npos};
}

}  // namespace

std::string MaskSigningValues(std::string_view text) {
  std::string out(text);
  MaskSigningValuesInPlace(out);
  return out;
}

void MaskSigningValuesInPlace(std::string& text) {
  auto [start, end] = NextSigningValue(text, 0);
  if (start == std::string::npos) return;  // the common case: nothing copied
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  while (start != std::string::npos) {
    out.append(text, copied, start - copied);
    out.append(kMask);
    // Resuming at the value's end keeps any "=" inside the value, such as base64 padding, from
    // being taken as a new parameter.
    copied = end;
    std::tie(start, end) = NextSigningValue(text, end);
  }
  out.append(text, copied);
  text = std::move(out);
}

void AppendJsonString(std::string& out, std::string_view text) {
  mjson::AppendString(out, text, /*escape_html=*/false);
}

void AppendTime(std::string& out, TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  // Floor division so that times before the epoch keep a millisecond part in 0..999.
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // One nanosecond before the epoch gives secs 0 and rem -1, corrected to -1 and 999999999, hence
  // .999 of the previous second.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  const int year = tm.tm_year + 1900;
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, year);
  for (ptrdiff_t pad = 4 - (end - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, end);
  out.push_back('-');
  Append2(out, tm.tm_mon + 1);
  out.push_back('-');
  Append2(out, tm.tm_mday);
  out.push_back('T');
  Append2(out, tm.tm_hour);
  out.push_back(':');
  Append2(out, tm.tm_min);
  out.push_back(':');
  Append2(out, tm.tm_sec);
  out.push_back('.');
  const int ms = static_cast<int>(rem / 1'000'000);
  out.push_back(static_cast<char>('0' + ms / 100));
  Append2(out, ms % 100);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  // 19800 seconds is 330 minutes, written as 0530.
  const int minutes = static_cast<int>(off / 60);
  Append2(out, minutes / 60);
  Append2(out, minutes % 60);
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  char buf[400];  // the longest fixed form of a double is 309 integer digits plus sign
  // Very small values are long too: 5e-324 becomes "0.", 323 zeros and a 5, 326 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, end);
}

}  // namespace vellicor::mlog
