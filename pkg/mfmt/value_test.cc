/*
 * Pins the exact text that V, TypeName and SharpV produce, since messages are built from it. The
 * first test goes through the overloads for plain C++ values, the second runs a table of JSON
 * texts through both JSON classes, and the last covers quoted lists.
 */
#include "pkg/mfmt/value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vellicor::mfmt {
namespace {

// Offers nothing but String(), so V can accept it only through the Stringer overload.
struct Named {
  std::string String() const { return "named"; }
};

TEST(ValueTest, DefaultForms) {
  EXPECT_EQ(V("text"), "text");
  EXPECT_EQ(V(std::string("a b")), "a b");
  EXPECT_EQ(V(true), "true");
  EXPECT_EQ(V(42), "42");
  EXPECT_EQ(V(int64_t{-7}), "-7");
  EXPECT_EQ(V(uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(V(1e6), "1e+06");
  EXPECT_EQ(V(merrors::Error()), "<nil>");
  EXPECT_EQ(V(merrors::New("boom")), "boom");
  EXPECT_EQ(V(Named{}), "named");
  EXPECT_EQ(V(std::vector<std::string>{"a", "b c"}), "[a b c]");
  // An empty list still prints its brackets, so it can't be mistaken for an empty text.
  EXPECT_EQ(V(std::vector<int>{}), "[]");
  EXPECT_EQ(V(std::vector<Named>{Named{}, Named{}}), "[named named]");
}

TEST(ValueTest, DecodedJson) {
  struct Case {
    const char* json;
    const char* type;
    const char* v;
  };
  const Case cases[] = {
      {"null", "<nil>", "<nil>"},
      {"true", "bool", "true"},
      {"1500", "float64", "1500"},
      {"1e6", "float64", "1e+06"},
      {"2.5", "float64", "2.5"},
      {R"("x y")", "string", "x y"},
      {R"([1,"x",[true]])", "[]interface {}", "[1 x [true]]"},
      {R"({"b":"x","a":1,"c":{"z":null}})", "map[string]interface {}",
       "map[a:1 b:x c:map[z:<nil>]]"},
      {"[]", "[]interface {}", "[]"},
      {"{}", "map[string]interface {}", "map[]"},
  };
  for (const auto& c : cases) {
    // The object row lists its keys as b, a, c. Here they stay in that order after parsing, so the
    // expected a, b, c proves that V sorts them itself.
    auto j = nlohmann::ordered_json::parse(c.json);
    EXPECT_EQ(TypeName(j), c.type) << c.json;
    EXPECT_EQ(V(j), c.v) << c.json;
    auto plain = nlohmann::json::parse(c.json);
    EXPECT_EQ(TypeName(plain), c.type) << c.json;
    EXPECT_EQ(V(plain), c.v) << c.json;
  }
}

TEST(ValueTest, SharpVOfTexts) {
  EXPECT_EQ(SharpV({"2006-01-02T15:04:05Z", "a\"b\n"}),
            R"([]string{"2006-01-02T15:04:05Z", "a\"b\n"})");
  EXPECT_EQ(SharpV({}), "[]string{}");
}

}  // namespace
}  // namespace vellicor::mfmt
