#include "pkg/mhttp/header.h"

#include <gtest/gtest.h>

namespace vellicor::mhttp {
namespace {

TEST(Header, CanonicalKey) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"etag", "Etag"},
      {"-a--b", "-A--B"},
      {"x_y", "X_y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalKey(c.in), c.want) << c.in;
}

TEST(Header, NamesMeetInCanonicalFormAndTokensIgnoreCase) {
  Header h;
  h.Add("connection", "keep-alive");
  h.Add("CONNECTION", " Upgrade ,\tClose");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.begin()->first, "Connection");
  EXPECT_EQ(h.Values("Connection")->size(), 2u);
  EXPECT_TRUE(h.HasToken("connection", "close"));
  EXPECT_TRUE(h.HasToken("Connection", "UPGRADE"));
  EXPECT_FALSE(h.HasToken("Connection", "keep"));
  EXPECT_FALSE(h.HasToken("Upgrade", "close"));
}

TEST(Header, SetLeavesOneValue) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // empty: the name is absent
    std::string set_name;
    std::string value;
  } cases[] = {
      {"absent", {}, "x-request-id", "a"},
      {"one other value", {"b"}, "X-Request-Id", "a"},
      {"the same value", {"a"}, "x-REQUEST-id", "a"},
      {"several values, the first the same", {"a", "b"}, "X-Request-Id", "a"},
      {"empty value", {"a"}, "X-Request-Id", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    h.Set("Etag", "\"e\"");
    if (!c.before.empty()) h.SetValues("X-Request-Id", c.before);
    h.Set(c.set_name, c.value);
    ASSERT_NE(h.Values("X-Request-Id"), nullptr);
    EXPECT_EQ(*h.Values("X-Request-Id"), std::vector<std::string>{c.value});
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(h.Get("Etag"), "\"e\"");
  }
  // A value taken from the header itself.
  Header h;
  h.SetValues("X-Request-Id", {"first", "second"});
  h.Set("X-Request-Id", h.Get("X-Request-Id"));
  EXPECT_EQ(*h.Values("X-Request-Id"), std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace vellicor::mhttp
