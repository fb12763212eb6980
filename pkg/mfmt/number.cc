/*
 * Turns a double into text in two stages: Shortest extracts the digits and the position of the
 * decimal point, then a layout helper places them. FormatFloat handles infinities and NaN itself,
 * before the first stage, and chooses the layout.
 */
#include "pkg/mfmt/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace vellicor::mfmt {

ShortestDecimal Shortest(double v) {
  ShortestDecimal d;
  d.negative = std::signbit(v);
  // Zero and non-finite values return with empty digits, which the layout helpers print as 0.
  if (v == 0 || !std::isfinite(v)) return d;
  // Scientific to_chars without a precision yields the shortest round-trip digits; the fixed
  // layout does not (it may print the exact binary value of large integers), so every layout
  // is built from these digits.
  char buf[64];
  // Taking fabs keeps '-' out of the text; the sign is already in `negative`. 1500.9 gives
  // "1.5009e+03", hence digits "15009" and point 4.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.digits += text[i];
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a leading '-' but not a '+'.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  d.point = exp + 1;
  return d;
}

namespace {

void AppendE(std::string& out, const ShortestDecimal& d) {
  out += d.digits.empty() ? '0' : d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int exp = d.digits.empty() ? 0 : d.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = std::abs(exp);
  if (a < 10) out += '0';
  out += std::to_string(a);
}

void AppendF(std::string& out, const ShortestDecimal& d) {
  const int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    for (int i = 0; i < d.point; ++i) out += i < nd ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  // Digits left after the point. For 1.5e-7 the digits are "15" and point is -6, so frac is 8: six
  // zeros, where j is negative, then 15.
  int frac = nd - d.point;
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; ++i) {
      int j = d.point + i;
      out += (j >= 0 && j < nd) ? d.digits[j] : '0';
    }
  }
}

}  // namespace

std::string FormatFloat(double v, char layout) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  ShortestDecimal d = Shortest(v);
  std::string out;
  if (d.negative) out += '-';
  if (layout == 'g') {
    int exp = d.point - 1;
    // 999999 has exponent 5 and stays plain; 1e6 has 6 and becomes "1e+06".
    layout = (!d.digits.empty() && (exp < -4 || exp >= 6)) ? 'e' : 'f';
  }
  if (layout == 'e') {
    AppendE(out, d);
  } else {
    AppendF(out, d);
  }
  return out;
}

std::string G(double v) { return FormatFloat(v, 'g'); }

}  // namespace vellicor::mfmt
