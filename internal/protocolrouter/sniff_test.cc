/*
 * Runs Sniff and SniffStep over scripted streams and checks which rule wins, which bytes land in
 * the head and how many stay unread. ScriptedConn feeds whole Sniff runs piece by piece, while the
 * stepwise test passes its own read function so that it can count calls and look at the outcome of
 * each step. The rule sets are shared constants, and an expected rule number is an index into the
 * set that the case names.
 */
#include "internal/protocolrouter/sniff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace vellicor::protocolrouter {
namespace {

// A connection that returns scripted pieces, one per Read (cut to the reader's buffer), then EOF.
class ScriptedConn : public mnet::Conn {
 public:
  explicit ScriptedConn(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  // A piece longer than the buffer keeps its tail at the front of the queue, so Unread shows
  // exactly what was left. With a longest prefix of 11, "GET / HTTP/1.1\r\n" gives "GET / HTTP/"
  // and leaves "1.1\r\n".
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pieces_.empty()) return merrors::Fail(merrors::ErrEOF);
    std::string& p = pieces_.front();
    const size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    ++reads;
    return n;
  }
  // Sniff calls only Read, so the remaining overrides just satisfy the interface.
  merrors::Result<size_t> Write(mnet::ConstBytes buf) override { return buf.size(); }
  merrors::Result<size_t> Writev(std::span<const mnet::ConstBytes>) override { return 0; }
  merrors::Error SetReadDeadline(mnet::TimePoint) override { return {}; }
  merrors::Error SetWriteDeadline(mnet::TimePoint) override { return {}; }
  merrors::Error Close() override { return {}; }
  merrors::Error CloseWrite() override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }

  std::string Unread() const {
    std::string s;
    for (const auto& p : pieces_) s += p;
    return s;
  }
  // Counts the reads that took from a piece; the end-of-stream return leaves before the increment.
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
};

// Must stay defined before kCertRules, which copies it during initialization. The longest method
// has 7 bytes, so the 11 of the preamble still set the read limit.
const std::vector<std::string> kMethods = {"OPTIONS", "GET",    "HEAD",  "POST",
                                           "PUT",     "DELETE", "TRACE", "CONNECT"};

// The outer rules with a certificate and the cache protocol: preamble, methods, catch-all.
const std::vector<SniffRule> kCertRules = {{{"ORVIX_CACHE"}}, {kMethods}, {}};
// Without a certificate: preamble, catch-all.
const std::vector<SniffRule> kPlainRules = {{{"ORVIX_CACHE"}}, {}};

// The index 2 in kCertRules and 1 in kPlainRules is the catch-all. "P" alone holds the decision
// back because POST and PUT are both possible; "PA" rules out both, so the catch-all wins without
// waiting for the end.
TEST(Sniff, SniffDecidesAsSoonAsTheRulesAllow) {
  struct Case {
    const char* name;
    const std::vector<SniffRule>* rules;
    std::vector<std::string> pieces;
    size_t rule;
    std::string head;    // bytes taken for the decision
    std::string unread;  // left on the connection
  } cases[] = {
      {"preamble", &kCertRules, {"ORVIX_CACHE\x01\x02 rest"}, 0, "ORVIX_CACHE", "\x01\x02 rest"},
      {"preamble in pieces", &kCertRules, {"OR", "VIX_", "CACHE", "!"}, 0, "ORVIX_CACHE", "!"},
      {"GET", &kCertRules, {"GET / HTTP/1.1\r\n"}, 1, "GET / HTTP/", "1.1\r\n"},
      {"GET in pieces", &kCertRules, {"G", "E", "T /"}, 1, "GET /", ""},
      {"decided once GET is in", &kCertRules, {"G", "ET", " / HTTP/1.1"}, 1, "GET", " / HTTP/1.1"},
      {"method needs no more after it", &kCertRules, {"PUT"}, 1, "PUT", ""},
      {"TLS record", &kCertRules, {"\x16\x03\x01\x02\x05"}, 2, "\x16\x03\x01\x02\x05", ""},
      {"lower-case get", &kCertRules, {"get / HTTP/1.1"}, 2, "get / HTTP/", "1.1"},
      {"P could be POST or PUT", &kCertRules, {"P", "A"}, 2, "PA", ""},
      {"half a preamble, then the end", &kCertRules, {"ORVIX_"}, 2, "ORVIX_", ""},
      {"half a method, then the end", &kCertRules, {"DEL"}, 2, "DEL", ""},
      {"nothing at all", &kCertRules, {}, 2, "", ""},
      {"without certificate GET", &kPlainRules, {"GET /"}, 1, "GET /", ""},
      {"without certificate TLS", &kPlainRules, {"\x16\x03\x01 rest"}, 1, "\x16\x03\x01 rest", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn(c.pieces);
    Sniffed s = Sniff(conn, *c.rules);
    EXPECT_EQ(s.rule, c.rule);
    EXPECT_EQ(std::string(s.head.begin(), s.head.end()), c.head);
    EXPECT_EQ(conn.Unread(), c.unread);
    // 11 is the length of "ORVIX_CACHE", the longest prefix in both rule sets.
    EXPECT_LE(s.head.size(), 11u);
  }
}

// Decide settles on the catch-all with an empty head, so SniffStep returns before it calls read.
TEST(Sniff, SniffReadsNothingWhenOnlyACatchAllIsLeft) {
  const std::vector<SniffRule> rules = {{}};
  ScriptedConn conn({"anything"});
  Sniffed s = Sniff(conn, rules);
  EXPECT_EQ(s.rule, 0u);
  EXPECT_EQ(conn.reads, 0);
}

// With one rule, the result 1 is rules.size(), meaning no match. The first byte already differs
// from the preamble, so the end of the stream is not needed.
TEST(Sniff, SniffWithoutCatchAllMatchesNoRule) {
  const std::vector<SniffRule> rules = {{{"ORVIX_CACHE"}}};
  ScriptedConn conn({"GET"});
  EXPECT_EQ(Sniff(conn, rules).rule, 1u);
}

// Stepwise, as the router does between waits: each step reads at most once, a read that finds
// nothing yet leaves the decision open, and a step decides as soon as the bytes allow.
TEST(Sniff, SniffStepReadsOncePerStep) {
  // The empty pieces stand for a wait that brought nothing. The last piece is cut to the 10 bytes
  // still allowed after "G", which makes the head "GET / HTTP/".
  std::deque<std::string> reads = {"", "G", "", "ET / HTTP/1.1"};
  int calls = 0;
  const SniffRead read = [&](std::span<uint8_t> buf) -> merrors::Result<size_t> {
    ++calls;
    if (reads.empty()) return merrors::Fail(merrors::ErrEOF);
    std::string piece = reads.front();
    reads.pop_front();
    const size_t n = std::min(buf.size(), piece.size());
    std::memcpy(buf.data(), piece.data(), n);
    return n;
  };
  Sniffed s;
  std::vector<bool> decided;
  // The cap of 10 steps makes a decision that never comes fail the test instead of hanging it.
  for (int i = 0; i < 10 && (decided.empty() || !decided.back()); ++i) {
    decided.push_back(SniffStep(kCertRules, read, s));
  }
  EXPECT_EQ(decided, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(s.rule, 1u);
  EXPECT_EQ(std::string(s.head.begin(), s.head.end()), "GET / HTTP/");
  EXPECT_FALSE(s.read_error);
  // Decided already: no further read.
  EXPECT_TRUE(SniffStep(kCertRules, read, s));
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace vellicor::protocolrouter
