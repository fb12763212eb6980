// Sniffing: choosing a connection's rule by its first bytes.
//
// A rule takes a stream that begins with one of its prefixes (exact bytes, case-sensitive;
// nothing is required after the prefix), or any stream when it has none (a catch-all). Rules are
// tried in order and the first that matches wins; a rule that could still match once more bytes
// arrive holds the decision back, so Sniff reads only until the rules allow a decision and never
// more than the longest prefix. A stream that ends or fails first matches no prefix.
#pragma once

#include <cstdint>
#include <functional>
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

// Reads into `buf` what has come, without waiting for more: the count (0 when nothing has), or
// what ended the stream.
using SniffRead = std::function<merrors::Result<size_t>(std::span<uint8_t>)>;

// One step, for a caller that waits for the stream's next bytes elsewhere (in the poller):
// decides on the bytes in `s` when the rules allow, else reads once with `read` and tries again.
// True once decided (the rule in s.rule); false while the rules need more bytes.
bool SniffStep(std::span<const SniffRule> rules, const SniffRead& read, Sniffed& s);

// Reads from `conn` until Decide decides.
Sniffed Sniff(mnet::Conn& conn, std::span<const SniffRule> rules);

}  // namespace vellicor::protocolrouter
