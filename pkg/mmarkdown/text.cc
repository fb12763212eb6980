#include "pkg/mmarkdown/text.h"

#include <md4c.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "pkg/mfmt/utf8.h"

namespace vellicor::mmarkdown {
namespace {

// One unit of inline content: a word that no line break may enter, or a forced line break.
struct Token {
  std::string text;
  bool line_break = false;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kUnderline = "\x1b[4m";
constexpr std::string_view kCyan = "\x1b[36m";

std::string Coloured(std::string_view sgr, std::string_view text) {
  return std::string(sgr) + std::string(text) + std::string(kReset);
}

std::string RightTrimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Fills the tokens greedily into lines: the first line may hold `first` code points, every
// later one `rest` (a negative limit means no limit). A word wider than its line stands alone.
std::vector<std::string> Fill(const std::vector<Token>& tokens, int first, int rest) {
  std::vector<std::string> lines;
  std::string line;
  size_t line_width = 0;
  bool open = false;
  for (const Token& t : tokens) {
    if (t.line_break) {
      lines.push_back(std::move(line));
      line.clear();
      line_width = 0;
      open = false;
      continue;
    }
    const size_t w = VisibleWidth(t.text);
    const int limit = lines.empty() ? first : rest;
    if (!open) {
      line = t.text;
      line_width = w;
      open = true;
    } else if (limit < 0 || line_width + 1 + w <= static_cast<size_t>(limit)) {
      line += ' ';
      line += t.text;
      line_width += 1 + w;
    } else {
      lines.push_back(std::move(line));
      line = t.text;
      line_width = w;
    }
  }
  if (open) lines.push_back(std::move(line));
  return lines;
}

// Builds the text from md4c's events. Blocks nest as containers (lists, items, quotes), each of
// which knows the column its content starts at; leaf blocks gather their inline content as
// tokens and are laid out when they end.
class Renderer {
 public:
  explicit Renderer(const TextStyle& style) : style_(style) {}

  std::string Take() { return std::move(out_); }

  int EnterBlock(MD_BLOCKTYPE type, void* detail) {
    // Text of a tight list item ends where a block inside the item begins.
    FlushInline(/*separate=*/false);
    switch (type) {
      case MD_BLOCK_UL:
      case MD_BLOCK_OL: {
        EmitPendingMarker();
        Container list{.kind = Container::kList, .indent = ContentIndent()};
        if (type == MD_BLOCK_UL) {
          list.tight = static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight != 0;
        } else {
          auto* ol = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
          list.tight = ol->is_tight != 0;
          list.ordered = true;
          list.next_number = ol->start;
        }
        containers_.push_back(list);
        break;
      }
      case MD_BLOCK_LI: {
        Container* list = containers_.empty() ? nullptr : &containers_.back();
        if (list == nullptr || list->kind != Container::kList) break;
        if (list->tight && list->items > 0) blank_pending_ = false;
        std::string bullet = style_.bullet;
        if (list->ordered) bullet = "  " + std::to_string(list->next_number++) + ". ";
        list->items++;
        const size_t step = std::max<size_t>(Step(), TextWidth(bullet));
        containers_.push_back(Container{.kind = Container::kItem,
                                        .indent = list->indent + step,
                                        .marker = std::string(list->indent, ' ') + bullet,
                                        .marker_pending = true});
        break;
      }
      case MD_BLOCK_QUOTE:
        EmitPendingMarker();
        containers_.push_back(
            Container{.kind = Container::kQuote, .indent = ContentIndent() + Step()});
        break;
      case MD_BLOCK_H:
        heading_level_ = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
        break;
      case MD_BLOCK_CODE:
        EmitPendingMarker();
        in_code_block_ = true;
        raw_.clear();
        break;
      case MD_BLOCK_HTML:
        EmitPendingMarker();
        in_raw_block_ = true;
        raw_.clear();
        break;
      case MD_BLOCK_TABLE:
        EmitPendingMarker();
        // Made first and moved in: clang, inside this class, does not take Table (whose members
        // have initialisers) as constructible from nothing.
        table_.emplace(Table{});
        break;
      case MD_BLOCK_THEAD:
        if (table_) table_->in_head = true;
        break;
      case MD_BLOCK_TBODY:
        if (table_) table_->in_head = false;
        break;
      case MD_BLOCK_TR:
        if (table_) table_->rows.emplace_back();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        if (table_ && table_->rows.size() == 1) {
          table_->align.push_back(static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align);
        }
        if (table_ && type == MD_BLOCK_TH && style_.color) spans_.push_back(kBold);
        break;
      default:
        break;
    }
    return 0;
  }

