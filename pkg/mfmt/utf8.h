// UTF-8 decoding with the rules every text form of ours shares: overlong forms, surrogates and
// code points above U+10FFFF are invalid, and an invalid or truncated sequence counts as one
// byte decoding to U+FFFD. Quoting and the JSON writer both depend on this exact behaviour.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellicor::mfmt {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t size;    // bytes consumed: 1 for an invalid sequence, 0 only for empty input
};

// Decodes the first rune of `s`.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` (kRuneError for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

}  // namespace vellicor::mfmt
