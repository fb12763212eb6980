// What the store's own sources (cache*.cc) share; nothing outside them uses it.
#pragma once

#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::mcache {

// Refuses a namespace or key holding a NUL byte, which the tracking file's keys use as the
// separator.
merrors::Error CheckName(std::string_view ns, std::string_view key);

}  // namespace vellicor::mcache
