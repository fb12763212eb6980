/*
 * Pins the exact bytes that the JSON writer and its free helpers produce, by comparing them with
 * literal text. The tests go from the smallest piece upward: string and number forms, then whole
 * documents built by chained calls, then refusals, key order, and the Indent and Compact passes
 * over finished text. Each test builds its own writers and shares no state with the others, so
 * their order does not matter.
 */
#include "pkg/mjson/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace vellicor::mjson {
namespace {

TEST(JsonStringTest, Escaping) {
  struct Case {
    // A std::string rather than a char pointer, since one row starts with a zero byte and needs
    // its explicit length of 3.
    std::string in;
    const char* html_safe;
    const char* plain;
  };
  const Case cases[] = {
      {"abc", R"("abc")", R"("abc")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"\"q\" \\", R"("\"q\" \\")", R"("\"q\" \\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")", R"("\u0008\u000c")"},
      {"\x7f/", "\"\x7f/\"", "\"\x7f/\""},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")", R"("x\u2028y\u2029")"},
      {"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteString(c.in, true), c.html_safe);
    EXPECT_EQ(QuoteString(c.in, false), c.plain);
  }
}

TEST(JsonFloatTest, Table) {
  struct Case {
    double v;
    const char* want;
  };
  // Rows sit on both sides of the switch to exponent form: 1e-6 and 1e20 stay plain, 1e-7 and 1e21
  // do not. -0.0 keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e6, "1000000"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {3.14e-100, "3.14e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(WriterTest, RecordFieldByField) {
  Writer w;
  // 18446744073709551615 is 2^64-1, which only Uint can carry. The empty object and array inside
  // the list check that a comma also precedes a nested container.
  w.BeginObject()
      .Key("name")
      .String("a<b")
      .Key("n")
      .Int(-3)
      .Key("big")
      .Uint(18446744073709551615u)
      .Key("ok")
      .Bool(true)
      .Key("none")
      .Null()
      .Key("ratio")
      .Float(0.5)
      .Key("data")
      .Bytes("hello")
      .Key("list")
      .BeginArray()
      .Int(1)
      .String("x")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("raw")
      .Raw(" { \"a\" : [1, 2], \"h\": \"<\" } ")
      .Key("last")
      .BeginObject()
      .Key("k")
      .Int(0)
      .EndObject()
      .EndObject();
  // Checked separately because Take returns the text even after a refusal.
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(w.Take(),
            R"({"name":"a\u003cb","n":-3,"big":18446744073709551615,"ok":true,"none":null,)"
            R"("ratio":0.5,"data":"aGVsbG8=","list":[1,"x",{},[]],)"
            R"("raw":{"a":[1,2],"h":"\u003c"},"last":{"k":0}})");
  EXPECT_EQ(w.str(), "");
  w.BeginArray().Int(1).EndArray();
  EXPECT_EQ(w.Take(), "[1]") << "a writer is reusable after Take";
}

TEST(WriterTest, NonHtmlSafeMode) {
  Writer w(false);
  w.BeginObject().Key("a&b").String("<x>").Key("r").Raw("\"<\"").EndObject();
  EXPECT_EQ(w.Take(), R"({"a&b":"<x>","r":"<"})");
}

TEST(WriterTest, Refusals) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.BeginArray().Float(bad).EndArray();
    auto r = w.Finish();
    ASSERT_FALSE(r.has_value());
    // rfind from position 0 can match only at the very start, so a result of 0 means the text
    // begins with this prefix.
    EXPECT_EQ(r.error().Text().rfind("no JSON number for ", 0), 0u) << r.error().Text();
    EXPECT_FALSE(w.Err()) << "Finish leaves the writer fresh";
  }
  EXPECT_EQ(Writer().Float(std::nan("")).Err().Text(), "no JSON number for NaN");
  Writer w;
  w.BeginObject().Key("r").Raw("{bad").EndObject();
  EXPECT_TRUE(w.Err());
  Writer ok;
  ok.Int(5);
  EXPECT_EQ(*ok.Finish(), "5");
}

TEST(WriterTest, MapsAreSortedRecordsKeepOrder) {
  // Byte order puts "B" (0x42) before "a" (0x61), and the two-byte key last because 0xc3 compares
  // as an unsigned byte.
  std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 3}, {"\xc3\xa9", 4}};
  Writer w;
  w.SortedObject(m, [](Writer& w, int v) { w.Int(v); });
  EXPECT_EQ(w.Take(), "{\"B\":3,\"a\":1,\"b\":2,\"\xc3\xa9\":4}");

  const char* text = R"({"z":1,"a":[true,null,1.5,"s"],"m":{"y":1,"x":2}})";
  EXPECT_EQ(Writer().Value(nlohmann::ordered_json::parse(text)).str(), text);
  EXPECT_EQ(Writer().Value(nlohmann::json::parse(text)).str(),
            R"({"a":[true,null,1.5,"s"],"m":{"x":2,"y":1},"z":1})");
}

TEST(IndentTest, GoldenForms) {
  // The string under "e" holds structural characters and an escaped quote, so a scan that lost
  // track of strings would break lines inside it.
  const char* compact = R"({"a":[1,2],"b":{},"c":[],"d":{"e":"x:{,}\"y"}})";
  EXPECT_EQ(Indent(compact, "", "  "),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": \"x:{,}\\\"y\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(Indent(R"({"a":1})", ">", "\t"), "{\n>\t\"a\": 1\n>}");
  EXPECT_EQ(Indent("[]", "", "  "), "[]");
  EXPECT_EQ(Indent("5", "", "  "), "5");
}

TEST(CompactTest, StripsAndEscapes) {
  EXPECT_EQ(*Compact(" [ 1 , \"a b\\\" <\" ] ", false), R"([1,"a b\" <"])");
  EXPECT_EQ(*Compact("\"<&>\xe2\x80\xa8\"", true), R"("\u003c\u0026\u003e\u2028")");
  EXPECT_FALSE(Compact("[1,", true).has_value());
  EXPECT_FALSE(Compact("", true).has_value());
}

}  // namespace
}  // namespace vellicor::mjson
