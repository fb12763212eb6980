/*
 * Turns the words of a command line into a call of one command's handler. Run has Parse walk the
 * words down the command tree, storing options and arguments in the command records themselves; as
 * each level is left, and at the end for the last one, ApplyDefaults fills what was not given.
 * Handlers then read values through the typed getters, which climb from the command to its
 * ancestors. Bad input travels as a ParseError up to Run, the only place that catches it. Since
 * results live in the tree, a level is reset when a walk enters it.
 */
#include "cmd/orvix-vellicor/cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "pkg/mfmt/quote.h"

namespace vellicor::cli {

namespace {

// Raised inside the parser; the walk turns it into one line on standard error and exit code 1.
struct ParseError {
  // Holds no line end; Run adds it when printing.
  std::string text;
};

// Standard output is a terminal that takes escapes: NO_COLOR set to any non-empty text, or a TERM
// of "dumb", asks for plain text (an option given on the command line still wins).
bool EscapeTerminal() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  // An unset TERM counts as able to show escapes.
  return term == nullptr || std::string_view(term) != "dumb";
}

// Decides whether the next word is consumed. The two boolean kinds leave it alone but still accept
// a value after "=".
bool TakesValue(OptionKind k) { return k != OptionKind::kBool && k != OptionKind::kOptionalBool; }

std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  std::string_view t = text;
  // from_chars takes a minus sign but no plus, so one leading plus is removed first.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be a number that fits: "", "+", "12x" and values beyond 64 bits are
  // refused.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string Q(std::string_view s) { return mfmt::Quote(s); }

// The refusal of a value: "invalid int %q for option %q" from the command line, "invalid
// integer %q for option %q via $%s" from a variable (booleans and durations alike).
[[noreturn]] void Invalid(std::string_view given_word, std::string_view env_word,
                          std::string_view text, const std::string& name, std::string_view via) {
  if (via.empty()) {
    throw ParseError{fmt::format("invalid {} {} for option {}", given_word, Q(text), Q(name))};
  }
  throw ParseError{
      fmt::format("invalid {} {} for option {} via ${}", env_word, Q(text), Q(name), via)};
}

// Sets `opt` from a text given on the command line (`via` empty) or by the variable `via`.
void SetFromText(Option& opt, std::string_view text, std::string_view via) {
  // Messages use the first declared name even when another was typed, so a declaration needs at
  // least one name.
  const std::string& name = opt.decl.names.front();
  switch (opt.decl.kind) {
    case OptionKind::kBool:
    case OptionKind::kOptionalBool: {
      auto b = ParseBool(text);
      if (!b) Invalid("boolean", "boolean", text, name, via);
      opt.value = *b;
      return;
    }
    case OptionKind::kInt:
    case OptionKind::kOptionalInt: {
      auto v = ParseInt(text);
      if (!v) Invalid("int", "integer", text, name, via);
      opt.value = *v;
      return;
    }
    case OptionKind::kText:
      opt.value = std::string(text);
      return;
    case OptionKind::kDuration: {
      auto d = mtime::ParseDuration(text);
      if (!d) Invalid("duration", "duration", text, name, via);
      opt.value = *d;
      return;
    }
  }
}

// Fills every option that was not given from its default list.
void ApplyDefaults(Command& cmd) {
  for (auto& opt : cmd.Options) {
    if (opt.given) continue;
    // Drops a value left by an earlier parse of the same tree.
    opt.value.reset();
    for (const auto& item : opt.decl.defaults) {
      if (item.starts_with("env:")) {
        const std::string var = item.substr(4);
        // A variable that is set ends the search even when empty, so an integer option with an
        // empty variable is an error and does not fall through to the next default.
        if (const char* v = std::getenv(var.c_str())) {
          SetFromText(opt, v, var);
          break;
        }
      } else if (item == "terminal") {
        opt.value = EscapeTerminal();
        break;
      } else {
        // "default" takes the place of a variable name, so a default text that does not parse is
        // reported "via $default".
        SetFromText(opt, item, "default");
        break;
      }
    }
    // Only the optional kinds may stay absent. The others get the zero value of their own type,
    // because the getters treat a value of a different type as absent.
    if (!opt.value && opt.decl.kind != OptionKind::kOptionalBool &&
        opt.decl.kind != OptionKind::kOptionalInt) {
      switch (opt.decl.kind) {
        case OptionKind::kBool:
          opt.value = false;
          break;
        case OptionKind::kInt:
          opt.value = int64_t{0};
          break;
        case OptionKind::kText:
          opt.value = std::string();
          break;
        case OptionKind::kDuration:
          opt.value = mtime::Duration();
          break;
        default:
          break;
      }
    }
  }
}

// Looks at this command alone and accepts any of an option's names. A parent's option is therefore
// unknown once the walk has entered a subcommand.
Option* FindOption(Command& cmd, std::string_view name) {
  for (auto& opt : cmd.Options) {
    for (const auto& n : opt.decl.names) {
      if (n == name) return &opt;
    }
  }
  return nullptr;
}

Command* FindSub(Command& cmd, std::string_view word) {
  // The maps are keyed by std::string with the default ordering, which cannot look up a
  // string_view.
  const std::string w(word);
  if (auto it = cmd.Subcommands.find(w); it != cmd.Subcommands.end()) return it->second.get();
  if (auto it = cmd.HiddenSubcommands.find(w); it != cmd.HiddenSubcommands.end()) {
    return it->second.get();
  }
  return nullptr;
}

enum class HelpRequest { kNone, kHelp, kAllHelp };

struct Walk {
  Command* cmd;
  HelpRequest help = HelpRequest::kNone;
};

// Makes one pass, with `cmd` as the level reached so far. Throws ParseError at the first bad word
// or default.
Walk Parse(Command& root, const std::vector<std::string>& args) {
  Walk walk{&root};
  Command* cmd = &root;
  for (auto& opt : cmd->Options) opt.given = false;
  cmd->Args.clear();
  bool options_done = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Makes "-5s" an argument on such commands. A lone "-" is an argument on every command,
    // through the size test below.
    const bool negative_value = cmd->NumbersAreArgs && word.size() >= 2 && word[0] == '-' &&
                                word[1] >= '0' && word[1] <= '9';
    if (options_done || word.size() < 2 || word[0] != '-' || negative_value) {
      // After the first argument, or after "--", a word equal to a subcommand's name is a plain
      // argument.
      if (!options_done && cmd->Args.empty()) {
        if (Command* sub = FindSub(*cmd, word)) {
          // This level can get no more options, so its defaults are settled now; a bad variable
          // here is reported before the words that follow are read.
          ApplyDefaults(*cmd);
          sub->Parent = cmd;
          sub->Args.clear();
          for (auto& opt : sub->Options) opt.given = false;
          cmd = sub;
          walk.cmd = cmd;
          continue;
        }
      }
      cmd->Args.push_back(word);
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }
    // Help is only noted and the walk goes on: a subcommand named later is the one whose help is
    // shown, a later error still wins, and the last help word decides between the two kinds.
    if (word == "-?" || word == "-h" || word == "--help" || word == "-help") {
      walk.help = HelpRequest::kHelp;
      continue;
    }
    if (word == "--all-help" || word == "-all-help") {
      walk.help = HelpRequest::kAllHelp;
      continue;
    }
    std::string name = word;
    std::optional<std::string> joined;
    // Splits at the first "=", so "--x=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      joined = name.substr(eq + 1);
      name.resize(eq);
    }
    Option* opt = FindOption(*cmd, name);
    if (!opt && name[1] != '-') {
      // A single-dash word that is not a one-letter option is its double-dash form.
      name = "-" + name;
      opt = FindOption(*cmd, name);
    }
    bool negated = false;
    // Tried only after the full name was not found, so an option declared with a "--no-" name
    // comes first. "-no-color" also arrives here, as "--no-color", and looks up "--color".
    if (!opt && name.starts_with("--no-")) {
      opt = FindOption(*cmd, "--" + name.substr(5));
      if (opt && TakesValue(opt->decl.kind)) opt = nullptr;
      negated = opt != nullptr;
    }
    // Without "=" the message shows the name as looked up, so "-foo" is reported as "--foo".
    if (!opt) throw ParseError{fmt::format("unknown option {}", Q(joined ? word : name))};
    opt->given = true;
    if (negated) {
      if (joined) throw ParseError{fmt::format("unknown option {}", Q(word))};
      opt->value = false;
    } else if (!TakesValue(opt->decl.kind)) {
      if (joined) {
        SetFromText(*opt, *joined, "");
      } else {
        opt->value = true;
      }
    } else if (joined) {
      SetFromText(*opt, *joined, "");
    } else {
      // The next word is taken whatever it looks like, even with a leading dash; `++i` keeps the
      // walk from reading it again.
      if (i + 1 >= args.size()) {
        throw ParseError{fmt::format("no value given for option {}", Q(opt->decl.names.front()))};
      }
      SetFromText(*opt, args[++i], "");
    }
  }
  ApplyDefaults(*cmd);
  return walk;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

