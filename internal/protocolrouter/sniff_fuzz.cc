// libFuzzer target: the first-bytes matching of a new connection. The input's first line names
// the rules ("|" between rules, "," between a rule's prefixes, an empty rule for a catch-all;
// the line "*" for the agent's own rules), the rest is the stream, handed out in reads of
// uneven sizes. Sniffing step by step must read no byte past the longest prefix, keep exactly
// the bytes read, and reach the decision that the whole stream gives: the first rule that has
// no prefix or one that the stream begins with.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocolrouter/sniff.h"

namespace vellicor::protocolrouter {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sniff_fuzz: %s\n", what);
    std::abort();
  }
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::vector<SniffRule> Rules(std::string_view line) {
  if (line == "*") {
    return {{{"ORVIX_CACHE"}},
            {{"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"}},
            {}};
  }
  std::vector<SniffRule> rules;
  for (const std::string& r : Split(line, '|')) {
    SniffRule rule;
    // A rule holds prefixes of at most 64 bytes, as the router's do; an empty text is no prefix.
    if (!r.empty()) {
      for (std::string& p : Split(r, ',')) rule.prefixes.push_back(p.substr(0, 64));
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

size_t Reference(const std::vector<SniffRule>& rules, std::string_view stream) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].prefixes.empty()) return i;
    for (const std::string& p : rules[i].prefixes) {
      if (stream.starts_with(p)) return i;
    }
  }
  return rules.size();
}

}  // namespace
}  // namespace vellicor::protocolrouter

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellicor;
  using namespace vellicor::protocolrouter;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl > 512) return 0;
  const std::vector<SniffRule> rules = Rules(in.substr(0, nl));
  const std::string_view stream = in.substr(nl + 1);
  size_t longest = 0;
  for (const SniffRule& r : rules) {
    for (const std::string& p : r.prefixes) longest = std::max(longest, p.size());
  }

  size_t pos = 0, reads = 0;
  const SniffRead read = [&](std::span<uint8_t> buf) -> merrors::Result<size_t> {
    ++reads;
    if (pos == stream.size()) return merrors::Fail(merrors::ErrEOF);
    // Uneven pieces, now and then none at all (nothing has come yet).
    const size_t piece = (reads * 7 + stream.size()) % 5;
    const size_t n = std::min({buf.size(), stream.size() - pos, piece});
    std::memcpy(buf.data(), stream.data() + pos, n);
    pos += n;
    return n;
  };
  Sniffed s;
  size_t steps = 0;
  while (!SniffStep(rules, read, s)) {
    Check(++steps < 4 * stream.size() + 16, "sniffing does not come to a decision");
  }
  const std::string_view head(reinterpret_cast<const char*>(s.head.data()), s.head.size());
  Check(head == stream.substr(0, pos), "the head is not the bytes read");
  Check(head.size() <= longest, "sniffing read past the longest prefix");
  Check(s.rule == Reference(rules, stream), "the decision differs from the whole stream's");
  Check(Decide(rules, s.head, !s.read_error.IsNil()) == s.rule,
        "Decide on the head differs from the steps' decision");
  return 0;
}
