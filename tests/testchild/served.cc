/*
 * Finds out which ports a child serves by polling the file that holds its output. WaitServed
 * rereads the whole file on each pass of WaitUntil and has ServedIn look for the log lines past
 * `from`. That offset keeps lines of an earlier run in the same file from being taken for the new
 * one's.
 */
#include "tests/testchild/served.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace vellicor::testchild {

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The port of the first "handling <scheme> connections" line of `text` past `from`, whose url is
// "<scheme>://<host>:<port>"; 0 when there is none.
int64_t PortOf(std::string_view text, std::string_view scheme, size_t from) {
  const std::string msg = "\"msg\":\"handling " + std::string(scheme) + " connections\"";
  const size_t line = text.find(msg, from);
  if (line == std::string_view::npos) return 0;
  const size_t end = text.find('\n', line);
  // A last line without a newline is searched too; if its url is still cut off before the closing
  // quote, the result is 0 and a later poll can succeed.
  const std::string_view rest = text.substr(line, end == std::string_view::npos ? end : end - line);
  const size_t url = rest.find("\"url\":\"" + std::string(scheme) + "://");
  if (url == std::string_view::npos) return 0;
  const size_t close = rest.find('"', url + 7);
  const size_t colon = rest.rfind(':', close);
  int64_t port = 0;
  if (colon == std::string_view::npos || close == std::string_view::npos) return 0;
  std::from_chars(rest.data() + colon + 1, rest.data() + close, port);
  return port;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& cond, Child* child) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (cond()) return true;
    if ((child != nullptr && !child->Running()) || std::chrono::steady_clock::now() >= end) {
      // The child may have met the condition after the check above and then ended.
      return cond();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Served ServedIn(const std::string& text, size_t from) {
  return {PortOf(text, "http", from), PortOf(text, "protobuf", from)};
}

Served WaitServed(Child& child, const std::string& path, bool protobuf, size_t from) {
  Served s;
  WaitUntil(
      [&] {
        s = ServedIn(Read(path), from);
        return s.http != 0 && (!protobuf || s.protobuf != 0);
      },
      &child);
  return s;
}

size_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  // On an error file_size returns the largest value, which as an offset would hide every line.
  return ec ? 0 : static_cast<size_t>(n);
}

}  // namespace vellicor::testchild
