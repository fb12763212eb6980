/*
 * Builds the persist directory of an enrolled agent and starts children in a controlled
 * environment. SetUp writes settings that point at the fake service, runs the test executable's
 * register command to its end, and only then installs a copy of that executable as current().
 * Registration and the tests' own children go through the same Start, so they share one set of
 * variables.
 */
#include "tests/testchild/enrolled_agent.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/httpservice/digest_hasher.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mstrings/strings.h"
#include "product/product.h"

namespace vellicor::testchild {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Sha256(const std::string& bytes) {
  auto h = httpservice::NewSHA256Hasher();
  h->Write(mstrings::AsBytes(bytes));
  return mcache::HexString(h->Sum(""));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one byte after each match, so overlapping ones count: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void EnrolledAgentTest::SetUp() {
  product::Init();
  fs::create_directories(persist() + "/bin");
  fake_.PatchConfiguration({{"port", port_}});
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child reads it.
  std::ofstream(persist() + "/" + product::DefaultFileName())
      << R"({"KSVServiceURL":")" << fake_.URL() << R"(","KSVServiceAttempts":1,"HTTPPort":)"
      << port_ << R"(,"EnvironmentType":"unittest"})";
  Child reg;
  ASSERT_TRUE(Start(
      reg,
      {VELLICOR_TEST_AGENT, "register", "tandrel", "INV1", "--persist", persist(), "--log-stdout"},
      dir_ / "register.out"));
  const int status = reg.Wait(120s);
  // Wait gives -1 on a time-out, which must be ruled out before the macros decode the status.
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << ReadFile(dir_ / "register.out");
  build_ = ReadFile(VELLICOR_TEST_AGENT);
  ASSERT_FALSE(build_.empty());
  Install(current(), build_);
}

std::string EnrolledAgentTest::current() const {
  return persist() + "/bin/" + std::string(product::ProductSlug());
}

void EnrolledAgentTest::Install(const std::string& path, const std::string& bytes) {
  // The stream replaces old contents but creates files without execute permission, hence the
  // chmod.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0755);
}

bool EnrolledAgentTest::Start(Child& c, std::vector<std::string> args,
                              const std::string& out_file) {
  // The fixture's entries come before the inherited ones. Timings of "a=1" reach the child as
  // "a=1,fixed_ports=off".
  return c.Start({.args = std::move(args),
                  .env = EnvironWithout("ORVIX_VELLICOR_",
                                        {"PELLIMAR_VELLICOR_ENVIRONMENT_TYPE=unittest",
                                         "VELLICOR_PLEXON_DISABLE=true",
                                         "VELLICOR_TEST_TIMINGS=" + timings_ + ",fixed_ports=off"}),
                  .out_file = out_file});
}

}  // namespace vellicor::testchild
