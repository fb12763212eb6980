/*
 * Checks reading and assigning single configuration fields by name. The assignment tests take a
 * snapshot of the whole record as text, call CLISet, and then either read the field back or
 * compare snapshots to show that a refused value changed nothing. Reading back goes through
 * StringValueOfField, so the assignment tests also depend on its rendering, such as durations in
 * nanoseconds. Records start from DefaultConfig, except where a new record is loaded from a test
 * directory.
 */
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/test_dir.h"
#include "product/product.h"

namespace vellicor::config {
namespace {

using testing::TestDir;

// Every field of the record as text, the internal ones included, to tell whether anything
// changed.
std::vector<std::string> AllFields(const Config& c) {
  std::vector<std::string> out;
  // The internal names are added by hand because they are not among Settings(). The order is the
  // same on every call, so two snapshots can be compared position by position.
  for (std::string_view name : {"persistPath", "path", "isNew"}) {
    out.push_back(*c.StringValueOfField(name));
  }
  for (const Setting& s : Settings()) out.push_back(*c.StringValueOfField(s.name));
  return out;
}

TEST(StringValueOfFieldTest, RendersEachKind) {
  TestDir dir;
  Config c = DefaultConfig();
  c.PretendPath(dir / "settings.cfg");
  // Assigning the member directly goes around CLISet's port check. Reading does not validate, so
  // the value must come back as "-5".
  c.LastUsedHTTPPort = -5;
  c.AgentHostName = "host with blanks";
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"MetricReportInterval", "600000000000"},
      {"ConfigQueryInterval", "86400000000000"},
      {"DefaultHTTPTimeout", "10000000000"},
      {"MaintenanceStart", "00:00"},
      {"Debug", "false"},
      {"ProtobufAuthRequired", "false"},
      {"HTTPPort", "0"},
      {"LastUsedHTTPPort", "-5"},
      {"CacheMinFreeBytes", "1073741824"},
      {"AgentHostName", "host with blanks"},
      {"AgentAuth", ""},
      {"KSVServiceURL", DefaultConfig().KSVServiceURL},
      {"persistPath", dir.path()},
      {"path", dir / "settings.cfg"},
      {"isNew", "false"},
  };
  for (const auto& tc : cases) {
    auto got = c.StringValueOfField(tc.name);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Text();
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
}

TEST(StringValueOfFieldTest, ClockTimeOnTheTwentyFourHourClock) {
  Config c = DefaultConfig();
  // An error object tests true when it holds an error, so ASSERT_FALSE means that the assignment
  // succeeded.
  ASSERT_FALSE(c.CLISet("MaintenanceStart", "11:05PM"));
  EXPECT_EQ(*c.StringValueOfField("MaintenanceStart"), "23:05");
}

TEST(StringValueOfFieldTest, NewRecordSaysSo) {
  TestDir dir;
  testing::ScopedEnv env("PELLIMAR_VELLICOR_ENVIRONMENT_TYPE", nullptr);
  // The test puts no settings file into the directory beforehand, and the record it gets back must
  // report itself as new.
  auto c = GetConfigAs(dir.path(), product::DefaultFileName(), /*dry_run=*/true);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(*c->StringValueOfField("isNew"), "true");
}

TEST(StringValueOfFieldTest, OnlyExactNames) {
  const Config& c = DefaultConfig();
  // Near misses of real names: wrong case, a mere prefix, nothing at all and a trailing blank. The
  // lookup must neither fold case nor trim.
  for (std::string_view name : {"debug", "DEBUG", "PersistPath", "persist", "", "Debug "}) {
    auto got = c.StringValueOfField(name);
    ASSERT_FALSE(got.has_value()) << "[" << name << "] gave " << *got;
    EXPECT_EQ(got.error().Text(), "config field name is not valid");
  }
}

// An empty `error` marks a case that must succeed; `want` is then compared, and may itself be
// empty, as when AgentName is cleared. With an error given, `want` is not looked at.
struct SetCase {
  std::string name;
  std::string value;
  std::string want;   // the field's text afterwards, when the assignment succeeds
  std::string error;  // the error's text, when it fails
};

TEST(CLISetTest, ReadsTheValueByTheSettingsType) {
  // Expected durations are nanosecond counts: "1h30m" is 5400 seconds, hence 5400000000000. A
  // refused port is quoted as the converted number, which is why "+70000" expects "70000" in its
  // message.
  const SetCase cases[] = {
      // integers: decimal with an optional sign, within 64 bits
      {"HTTPPort", "8080", "8080", ""},
      {"HTTPPort", "+42", "42", ""},
      {"HTTPPort", "65535", "65535", ""},
      {"HTTPPort", "007", "7", ""},
      {"CacheMaxUsedBytes", "9223372036854775807", "9223372036854775807", ""},
      {"CacheMaxUsedBytes", "-9223372036854775808", "-9223372036854775808", ""},
      {"HTTPPort", "80x", "", R"("80x" is not a decimal integer)"},
      {"HTTPPort", "", "", R"("" is not a decimal integer)"},
      {"HTTPPort", " 1", "", R"(" 1" is not a decimal integer)"},
      {"HTTPPort", "+", "", R"("+" is not a decimal integer)"},
      {"HTTPPort", "1e3", "", R"("1e3" is not a decimal integer)"},
      {"HTTPPort", "9223372036854775808", "",
       R"("9223372036854775808" is outside the 64-bit integer range)"},
      {"HTTPPort", "-9223372036854775809", "",
       R"("-9223372036854775809" is outside the 64-bit integer range)"},
      // values no agent can use: ports outside 0-65535, control characters in a name
      {"HTTPPort", "-1", "", R"("-1" is not a port number (0 to 65535))"},
      {"ProtobufPort", "65536", "", R"("65536" is not a port number (0 to 65535))"},
      {"LastUsedHTTPPort", "+70000", "", R"("70000" is not a port number (0 to 65535))"},
      {"AgentName", std::string("a\0b", 3), "", R"("a\x00b" holds a control character)"},
      {"AgentHostName", "host\n", "", R"("host\n" holds a control character)"},
      // values the next read of the file brings in range are kept as given
      {"ProtobufForwardPutsConcurrency", "0", "0", ""},
      {"CacheDirSplit", "99", "99", ""},
      {"EnvironmentType", "testing", "testing", ""},
      // booleans
      {"Debug", "T", "true", ""},
      {"Debug", "1", "true", ""},
      {"Debug", "True", "true", ""},
      {"Debug", "TRUE", "true", ""},
      {"Debug", "t", "true", ""},
      {"NoAutoUpdates", "0", "false", ""},
      {"NoAutoUpdates", "F", "false", ""},
      {"NoAutoUpdates", "False", "false", ""},
      {"Debug", "yes", "", R"("yes" is not a boolean)"},
      {"Debug", "tRUE", "", R"("tRUE" is not a boolean)"},
      {"Debug", "", "", R"("" is not a boolean)"},
      // durations: the file's duration text; a bare number only when it is 0
      {"MetricReportInterval", "90s", "90000000000", ""},
      {"MetricReportInterval", "1h30m", "5400000000000", ""},
      {"MetricReportInterval", "30s", "30000000000", ""},
      {"MetricReportInterval", "0", "0", ""},
      {"CacheMonitorInterval", "-5s", "-5000000000", ""},
      {"ProtobufRetrieveItemsInterval", "-2m", "-120000000000", ""},
      {"MetricReportInterval", "600", "", R"(missing unit in duration "600")"},
      {"MetricReportInterval", "10d", "", R"(unknown unit "d" in duration "10d")"},
      // clock times: 24-hour or 12-hour with AM/PM
      {"MaintenanceStart", "2:30PM", "14:30", ""},
      {"MaintenanceStart", "12:00AM", "00:00", ""},
      {"MaintenanceStart", "23:59", "23:59", ""},
      {"MaintenanceStart", "7:05", "07:05", ""},
      // texts: as given, also empty
      {"AgentName", "two words", "two words", ""},
      {"AgentName", "", "", ""},
      {"ProtobufForwardPuts", "protobuf://a:1 protobuf://b:2", "protobuf://a:1 protobuf://b:2", ""},
      // names: exact, case included
      {"NoSuchSetting", "1", "", R"(unknown field "NoSuchSetting")"},
      {"debug", "true", "", R"(unknown field "debug")"},
      {"", "x", "", R"(unknown field "")"},
  };
  for (const SetCase& tc : cases) {
    // A fresh record for each case keeps an earlier assignment from influencing a later one.
    Config c = DefaultConfig();
    // Starting values that differ from those the cases assign make a lost assignment visible:
    // clearing AgentName has to turn "before" into "", and a failed HTTPPort case has to leave
    // 1234 rather than 0.
    c.AgentName = "before";
    c.HTTPPort = 1234;
    const std::vector<std::string> before = AllFields(c);
    merrors::Error err = c.CLISet(tc.name, tc.value);
    const std::string what = tc.name + " = [" + tc.value + "]";
    if (!tc.error.empty()) {
      ASSERT_TRUE(err) << what << " was accepted";
      EXPECT_EQ(err.Text(), tc.error) << what;
      // The whole record is compared, not just the named field, so a partial or misdirected
      // assignment would show up as well.
      EXPECT_EQ(AllFields(c), before) << what << " changed the record";
      continue;
    }
    ASSERT_FALSE(err) << what << ": " << err.Text();
    EXPECT_EQ(*c.StringValueOfField(tc.name), tc.want) << what;
  }
}

TEST(CLISetTest, UnreadableClockTimeChangesNothing) {
  // An hour and a minute out of range, a word, a 24-hour time with a 12-hour suffix, a time
  // without its colon, and empty text. The error's wording is left open here; what counts is that
  // there is one and that the record stays the same.
  for (std::string_view value : {"25:00", "12:60", "noon", "14:30PM", "1430", ""}) {
    Config c = DefaultConfig();
    const std::vector<std::string> before = AllFields(c);
    EXPECT_TRUE(c.CLISet("MaintenanceStart", value)) << value;
    EXPECT_EQ(AllFields(c), before) << value;
  }
}

TEST(CLISetTest, ChangesOnlyTheNamedSetting) {
  Config c = DefaultConfig();
  std::vector<std::string> before = AllFields(c);
  // A negative number is accepted because the range check in CheckUsable applies to the port
  // settings alone.
  ASSERT_FALSE(c.CLISet("CacheMaxPending", "-1"));
  std::vector<std::string> after = AllFields(c);
  size_t changed = 0;
  // Each comparison adds 0 or 1, so the sum is the number of positions at which the two snapshots
  // differ.
  for (size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(c.CacheMaxPending, -1);
}

TEST(CLISetTest, InternalFieldsAreRefused) {
  TestDir dir;
  Config c = DefaultConfig();
  c.PretendPath(dir / "settings.cfg");
  const std::vector<std::string> before = AllFields(c);
  for (std::string_view name : {"persistPath", "path", "isNew"}) {
    // "true" would be a readable value for a boolean, so the refusal has to come from the name and
    // not from the value.
    merrors::Error err = c.CLISet(name, "true");
    ASSERT_TRUE(err) << name;
    // Searching for the name with its quotes makes sure that the message names the whole field and
    // not a longer word containing it.
    EXPECT_NE(err.Text().find(std::string("\"") + std::string(name) + "\""), std::string::npos)
        << err.Text();
    EXPECT_EQ(AllFields(c), before) << name;
  }
  // The accessors are checked besides the snapshots: the path is still the file and the persist
  // path still its directory.
  EXPECT_EQ(c.Path(), dir / "settings.cfg");
  EXPECT_EQ(c.PersistPath(), dir.path());
  EXPECT_FALSE(c.IsNew());
}

}  // namespace
}  // namespace vellicor::config
