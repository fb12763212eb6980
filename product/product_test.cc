#include "product/product.h"

#include <gtest/gtest.h>

namespace vellicor::product {
namespace {

TEST(ProductTest, DerivedNames) {
  EXPECT_EQ(GraffitiHeader(), "X-Pellimar-Vellicor");
  EXPECT_EQ(UserAgent(), "Pellimar Vellicor " + std::string(Version()));
  EXPECT_EQ(DefaultFileName(), "pellimar-vellicor.cfg");
  EXPECT_EQ(DefaultDashboardAccountFileName(), "pellimar-vellicor-dashboard.json");
  EXPECT_EQ(CheckSemver(Version()), "") << "the build's own version is valid";
}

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
