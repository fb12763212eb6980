// The pieces of the log line encoding, for code that must write the same forms (tests, the
// persisted-metrics reader's diagnostics).
#pragma once

#include <string>
#include <string_view>

#include "pkg/mlog/logger.h"

namespace vellicor::mlog {

// Appends `text` as a JSON string, quotes included, with the system's JSON escaping (mjson),
// except that '<', '>' and '&' stay as they are: '"' and '\\' escaped; "\n", "\r", "\t"; other
// bytes below 0x20 as \u00XX; invalid UTF-8 bytes as \ufffd; U+2028 and U+2029 as \u2028 and
// \u2029.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the "ts" form of `t` in local time, without quotes: 2025-03-07T14:05:09.123+0800, or
// ...Z when the local offset is zero. Milliseconds are truncated, never rounded.
void AppendTime(std::string& out, TimePoint t);

// Appends the shortest exact fixed-notation form of `v`; NaN and infinities as the quoted strings
// "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double v);

// `text` with the value of every signing parameter ("name=value" where the name, read back
// from the "=" over letters, digits and "_", is one of signature, sig, token, access_token,
// id_token or refresh_token, in any letter case) replaced by "NO-SIR". The value ends at "&",
// "#", a quote, a backslash, "<", ">" or white space. Hence "X-Amz-Signature=",
// "X-Goog-Signature=" and "X-Amz-Security-Token=" are masked, "xSignature=" is not. Every log
// line passes through it: a signed storage link opens its object to whoever reads it.
std::string MaskSigningValues(std::string_view text);
// The same in place; `text` is left untouched (and not copied) when it holds no signing value.
void MaskSigningValuesInPlace(std::string& text);

}  // namespace vellicor::mlog
