// Reading and assigning one field by name, for the command line's configuration commands.

#include <charconv>
#include <chrono>

#include "fmt/format.h"
#include "internal/config/config.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::config {
namespace {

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

merrors::Error ParseError(std::string_view value, std::string_view why) {
  return merrors::Errorf("{} {}", mfmt::Quote(value), why);
}

// A decimal integer with an optional sign that fits 64 bits.
merrors::Result<int64_t> ParseInt(std::string_view value) {
  std::string_view digits = value;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return merrors::Fail(ParseError(value, "is not a decimal integer"));
  }
  // from_chars reads a minus sign but no plus sign.
  const std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return merrors::Fail(ParseError(value, "is outside the 64-bit integer range"));
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return merrors::Fail(ParseError(value, "is not a decimal integer"));
  }
  return n;
}

merrors::Result<bool> ParseBool(std::string_view value) {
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

  merrors::Error operator()(std::string Config::*m) const {
    c.*m = std::string(value);
    return {};
  }
  merrors::Error operator()(int64_t Config::*m) const { return Set(m, ParseInt(value)); }
  merrors::Error operator()(bool Config::*m) const { return Set(m, ParseBool(value)); }
  merrors::Error operator()(Duration Config::*m) const {
    return Set(m, mtime::ParseDuration(value));
  }
  merrors::Error operator()(TimeOnly Config::*m) const {
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return Set(m, TimeOnly::Parse(value, now));
  }

  template <class T>
  merrors::Error Set(T Config::*m, merrors::Result<T> parsed) const {
    if (!parsed) return parsed.error();
    c.*m = std::move(*parsed);
    return {};
  }
};

bool IsPort(std::string_view name) {
  return name == "HTTPPort" || name == "LastUsedHTTPPort" || name == "ProtobufPort" ||
         name == "LastUsedProtobufPort";
}

// Refuses a value the agent would not use as it stands: a port outside 0-65535 (the agent
// cannot listen there and falls back), or a number, duration or environment type that the next
// read of the file would replace (an interval under a minute, a percent outside its range, a
// count of 0, ...). Texts that the read only writes in their clean form (paths, URLs) pass.
merrors::Error CheckUsable(const Config& changed, const Setting& s, std::string_view value) {
  if (IsPort(s.name)) {
    const int64_t port = changed.*std::get<int64_t Config::*>(s.field);
    if (port < 0 || port > 65535) return ParseError(value, "is not a port number (0 to 65535)");
  }
  if (s.kind() != Kind::kInteger && s.kind() != Kind::kDuration && s.name != "EnvironmentType") {
    return {};
  }
  Config normalized = changed.Clone();
  normalized.Normalize();
  const std::string used = ValueText(normalized, s);
  if (ValueText(changed, s) == used) return {};
  return ParseError(value, fmt::format("is not a value the agent uses: it would use {} instead",
                                       mfmt::Quote(used)));
}

}  // namespace

merrors::Result<std::string> Config::StringValueOfField(std::string_view name) const {
  if (name == kPersistPathField) return persist_path_;
  if (name == kPathField) return path_;
  if (name == kIsNewField) return std::string(is_new_ ? "true" : "false");
  const Setting* s = FindExact(name);
  if (s == nullptr) return merrors::Fail(merrors::New("config field name is not valid"));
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
  Config changed = Clone();
  if (auto err = std::visit(Assign{changed, value}, s->field)) return err;
  if (auto err = CheckUsable(changed, *s, value)) return err;
  *this = std::move(changed);
  return {};
}

}  // namespace vellicor::config
