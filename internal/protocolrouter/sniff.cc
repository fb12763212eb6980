#include "internal/protocolrouter/sniff.h"

#include <algorithm>
#include <cstring>

namespace vellicor::protocolrouter {

std::optional<size_t> Decide(std::span<const SniffRule> rules, std::span<const uint8_t> head,
                             bool ended) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const SniffRule& rule = rules[i];
    if (rule.prefixes.empty()) return i;
    bool could = false;
    for (const std::string& p : rule.prefixes) {
      const size_t n = std::min(p.size(), head.size());
      if (std::memcmp(p.data(), head.data(), n) != 0) continue;
      if (head.size() >= p.size()) return i;
      could = true;
    }
    if (could && !ended) return std::nullopt;
  }
  return rules.size();
}

Sniffed Sniff(mnet::Conn& conn, std::span<const SniffRule> rules) {
  size_t longest = 0;
  for (const SniffRule& rule : rules) {
    for (const std::string& p : rule.prefixes) longest = std::max(longest, p.size());
  }
  Sniffed out;
  out.head.reserve(longest);
  for (;;) {
    if (auto rule = Decide(rules, out.head, !out.read_error.IsNil())) {
      out.rule = *rule;
      return out;
    }
    // Only as much as the longest prefix still needs, so nothing beyond the decision is read.
    uint8_t buf[64];
    const size_t want = std::min(sizeof buf, longest - out.head.size());
    auto n = conn.Read(std::span<uint8_t>(buf, want));
    if (!n) {
      out.read_error = n.error();
      continue;
    }
    out.head.insert(out.head.end(), buf, buf + *n);
  }
}

}  // namespace vellicor::protocolrouter
