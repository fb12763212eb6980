/*
 * Checks the derived names against literal strings, the identity on requests made through the
 * default client's context, and the version checker against a table. Init isn't called; the
 * accessors derive their values on first use.
 */
#include "product/product.h"

#include <gtest/gtest.h>

#include "pkg/mhttp/request_context.h"
#include "product/agent_http.h"

namespace vellicor::product {
namespace {

TEST(ProductTest, DerivedNames) {
  EXPECT_EQ(GraffitiHeader(), "X-Pellimar-Vellicor");
  EXPECT_EQ(UserAgent(), "Pellimar Vellicor " + std::string(Version()));
  EXPECT_EQ(DefaultFileName(), "pellimar-vellicor.cfg");
  EXPECT_EQ(DefaultDashboardAccountFileName(), "pellimar-vellicor-dashboard.json");
  EXPECT_EQ(CheckSemver(Version()), "") << "the build's own version is valid";
}

// The default client's requests carry this build's version under the product's header and its
// User-Agent; a caller's own User-Agent is kept.
TEST(ProductTest, DefaultClientMarksRequestsWithTheIdentity) {
  auto client = NewDefaultClient();
  ASSERT_NE(client, nullptr);
  // Taking the uniform from the client's own context shows that NewDefaultClient put it there.
  auto uniform = mhttp::UniformFromContext(client->DefaultContext());
  auto own = uniform->NewRequest("GET", "https://h/", nullptr, "");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->header.Get(GraffitiHeader()), Version());
  EXPECT_EQ(own->header.Get("User-Agent"), UserAgent());
  // This request already has a User-Agent, so the uniform may add only the version header.
  mhttp::Request editor;
  editor.header.Set("User-Agent", "Editor/1.0");
  uniform->Request(editor, "");
  EXPECT_EQ(editor.header.Get("User-Agent"), "Editor/1.0");
  EXPECT_EQ(editor.header.Get(GraffitiHeader()), Version());
}

// Leading zeros show the difference between the parts: "1.2.3-01" fails, but "1.2.3+007" passes
// because build metadata is checked without the strict rule.
TEST(ProductTest, SemverTable) {
  struct Case {
    const char* v;
    bool ok;
  } cases[] = {
      {"1.2.3", true},
      {"v1.2.3", true},
      {"1.2.3-rc.1", true},
      {"1.2.3+build.7", true},
      {"1.2.3-beta+exp.sha.5114f85", true},
      {"0.0.0", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"", false},
      {"x.y.z", false},
      {"1.2.3-a..b", false},
      {"1.2.3+007", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckSemver(c.v).empty(), c.ok) << c.v;
  }
}

}  // namespace
}  // namespace vellicor::product
