// README.txt of the persist directory: a built-in Markdown template that names every file of the
// persist directory, filled in with the directories of a settings record and laid out as plain
// text of at most 79 columns. `Config::GenerateReadmeFile` writes it.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "pkg/merrors/error.h"

namespace vellicor::config {

// The template. "{{.Key}}" stands for a value: PathSeparator, BinaryPath, LogPath, RuntimePath,
// ProductSlug, BinaryExtension.
std::string_view ReadmeTemplateFile();

// The README's text for `c`: the template filled in with `c`'s directories (each value
// HTML-escaped) and laid out as plain text.
merrors::Result<std::string> RenderReadme(const Config& c);

}  // namespace vellicor::config
