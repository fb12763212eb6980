// The layout of a command's help: its Markdown text rendered for the terminal, then its options
// and its subcommands as aligned columns.
#include <algorithm>
#include <string>
#include <vector>

#include "cmd/orvix-vellicor/cli.h"
#include "pkg/mmarkdown/text.h"

namespace vellicor::cli {

namespace {

constexpr std::string_view kCommandMarker = "{{.Command}}";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

std::string KindMark(OptionKind k) {
  switch (k) {
    case OptionKind::kInt:
    case OptionKind::kOptionalInt:
      return " n";
    case OptionKind::kText:
      return " s";
    case OptionKind::kDuration:
      return " d";
    default:
      return "";
  }
}

std::string DefaultsText(const OptionDecl& d) {
  std::string out;
  for (const auto& item : d.defaults) {
    if (!out.empty()) out += ", ";
    if (item.starts_with("env:")) {
      out += "$" + item.substr(4);
    } else if (item == "terminal") {
      out += "if terminal";
    } else {
      out += item;
    }
  }
  return out;
}

std::string Heading(std::string_view text, const HelpFormat& format) {
  if (!format.color) return std::string(text) + "\n";
  return std::string(kBold) + std::string(text) + std::string(kReset) + "\n";
}

// One line of a two-column list: the name, its text, and a tail that is never broken (an
// option's defaults).
struct Row {
  std::string left;
  std::string right;
  std::string tail;
};

// Two columns: the left ones two blanks in and as wide as the widest, the right ones two blanks
// after it, wrapped at blanks to what is left of the width and continued under themselves. A
// right column narrower than a few words is left whole.
void AppendColumns(std::string& out, const std::vector<Row>& rows, const HelpFormat& format) {
  constexpr size_t kLeftMargin = 2, kGap = 2, kNarrowest = 20;
  size_t width = 0;
  for (const Row& row : rows) width = std::max(width, mmarkdown::TextWidth(row.left));
  const size_t column = kLeftMargin + width + kGap;
  int room = -1;
  if (format.width > 0 && static_cast<size_t>(format.width) >= column + kNarrowest) {
    room = format.width - static_cast<int>(column);
  }
  for (const Row& row : rows) {
    std::string line = std::string(kLeftMargin, ' ') + row.left;
    std::vector<std::string> wrapped = mmarkdown::WrapWords(row.right, room);
    if (!row.tail.empty()) {
      const size_t tail = mmarkdown::TextWidth(row.tail);
      if (wrapped.empty()) {
        wrapped.push_back(row.tail);
      } else if (room < 0 ||
                 mmarkdown::TextWidth(wrapped.back()) + 1 + tail <= static_cast<size_t>(room)) {
        wrapped.back() += " " + row.tail;
      } else {
        wrapped.push_back(row.tail);
      }
    }
    if (wrapped.empty()) {
      out += line + "\n";
      continue;
    }
    for (size_t i = 0; i < wrapped.size(); ++i) {
      if (i > 0) line.clear();
      line += std::string(column - mmarkdown::TextWidth(line), ' ');
      out += line + wrapped[i] + "\n";
    }
  }
}

// The template with "{{.Command}}" filled in.
std::string Fill(std::string_view h, const std::string& path) {
  std::string text;
  for (size_t pos; (pos = h.find(kCommandMarker)) != std::string_view::npos;) {
    text.append(h.substr(0, pos));
    text += path;
    h.remove_prefix(pos + kCommandMarker.size());
  }
  text.append(h);
  return text;
}

std::string RenderMarkdown(const std::string& text, const HelpFormat& format) {
  if (auto rendered =
          mmarkdown::RenderText(text, mmarkdown::TerminalStyle(format.width, format.color))) {
    return std::move(*rendered);
  }
  // Help that the parser gives up on is still worth showing as it was written.
  std::string out = text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

std::string Command::RenderHelp(const HelpFormat& format) const {
  const std::string path = Path();
  std::string_view h = Help;
  while (h.starts_with('\n')) h.remove_prefix(1);
  std::string out;
  const size_t first_end = std::min(h.find('\n'), h.size());
  const std::string_view after_first = h.substr(first_end);
  const bool usage_line = h.starts_with(kCommandMarker) &&
                          (after_first.find_first_not_of('\n') == std::string_view::npos ||
                           after_first.starts_with("\n\n"));
  if (usage_line) {
    // The usage line, a paragraph of its own, is a command to be typed: it stands as written,
    // never re-flowed. Lines that go on without an empty line are rendered with what follows.
    const size_t end = first_end;
    out = Fill(h.substr(0, end), path) + "\n";
    h.remove_prefix(end);
    const std::string rest = RenderMarkdown(Fill(h, path), format);
    if (!rest.empty()) out += "\n" + rest;
  } else {
    out = RenderMarkdown(Fill(h, path), format);
  }

  std::vector<Row> rows;
  auto add_option = [&](const std::vector<std::string>& names, const std::string& mark,
                        std::string help, std::string tail) {
    std::string left;
    for (const auto& n : names) {
      if (!left.empty()) left += ", ";
      left += n + mark;
    }
    rows.push_back(Row{std::move(left), std::move(help), std::move(tail)});
  };
  add_option({"-?", "-h", "--help"}, "", "Output this help text.", "");
  add_option({"--all-help"}, "", "Output this help text and the help text for all subcommands.",
             "");
  for (const auto& opt : Options) {
    if (opt.decl.hidden) continue;
    std::string defaults;
    if (!opt.decl.defaults.empty()) defaults = "Default: " + DefaultsText(opt.decl);
    add_option(opt.decl.names, KindMark(opt.decl.kind), opt.decl.help, std::move(defaults));
  }
  if (!out.empty()) out += "\n";
  out += Heading("Options:", format);
  AppendColumns(out, rows, format);
  if (!Subcommands.empty()) {
    rows.clear();
    for (const auto& [name, sub] : Subcommands) rows.push_back(Row{name, sub->QuickHelp, ""});
    out += "\n" + Heading("Subcommands:", format);
    AppendColumns(out, rows, format);
  }
  return out;
}

std::string Command::RenderAllHelp(const HelpFormat& format) const {
  std::string out = RenderHelp(format);
  for (const auto& [name, sub] : Subcommands) {
    std::string sep = "---[ " + Path() + " " + name + " ]";
    const size_t used = mmarkdown::TextWidth(sep);
    if (format.width > 0 && used < static_cast<size_t>(format.width)) {
      sep += std::string(static_cast<size_t>(format.width) - used, '-');
    }
    out += "\n" + sep + "\n" + sub->RenderAllHelp(format);
  }
  return out;
}

}  // namespace vellicor::cli
