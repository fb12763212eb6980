#include "pkg/mlog/encode.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "pkg/mjson/writer.h"

namespace vellicor::mlog {
namespace {

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  mjson::AppendString(out, text, /*escape_html=*/false);
}

void AppendTime(std::string& out, TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  // Floor division so that times before the epoch keep a millisecond part in 0..999.
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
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
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, end);
}

}  // namespace vellicor::mlog
