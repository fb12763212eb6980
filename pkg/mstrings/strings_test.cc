/*
 * Checks the text helpers, mostly through tables of cases run by a loop that prints the failing
 * input. The rows sit at the edges: bytes next to the letter ranges, empty text, non-ASCII bytes,
 * and integers at or just past a type's limits. The tests share no state.
 */
#include "pkg/mstrings/strings.h"

#include <gtest/gtest.h>

#include <optional>

namespace vellicor::mstrings {
namespace {

TEST(Strings, EqualFoldFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"keep-alive", "Keep-Alivf", false},
      {"ab", "abc", false},
      {"@", "`", false},  // one apart from 'A'/'a' in the table, but not letters
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},  // non-ASCII letters keep their case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    // The swapped call checks that argument order does not matter, which counts for rows of
    // unequal length: a loop bounded by one side's size could read past the other.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

TEST(Strings, ToLowerAndTrim) {
  // '@' and '[' stand directly beside 'A' and 'Z' in ASCII, so a range check off by one would
  // change them.
  EXPECT_EQ(ToLower("HTTPS://Host-Z@[\xc3\x84]"), "https://host-z@[\xc3\x84]");
  struct Case {
    std::string_view in, cutset, out;
  } cases[] = {
      {" \tgzip \t", " \t", "gzip"}, {" \t \t", " \t", ""},           {"", " \t", ""},
      {"a b", " ", "a b"},           {"\ngzip\n", " \t", "\ngzip\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.cutset), c.out) << c.in;
  EXPECT_EQ(TrimSpace("\r\n\v\f\t Bearer x \t\r\n"), "Bearer x");
  EXPECT_EQ(TrimSpace(" \n "), "");
}

TEST(Strings, ByteViewsShareStorage) {
  const std::string text =
      "a\0b"
      "c";
  auto bytes = AsBytes(text);
  // Equal addresses show that the view is not a copy; the casts bring two differing pointer types
  // to one comparable type.
  EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(text.data()));
  EXPECT_EQ(AsString(bytes), text);
  EXPECT_TRUE(AsBytes("").empty());
}

TEST(Strings, ParseIntTable) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> value;
    // Rows that fail with kSyntax can leave this out; kRange must be named.
    ParseError error = ParseError::kSyntax;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt, ParseError::kRange},
      {"-99999999999999999999", std::nullopt, ParseError::kRange},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseInt<int64_t>(c.in);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.value) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.error) << c.in;
    }
  }
}

TEST(Strings, ParseIntUnsignedTakesNoSign) {
  EXPECT_EQ(ParseInt<uint64_t>("18446744073709551615").value(), UINT64_MAX);
  // This is 2^64, one more than uint64_t holds. Its digits are valid, so the error is kRange,
  // whereas a sign is kSyntax even in "+1".
  EXPECT_EQ(ParseInt<uint64_t>("18446744073709551616").error(), ParseError::kRange);
  EXPECT_EQ(ParseInt<uint64_t>("+1").error(), ParseError::kSyntax);
  EXPECT_EQ(ParseInt<uint64_t>("-1").error(), ParseError::kSyntax);
  EXPECT_EQ(ParseInt<uint8_t>("256").error(), ParseError::kRange);
  EXPECT_EQ(ParseInt<int8_t>("-128").value(), -128);
}

}  // namespace
}  // namespace vellicor::mstrings
