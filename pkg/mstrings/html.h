// HTML escaping of text for the pages and files the agent writes from templates.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::mstrings {

// `s` with the five characters HTML gives meaning to (& < > " ') as character references
// ("&amp;", "&lt;", "&gt;", "&#34;", "&#39;"), the forms text templates write.
std::string HTMLEscape(std::string_view s);

}  // namespace vellicor::mstrings
