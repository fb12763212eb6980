// %q: a text in double quotes with backslash escapes, byte for byte as the system has always
// written it in messages and logs.
//
// Printable runes (letters, marks, numbers, punctuation, symbols and the ASCII space) are kept
// as they are; `"` and `\` are escaped; \a \b \f \n \r \t \v have their short escapes; other
// control bytes below U+0020 and U+007F become \xNN, other non-printable runes \uNNNN or
// \UNNNNNNNN (lower-case hex); every byte of invalid UTF-8 becomes \xNN.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::mfmt {

std::string Quote(std::string_view s);

// True when Quote keeps `r` unescaped (apart from `"` and `\`).
bool IsPrint(char32_t r);

}  // namespace vellicor::mfmt
