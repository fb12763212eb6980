/*
 * Maps command-line arguments to variables of the caller. The registering methods store, under
 * each flag's name, a function that converts the text and writes it through the given pointer;
 * Parse then looks up each argument and calls that function. The pointers must therefore stay
 * valid until Parse is done. Errors end in Fail, which exits, so the code after a failed check can
 * rely on the check.
 */
#include "bench/kelp/flags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vellicor::kelpbench {

Flags::Flags(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)) {}

Flags& Flags::Text(const std::string& name, std::string* value) {
  flags_[name] = {true,
                  [value](const Flags&, const std::string&, const std::string& v) { *value = v; }};
  return *this;
}

// ReadNumber caps the value at the largest int, so the cast loses nothing.
Flags& Flags::Number(const std::string& name, int* value, int64_t min) {
  flags_[name] = {
      true, [value, min](const Flags& f, const std::string& arg, const std::string& v) {
        *value = static_cast<int>(f.ReadNumber(arg, v, min, std::numeric_limits<int>::max()));
      }};
  return *this;
}

Flags& Flags::Number(const std::string& name, int64_t* value, int64_t min) {
  flags_[name] = {true, [value, min](const Flags& f, const std::string& arg, const std::string& v) {
                    *value = f.ReadNumber(arg, v, min, std::numeric_limits<int64_t>::max());
                  }};
  return *this;
}

Flags& Flags::Switch(const std::string& name, bool* value, bool to) {
  flags_[name] = {
      false, [value, to](const Flags&, const std::string&, const std::string&) { *value = to; }};
  return *this;
}

int64_t Flags::ReadNumber(const std::string& arg, const std::string& text, int64_t min,
                          int64_t max) const {
  // strtoll reports overflow only through errno, hence the reset before the call. `end` shows
  // where it stopped, so "5s" and an empty text are refused.
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  const bool whole = end != text.c_str() && *end == '\0' && errno == 0;
  if (!whole || n < min || n > max) {
    if (min == 1) Fail(arg + " needs a positive number");
    if (min == std::numeric_limits<int64_t>::min()) Fail(arg + " needs a number");
    Fail(arg + " needs a number of at least " + std::to_string(min));
  }
  return n;
}

void Flags::Parse(int argc, char** argv) const {
  for (int i = 1; i < argc; ++i) {
    const std::string_view given = argv[i];
    const size_t eq = given.find('=');
    const std::string arg(given.substr(0, eq));
    const auto it = flags_.find(arg);
    if (!given.starts_with("--") || it == flags_.end())
      Fail("unknown argument " + std::string(given));
    const Flag& flag = it->second;
    // "--rounds=3" is split at the first '=', so a value may contain more of them, and "--serve="
    // gives an empty one. In "--rounds 3" the next argument is taken as it stands, even if it
    // starts with "--".
    std::string value;
    if (eq != std::string_view::npos) {
      if (!flag.takes_value) Fail(arg + " takes no value");
      value = std::string(given.substr(eq + 1));
    } else if (flag.takes_value) {
      if (i + 1 >= argc) Fail(arg + " needs a value");
      value = argv[++i];
    }
    flag.set(*this, arg, value);
  }
}

void Flags::Fail(const std::string& why) const {
  std::fprintf(stderr, "%s: %s\nusage: %s\n", program_.c_str(), why.c_str(), usage_.c_str());
  std::exit(2);
}

// The numbers use the default minimum of 1, so 0 is refused.
Flags& AddWrkBenchFlags(Flags& flags, WrkBenchOptions* o) {
  return flags.Number("--duration", &o->duration_s)
      .Number("--threads", &o->threads)
      .Number("--rounds", &o->rounds)
      .Text("--serve", &o->serve);
}

}  // namespace vellicor::kelpbench
