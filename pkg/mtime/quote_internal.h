// The quoting of time and duration parse errors: every byte outside printable ASCII as \xNN,
// `"` and `\` escaped. Kept apart from %q because these messages have always used it.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::mtime::internal {

std::string ParseQuote(std::string_view s);

}  // namespace vellicor::mtime::internal
