/*
 * Builds the configuration help as aligned plain text and writes it out. Help asks the terminal on
 * standard output for its width and hands it to HelpTable, which selects the settings, wraps their
 * cells, measures the columns and then joins the lines. Measuring has to come after wrapping,
 * because an unsplittable word can make a column wider than planned.
 */
#include "internal/config/help.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "pkg/mmarkdown/text.h"
#include "product/product.h"

namespace vellicor::config {
namespace {

constexpr int kDefaultConsoleWidth = 80;
constexpr std::string_view kPolicyRequired = "PolicyRequired";

using Row = std::array<std::string_view, 3>;

bool Listed(const Setting& s, std::span<const std::string> names, bool test_build) {
  // This comes before the look at `names`, so naming the setting does not reveal it outside a test
  // build.
  if (s.name == kPolicyRequired && !test_build) return false;
  return names.empty() || std::find(names.begin(), names.end(), s.name) != names.end();
}

std::string Pad(std::string_view text, size_t width) {
  std::string out(text);
  // Without the min, text wider than the column would make the unsigned subtraction wrap round to
  // a huge count.
  out.append(width - std::min(width, mmarkdown::TextWidth(text)), ' ');
  return out;
}

}  // namespace

std::string_view TypeWord(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "string";
    case Kind::kInteger:
      return "int";
    case Kind::kBool:
      return "bool";
    case Kind::kDuration:
      return "Duration";
    case Kind::kTimeOnly:
      return "TimeOnly";
  }
  // Reached only by a value outside the enumerators listed above.
  return "";
}

std::string HelpTable(std::span<const std::string> names, int width, bool test_build) {
  std::vector<Row> rows = {{"Name", "Type", "Description"}};
  int name_width = 0;
  int type_width = 0;
  for (const Setting& s : Settings()) {
    if (!Listed(s, names, test_build)) continue;
    rows.push_back({s.name, TypeWord(s.kind()), HelpText(s.name)});
    // The header word is not measured here: with "IP" alone the width is 2, and "Name" widens the
    // column later.
    name_width = std::max(name_width, static_cast<int>(mmarkdown::TextWidth(s.name)));
    type_width = std::max(type_width, static_cast<int>(mmarkdown::TextWidth(TypeWord(s.kind()))));
  }
  // The widths are signed so that the last one can drop to zero or below, which means no wrapping.
  // At 80 columns with "IP" and "string" it is 80 - 2 - 6 - 3 = 69.
  const std::array<int, 3> wrap = {name_width, type_width, width - name_width - type_width - 3};

  // Every cell wrapped to its column; a column is then as wide as its widest line.
  std::vector<std::array<std::vector<std::string>, 3>> cells;
  std::array<size_t, 3> column = {0, 0, 0};
  for (const Row& row : rows) {
    auto& wrapped = cells.emplace_back();
    for (size_t i = 0; i < 3; ++i) {
      wrapped[i] = mmarkdown::WrapWords(row[i], wrap[i]);
      for (const std::string& line : wrapped[i]) {
        column[i] = std::max(column[i], mmarkdown::TextWidth(line));
      }
    }
  }

  std::string out;
  for (const auto& wrapped : cells) {
    size_t height = 0;
    for (const auto& lines : wrapped) height = std::max(height, lines.size());
    for (size_t l = 0; l < height; ++l) {
      std::string line;
      for (size_t i = 0; i < 3; ++i) {
        // Cells with fewer lines than the tallest one in their row continue as blanks, which keeps
        // the later columns aligned.
        std::string_view text = l < wrapped[i].size() ? std::string_view(wrapped[i][l]) : "";
        if (i > 0) line += ' ';
        line += i < 2 ? Pad(text, column[i]) : std::string(text);
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line;
      out += '\n';
    }
  }
  return out;
}

int ConsoleWidth(int fd) {
  struct winsize ws {};
  // The call fails on a descriptor that is no terminal, and a terminal with no size set reports 0
  // columns.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return kDefaultConsoleWidth;
  return ws.ws_col;
}

merrors::Error Help(mio::Writer& w, std::span<const std::string> names) {
  const std::string table = HelpTable(names, ConsoleWidth(STDOUT_FILENO), product::TestBuild());
  auto written = w.Write(std::span(reinterpret_cast<const uint8_t*>(table.data()), table.size()));
  if (!written) return written.error();
  return {};
}

}  // namespace vellicor::config
