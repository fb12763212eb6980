// A process that an end-to-end test starts: the program under test, run as the system runs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::testchild {

struct Spawn {
  // Argument zero is the program's path (no search of PATH).
  std::vector<std::string> args;
  // "KEY=value" entries; none means the test's own environment.
  std::optional<std::vector<std::string>> env;
  // When set, standard output and standard error both go to this file (made afresh).
  std::string out_file;
  // Else, when set, standard output is a pipe that ReadLine reads. Streams that neither names
  // are the test's own; standard input is always /dev/null.
  bool pipe_out = false;
};

// One child process; killed and reaped on destruction if it is still there.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const Spawn& spawn);
  // The next line of the piped standard output without its line end; what is there when the
  // pipe closes (the child's end).
  std::string ReadLine();
  // The exit status, or -1 when the child has not ended within `limit`.
  int Wait(std::chrono::milliseconds limit);
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The test's environment without the variables whose names begin with `prefix`, after `first`.
std::vector<std::string> EnvironWithout(std::string_view prefix,
                                        std::vector<std::string> first = {});

}  // namespace vellicor::testchild
