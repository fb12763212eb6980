#include "internal/servicemanager/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vellicor::servicemanager {
namespace {

std::string Golden(const std::string& name, const std::string& got) {
  const std::string path = std::string(VELLICOR_SERVICEMANAGER_TESTDATA) + "/" + name;
  const char* update = std::getenv("UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") std::ofstream(path) << got;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SystemdTest, UnitFile) {
  ServiceConfig c{"Pellimar Vellicor",
                  "/opt/pellimar vellicor/pellimar-vellicor",
                  {"run", "--persist", "/srv/agent"}};
  const std::string text = UnitFileText(c);
  EXPECT_EQ(text, Golden("pellimar-vellicor.service", text));
  EXPECT_EQ(UnitName("Pellimar Vellicor"), "pellimar-vellicor");
}

TEST(SystemdTest, QuotingTable) {
  struct Case {
    std::string word, want;
  };
  const Case cases[] = {
      {"/usr/bin/agent", "/usr/bin/agent"},
      {"--persist", "--persist"},
      {"/srv/my agent", "\"/srv/my agent\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"50%", "50%%"},
      {"$HOME", "$$HOME"},
      {"", "\"\""},
      {"tab\there", "\"tab\there\""},
      {"semi;colon", "\"semi;colon\""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdQuote(c.word), c.want) << c.word;
}

TEST(SystemdTest, ConnectingNeedsRootAndSystemd) {
  struct stat st;
  const bool usable = ::geteuid() == 0 && ::stat("/run/systemd/system", &st) == 0;
  auto m = SystemdServiceManager::connector()();
  EXPECT_EQ(static_cast<bool>(m), usable);
}

TEST(SystemdTest, NoServiceManagerRefusesEveryConnection) { EXPECT_FALSE(NoServiceManager()()); }

}  // namespace
}  // namespace vellicor::servicemanager