  int LeaveBlock(MD_BLOCKTYPE type, void*) {
    switch (type) {
      case MD_BLOCK_P:
        FlushInline(/*separate=*/true);
        break;
      case MD_BLOCK_H:
        FlushHeading();
        break;
      case MD_BLOCK_LI:
        FlushInline(/*separate=*/false);
        EmitPendingMarker();
        PopContainer();
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
      case MD_BLOCK_QUOTE:
        FlushInline(/*separate=*/false);
        PopContainer();
        blank_pending_ = true;
        break;
      case MD_BLOCK_CODE:
        in_code_block_ = false;
        EmitRaw(ContentIndent() + Step());
        break;
      case MD_BLOCK_HTML:
        in_raw_block_ = false;
        EmitRaw(ContentIndent());
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        EndWord();
        if (type == MD_BLOCK_TH && style_.color && !spans_.empty()) spans_.pop_back();
        if (table_ && !table_->rows.empty()) table_->rows.back().push_back(std::move(tokens_));
        tokens_.clear();
        break;
      case MD_BLOCK_TR:
        if (table_ && table_->in_head) table_->header_rows++;
        break;
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TBODY:
        break;
      case MD_BLOCK_TABLE:
        if (table_) DrawTable(*table_);
        table_.reset();
        blank_pending_ = true;
        break;
      case MD_BLOCK_HR: {
        const size_t indent = ContentIndent();
        const int room = style_.width - static_cast<int>(indent);
        Emit({std::string(static_cast<size_t>(std::max(room, 3)), '-')}, indent, indent);
        blank_pending_ = true;
        break;
      }
      default:
        // Table parts and the document itself: their text has been gathered as paragraphs.
        FlushInline(/*separate=*/true);
        break;
    }
    return 0;
  }

  int EnterSpan(MD_SPANTYPE type, void* detail) {
    if (type == MD_SPAN_CODE) {
      PushColour(kCyan);
      Add(style_.code_quote);
      in_code_span_ = true;
    } else if (type == MD_SPAN_STRONG) {
      PushColour(kBold);
    } else if (type == MD_SPAN_EM) {
      PushColour(kUnderline);
    } else if (type == MD_SPAN_A) {
      const MD_ATTRIBUTE& href = static_cast<MD_SPAN_A_DETAIL*>(detail)->href;
      link_ = Link{.href = std::string(href.text, href.size),
                   .tokens = tokens_.size(),
                   .offset = word_.size()};
    }
    return 0;
  }

  int LeaveSpan(MD_SPANTYPE type) {
    if (type == MD_SPAN_CODE) {
      Add(style_.code_quote);
      in_code_span_ = false;
      PopColour();
    } else if (type == MD_SPAN_STRONG || type == MD_SPAN_EM) {
      PopColour();
    } else if (type == MD_SPAN_A && link_) {
      // A link written as "<target>" shows its target as it was written, brackets included,
      // so that a usage line's "<ip:port>" stays what it says.
      if (tokens_.size() == link_->tokens &&
          word_.compare(link_->offset, std::string::npos, link_->href) == 0) {
        word_.insert(link_->offset, "<");
        word_ += '>';
      }
      link_.reset();
    }
    return 0;
  }

