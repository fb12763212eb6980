// Lexical path handling with "/" as the separator; nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vellicor::mfilepath {

// The shortest path naming the same file by purely lexical steps: repeated separators become
// one, "." elements go, ".." removes the element before it (and is dropped right after the
// root), a trailing separator goes. The empty path becomes ".".
std::string Clean(std::string_view path);

bool IsAbs(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);

// `path` cleaned when that is absolute, else `base` and `path` joined and cleaned. Relative
// settings are resolved against a base directory this way, so an absolute setting wins.
std::string JoinPath(std::string_view base, std::string_view path);

}  // namespace vellicor::mfilepath
