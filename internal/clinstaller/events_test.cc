/*
 * Runs whole installs and uninstalls against a fake analytics server and a fake service manager,
 * and checks which usage events arrive. The fixture's Platform redirects the event address, the
 * service manager, the registration and the clock, so a run needs neither a real service nor real
 * waiting time. Run feeds a JSON record through the input stream and keeps the printed text, and
 * Events turns the received lines back into events with their common fields. The cases cover the
 * switched-off and dry-run paths, the environment taken from the token, and an address nobody
 * answers.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "internal/clinstaller/install.h"
#include "internal/config/test_dir.h"
#include "internal/servicemanager/fake.h"
#include "tests/fakes/analytics_fake.h"

namespace vellicor::clinstaller {
namespace {

using config::testing::TestDir;

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() {
    // DefaultPlatform returns a reference to one shared object. Assigning it to `p_` makes a copy,
    // so the replacements below stay within this fixture.
    p_ = DefaultPlatform();
    p_.connect_service_manager = fake_.connector();
    // Registration is replaced by an immediate success: a record with a token takes the
    // registration step without contacting a service.
    p_.register_tandrel = [](const std::string&, const std::string&) { return merrors::Error(); };
    p_.executable = "/proc/self/exe";
    p_.plexon_url = analytics_.BaseURL() + "/";
    p_.our_ip_timeout = std::chrono::seconds(5);
    p_.clock = &clock_;
    // A wait moves the fake clock forward and returns at once, so the look-ups for the dashboard
    // address at the end of an install cost no real time.
    p_.sleep = [this](mconc::Duration d) { clock_.Advance(d); };
  }

  // The file name "-" makes the installer read the record from `in`. The output is kept even when
  // the run fails, so assertions can print it.
  merrors::Error Run(const nlohmann::json& rec, bool dry_run, bool uninstall) {
    std::istringstream in(rec.dump());
    StringWriteSyncer out;
    auto err = uninstall ? Uninstall("-", in, out, false, dry_run, p_)
                         : Install("-", in, out, false, dry_run, p_);
    text_ = out.text();
    return err;
  }

  // The events received: their "type" and "msg", with the batch's common fields.
  static std::vector<nlohmann::json> Events(const fakes::AnalyticsFake& analytics) {
    std::vector<nlohmann::json> events;
    nlohmann::json common;
    for (const auto& line : analytics.Lines()) {
      // A line with "common" describes the events that follow it. It is remembered and attached to
      // each of them until the next such line replaces it.
      auto j = nlohmann::json::parse(line);
      if (j.contains("common")) {
        common = j["common"];
        continue;
      }
      j["common"] = common;
      events.push_back(j);
    }
    return events;
  }

  TestDir dir_;
  fakes::AnalyticsFake analytics_;
  servicemanager::FakeServiceManager fake_;
  mconc::FakeClock clock_;
  Platform p_;
  std::string text_;
};

TEST_F(EventsTest, NoneWhenOffOrInADryRun) {
  nlohmann::json rec = {{"StorageDirectory", dir_ / "s"}, {"UsageStatistics", false}};
  ASSERT_FALSE(Run(rec, false, false));
  // Step 1 is the opening message, and this minimal record ends at step 7. Disabled statistics
  // still take their step number; they just send nothing.
  EXPECT_NE(text_.find("Step 2/7: Usage statistics are disabled.\n"), std::string::npos) << text_;
  ASSERT_FALSE(Run(rec, false, true));
  rec["UsageStatistics"] = true;
  ASSERT_FALSE(Run(rec, true, false));
  EXPECT_NE(text_.find("Step 2/7: Usage statistics are enabled [dry run].\n"), std::string::npos);
  ASSERT_FALSE(Run(rec, true, true));
  EXPECT_TRUE(analytics_.Bodies().empty());
}

TEST_F(EventsTest, InstallAndUninstallReportWithTheTokensEnvironment) {
  struct Case {
    std::string token, env;
  };
  const Case cases[] = {
      {"staging:abc", "staging"},
      {"development:abc", "unittest"},
      {"production:abc", "production"},
      {"", "production"},
  };
  for (const auto& c : cases) {
    // A server of its own for each case keeps the events of earlier cases out of the count below.
    fakes::AnalyticsFake analytics;
    p_.plexon_url = analytics.BaseURL() + "/";
    fake_ = servicemanager::FakeServiceManager();
    p_.connect_service_manager = fake_.connector();
    // The token's length keeps the two production cases apart: "production:abc" gives
    // "s-production14" and the empty token "s-production0". Sharing a directory would let one case
    // find the other's configuration.
    const std::string s = dir_ / ("s-" + c.env + std::to_string(c.token.size()));
    nlohmann::json rec = {{"StorageDirectory", s},
                          {"UsageStatistics", true},
                          {"KELPV2Enabled", true},
                          {"TandrelRegistrationToken", c.token}};
    ASSERT_FALSE(Run(rec, false, false)) << text_;
    EXPECT_NE(text_.find("Step 2/"), std::string::npos);
    EXPECT_NE(text_.find("Usage statistics are enabled.\n"), std::string::npos) << text_;
    // The uninstall reads the stored record, which keeps only the token's environment word.
    std::ifstream stored(s + "/runtime/uninstall.json");
    std::stringstream ss;
    ss << stored.rdbuf();
    std::istringstream in(ss.str());
    StringWriteSyncer out;
    ASSERT_FALSE(Uninstall("-", in, out, false, false, p_)) << out.text();

    auto events = Events(analytics);
    // The install sends its status and its completion, the uninstall one more status, and they
    // must arrive in that order.
    ASSERT_EQ(events.size(), 3u) << c.token;
    EXPECT_EQ(events[0]["type"], "cloud.vellicor.installerStatus.v1");
    EXPECT_EQ(events[0]["msg"]["launched"], true);
    EXPECT_EQ(events[0]["msg"]["uninstalled"], false);
    EXPECT_EQ(events[1]["type"], "cloud.vellicor.installerCompletion.v1");
    EXPECT_EQ(events[1]["msg"]["completed"], true);
    // Braces around plain strings make a JSON array, also with a single element, which matches the
    // list that the event carries.
    const nlohmann::json types =
        c.token.empty() ? nlohmann::json{"kelpv2"} : nlohmann::json{"kelpv2", "tandrel"};
    EXPECT_EQ(events[1]["msg"]["cache_types"], types) << c.token;
    EXPECT_EQ(events[2]["type"], "cloud.vellicor.installerStatus.v1");
    EXPECT_EQ(events[2]["msg"]["uninstalled"], true);
    for (const auto& e : events) {
      EXPECT_EQ(e["msg"]["env"], c.env) << c.token;
      EXPECT_EQ(e["msg"]["os"], "linux-x64");
      EXPECT_EQ(e["common"]["environment"], c.env) << c.token;
      EXPECT_EQ(e["common"]["organizationid"], "unknown_org_id");
      EXPECT_TRUE(e["common"]["sdk_ver"].get<std::string>().ends_with("/i2"));
    }
  }
}

TEST_F(EventsTest, AnUnreachableServiceIsSilent) {
  p_.plexon_url = "http://127.0.0.1:1/";
  // Keeps the search for the own address short, since here nothing is expected to answer.
  p_.our_ip_timeout = std::chrono::milliseconds(100);
  nlohmann::json rec = {{"StorageDirectory", dir_ / "s"}, {"UsageStatistics", true}};
  ASSERT_FALSE(Run(rec, false, false)) << text_;
  EXPECT_EQ(text_.find("Error"), std::string::npos);
}

// The bare words matter as much as full tokens, because the stored record that an uninstall reads
// holds just the word. Anything unknown counts as production.
TEST(EventEnvironmentTest, Table) {
  EXPECT_EQ(EventEnvironment("staging"), "staging");
  EXPECT_EQ(EventEnvironment("development"), "unittest");
  EXPECT_EQ(EventEnvironment("prod"), "production");
  EXPECT_EQ(EventEnvironment(""), "production");
}

}  // namespace
}  // namespace vellicor::clinstaller