  int Text(MD_TEXTTYPE type, std::string_view text) {
    if (in_code_block_ || in_raw_block_) {
      raw_ += text;
      return 0;
    }
    switch (type) {
      case MD_TEXT_BR:
        EndWord();
        tokens_.push_back(Token{.line_break = true});
        break;
      case MD_TEXT_SOFTBR:
        if (in_code_span_) {
          Add(" ");
        } else {
          EndWord();
        }
        break;
      case MD_TEXT_NULLCHAR: {
        std::string rune;
        mfmt::AppendRune(rune, mfmt::kRuneError);
        Add(rune);
        break;
      }
      case MD_TEXT_CODE:
      case MD_TEXT_ENTITY:
        // Code is never broken; a character reference stands as it is written.
        Add(text);
        break;
      default:
        while (!text.empty()) {
          if (IsBlank(text.front()) && !in_code_span_) {
            EndWord();
            text.remove_prefix(1);
            continue;
          }
          size_t n = 0;
          while (n < text.size() && (in_code_span_ || !IsBlank(text[n]))) ++n;
          Add(text.substr(0, n));
          text.remove_prefix(n);
        }
        break;
    }
    return 0;
  }

 private:
  struct Container {
    enum Kind { kList, kItem, kQuote } kind;
    size_t indent = 0;  // the column the content starts at
    // lists
    bool tight = false;
    bool ordered = false;
    unsigned next_number = 1;
    int items = 0;
    // items: the bullet line prefix, until the item's first line has been written
    std::string marker;
    bool marker_pending = false;
  };

  size_t Step() const { return static_cast<size_t>(std::max(style_.indent, 0)); }

  size_t ContentIndent() const {
    return containers_.empty() ? section_indent_ : containers_.back().indent;
  }

  Container* PendingItem() {
    if (containers_.empty()) return nullptr;
    Container& c = containers_.back();
    return c.kind == Container::kItem && c.marker_pending ? &c : nullptr;
  }

  void PopContainer() {
    if (!containers_.empty()) containers_.pop_back();
  }

  // An item whose first block is not a paragraph gets its bullet on a line of its own.
  void EmitPendingMarker() {
    if (Container* item = PendingItem()) {
      item->marker_pending = false;
      EmitLine(RightTrimmed(item->marker));
    }
  }

  // Colour of the spans that are open, outermost first; a word opens it where its text starts
  // and closes it where it ends.
  std::string OpenColour() const {
    std::string sgr;
    for (std::string_view c : spans_) sgr += c;
    return sgr;
  }

  void PushColour(std::string_view sgr) {
    if (!style_.color) return;
    if (!word_.empty()) word_ += sgr;
    spans_.push_back(sgr);
  }

  void PopColour() {
    if (!style_.color || spans_.empty()) return;
    spans_.pop_back();
    if (!word_.empty()) {
      word_ += kReset;
      word_ += OpenColour();
    }
  }

  void Add(std::string_view text) {
    if (text.empty()) return;
    if (word_.empty() && !spans_.empty()) word_ = OpenColour();
    word_ += text;
  }

  void EndWord() {
    if (word_.empty()) return;
    if (!spans_.empty()) word_ += kReset;
    tokens_.push_back(Token{.text = std::move(word_)});
    word_.clear();
  }

  void EmitLine(std::string line) {
    if (blank_pending_ && !out_.empty()) out_ += '\n';
    blank_pending_ = false;
    out_ += RightTrimmed(std::move(line));
    out_ += '\n';
  }

  // Writes filled lines: the first after `first` (blanks or a bullet), the rest after `rest`
  // blanks.
  void Emit(const std::vector<std::string>& lines, const std::string& first, size_t rest) {
    for (size_t i = 0; i < lines.size(); ++i) {
      EmitLine((i == 0 ? first : std::string(rest, ' ')) + lines[i]);
    }
  }
  void Emit(const std::vector<std::string>& lines, size_t first, size_t rest) {
    Emit(lines, std::string(first, ' '), rest);
  }

  int Room(size_t prefix) const {
    if (style_.width <= 0) return -1;
    return std::max(style_.width - static_cast<int>(prefix), 0);
  }

