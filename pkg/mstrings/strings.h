// Small text helpers that the standard library lacks: ASCII case folding and trimming, views of
// text as bytes and back, and whole-text integer parsing.
//
// Everything here is ASCII-only on purpose: protocol words (header names, schemes, setting
// names) compare by ASCII rules, and no helper depends on the process's locale. All functions
// are pure and safe from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vellicor::mstrings {

// True when `a` and `b` are equal with ASCII letters compared without case; other bytes must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// `s` with ASCII upper-case letters made lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

// `s` without the leading and trailing bytes found in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// The bytes of `s`, viewed in place; valid while `s`'s storage is.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// `bytes` viewed in place as text; valid while their storage is.
inline std::string_view AsString(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Why a text is not an integer: not a number at all, or a number the type cannot hold.
enum class ParseError { kSyntax, kRange };

// The decimal integer that is the whole of `s`. Signed types take an optional leading '+' or
// '-', unsigned types none; at least one digit must follow. kRange when the digits are valid but
// the value does not fit in T, kSyntax for anything else.
template <std::integral T>
std::expected<T, ParseError> ParseInt(std::string_view s) {
  std::string_view number = s;  // what std::from_chars reads: it takes '-' but not '+'
  std::string_view digits = s;
  if constexpr (std::signed_integral<T>) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      digits.remove_prefix(1);
      if (s.front() == '+') number.remove_prefix(1);
    }
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != digits.npos) {
    return std::unexpected(ParseError::kSyntax);
  }
  T v{};
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseError::kRange);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return std::unexpected(ParseError::kSyntax);
  }
  return v;
}

}  // namespace vellicor::mstrings
