// Replication endpoint texts and the stall bound of copies between servers.
#include "internal/pbservice/endpoint.h"

#include <gtest/gtest.h>

#include "pkg/mconc/clock.h"

namespace vellicor::pbservicetest {
namespace {

using pbservice::parseProtobufEndpoint;

TEST(EndpointTest, ParsesTheEndpointForms) {
  struct Case {
    std::string text;
    std::string host;
    bool tls;
    std::string ns;
  };
  const Case cases[] = {
      {"protobuf://h:1", "h:1", false, ""},
      {"protobuf://h:1/", "h:1", false, ""},
      {"PROTOBUF://h:1", "h:1", false, ""},
      {"ProtoBufTLS://h:1", "h:1", true, ""},
      {"protobuftls://h:1/a/b", "h:1", true, "a/b"},
      {"protobuf://10.0.0.5:10080/shaders", "10.0.0.5:10080", false, "shaders"},
      // Only one leading "/" goes; the path is decoded.
      {"protobuf://h:1//x", "h:1", false, "/x"},
      {"protobuf://h:1/a%20b", "h:1", false, "a b"},
      // User information, query and fragment are ignored; a missing port is not checked.
      {"protobuf://user:pw@h:1/ns?x=1#f", "h:1", false, "ns"},
      {"protobuf://h/ns", "h", false, "ns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parseProtobufEndpoint(c.text);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->tls, c.tls);
    EXPECT_EQ(e->namespace_, c.ns);
  }
}

TEST(EndpointTest, RefusesOtherSchemesAndUnparsableTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:1/ns", "unknown scheme \"http\""},
      {"FTP://h:1", "unknown scheme \"ftp\""},
      {"h:1", "unknown scheme \"h\""},
      {"/just/a/path", "unknown scheme \"\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto e = parseProtobufEndpoint(text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), want);
  }
  EXPECT_FALSE(parseProtobufEndpoint("protobuf://h:1/%zz"));
}

TEST(EndpointTest, SettingsSplitAtRunsOfWhiteSpace) {
  EXPECT_EQ(pbservice::SplitEndpoints(" protobuf://a:1\t\tprotobuf://b:2/x \n"),
            (std::vector<std::string>{"protobuf://a:1", "protobuf://b:2/x"}));
  EXPECT_TRUE(pbservice::SplitEndpoints(" \t\n").empty());
}

TEST(EndpointTest, StallGuardEndsItsContextOnlyAfterAQuietLimit) {
  mconc::FakeClock clock;
  pbservice::StallGuard guard(clock, std::chrono::seconds(60));
  clock.Advance(std::chrono::seconds(50));
  guard.Touch();
  clock.Advance(std::chrono::seconds(50));  // 100 s since the start, 50 since the progress
  EXPECT_FALSE(guard.ctx().Err());
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(guard.ctx().Err());
  EXPECT_TRUE(guard.Stalled());
  EXPECT_EQ(guard.Explain(merrors::New("context canceled")).Text(),
            "no progress for 1m0s: context canceled");
}

TEST(EndpointTest, StallGuardFirstWindowMayDifferFromItsLimit) {
  mconc::FakeClock clock;
  pbservice::StallGuard guard(clock, std::chrono::seconds(5), std::chrono::seconds(60));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(guard.ctx().Err());
  pbservice::StallGuard other(clock, std::chrono::seconds(5), std::chrono::seconds(60));
  clock.Advance(std::chrono::seconds(4));
  other.Touch();
  clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(other.ctx().Err());
  EXPECT_FALSE(other.Explain(merrors::New("x")).Text().starts_with("no progress"));
}

}  // namespace
}  // namespace vellicor::pbservicetest
