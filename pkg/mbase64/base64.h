// Base64 texts: the standard alphabet ("+/") with '=' padding and the URL alphabet ("-_"). The
// coding itself is OpenSSL's; the checks before it decide what a text may look like and give
// decoding errors their texts: "illegal base64 data at input byte N", N counting from 0 in the
// text as given (line breaks included).
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::mbase64 {

// Standard alphabet, padded with '='.
std::string EncodeStd(std::string_view bytes);
// URL alphabet, no padding (the form of token segments).
std::string EncodeRawURL(std::string_view bytes);

struct DecodeOptions {
  // The URL alphabet instead of the standard one.
  bool url_alphabet = false;
  // '\r' and '\n' anywhere in the text are passed over.
  bool skip_line_breaks = false;
  // The text must be a whole number of four-symbol groups, its last padded with '='. Without
  // it, the padding may be left off (but, where present, must be complete).
  bool padding_required = false;
  // The unused low bits of the last symbol must be zero, so that every byte string has exactly
  // one text.
  bool strict = false;
};

merrors::Result<std::string> Decode(std::string_view text, const DecodeOptions& options);
// The error Decode would give for `text`, without decoding it.
merrors::Error Check(std::string_view text, const DecodeOptions& options);

}  // namespace vellicor::mbase64
