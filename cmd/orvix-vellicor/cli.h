// The command-line framework: command records in a tree, their options with environment
// fallbacks, parsing level by level, and help.
//
// Parsing walks the words after argument zero. A command's options are recognised after its
// name and before the next subcommand name; a word that names a subcommand (visible or hidden)
// while the command has collected no arguments yet continues in that subcommand; every other
// word goes to `Args`. "--" ends option parsing; so does, for one word, a minus sign and a digit
// on a command whose arguments are values (NumbersAreArgs). A single-dash word that is not a
// one-letter option is read as the double-dash option of that name ("-persist" is "--persist"). A
// boolean option is set by its name (or "--name=value") and cleared by "--no-" and its name; an
// option that takes a value takes the next word or the text after "=".
//
// Defaults come from the option's default list, tried in order once the command's level has been
// parsed: "env:NAME" takes the variable when it is set (even to an empty text), "terminal" means
// true when standard output is a terminal that takes escapes (neither a non-empty NO_COLOR nor
// TERM=dumb), any other item is the default's text. Optional
// booleans and integers stay absent when neither the option nor a variable gives them.
//
// Parse errors are one line on standard error and exit code 1 without help. `--help` ("-h",
// "-?") prints the command's help, `--all-help` also that of every visible subcommand, both with
// exit code 1. A handler that returns 1 gets its command's help printed after its own output.
//
// A tree is built once at start-up and used from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/mtime/duration.h"

namespace vellicor::cli {

enum class OptionKind { kBool, kOptionalBool, kInt, kOptionalInt, kText, kDuration };

struct OptionDecl {
  // "-x" for one letter, "--name" otherwise; the first is the option's name in messages.
  std::vector<std::string> names;
  OptionKind kind = OptionKind::kBool;
  std::string help;
  // Tried in order: "env:NAME", "terminal", or a plain default text.
  std::vector<std::string> defaults;
  bool hidden = false;
};

using OptionValue = std::variant<bool, int64_t, std::string, mtime::Duration>;

struct Option {
  OptionDecl decl;
  std::optional<OptionValue> value;  // absent: not given and no default applies
  bool given = false;                // set on the command line
};

// How help is laid out: the columns it fills and whether it is coloured.
struct HelpFormat {
  int width = 80;
  bool color = false;
};

class Command;
using Handler = std::function<int(Command&)>;

class Command {
 public:
  std::string Name;
  std::string Help;  // Markdown template; "{{.Command}}" is the command's path
  std::string QuickHelp;
  Handler Func;
  std::vector<std::string> Args;
  Command* Parent = nullptr;
  std::vector<Option> Options;
  std::map<std::string, std::unique_ptr<Command>> Subcommands;
  std::map<std::string, std::unique_ptr<Command>> HiddenSubcommands;
  // A word of a minus sign and a digit ("-1", "-5s") is an argument, a negative value, and not
  // an option: for the commands whose arguments are values.
  bool NumbersAreArgs = false;

  // Adds a subcommand and returns it; `hidden` ones run but are listed nowhere.
  Command& Add(std::unique_ptr<Command> sub, bool hidden = false);
  void AddOptions(const std::vector<OptionDecl>& decls);

  // Values by an option's first name. The option must be declared on this command or an
  // ancestor (the nearest one counts); an absent value reads as false, 0 or "".
  bool Bool(std::string_view name) const;
  std::optional<bool> OptionalBool(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  std::optional<int64_t> OptionalInt(std::string_view name) const;
  std::string Text(std::string_view name) const;
  mtime::Duration DurationValue(std::string_view name) const;

  // Argument zero followed by the names of the commands that lead here.
  std::string Path() const;
  // The help template with "{{.Command}}" filled in, laid out from Markdown for the terminal;
  // then "Options:" (visible options aligned, with their kinds and defaults) and, for a group,
  // "Subcommands:" (visible subcommands in name order with their quick helps).
  std::string RenderHelp(const HelpFormat& format = {}) const;
  // The full help, then, in name order and recursively, that of every visible subcommand behind
  // a separator line "---[ <path> ]" filled with "-" to the width.
  std::string RenderAllHelp(const HelpFormat& format = {}) const;

  std::string argv0;  // set on the root by Run

 private:
  const Option* Find(std::string_view name) const;
};

// Parses `args` (argument zero first) against the tree of `root`, runs the handler of the
// command reached and returns the exit code. Output goes to `out`, errors to `err`; help is laid
// out at `help_width` columns, coloured when the "--color" option is on.
int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        int help_width = 80);

// The boolean words of option variables: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace vellicor::cli
