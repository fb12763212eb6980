// Shared steps of the JSON readers of Duration, Time and TimeOnly.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::mtime::internal {

// Parses one JSON value; a syntax error carries the parser's message.
merrors::Result<nlohmann::json> ParseJSON(std::string_view text);

// A JSON number as whole nanoseconds, a fraction cut off toward zero; nullopt when it lies
// outside the signed 64-bit range.
template <class J>
std::optional<int64_t> NumberToNanoseconds(const J& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.template get<int64_t>();
  if (j.is_number_unsigned()) {
    uint64_t u = j.template get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  double v = std::trunc(j.template get<double>());
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::nullopt;
  return int64_t(v);
}

// The body of every UnmarshalJSON: parse, convert with T::FromJSON, assign only on success.
template <class T>
merrors::Error Unmarshal(std::string_view text, T& out) {
  auto parsed = ParseJSON(text);
  if (!parsed) return parsed.error();
  auto v = T::FromJSON(*parsed);
  if (!v) return v.error();
  out = *v;
  return {};
}

}  // namespace vellicor::mtime::internal
