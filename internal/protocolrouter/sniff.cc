#include "internal/protocolrouter/sniff.h"

#include <algorithm>

namespace vellicor::protocolrouter {

std::optional<size_t> Decide(std::span<const SniffRule> rules, std::span<const uint8_t> head,
                             bool ended) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const SniffRule& rule = rules[i];
    if (rule.prefixes.empty()) return i;
    bool could = false;
    for (const std::string& p : rule.prefixes) {
      // Compared by element: before any byte the head's data() may be null, which memcmp may
      // not be given even for no bytes.
      const size_t n = std::min(p.size(), head.size());
      if (!std::equal(head.begin(), head.begin() + n, p.begin(),
                      [](uint8_t h, char c) { return h == static_cast<uint8_t>(c); })) {
        continue;
      }
      if (head.size() >= p.size()) return i;
      could = true;
    }
    if (could && !ended) return std::nullopt;
  }
  return rules.size();
}

bool SniffStep(std::span<const SniffRule> rules, const SniffRead& read, Sniffed& s) {
  auto decided = [&] {
    auto rule = Decide(rules, s.head, !s.read_error.IsNil());
    if (rule) s.rule = *rule;
    return rule.has_value();
  };
  if (decided()) return true;
  size_t longest = 0;
  for (const SniffRule& rule : rules) {
    for (const std::string& p : rule.prefixes) longest = std::max(longest, p.size());
  }
  // Only as much as the longest prefix still needs, so nothing beyond the decision is read; an
  // undecided head is always shorter than that.
  uint8_t buf[64];
  const size_t want = std::min(sizeof buf, longest - s.head.size());
  auto n = read(std::span<uint8_t>(buf, want));
  if (!n) {
    s.read_error = n.error();
  } else {
    s.head.insert(s.head.end(), buf, buf + *n);
  }
  return decided();
}

Sniffed Sniff(mnet::Conn& conn, std::span<const SniffRule> rules) {
  Sniffed s;
  const SniffRead read = [&conn](std::span<uint8_t> buf) { return conn.Read(buf); };
  while (!SniffStep(rules, read, s)) {
  }
  return s;
}

}  // namespace vellicor::protocolrouter
