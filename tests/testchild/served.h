// What an end-to-end test waits for from the agent process it started: the ports the process
// says it serves, and any condition, each waited for until it holds, the process ends, or
// kPatience has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/testchild/child.h"

namespace vellicor::testchild {

// How long a test waits for a child process: far longer than anything takes on a loaded
// machine, and shorter than CTest's time-out, so that a test that fails still says why.
inline constexpr std::chrono::minutes kPatience{5};

// Polls `cond` until it holds (true), `child` (when given) has ended or kPatience has passed
// (false, after one last look).
bool WaitUntil(const std::function<bool()>& cond, Child* child = nullptr);

// The ports an agent serves, from its "handling http connections" and "handling protobuf
// connections" lines (their "url"); 0 where the line is missing.
struct Served {
  int64_t http = 0;
  int64_t protobuf = 0;
};

// The ports of the lines in `text` past byte `from`.
Served ServedIn(const std::string& text, size_t from = 0);

// Waits until the output file `path` shows, past byte `from`, the agent serving HTTP (and the
// cache protocol when `protobuf`); what it shows then.
Served WaitServed(Child& child, const std::string& path, bool protobuf = true, size_t from = 0);

// The size of the file at `path`, 0 when there is none: the `from` of a next start that appends.
size_t FileSize(const std::string& path);

}  // namespace vellicor::testchild
