#include "pkg/mbase64/base64.h"

#include <gtest/gtest.h>

namespace vellicor::mbase64 {
namespace {

constexpr DecodeOptions kStdText{.skip_line_breaks = true, .padding_required = true};
constexpr DecodeOptions kStrictStdText{
    .skip_line_breaks = true, .padding_required = true, .strict = true};
constexpr DecodeOptions kTokenSegment{.url_alphabet = true, .strict = true};

TEST(Base64, EncodePadding) {
  struct Case {
    std::string_view in, std, raw_url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string_view("\xff\xfe\x00", 3), "//4A", "__4A"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStd(c.in), c.std);
    EXPECT_EQ(EncodeRawURL(c.in), c.raw_url);
  }
}

TEST(Base64, RoundTripAllByteValuesAndLengths) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t n : {0, 1, 2, 3, 4, 5, 255, 256}) {
    std::string_view in(bytes.data(), n);
    EXPECT_EQ(Decode(EncodeStd(in), kStrictStdText).value(), in) << n;
    EXPECT_EQ(Decode(EncodeRawURL(in), kTokenSegment).value(), in) << n;
  }
}

TEST(Base64, DecodeErrorsNameTheByte) {
  struct Case {
    std::string_view in;
    DecodeOptions options;
    std::string_view want;  // the decoded bytes, or the error text's byte position
    bool ok;
  } cases[] = {
      {"Zm9v\r\nYg==\n", kStdText, "foob", true},
      {"Zm9vYg", kStdText, "6", false},         // padding left off
      {"Zm9vYg", kTokenSegment, "foob", true},  // allowed to leave it off
      {"Zm9vYg==", kTokenSegment, "foob", true},
      {"Zm9vYg=", kTokenSegment, "7", false},  // padding, but not all of it
      {"Zm9vY", kTokenSegment, "5", false},    // one symbol cannot make a byte
      {"AA*A", kStdText, "2", false},
      {"A===", kStdText, "1", false},
      {"AA=A", kStdText, "2", false},  // the padding's first symbol is what is wrong
      {"AA==AA==", kStdText, "4", false},
      {"AA==\n", kStdText, std::string_view("\0", 1), true},
      {"AA==\nA", kStdText, "5", false},
      {"Zm\n9v", kTokenSegment, "2", false},  // line breaks count only where passed over
      {"Zm+v", kTokenSegment, "2", false},    // standard symbols are not URL ones
      {"Zm-v", kStdText, "2", false},
      {"AB==", kStdText, std::string_view("\0", 1), true},  // stray bits ignored...
      {"AB==", kStrictStdText, "3", false},                 // ...unless strict
      {"AAB=", kStrictStdText, "3", false},
      {"AB", kTokenSegment, "1", false},
      {"", kStdText, "", true},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.in, c.options);
    // Check, which does not decode, refuses exactly what Decode refuses, with its text.
    const merrors::Error checked = Check(c.in, c.options);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
      EXPECT_FALSE(checked) << c.in << ": " << checked.Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::string(c.want))
          << c.in;
      ASSERT_TRUE(checked) << c.in;
      EXPECT_EQ(checked.Text(), got.error().Text()) << c.in;
    }
  }
}

}  // namespace
}  // namespace vellicor::mbase64
