// Golden files of the installer's tests: texts a person reads, kept under testdata/.
// UPDATE_GOLDEN=1 rewrites them from what the test produced.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vellicor::clinstaller::testing {

inline void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(VELLICOR_CLINSTALLER_TESTDATA) + "/" + name;
  const char* update = std::getenv("UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no golden " << path << "; run with UPDATE_GOLDEN=1";
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), got) << "golden " << name;
}

}  // namespace vellicor::clinstaller::testing
