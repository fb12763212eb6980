/*
 * Checks both shapes of an event: the exact text from the builders, and the generic value that
 * BuildPayloadJSON makes from command arguments. Most tests are tables of rows run through one
 * loop, with the row's name or input in the failure message. A fake clock fixes the timestamp, so
 * whole payloads can be compared as text. The disable switch is tested through the real process
 * environment, which EnvGuard sets and clears around each row.
 */
#include "internal/plexoncli/payloads.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/mjson/writer.h"

namespace vellicor::plexoncli {
namespace {

// 2023-11-14T22:13:20.123456Z: the builders keep whole milliseconds.
mconc::FakeClock Clock() {
  // The 123456 microseconds are 123 whole milliseconds and a rest of 456 microseconds that must be
  // dropped, so the rows below expect a ts of 1700000000123.
  return mconc::FakeClock(
      mconc::TimePoint(std::chrono::seconds(1700000000) + std::chrono::microseconds(123456)));
}

// Compares raw text, because parsing it first would lose the key order under test. The agent-side
// rows expect "linux" since their builders take the system from the build, while the installer
// rows get back the "windows" they passed in.
TEST(PlexoncliPayloadsTest, RecordsKeepTheirFieldOrder) {
  mconc::FakeClock clock = Clock();
  const std::vector<std::string> types = {"tandrel", "kelpv2"};
  struct Case {
    // The builders run while the table is being filled, so the loop only compares results that are
    // already there.
    merrors::Result<Payload> built;
    std::string name, json;
  } cases[] = {
      {NewVellicorInstallerDownloaded("windows", "C:/dl", "o", "u", "prod", "1.0", clock),
       "installerDownloaded",
       R"({"ts":1700000000123,"version":"1.0","os":"windows","download_location":"C:/dl",)"
       R"("org_id":"o","user_id":"u","env":"prod"})"},
      {NewVellicorInstallerStatus("windows", true, false, "prod", "1.0", clock), "installerStatus",
       R"({"ts":1700000000123,"version":"1.0","os":"windows","launched":true,)"
       R"("uninstalled":false,"env":"prod"})"},
      {NewVellicorInstallerCompletion("windows", std::nullopt, true, "none", "prod", "1.0", clock),
       "installerCompletion",
       R"({"ts":1700000000123,"version":"1.0","os":"windows","cache_types":null,)"
       R"("completed":true,"error_type":"none","env":"prod"})"},
      {NewVellicorAgentStatus(types, "ok", "o", "prod", "1.0", "p", true, clock), "agentStatus",
       R"({"ts":1700000000123,"os":"linux","agent_id":"p","no_auto_updates":true,)"
       R"("version":"1.0","cache_types":["tandrel","kelpv2"],"status":"ok","org_id":"o",)"
       R"("env":"prod"})"},
      {NewVellicorConnectedEditors("tandrel", "o", "a", "p", 7, "prod", "1.0", clock), "numEditors",
       R"({"ts":1700000000123,"os":"linux","version":"1.0","cache_type":"tandrel",)"
       R"("org_id":"o","env":"prod","uuid":"a","agent_id":"p","num_editors":7})"},
      {NewVellicorAgentMetrics("tandrel", "o", 100, 200, "a", "p", "prod", "1.0", clock),
       "agentMetrics",
       R"({"ts":1700000000123,"os":"linux","version":"1.0","cache_type":"tandrel",)"
       R"("org_id":"o","bandwidth_saved":100,"time_saved":200,"uuid":"a","agent_id":"p",)"
       R"("env":"prod"})"},
      {NewVellicorCacheMetrics(types, "o", "1.0", "prod", "p", 1, 2, 3, 4, clock), "cacheMetrics",
       R"({"ts":1700000000123,"os":"linux","version":"1.0","cache_types":["tandrel","kelpv2"],)"
       R"("org_id":"o","env":"prod","agent_id":"p","tandrel_hits":1,"tandrel_misses":2,)"
       R"("kelpv2_hits":3,"kelpv2_misses":4})"},
  };
  for (const auto& c : cases) {
    // Has to stop the test on failure, as the next lines dereference the result.
    ASSERT_TRUE(c.built) << c.name;
    EXPECT_EQ(c.built->name, c.name);
    EXPECT_EQ(c.built->json, c.json) << c.name;
  }
}

TEST(PlexoncliPayloadsTest, GenericValueSortsKeysAndMakesNumbersFloats) {
  // The input has its keys out of order at two levels and numbers at several depths, so it shows
  // that sorting and conversion reach nested values. 9007199254740993 is 2^53 + 1, the first whole
  // number a double cannot hold.
  auto j = DecodeGeneric(R"({"b":9007199254740993,"a":[1,{"d":2,"c":"<"}]})");
  ASSERT_TRUE(j);
  mjson::Writer w;
  w.Value(*j);
  // Above 2^53 an integer keeps only what a 64-bit float holds.
  EXPECT_EQ(w.Take(), R"({"a":[1,{"c":"\u003c","d":2}],"b":9007199254740992})");
  // The text alone cannot prove the type, since the writer prints a whole float without a decimal
  // point.
  EXPECT_TRUE((*j)["b"].is_number_float());
  // An object that is never closed must come back as an error result, not as an exception.
  EXPECT_FALSE(DecodeGeneric("{").has_value());
}

// Sets the variable for one scope. A null value means unset, which is a different case from an
// empty string. The destructor always unsets the variable and does not bring back a value it held
// before.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) {
      setenv("VELLICOR_PLEXON_DISABLE", value, 1);
    } else {
      unsetenv("VELLICOR_PLEXON_DISABLE");
    }
  }
  ~EnvGuard() { unsetenv("VELLICOR_PLEXON_DISABLE"); }
};

