// Reading and assigning one field by name, for the command line's configuration commands, and
// the check of the values that no agent can use, which the dashboard's updates pass too.

#include <algorithm>
#include <charconv>
#include <chrono>

#include "fmt/format.h"
#include "internal/config/config.h"
#include "internal/config/settings_json.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::config {
namespace {

// These three names are compared before the settings table is searched. StringValueOfField can
// read them, while CLISet refuses them.
constexpr std::string_view kPersistPathField = "persistPath";
constexpr std::string_view kPathField = "path";
constexpr std::string_view kIsNewField = "isNew";

bool IsInternalField(std::string_view name) {
  return name == kPersistPathField || name == kPathField || name == kIsNewField;
}

// The setting named `name` exactly; unlike the settings file, the command line does not fold
// case.
const Setting* FindExact(std::string_view name) {
  for (const Setting& s : Settings()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The rejected text comes first and in quotes, so an empty value or a stray blank stays visible,
// as in `"" is not a boolean`.
merrors::Error ParseError(std::string_view value, std::string_view why) {
  return merrors::Errorf("{} {}", mfmt::Quote(value), why);
}

merrors::Result<bool> ParseBool(std::string_view value) {
  // Spellings are compared whole against two fixed lists, with no case folding: "True" is
  // accepted, but "tRUE" and "yes" match neither list and fail.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return false;
  }
  return merrors::Fail(ParseError(value, "is not a boolean"));
}

// Converts `value` to the field's type and assigns it; nothing changes on an error.
struct Assign {
  Config& c;
  std::string_view value;

  // std::visit picks the overload from the member pointer type held in the setting's `field`. Text
  // needs no conversion and cannot fail here; control characters in names are caught afterwards by
  // CheckUsable.
  merrors::Error operator()(std::string Config::*m) const {
    c.*m = std::string(value);
    return {};
  }
  merrors::Error operator()(int64_t Config::*m) const {
    return Set(m, internal::ParseInteger(value));
  }
  merrors::Error operator()(bool Config::*m) const { return Set(m, ParseBool(value)); }
  merrors::Error operator()(Duration Config::*m) const {
    return Set(m, mtime::ParseDuration(value));
  }
  merrors::Error operator()(TimeOnly Config::*m) const {
    // The system clock's own tick varies between platforms, so the time is cast to nanoseconds
    // before it is passed on.
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return Set(m, TimeOnly::Parse(value, now));
  }

  // T is deduced from both arguments, so pairing a field with a parser of another type does not
  // compile.
  template <class T>
  merrors::Error Set(T Config::*m, merrors::Result<T> parsed) const {
    if (!parsed) return parsed.error();
    c.*m = std::move(*parsed);
    return {};
  }
};

// A name listed here must belong to an int64_t field, because CheckUsable fetches it with
// std::get, which throws when the variant holds another type.
bool IsPort(std::string_view name) {
  return name == "HTTPPort" || name == "LastUsedHTTPPort" || name == "ProtobufPort" ||
         name == "LastUsedProtobufPort";
}

// The agent's names, which it sends in request headers and shows in its addresses.
bool IsName(std::string_view name) {
  // These must be text fields, for the same std::get reason as the ports.
  return name == "AgentID" || name == "AgentName" || name == "OrgID" || name == "AgentHostName";
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20; the
    // cast keeps UTF-8 text acceptable.
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

merrors::Result<int64_t> internal::ParseInteger(std::string_view value) {
  std::string_view digits = value;
  const bool negative = digits.starts_with('-');
  // A single sign is taken off, so "+-5" leaves "-5", which the digit check refuses.
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return merrors::Fail(ParseError(value, "is not a decimal integer"));
  }
  // from_chars reads a minus sign but no plus sign.
  const std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The text is known to be an optional minus and digits by now, so this is purely a matter of
  // size: 9223372036854775807 fits and 9223372036854775808 does not.
  if (ec == std::errc::result_out_of_range) {
    return merrors::Fail(ParseError(value, "is outside the 64-bit integer range"));
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return merrors::Fail(ParseError(value, "is not a decimal integer"));
  }
  return n;
}

merrors::Error CheckUsable(const Config& c, const Setting& s) {
  if (IsPort(s.name)) {
    const int64_t port = c.*std::get<int64_t Config::*>(s.field);
    if (port < 0 || port > 65535) {
      // The message shows the converted value, not the text as typed: "+70000" is reported as
      // "70000".
      return ParseError(ValueText(c, s), "is not a port number (0 to 65535)");
    }
  }
  if (IsName(s.name) && HasControlCharacter(c.*std::get<std::string Config::*>(s.field))) {
    return ParseError(ValueText(c, s), "holds a control character");
  }
  return {};
}

merrors::Error CheckChangedUsable(const Config& before, const Config& after) {
  for (const Setting& s : Settings()) {
    // Unchanged settings are skipped, so an unusable value that was already in `before` does not
    // block an unrelated update. The first offending change in table order is the one reported.
    if (ValueText(before, s) == ValueText(after, s)) continue;
    if (merrors::Error err = CheckUsable(after, s)) return err;
  }
  return {};
}

merrors::Result<std::string> Config::StringValueOfField(std::string_view name) const {
  if (name == kPersistPathField) return persist_path_;
  if (name == kPathField) return path_;
  if (name == kIsNewField) return std::string(is_new_ ? "true" : "false");
  const Setting* s = FindExact(name);
  if (s == nullptr) return merrors::Fail(merrors::New("config field name is not valid"));
  // Durations are given as a bare nanosecond count instead of the ValueText form: ten seconds
  // reads "10000000000".
  if (s->kind() == Kind::kDuration) {
    return fmt::format("{}", (this->*std::get<Duration Config::*>(s->field)).Nanoseconds());
  }
  return ValueText(*this, *s);
}

merrors::Error Config::CLISet(std::string_view name, std::string_view value) {
  if (IsInternalField(name)) {
    return merrors::Errorf("field {} is kept by the program and cannot be set", mfmt::Quote(name));
  }
  const Setting* s = FindExact(name);
  if (s == nullptr) return merrors::Errorf("unknown field {}", mfmt::Quote(name));
  // The work is done on a copy because some values are refused only after conversion: "65536" is a
  // good integer but no port. The record is replaced after both steps succeed, so a failure in
  // either leaves it as it was.
  Config changed = Clone();
  if (auto err = std::visit(Assign{changed, value}, s->field)) return err;
  if (auto err = CheckUsable(changed, *s)) return err;
  *this = std::move(changed);
  return {};
}

}  // namespace vellicor::config
