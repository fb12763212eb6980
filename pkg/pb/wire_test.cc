/*
 * Pins the protocol's exact bytes, the order of a server's checks and the wording of errors, since
 * the other end of a connection depends on them. Encoders are compared with literal bytes, and
 * parsers are fed hand-written input as well as encoded input. Bytes and FromText convert between
 * arrays and strings so that zero bytes take part in the comparisons.
 */
#include "pkg/pb/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace vellicor::pb {
namespace {

std::string Bytes(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The text may be at most 20 bytes, as the copy is bounded by the text alone; the rest of the
// preamble stays zero.
Preamble FromText(std::string_view text) {
  Preamble p{};
  std::copy(text.begin(), text.end(), p.begin());
  return p;
}

TEST(PreambleTest, ClientPreambleBytes) {
  // The explicit length of 20 keeps the zeros inside the literal; without it the string would end
  // at the first one.
  EXPECT_EQ(Bytes(EncodePreamble()), std::string("ORVIX_CACHE\0\0\0\0\0\x01\0\0\0", 20));
  // Four different version bytes show their order, which the default version of 1 does only in
  // part.
  EXPECT_EQ(Bytes(EncodePreamble("ORVIX_CACHE", 0x04030201)),
            std::string("ORVIX_CACHE\0\0\0\0\0\x01\x02\x03\x04", 20));
}

TEST(PreambleTest, AnswerBytes) {
  EXPECT_EQ(Bytes(EncodePreambleReply(kPreambleOK)), std::string("OK") + std::string(18, '\0'));
  EXPECT_EQ(Bytes(EncodePreambleReply(kPreambleErrVersion)),
            std::string("ERR VERSION") + std::string(9, '\0'));
  EXPECT_EQ(Bytes(EncodePreambleReply(kPreambleErrTLSRequired)),
            std::string("ERR TLS_REQUIRED") + std::string(4, '\0'));
}

TEST(PreambleTest, ServerReadsClientPreamble) {
  struct Case {
    std::string bytes;
    std::string name;
    uint32_t version;
  } cases[] = {
      {Bytes(EncodePreamble()), "ORVIX_CACHE", 1},
      // A name without any 0x00 byte is all 16 bytes.
      {std::string("ORVIX_CACHE_LONG\x01\0\0\0", 20), "ORVIX_CACHE_LONG", 1},
      // Bytes after the first 0x00 are not part of the name.
      {std::string("ORVIX\0CACHE\0\0\0\0\0\x02\0\0\0", 20), "ORVIX", 2},
  };
  for (const Case& c : cases) {
    Preamble p = FromText(c.bytes);
    PreambleFields f = ParsePreamble(p);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.version, c.version);
  }
}

TEST(PreambleTest, ServerVerdicts) {
  // The fourth case breaks both the version and the TLS rule and expects the version's answer,
  // which fixes the order of those two checks.
  struct Case {
    PreambleFields fields;
    bool tls_required, is_tls;
    std::string_view answer, reason;
  } cases[] = {
      {{"ORVIX_CACHE", 1}, false, false, "OK", ""},
      {{"ORVIX_CACHE", 1}, true, true, "OK", ""},
      {{"ORVIX_CACHE", 1}, true, false, "ERR TLS_REQUIRED", "tls required"},
      {{"ORVIX_CACHE", 2}, true, false, "ERR VERSION", "version mismatch"},
      // The name is tested before the version.
      {{"ORVIX_CACHE_LONG", 2}, false, false, "ERR VERSION", "name mismatch"},
      {{"", 1}, false, false, "ERR VERSION", "name mismatch"},
  };
  for (const Case& c : cases) {
    PreambleVerdict v = JudgePreamble(c.fields, c.tls_required, c.is_tls);
    EXPECT_EQ(v.answer, c.answer) << c.fields.name;
    EXPECT_EQ(v.reason, c.reason) << c.fields.name;
    // ok() looks at the reason while the peer sees the answer, so this holds the two together.
    EXPECT_EQ(v.ok(), c.answer == "OK");
  }
}

TEST(PreambleTest, ClientChecksAnswer) {
  // Zeros are stripped at the ends but kept inside, so "OK", zero, "x" is refused and the zero
  // shows up quoted in the error. Spaces and letter case count as well.
  struct Case {
    std::string bytes;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string("OK"), ""},
      {std::string("\0\0OK\0", 5), ""},
      // Bytes 16-19 are not part of the answer.
      {std::string(16, '\0') + "junk", "remote end did not agree with preamble: \"\""},
      {std::string("OK") + std::string(14, '\0') + "junk", ""},
      {"ok", "remote end did not agree with preamble: \"ok\""},
      {" OK", "remote end did not agree with preamble: \" OK\""},
      {"OKx", "remote end did not agree with preamble: \"OKx\""},
      {std::string("OK\0x", 4), "remote end did not agree with preamble: \"OK\\x00x\""},
      {"ERR VERSION", "remote end did not agree with preamble: \"ERR VERSION\""},
      {"ERR TLS_REQUIRED", "remote end did not agree with preamble: \"ERR TLS_REQUIRED\""},
  };
  for (const Case& c : cases) {
    Preamble p = FromText(c.bytes);
    merrors::Error err = CheckPreambleReply(p);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.bytes;
  }
}

TEST(FrameHeaderTest, LittleEndianLength) {
  EXPECT_EQ(Bytes(EncodeFrameHeader(0)), std::string(4, '\0'));
  // No byte here is zero, so a plain literal is enough; the next line needs a length because
  // 131072 is 0x00020000 and begins with two zero bytes.
  EXPECT_EQ(Bytes(EncodeFrameHeader(0x01020304)), "\x04\x03\x02\x01");
  EXPECT_EQ(Bytes(EncodeFrameHeader(kMaxFrameSize)), std::string("\0\0\x02\0", 4));
}

TEST(FrameHeaderTest, LimitIsInclusive) {
  // 131072 must pass and 131073 must fail, which catches a limit test that is off by one.
  auto at_limit = EncodeFrameHeader(131072);
  ASSERT_TRUE(DecodeFrameHeader(at_limit, kMaxFrameSize).has_value());
  EXPECT_EQ(*DecodeFrameHeader(at_limit, kMaxFrameSize), 131072u);
  auto over = EncodeFrameHeader(131073);
  auto r = DecodeFrameHeader(over, kMaxFrameSize);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "size 131073 is > max size 131072");
  // The largest length word must be read as unsigned: taken as a signed number it would be -1 and
  // slip under the limit.
  auto huge = EncodeFrameHeader(0xffffffff);
  EXPECT_EQ(DecodeFrameHeader(huge, kMaxReplyFrameSize).error().Text(),
            "size 4294967295 is > max size 67108864");
}

}  // namespace
}  // namespace vellicor::pb