  // Lays out the gathered inline content as a paragraph at the current indentation; `separate`
  // asks for an empty line before the next block.
  void FlushInline(bool separate) {
    EndWord();
    if (tokens_.empty()) {
      if (separate) blank_pending_ = true;
      return;
    }
    const size_t indent = ContentIndent();
    std::string first(indent, ' ');
    if (Container* item = PendingItem()) {
      first = item->marker;
      item->marker_pending = false;
    }
    Emit(Fill(tokens_, Room(TextWidth(first)), Room(indent)), first, indent);
    tokens_.clear();
    if (separate) blank_pending_ = true;
  }

  void FlushHeading() {
    EndWord();
    std::vector<Token> framed;
    if (!style_.heading_open.empty()) framed.push_back(Token{.text = style_.heading_open});
    framed.insert(framed.end(), tokens_.begin(), tokens_.end());
    if (!style_.heading_close.empty()) framed.push_back(Token{.text = style_.heading_close});
    tokens_.clear();
    if (style_.color) {
      for (Token& t : framed) {
        if (!t.line_break) t.text = Coloured(kBold, t.text);
      }
    }
    const size_t level = std::max(heading_level_, 1u);
    size_t indent = Step() * (level - 1);
    if (!containers_.empty()) indent = ContentIndent();
    Emit(Fill(framed, Room(indent), Room(indent + Step())), indent, indent + Step());
    if (containers_.empty()) section_indent_ = Step() * level;
    blank_pending_ = true;
  }

  // Code and raw blocks keep their lines as they are.
  void EmitRaw(size_t indent) {
    std::string_view rest = raw_;
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    while (true) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      EmitLine(line.empty() ? std::string() : std::string(indent, ' ') + std::string(line));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    raw_.clear();
    blank_pending_ = true;
  }

  struct Table {
    std::vector<MD_ALIGN> align;  // per column, from the first row
    std::vector<std::vector<std::vector<Token>>> rows;
    size_t header_rows = 0;
    bool in_head = false;
  };

  // Draws a table at the current indentation: every column as wide as its widest cell unless
  // the frame would pass the width, in which case the widest columns give way down to their
  // longest word and their cells wrap.
  void DrawTable(Table& table) {
    size_t columns = 0;
    for (const auto& row : table.rows) columns = std::max(columns, row.size());
    if (columns == 0) return;
    std::vector<size_t> widths(columns, 0), least(columns, 1);
    for (auto& row : table.rows) {
      row.resize(columns);
      for (size_t c = 0; c < columns; ++c) {
        size_t line = 0;
        for (const Token& t : row[c]) {
          if (t.line_break) {
            line = 0;
            continue;
          }
          const size_t w = VisibleWidth(t.text);
          least[c] = std::max(least[c], w);
          line += (line == 0 ? 0 : 1) + w;
          widths[c] = std::max(widths[c], line);
        }
      }
    }
    for (size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], least[c]);
    const size_t indent = ContentIndent();
    if (const int room = Room(indent); room >= 0) {
      const size_t frame = 3 * columns + 1;
      size_t total = frame;
      for (size_t w : widths) total += w;
      while (total > static_cast<size_t>(room)) {
        size_t widest = columns;
        for (size_t c = 0; c < columns; ++c) {
          if (widths[c] > least[c] && (widest == columns || widths[c] > widths[widest])) {
            widest = c;
          }
        }
        if (widest == columns) break;
        widths[widest]--;
        total--;
      }
    }
    const std::string margin(indent, ' ');
    auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
      std::string line = margin + std::string(left);
      for (size_t c = 0; c < columns; ++c) {
        if (c > 0) line += mid;
        for (size_t i = 0; i < widths[c] + 2; ++i) line += "\u2500";
      }
      return line + std::string(right);
    };
    EmitLine(rule("\u250c", "\u252c", "\u2510"));
    for (size_t r = 0; r < table.rows.size(); ++r) {
      if (r > 0 && r == table.header_rows) EmitLine(rule("\u251c", "\u253c", "\u2524"));
      std::vector<std::vector<std::string>> cells(columns);
      size_t height = 1;
      for (size_t c = 0; c < columns; ++c) {
        const int w = static_cast<int>(widths[c]);
        cells[c] = Fill(table.rows[r][c], w, w);
        height = std::max(height, cells[c].size());
      }
      for (size_t i = 0; i < height; ++i) {
        std::string line = margin + "\u2502";
        for (size_t c = 0; c < columns; ++c) {
          const std::string text = i < cells[c].size() ? cells[c][i] : std::string();
          const size_t gap = widths[c] - std::min(widths[c], VisibleWidth(text));
          const MD_ALIGN align = c < table.align.size() ? table.align[c] : MD_ALIGN_DEFAULT;
          size_t before = 0;
          if (align == MD_ALIGN_RIGHT) before = gap;
          if (align == MD_ALIGN_CENTER) before = gap / 2;
          line +=
              " " + std::string(before, ' ') + text + std::string(gap - before, ' ') + " \u2502";
        }
        EmitLine(std::move(line));
      }
    }
    EmitLine(rule("\u2514", "\u2534", "\u2518"));
  }

