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

}  // namespace
}  // namespace vellicor::mhttp
