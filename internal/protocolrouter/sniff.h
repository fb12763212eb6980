// Sniffing: choosing a connection's rule by its first bytes.
//
// A rule takes a stream that begins with one of its prefixes (exact bytes, case-sensitive;
// nothing is required after the prefix), or any stream when it has none (a catch-all). Rules are
// tried in order and the first that matches wins; a rule that could still match once more bytes
// arrive holds the decision back, so Sniff reads only until the rules allow a decision and never
// more than the longest prefix. A stream that ends or fails first matches no prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/mnet/conn.h"

namespace vellicor::protocolrouter {

struct SniffRule {
  std::vector<std::string> prefixes;  // empty: any stream
};

// The index of the rule that `head` decides, or nullopt while more bytes could change it (never
// once `ended`). When no rule matches, rules.size().
std::optional<size_t> Decide(std::span<const SniffRule> rules, std::span<const uint8_t> head,
                             bool ended);

struct Sniffed {
  size_t rule = 0;            // as Decide
  std::vector<uint8_t> head;  // the bytes read, to be replayed
  merrors::Error read_error;  // what ended the stream early, if anything did
};

// Reads from `conn` until Decide decides.
Sniffed Sniff(mnet::Conn& conn, std::span<const SniffRule> rules);

}  // namespace vellicor::protocolrouter
