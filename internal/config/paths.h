// Lexical path operations with "/" as the separator (the platform's rules). Internal to
// internal/config.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::config::internal {

// Clean: duplicate separators, "." and resolvable ".." elements removed, "" as ".". Join: the
// non-empty parts joined and cleaned. Dir: everything before the last separator, cleaned.
std::string Clean(std::string_view path);
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
// `b` cleaned when absolute, else joined to `a`.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace vellicor::config::internal