// Covers the near misses too: "true " with a trailing space and "tRUE" in mixed case are not
// accepted, and neither are everyday words such as "yes" and "on".
TEST(PlexoncliPayloadsTest, DisableVariableTakesOnlyTrueWords) {
  struct Case {
    const char* value;
    bool disabled;
  } cases[] = {
      {nullptr, false}, {"", false},  {"True", true},   {"TRUE", true},
      {"t", true},      {"1", true},  {"yes", false},   {"on", false},
      {"False", false}, {"0", false}, {"true ", false}, {"tRUE", false},
  };
  for (const auto& c : cases) {
    EnvGuard env(c.value);
    // The conditional keeps a null pointer from being streamed as text in the unset row.
    EXPECT_EQ(IsEnvPLEXONDisable(), c.disabled) << (c.value ? c.value : "(unset)");
  }
}

// Builds a string from each literal, so that rows can be written as plain words.
std::vector<std::string> Args(std::initializer_list<const char*> values) {
  return std::vector<std::string>(values.begin(), values.end());
}

// The rows with several bad words pin the order of the checks: with "y" and three "x", Completed
// is named, and once it is valid the first bad cache flag is named. Agent status is a real event
// but not one this function offers, so its name stays empty.
TEST(PlexoncliPayloadsTest, BuildPayloadJSONRefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string name, error;
  } cases[] = {
      {Args({"ep", "installerstatus", "windows", "T", "0"}), "installerStatus",
       "Incorrect number of arguments for InstallerStatus"},
      {Args({"ep", "installerstatus", "windows", "T", "0", "prod", "x"}), "installerStatus",
       "Incorrect number of arguments for InstallerStatus"},
      {Args({"ep", "InstallerStatus", "windows", "yes", "0", "prod"}), "installerStatus",
       "Failed to parse bool in InstallerStatus for Launched"},
      {Args({"ep", "installerStatus", "windows", "1", "on", "prod"}), "installerStatus",
       "Failed to parse bool in InstallerStatus for Uninstalled"},
      {Args({"ep", "installercompletion", "w", "1", "none", "prod", "1", "1"}),
       "installerCompletion", "Incorrect number of arguments for InstallerCompletion"},
      {Args({"ep", "installercompletion", "w", "y", "none", "prod", "x", "x", "x"}),
       "installerCompletion", "Failed to parse bool in InstallerCompletion for Completed"},
      {Args({"ep", "installercompletion", "w", "1", "none", "prod", "x", "x", "x"}),
       "installerCompletion", "Failed to parse bool in InstallerCompletion for Cache Tandrel"},
      {Args({"ep", "installercompletion", "w", "1", "none", "prod", "1", "x", "x"}),
       "installerCompletion", "Failed to parse bool in InstallerCompletion for Cache KELPV2"},
      {Args({"ep", "installercompletion", "w", "1", "none", "prod", "1", "0", "x"}),
       "installerCompletion", "Failed to parse bool in InstallerCompletion for Cache Legacy"},
      {Args({"ep", "installerdownloaded", "w", "loc", "org", "user"}), "installerDownloaded",
       "Incorrect number of arguments for InstallerDownloaded"},
      {Args({"ep", "agentstatus", "w"}), "", "command not available"},
  };
  for (const auto& c : cases) {
    // The default real clock is fine here, because these rows fail before a timestamp is taken.
    const BuiltPayload got = BuildPayloadJSON(c.args, "1.0");
    EXPECT_EQ(got.error.Text(), c.error) << c.args[1];
    EXPECT_EQ(got.event_name, c.name) << c.args[1];
    EXPECT_EQ(got.environment, "") << c.args[1];
    EXPECT_TRUE(got.payload.is_null()) << c.args[1];
  }
}

