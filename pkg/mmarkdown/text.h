// Markdown laid out as plain text for a terminal or a text file.
//
// `RenderText` parses CommonMark and writes each block as re-flowed lines: paragraphs are
// wrapped at blanks so that no line, indentation included, is wider than the style's width
// unless a single word is; words are never split. Headings become one framed line
// ("--[ Title ]--"), and everything after a heading of level N, up to the next heading of that
// level or a higher one, is indented by N indentation steps. List items start with the style's
// bullet and continue one step further in. Code spans are quoted and never broken, forced line
// breaks start a new line at the current indentation, and code blocks are copied verbatim one
// step further in. Character references are written as they stand in the source ("&amp;").
// Blocks are separated by one empty line; the items of a tight list follow each other directly.
// No line carries trailing blanks, and the text ends with a line feed.
//
// A style may also draw tables (a header row, a delimiter row and body rows) in frames of
// box-drawing characters, each cell wrapped inside its column, and may colour the text with ANSI
// escape sequences: headings, strong text and table headers bold, emphasis underlined, code
// spans cyan. A coloured word opens and closes its own colour, so that a line break never
// carries colour into the indentation of the next line.
//
// Widths count code points; colour sequences take no width. Every function here is pure and safe to
// call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::mmarkdown {

// How the blocks are drawn. The defaults give the layout of the agent's README.
struct TextStyle {
  // The widest line; 0 or less leaves paragraphs unwrapped.
  int width = 79;
  // One indentation step, in blanks: per heading level, per list level, for continuations.
  int indent = 4;
  // The words that frame a heading's text, each set off from it by one blank.
  std::string heading_open = "--[";
  std::string heading_close = "]--";
  // What starts the first line of an unordered list item; ordered items use two blanks, the
  // number, "." and a blank.
  std::string bullet = "  * ";
  // What stands on either side of a code span in place of the backquotes.
  std::string code_quote = "\"";
  // Tables drawn in frames; without it, a table's text is read as a paragraph.
  bool tables = false;
  // ANSI colour sequences around headings, emphasis, strong text and code spans.
  bool color = false;
};

// The layout of help on a terminal: the README's drawing at `width` columns, tables in frames,
// colour when `color` is set.
TextStyle TerminalStyle(int width, bool color);

// The Markdown text `markdown` laid out by `style`. Fails only when the parser gives up.
merrors::Result<std::string> RenderText(std::string_view markdown, const TextStyle& style = {});

// `text` split into words at blanks, tabs and line feeds and filled greedily into lines of at
// most `width` code points, one blank between words; a longer word stands alone on its line. A
// width of 0 or less gives the words on one line. An empty or blank text gives no line.
std::vector<std::string> WrapWords(std::string_view text, int width);

// The number of code points in `s` (an invalid byte counts as one).
size_t TextWidth(std::string_view s);

// The columns `s` takes on a terminal: its code points less those of ANSI colour sequences.
size_t VisibleWidth(std::string_view s);

}  // namespace vellicor::mmarkdown