Command& Command::Add(std::unique_ptr<Command> sub, bool hidden) {
  sub->Parent = this;
  Command& ref = *sub;
  auto& table = hidden ? HiddenSubcommands : Subcommands;
  // Moving the pointer does not move the command, so `ref` stays valid. A second command of the
  // same name in the same table replaces and destroys the first.
  table[sub->Name] = std::move(sub);
  return ref;
}

void Command::AddOptions(const std::vector<OptionDecl>& decls) {
  for (const auto& d : decls) Options.push_back(Option{d, std::nullopt, false});
}

// Matches first names only, unlike FindOption, and climbs to the root, so a subcommand's handler
// can read its ancestors' options.
const Option* Command::Find(std::string_view name) const {
  for (const Command* c = this; c != nullptr; c = c->Parent) {
    for (const auto& opt : c->Options) {
      if (opt.decl.names.front() == name) return &opt;
    }
  }
  return nullptr;
}

bool Command::Bool(std::string_view name) const { return OptionalBool(name).value_or(false); }

std::optional<bool> Command::OptionalBool(std::string_view name) const {
  const Option* o = Find(name);
  // An undeclared name, a missing value and a value of another type all come back as absent.
  if (o == nullptr || !o->value || !std::holds_alternative<bool>(*o->value)) return std::nullopt;
  return std::get<bool>(*o->value);
}