// The expected keys are in sorted order, unlike the record order in the first test, because the
// payload has been through the generic decoding. The rows also cover mixed-case event names, an
// empty error type, and three false flags that give [] instead of null.
TEST(PlexoncliPayloadsTest, BuildPayloadJSONMakesInstallerEvents) {
  mconc::FakeClock clock = Clock();
  struct Case {
    std::vector<std::string> args;
    std::string env, name, payload;
  } cases[] = {
      {Args({"ep", "INSTALLERSTATUS", "windows", "T", "0", "prod"}), "prod", "installerStatus",
       R"({"env":"prod","launched":true,"os":"windows","ts":1700000000123,)"
       R"("uninstalled":false,"version":"2.0"})"},
      {Args({"ep", "installerCompletion", "windows", "true", "", "qa", "0", "F", "false"}), "qa",
       "installerCompletion",
       R"({"cache_types":[],"completed":true,"env":"qa","error_type":"","os":"windows",)"
       R"("ts":1700000000123,"version":"2.0"})"},
      {Args({"ep", "installercompletion", "w", "0", "disk", "qa", "1", "0", "True"}), "qa",
       "installerCompletion",
       R"({"cache_types":["tandrel","legacy"],"completed":false,"env":"qa",)"
       R"("error_type":"disk","os":"w","ts":1700000000123,"version":"2.0"})"},
      {Args({"ep", "InstallerDownloaded", "w", "C:/x", "org", "user", "dev"}), "dev",
       "installerDownloaded",
       R"({"download_location":"C:/x","env":"dev","org_id":"org","os":"w",)"
       R"("ts":1700000000123,"user_id":"user","version":"2.0"})"},
  };
  for (const auto& c : cases) {
    const BuiltPayload got = BuildPayloadJSON(c.args, "2.0", clock);
    ASSERT_FALSE(got.error) << got.error.Text();
    EXPECT_EQ(got.environment, c.env);
    EXPECT_EQ(got.event_name, c.name);
    mjson::Writer w;
    w.Value(got.payload);
    EXPECT_EQ(w.Take(), c.payload);
    // Needed beside the text comparison, which would look the same if ts had stayed an integer.
    EXPECT_TRUE(got.payload["ts"].is_number_float());
  }
}

}  // namespace
}  // namespace vellicor::plexoncli
