/*
 * Runs EnableKELPV2 on temporary persist directories and reads the configuration back through
 * GetConfigAs to see what was stored. The cases are an empty directory, a file that already has an
 * identity, and a directory that does not exist. Each test calls product::Init before anything
 * asks for the default file name.
 */
#include "internal/clinstaller/kelpv2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "internal/config/config.h"
#include "internal/config/test_dir.h"
#include "product/product.h"

namespace vellicor::clinstaller {
namespace {

config::Config Read(const std::string& dir) {
  auto cfg = config::GetConfigAs(dir, product::DefaultFileName(), true);
  EXPECT_TRUE(cfg.has_value());
  return *cfg;
}

// Repeats the fallback of HostName in kelpv2.cc, so the expected identity also holds on a machine
// without a host name.
std::string Host() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf[0] ? buf : "kelpv2";
}

TEST(EnableKELPV2Test, EmptyPersistDirectoryGetsAnIdentity) {
  product::Init();
  config::testing::TestDir dir;
  ASSERT_FALSE(EnableKELPV2(dir.path()));
  ASSERT_TRUE(dir.Exists(product::DefaultFileName()));
  const config::Config cfg = Read(dir.path());
  EXPECT_FALSE(cfg.IsNew());
  EXPECT_TRUE(cfg.KELPV2Enabled);
  EXPECT_EQ(cfg.AgentID, Host() + "_id");
  EXPECT_EQ(cfg.AgentName, Host());
  EXPECT_EQ(cfg.OrgID, "unknown_org_id");
  // A second call keeps the identity, and from then on the file stays the same.
  ASSERT_FALSE(EnableKELPV2(dir.path()));
  EXPECT_EQ(Read(dir.path()).AgentID, Host() + "_id");
  const std::string second = dir.Read(product::DefaultFileName());
  ASSERT_FALSE(EnableKELPV2(dir.path()));
  EXPECT_EQ(dir.Read(product::DefaultFileName()), second);
}

TEST(EnableKELPV2Test, ExistingIdentityIsKept) {
  product::Init();
  config::testing::TestDir dir;
  // KELPV2Enabled is absent here, so the call has to add it; TandrelEnabled shows that an
  // unrelated setting survives the rewrite.
  dir.Write(product::DefaultFileName(),
            R"({"AgentID":"a1","AgentName":"tandrel agent","OrgID":"o1","TandrelEnabled":true})");
  ASSERT_FALSE(EnableKELPV2(dir.path()));
  const config::Config cfg = Read(dir.path());
  EXPECT_TRUE(cfg.KELPV2Enabled);
  EXPECT_TRUE(cfg.TandrelEnabled);
  EXPECT_EQ(cfg.AgentID, "a1");
  EXPECT_EQ(cfg.AgentName, "tandrel agent");
  EXPECT_EQ(cfg.OrgID, "o1");
}

TEST(EnableKELPV2Test, MissingPersistDirectoryFails) {
  product::Init();
  config::testing::TestDir dir;
  // A missing file is created, but a missing directory is an error.
  const merrors::Error err = EnableKELPV2(dir / "missing");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("persist directory does not exist"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace vellicor::clinstaller