int64_t Command::Int(std::string_view name) const { return OptionalInt(name).value_or(0); }

std::optional<int64_t> Command::OptionalInt(std::string_view name) const {
  const Option* o = Find(name);
  if (o == nullptr || !o->value || !std::holds_alternative<int64_t>(*o->value)) {
    return std::nullopt;
  }
  return std::get<int64_t>(*o->value);
}

std::string Command::Text(std::string_view name) const {
  const Option* o = Find(name);
  if (o == nullptr || !o->value || !std::holds_alternative<std::string>(*o->value)) return "";
  return std::get<std::string>(*o->value);
}

mtime::Duration Command::DurationValue(std::string_view name) const {
  const Option* o = Find(name);
  if (o == nullptr || !o->value || !std::holds_alternative<mtime::Duration>(*o->value)) return {};
  return std::get<mtime::Duration>(*o->value);
}

std::string Command::Path() const {
  // The root is shown as the program was called; its own Name is not used.
  if (Parent == nullptr) return argv0;
  return Parent->Path() + " " + Name;
}

int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        int help_width) {
  root.argv0 = args.empty() ? std::string() : args[0];
  // Path and Find stop at a null parent.
  root.Parent = nullptr;
  Walk walk;
  try {
    walk = Parse(root, args);
  } catch (const ParseError& e) {
    err << e.text << "\n";
    err.flush();
    return 1;
  }
  // Parsing has already applied the defaults, so this reflects the option, its variable or the
  // terminal check.
  const HelpFormat format{.width = help_width, .color = walk.cmd->Bool("--color")};
  if (walk.help != HelpRequest::kNone) {
    out << (walk.help == HelpRequest::kAllHelp ? walk.cmd->RenderAllHelp(format)
                                               : walk.cmd->RenderHelp(format));
    out.flush();
    return 1;
  }
  // A command without a handler, such as a pure group, counts as code 1 and so prints its help.
  const int code = walk.cmd->Func ? walk.cmd->Func(*walk.cmd) : 1;
  if (code == 1) {
    out << walk.cmd->RenderHelp(format);
    out.flush();
  }
  return code;
}

}  // namespace vellicor::cli
