/*
 * Decides whether a request is allowed by an ordered list of rules, using a small model text that
 * names the request and rule fields and gives a matching expression. Parse reads the model first,
 * turns the expression into a tree of nodes whose operands are field positions, and then reads the
 * rules against the field names. Enforce evaluates that tree for one rule after another and
 * returns the verdict of the first that matches. Because operands are bare positions, the size
 * checks in Parse and Enforce are what keep evaluation within bounds.
 */
#include "pkg/mpolicy/policy.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "pkg/mfmt/quote.h"

namespace vellicor::mpolicy {

namespace {

// Counting '\r' as blank lets Trim drop the carriage return that stays behind when CRLF text is
// split at '\n'.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Yields one piece more than there are separators, so the result is never empty and callers may
// use front(). Empty pieces are kept: "a,,b" gives "a", "" and "b". The pieces are views into `s`
// and must not outlive its text.
std::vector<std::string_view> SplitTrimmed(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t cut = s.find(sep);
    out.push_back(Trim(s.substr(0, cut)));
    if (cut == std::string_view::npos) return out;
    s.remove_prefix(cut + 1);
  }
}

// Blank lines stay in the result, which lets the rule loop count real line numbers.
std::vector<std::string_view> Lines(std::string_view text) { return SplitTrimmed(text, '\n'); }

merrors::Error ModelError(std::string_view what) {
  return merrors::Errorf("policy model: {}", what);
}

// A 16-byte address; IPv4 addresses (and IPv4-mapped IPv6 ones) in their mapped form.
struct Address {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a view does not promise.
  const std::string s(text);
  Address a;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  a.v4 = std::memcmp(a.bytes.data(), kMapped, 12) == 0;
  return a;
}

// `pattern` is an address equal to `host`'s, or a CIDR range holding it.
bool IPMatch(std::string_view host, std::string_view pattern) {
  // Text that does not parse as an address, on either side, is a plain mismatch and not an error.
  const auto h = ParseAddress(host);
  if (!h) return false;
  const size_t slash = pattern.find('/');
  const auto net = ParseAddress(pattern.substr(0, slash));
  if (!net) return false;
  if (slash == std::string_view::npos) return net->bytes == h->bytes;
  const std::string_view bits_text = pattern.substr(slash + 1);
  int bits = 0;
  // At most three digits keeps the sum below 1000, so `bits` cannot overflow before the range
  // check.
  if (bits_text.empty() || bits_text.size() > 3) return false;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  // A range of one family holds addresses of that family only.
  if (net->v4 != h->v4 || bits > (net->v4 ? 32 : 128)) return false;
  // IPv4 bits sit behind the 96-bit mapped prefix, so a /8 compares the first 104 bits. The length
  // is checked against 32 before this shift.
  if (net->v4) bits += 96;
  // Bits are compared from the most significant down: i = 9 is mask 0x40 of byte 1. Address bits
  // beyond the prefix are ignored, and a length of 0 matches every address of the family.
  for (int i = 0; i < bits; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((net->bytes[i / 8] & mask) != (h->bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool KeyMatch(std::string_view value, std::string_view pattern) {
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return value == pattern;
  return value.substr(0, star) == pattern.substr(0, star) && value.size() >= star;
}

}  // namespace

// One node of the matcher tree. kOr and kAnd use `children`, while the other kinds are leaves that
// use `a` and `b`.
struct Policy::Node {
  enum class Kind { kOr, kAnd, kKeyMatch, kIPMatch, kEqual };
  struct Operand {
    bool request = false;  // r.<name>, else p.<name>
    // Position in the request or rule field list, resolved from the name at parse time so that
    // evaluation needs no name lookup.
    size_t index = 0;
  };
  Kind kind = Kind::kOr;
  std::vector<std::unique_ptr<Node>> children;
  Operand a, b;

  // Indexes are not checked here: `request` and `rule` must have as many values as the model has
  // names, which Enforce and Parse ensure. Children are tried left to right, stopping as soon as
  // the result is settled.
  bool Eval(std::span<const std::string_view> request, const std::vector<std::string>& rule) const {
    auto value = [&](const Operand& o) -> std::string_view {
      return o.request ? request[o.index] : std::string_view(rule[o.index]);
    };
    switch (kind) {
      case Kind::kOr:
        for (const auto& c : children) {
          if (c->Eval(request, rule)) return true;
        }
        return false;
      case Kind::kAnd:
        for (const auto& c : children) {
          if (!c->Eval(request, rule)) return false;
        }
        return true;
      case Kind::kKeyMatch:
        return KeyMatch(value(a), value(b));
      case Kind::kIPMatch:
        return IPMatch(value(a), value(b));
      case Kind::kEqual:
        return value(a) == value(b);
    }
    return false;
  }
};

namespace {

using Node = Policy::Node;

// Recursive descent over the matcher's text.
class MatcherParser {
 public:
  // Keeps a view and references, so the text and both name lists must outlive the parser. The
  // finished tree holds only positions and does not depend on them.
  MatcherParser(std::string_view text, const std::vector<std::string>& request_names,
                const std::vector<std::string>& rule_names)
      : text_(text), request_names_(request_names), rule_names_(rule_names) {}

  merrors::Result<std::unique_ptr<Node>> Parse() {
    auto n = ParseOr();
    if (!n) return n;
    SkipBlanks();
    // ParseOr stops at the first thing it cannot use, so leftover text such as a stray ")" has to
    // be refused here.
    if (pos_ != text_.size()) return Fail("unexpected text");
    return n;
  }

 private:
  // The message quotes the text from pos_ onward, which is why callers move pos_ back to the
  // offending word first.
  std::unexpected<merrors::Error> Fail(std::string_view why) {
    return merrors::Fail(ModelError(fmt::format("matcher {}: {} at {}", mfmt::Quote(text_), why,
                                                mfmt::Quote(text_.substr(pos_)))));
  }
  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }
  // Leading blanks are consumed even when the token is absent; the token itself is consumed only
  // on a match.
  bool Take(std::string_view token) {
    SkipBlanks();
    if (text_.substr(pos_).starts_with(token)) {
      pos_ += token.size();
      return true;
    }
    return false;
  }
  // Dots belong to a word, so "r.name" comes back in one piece. The result is empty when no word
  // character follows.
  std::string_view Word() {
    SkipBlanks();
    const size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                   text_[pos_] == '_' || text_[pos_] == '.')) {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  // Shared by both operator levels; `inner_and` picks what stands between the operators. Since
  // ParseOr asks for ParseAnd, "&&" binds tighter: "A || B && C" becomes kOr of A and kAnd of B
  // and C.
  merrors::Result<std::unique_ptr<Node>> ParseList(Node::Kind kind, std::string_view op,
                                                   bool inner_and) {
    auto first = inner_and ? ParseAnd() : ParseTerm();
    if (!first) return first;
    // A single operand is returned as it is, with no list node around it. The operator is only
    // looked at here, because the loop below consumes it.
    if (SkipBlanks(), !text_.substr(pos_).starts_with(op)) return first;
    auto list = std::make_unique<Node>();
    list->kind = kind;
    list->children.push_back(std::move(*first));
    while (Take(op)) {
      auto next = inner_and ? ParseAnd() : ParseTerm();
      if (!next) return next;
      list->children.push_back(std::move(*next));
    }
    return list;
  }
  merrors::Result<std::unique_ptr<Node>> ParseOr() {
    return ParseList(Node::Kind::kOr, "||", true);
  }
  merrors::Result<std::unique_ptr<Node>> ParseAnd() {
    return ParseList(Node::Kind::kAnd, "&&", false);
  }

  merrors::Result<Node::Operand> ParseOperand() {
    const size_t start = pos_;
    const std::string_view w = Word();
    Node::Operand o;
    const std::vector<std::string>* names = nullptr;
    std::string_view name;
    if (w.starts_with("r.")) {
      o.request = true;
      names = &request_names_;
      name = w.substr(2);
    } else if (w.starts_with("p.")) {
      names = &rule_names_;
      name = w.substr(2);
    } else {
      pos_ = start;
      return Fail("expected r.<name> or p.<name>");
    }
    // Taking the position in the list ties the operand to the order in which the model declares
    // its names.
    for (size_t i = 0; i < names->size(); ++i) {
      if ((*names)[i] == name) {
        o.index = i;
        return o;
      }
    }
    pos_ = start;
    return Fail("unknown name");
  }

  merrors::Result<std::unique_ptr<Node>> ParseTerm() {
    if (Take("(")) {
      auto inner = ParseOr();
      if (!inner) return inner;
      if (!Take(")")) return Fail("expected \")\"");
      return inner;
    }
    auto node = std::make_unique<Node>();
    // Blanks are skipped before the position is saved, so an error message starts at the word
    // itself.
    const size_t start = (SkipBlanks(), pos_);
    const std::string_view w = Word();
    if ((w == "keyMatch" || w == "ipMatch") && Take("(")) {
      node->kind = w == "keyMatch" ? Node::Kind::kKeyMatch : Node::Kind::kIPMatch;
      auto a = ParseOperand();
      if (!a) return merrors::Fail(a.error());
      if (!Take(",")) return Fail("expected \",\"");
      auto b = ParseOperand();
      if (!b) return merrors::Fail(b.error());
      if (!Take(")")) return Fail("expected \")\"");
      node->a = *a;
      node->b = *b;
      return node;
    }
    // The word was read only to tell a function call from a comparison. Going back lets
    // ParseOperand read it again as the left side.
    pos_ = start;
    // An operand needs a dot, so a bare word such as "true", or a function name without "(", gets
    // this clearer message.
    if (w.find('.') == std::string_view::npos) return Fail("unsupported term");
    auto a = ParseOperand();
    if (!a) return merrors::Fail(a.error());
    if (!Take("==")) return Fail("expected \"==\"");
    auto b = ParseOperand();
    if (!b) return merrors::Fail(b.error());
    node->kind = Node::Kind::kEqual;
    node->a = *a;
    node->b = *b;
    return node;
  }

  std::string_view text_;
  size_t pos_ = 0;
  const std::vector<std::string>& request_names_;
  const std::vector<std::string>& rule_names_;
};

// An empty value splits into one empty piece, so it is refused just like the gap in "a,,b".
merrors::Result<std::vector<std::string>> Names(std::string_view key, std::string_view value) {
  std::vector<std::string> names;
  for (std::string_view n : SplitTrimmed(value, ',')) {
    if (n.empty())
      return merrors::Fail(ModelError(fmt::format("empty name in {} = {}", key, value)));
    names.emplace_back(n);
  }
  return names;
}

merrors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return merrors::Fail(merrors::SysError("open", path, errno));
  std::stringstream s;
  // An empty file sets failbit on `s`, not on `in`, and so reads as "" without an error.
  s << in.rdbuf();
  if (in.bad()) return merrors::Fail(merrors::SysError("read", path, errno));
  return s.str();
}

}  // namespace

// Node is complete by this point, so code generated here can destroy a matcher tree.
Policy::Policy() = default;
Policy::~Policy() = default;

merrors::Result<std::shared_ptr<const Policy>> Policy::Load(const std::string& model_path,
                                                            const std::string& rules_path) {
  auto model = ReadFile(model_path);
  if (!model) return merrors::Fail(model.error());
  auto rules = ReadFile(rules_path);
  if (!rules) return merrors::Fail(rules.error());
  return Parse(*model, *rules);
}

// Works on a mutable object and hands it out as const only at the end, so a failure at any step
// returns an error and no partly filled policy.
merrors::Result<std::shared_ptr<const Policy>> Policy::Parse(std::string_view model,
                                                             std::string_view rules) {
  auto p = std::make_shared<Policy>();
  // Section name -> the one key it may hold, and that key's value once read.
  struct Section {
    std::string_view name, key;
    std::optional<std::string> value;
  } sections[] = {{"request_definition", "r", {}},
                  {"policy_definition", "p", {}},
                  {"policy_effect", "e", {}},
                  {"matchers", "m", {}}};
  Section* current = nullptr;
  for (std::string_view line : Lines(model)) {
    // '#' starts a comment only at the beginning of a line; later in a line it is part of the
    // value.
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      const std::string_view name = line.substr(1, line.size() - 2);
      current = nullptr;
      for (Section& s : sections) {
        if (s.name == name) current = &s;
      }
      if (current == nullptr) {
        return merrors::Fail(ModelError(fmt::format("section {} is not supported", line)));
      }
      continue;
    }
    // Cutting at the first '=' leaves comparisons whole: "m = r.a == p.a" gives key "m" and value
    // "r.a == p.a".
    const size_t eq = line.find('=');
    if (current == nullptr || eq == std::string_view::npos) {
      return merrors::Fail(ModelError(fmt::format("unexpected line {}", mfmt::Quote(line))));
    }
    const std::string_view key = Trim(line.substr(0, eq));
    // A section takes its one key once. A second value is an error, even if the section header is
    // repeated.
    if (key != current->key || current->value) {
      return merrors::Fail(ModelError(
          fmt::format("key {} is not supported in [{}]", mfmt::Quote(key), current->name)));
    }
    current->value = std::string(Trim(line.substr(eq + 1)));
  }
  // All four values exist after this loop, which the dereferences below rely on.
  for (const Section& s : sections) {
    if (!s.value) return merrors::Fail(ModelError(fmt::format("[{}] is missing", s.name)));
  }

  auto request = Names("r", *sections[0].value);
  if (!request) return merrors::Fail(request.error());
  auto rule = Names("p", *sections[1].value);
  if (!rule) return merrors::Fail(rule.error());
  p->request_names_ = std::move(*request);
  p->rule_names_ = std::move(*rule);
  // The list size stands for "not found", as no valid position can equal it.
  size_t eft = p->rule_names_.size();
  for (size_t i = 0; i < p->rule_names_.size(); ++i) {
    if (p->rule_names_[i] == "eft") eft = i;
  }
  if (eft == p->rule_names_.size()) {
    return merrors::Fail(ModelError("the rule definition has no \"eft\" field"));
  }
  p->effect_field_ = eft;

  // Blanks are removed before comparing, so "priority(p.eft) || deny" is accepted. This is the one
  // effect supported, and Enforce has its meaning built in: first match decides, otherwise deny.
  std::string effect;
  for (char c : *sections[2].value) {
    if (!IsBlank(c)) effect += c;
  }
  if (effect != "priority(p.eft)||deny") {
    return merrors::Fail(
        ModelError(fmt::format("effect {} is not supported", mfmt::Quote(*sections[2].value))));
  }

  // The name lists must be filled by now, because the parser resolves operands against them.
  auto matcher = MatcherParser(*sections[3].value, p->request_names_, p->rule_names_).Parse();
  if (!matcher) return merrors::Fail(matcher.error());
  p->matcher_ = std::move(*matcher);

  int line_no = 0;
  for (std::string_view line : Lines(rules)) {
    ++line_no;
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> fields = SplitTrimmed(line, ',');
    if (fields.front() != "p") {
      return merrors::Fail(merrors::Errorf("policy rules: line {}: rule type {} is not supported",
                                           line_no, mfmt::Quote(fields.front())));
    }
    if (fields.size() - 1 != p->rule_names_.size()) {
      return merrors::Fail(merrors::Errorf("policy rules: line {}: {} fields, want {}", line_no,
                                           fields.size() - 1, p->rule_names_.size()));
    }
    Rule r;
    // Starting at 1 skips the rule type, which lines up r.fields with the names, and so with
    // `eft`.
    for (size_t i = 1; i < fields.size(); ++i) r.fields.emplace_back(fields[i]);
    const std::string& e = r.fields[eft];
    if (e != "allow" && e != "deny") {
      return merrors::Fail(merrors::Errorf("policy rules: line {}: effect {} is not allow or deny",
                                           line_no, mfmt::Quote(e)));
    }
    r.allow = e == "allow";
    p->rules_.push_back(std::move(r));
  }
  return std::shared_ptr<const Policy>(std::move(p));
}

// The size check comes first because evaluation indexes the request without one.
merrors::Result<bool> Policy::Enforce(std::span<const std::string_view> request) const {
  if (request.size() != request_names_.size()) {
    return merrors::Fail(merrors::Errorf("policy: request of {} values, want {}", request.size(),
                                         request_names_.size()));
  }
  // File order is priority: a deny placed above a broader allow wins for the requests both match.
  // With no matching rule, or no rules at all, the answer is false.
  for (const Rule& r : rules_) {
    if (matcher_->Eval(request, r.fields)) return r.allow;
  }
  return false;
}

}  // namespace vellicor::mpolicy
