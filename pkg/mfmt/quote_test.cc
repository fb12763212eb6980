/*
 * Covers quoting and the UTF-8 decoder and encoder beneath it. Expected texts are mostly raw
 * strings, so a backslash there is a literal one in the output.
 */
#include "pkg/mfmt/quote.h"

#include <gtest/gtest.h>

#include "pkg/mfmt/utf8.h"

namespace vellicor::mfmt {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, Table) {
  // The row of control bytes passes a length because it starts with NUL, where a plain C string
  // would end.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"C:\\data\\x", R"("C:\\data\\x")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo, \xe4\xb8\x96\xe7\x95\x8c", "\"h\xc3\xa9llo, \xe4\xb8\x96\xe7\x95\x8c\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: a symbol, kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      // Invalid UTF-8: every offending byte on its own.
      {"\xff", R"("\xff")"},
      {"\x80", R"("\x80")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe4\xb8", R"("\xe4\xb8")"},
      // Non-printable runes.
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xc2\xad", R"("\u00ad")"},      // soft hyphen
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},  // byte order mark
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {" ", R"(" ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // Several refused rows lie just outside a second-byte limit: E0 needs at least A0 and gets 9F,
  // ED allows up to 9F and gets BF, F0 needs at least 90 and gets 8F. Each reports size 1, however
  // long the sequence claims to be; size 0 is kept for empty input.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc1\xbf", kRuneError, 1},
      {"\xe0\x9f\xbf", kRuneError, 1},
      {"\xed\xbf\xbf", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},
      {"\xe2\x28\xa1", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    // Quote makes the raw input bytes readable in a failure message.
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
}

TEST(Utf8Test, AppendRuneRoundTrips) {
  // One rune for each encoded length, from one byte to four.
  for (char32_t r : {char32_t(0x41), char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600)}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(DecodeRune(s).rune, r);
    EXPECT_EQ(DecodeRune(s).size, s.size());
  }
  std::string s;
  // A surrogate has no UTF-8 form, so U+FFFD is written in its place.
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace vellicor::mfmt
