/*
 * Scales a number by 1024 and picks its precision from the result, and groups the digits of
 * integers.
 */
#include "pkg/mfmt/human.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace vellicor::mfmt {

namespace {

std::string Printf(const char* form, double v) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, form, v);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // snprintf returns the length without the terminating NUL, hence one extra byte that the resize
  // drops again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), form, v);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace

std::string HumanSize(double value, std::string_view separator, std::string_view unit) {
  static constexpr const char* kLetters[] = {"", "K", "M", "G", "T", "P", "E", "Z", "Y"};
  constexpr int kLast = 8;
  int i = 0;
  // The ceiling sends 999.01 to 1000, so it is divided once and prints as 0.98 K. Negative values
  // are never divided.
  while (i <= kLast && std::ceil(value) >= 1000) {
    value /= 1024;
    ++i;
  }
  std::string out;
  if (i > kLast) {
    // Nine divisions went one step past Y; multiplying by 1024 undoes the last.
    out = Printf("%.0f", value * 1024);
    i = kLast;
  } else if (i == 0) {
    out = Printf("%.4g", value);
  } else if (value < 1) {
    out = Printf("%.2g", value);
  } else {
    out = Printf("%.3g", value);
  }
  if (i > 0) {
    out += separator;
    out += kLetters[i];
  }
  out += unit;
  return out;
}

std::string ThousandsSep(long long value) {
  const std::string d = std::to_string(value);
  const size_t lead = d[0] == '-' ? 1 : 0;
  std::string out;
  out.reserve(d.size() + d.size() / 3);
  const size_t digits = d.size() - lead;
  out.append(d, 0, lead);
  for (size_t k = 0; k < digits; ++k) {
    // With 7 digits, commas fall before k = 1 and k = 4: "1,234,567".
    if (k > 0 && (digits - k) % 3 == 0) out += ',';
    out += d[lead + k];
  }
  return out;
}

}  // namespace vellicor::mfmt
