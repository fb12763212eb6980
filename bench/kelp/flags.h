// The command line of a benchmark: "--name value" or "--name=value" for a flag with a value,
// "--name" alone for a switch. A command line it cannot read ends the program with status 2,
// the reason and the usage on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace vellicor::kelpbench {

class Flags {
 public:
  // `usage` follows "usage: " when the command line is refused.
  Flags(std::string program, std::string usage);

  // Each flag stores its value where it points as the command line is read; a flag given
  // twice keeps the last value.
  Flags& Text(const std::string& name, std::string* value);
  // A whole number of at least `min` (by default positive).
  Flags& Number(const std::string& name, int* value, int64_t min = 1);
  Flags& Number(const std::string& name, int64_t* value, int64_t min = 1);
  Flags& AnyNumber(const std::string& name, int64_t* value) {
    return Number(name, value, std::numeric_limits<int64_t>::min());
  }
  // Sets `*value` to `to` when it is given.
  Flags& Switch(const std::string& name, bool* value, bool to = true);

  void Parse(int argc, char** argv) const;
  // Refuses the command line: "<program>: <why>" and the usage on standard error, status 2.
  [[noreturn]] void Fail(const std::string& why) const;

 private:
  struct Flag {
    bool takes_value = true;
    // Handed the parser, so that the flags stay valid when it is copied or moved.
    std::function<void(const Flags&, const std::string& arg, const std::string& value)> set;
  };
  int64_t ReadNumber(const std::string& arg, const std::string& text, int64_t min,
                     int64_t max) const;

  std::string program_;
  std::string usage_;
  std::map<std::string, Flag> flags_;
};

// The options of a benchmark that runs wrk against servers it starts as children of itself.
struct WrkBenchOptions {
  int duration_s = 5;
  int threads = 4;
  int rounds = 1;
  std::string serve;  // child mode: what the child serves
};
// Adds --duration, --threads, --rounds and the child's --serve for `o` to `flags`.
Flags& AddWrkBenchFlags(Flags& flags, WrkBenchOptions* o);

}  // namespace vellicor::kelpbench
