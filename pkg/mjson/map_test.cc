/*
 * Exercises Map through its public calls: decoding, getters on values they accept, the exact text
 * of errors, and the carrying of the first error. The accepting test shares one error across its
 * reads, while each wrong-kind case starts with an empty one, because a pending error would keep
 * the getter from looking at its key.
 */
#include "pkg/mjson/map.h"

#include <gtest/gtest.h>

namespace vellicor::mjson {
namespace {

using namespace std::chrono_literals;

// Records a failure but goes on with an empty Map, so that a failed result is not dereferenced.
Map MustDecode(const char* text) {
  auto m = Map::Decode(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m ? *m : Map();
}

TEST(MapTest, Decode) {
  EXPECT_TRUE(MustDecode("null").json().empty());
  EXPECT_EQ(MustDecode(R"({"a":1})").json().size(), 1u);
  // Blank text, broken JSON and valid JSON that is no object must be refused alike; null is the
  // one exception, tested above.
  for (const char* bad : {"", "   ", "{", "nope", "[1]", "\"s\"", "3", "true"}) {
    EXPECT_FALSE(Map::Decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(Map::Decode("[1]").error().Text(), "cannot unmarshal array into an object");
}

TEST(MapTest, GettersAcceptTheirKinds) {
  Map m = MustDecode(R"({"s":"x","b":true,"i":42,"f":-2.9,"big":1e300,"d":"1h30m","n":null})");
  merrors::Error err;
  EXPECT_EQ(m.Str("s", "def", err), "x");
  EXPECT_EQ(m.Str("absent", "def", err), "def");
  EXPECT_EQ(m.Bool("b", false, err), true);
  EXPECT_EQ(m.Int("i", 0, err), 42);
  EXPECT_EQ(m.Int("f", 0, err), -2) << "truncated toward zero";
  EXPECT_EQ(m.Float64("i", 0, err), 42.0);
  EXPECT_EQ(m.Float64("f", 0, err), -2.9);
  EXPECT_EQ(m.Duration("d", mtime::Duration(), err), mtime::Duration(90min));
  EXPECT_EQ(m.Duration("absent", mtime::Duration(5s), err), mtime::Duration(5s));
  // One check covers the reads above, absent keys included, since an error set by one of them
  // would have stayed.
  EXPECT_FALSE(err) << err.Text();
}

TEST(MapTest, WrongKindsNameKeyTypeAndValue) {
  Map m = MustDecode(R"({"s":"x","b":true,"i":5,"f":2.5,"big":1e300,"n":null,"o":{"k":[1]}})");
  struct Case {
    std::function<void(merrors::Error&)> get;
    const char* want;
  };
  // The value 1e300 is a number and still fails Int, because it does not fit 64 bits; the message
  // is the same as for a wrong kind.
  const Case cases[] = {
      {[&](merrors::Error& e) { m.Str("i", "", e); }, R"("i" should be a string, was float64 5)"},
      {[&](merrors::Error& e) { m.Str("n", "", e); }, R"("n" should be a string, was <nil> <nil>)"},
      {[&](merrors::Error& e) { m.Bool("s", false, e); },
       R"("s" should be a boolean value, was string x)"},
      {[&](merrors::Error& e) { m.Int("s", 0, e); }, R"("s" should be a number, was string x)"},
      {[&](merrors::Error& e) { m.Int("big", 0, e); },
       R"("big" should be a number, was float64 1e+300)"},
      {[&](merrors::Error& e) { m.Float64("o", 0, e); },
       R"("o" should be a number, was map[string]interface {} map[k:[1]])"},
      {[&](merrors::Error& e) { m.Duration("s", {}, e); },
       R"("s" should be a duration, was string x)"},
      {[&](merrors::Error& e) { m.Duration("f", {}, e); },
       R"("f" should be a duration, was float64 2.5)"},
  };
  for (const auto& c : cases) {
    merrors::Error err;
    c.get(err);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(MapTest, FirstErrorIsCarriedAndLaterKeysAreNotRead) {
  Map m = MustDecode(R"({"count":"x","span":"bad","target":"h:1"})");
  merrors::Error err;
  EXPECT_EQ(m.Int("count", 7, err), 7);
  // "bad" is no duration either, yet the error text checked below still names count, since this
  // getter returned before looking at its key.
  EXPECT_EQ(m.Duration("span", mtime::Duration(3s), err), mtime::Duration(3s));
  EXPECT_EQ(m.Str("target", "def", err), "def") << "a previous error returns the default";
  EXPECT_EQ(err.Text(), R"("count" should be a number, was string x)");
}

}  // namespace
}  // namespace vellicor::mjson
