// The settings explained: a table of each setting's name, type and help text, as the command
// line's configuration help prints it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"

namespace vellicor::config {

// Writes the help table to `w` in one write, as wide as the console on standard output (80 when
// that is no terminal): every setting in file order, or only those whose names are in `names`
// (exact, case-sensitive; other names are ignored). `PolicyRequired` is listed only in a test
// build, even when named. Returns the writer's error.
merrors::Error Help(mio::Writer& w, std::span<const std::string> names = {});

// The text `Help` writes, at `width` columns and for a test build or not. Columns are one blank
// apart: Name and Type as wide as their longest listed entry (or header word), Description
// wrapped at blanks to `width` less those two widths less 3 (unwrapped when that is 0 or less);
// a word is never split, so a longer one widens its column. No rule line, no trailing blanks;
// every line ends with a line feed.
std::string HelpTable(std::span<const std::string> names, int width, bool test_build);

// The columns of the terminal open on `fd`, 80 when it is none or reports no width.
int ConsoleWidth(int fd);

// A setting's help text; empty for a name that is no setting.
std::string_view HelpText(std::string_view setting);

// The word the table shows for a kind of value: "string", "int", "bool", "Duration",
// "TimeOnly".
std::string_view TypeWord(Kind kind);

}  // namespace vellicor::config