  const TextStyle& style_;
  std::string out_;
  bool blank_pending_ = false;
  size_t section_indent_ = 0;
  unsigned heading_level_ = 1;
  std::vector<Container> containers_;
  std::vector<Token> tokens_;
  std::string word_;
  bool in_code_span_ = false;
  bool in_code_block_ = false;
  bool in_raw_block_ = false;
  std::string raw_;
  // The link being read: its target and where its text began.
  struct Link {
    std::string href;
    size_t tokens = 0;
    size_t offset = 0;
  };
  std::optional<Link> link_;
  std::optional<Table> table_;
  std::vector<std::string_view> spans_;  // colours of the open spans
};

Renderer& Self(void* userdata) { return *static_cast<Renderer*>(userdata); }

}  // namespace

size_t TextWidth(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(mfmt::DecodeRune(s).size);
    ++n;
  }
  return n;
}

size_t VisibleWidth(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    if (s.size() > 1 && s[0] == '\x1b' && s[1] == '[') {
      // A control sequence runs to its final byte, one of 0x40 to 0x7e.
      size_t end = 2;
      while (end < s.size() && !(s[end] >= 0x40 && s[end] <= 0x7e)) ++end;
      s.remove_prefix(std::min(end + 1, s.size()));
      continue;
    }
    s.remove_prefix(mfmt::DecodeRune(s).size);
    ++n;
  }
  return n;
}

TextStyle TerminalStyle(int width, bool color) {
  TextStyle style;
  style.width = width;
  style.tables = true;
  style.color = color;
  return style;
}

std::vector<std::string> WrapWords(std::string_view text, int width) {
  std::vector<Token> words;
  std::string word;
  for (char c : text) {
    if (!IsBlank(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(Token{.text = std::move(word)});
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(Token{.text = std::move(word)});
  const int limit = width > 0 ? width : -1;
  return Fill(words, limit, limit);
}

merrors::Result<std::string> RenderText(std::string_view markdown, const TextStyle& style) {
  Renderer renderer(style);
  MD_PARSER parser{};
  parser.abi_version = 0;
  // Raw HTML means nothing on a terminal: "<name>" in a usage line stays text.
  parser.flags = MD_FLAG_NOHTML | (style.tables ? MD_FLAG_TABLES : 0);
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return Self(u).EnterBlock(t, d); };
  parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return Self(u).LeaveBlock(t, d); };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return Self(u).EnterSpan(t, d); };
  parser.leave_span = [](MD_SPANTYPE t, void*, void* u) { return Self(u).LeaveSpan(t); };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return Self(u).Text(t, std::string_view(s, n));
  };
  if (markdown.size() > UINT_MAX) return merrors::Fail(merrors::New("markdown text too long"));
  int rc = md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &renderer);
  if (rc != 0) return merrors::Fail(merrors::Errorf("markdown parser failed ({})", rc));
  return renderer.Take();
}

}  // namespace vellicor::mmarkdown
