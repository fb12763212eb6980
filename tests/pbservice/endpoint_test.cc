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

// The first window asks for any progress; every later one for the least number of bytes. A
// trickle of a byte every two seconds, which a timer that any byte resets takes for progress,
// fails at the end of the first window that must bring 64 KiB.
TEST(EndpointTest, StallGuardAsksForTheLeastRateInEveryWindowAfterTheFirst) {
  struct Case {
    std::string name;
    bool touch;           // a reply's head at once
    int every_seconds;    // bytes come every so many seconds (0: never)
    size_t bytes;         // that many
    int ends_at_seconds;  // 0: still live after five minutes
  };
  const Case cases[] = {
      {"nothing at all", false, 0, 0, 5},
      {"a reply, then nothing", true, 0, 0, 65},
      {"a byte every two seconds", false, 2, 1, 65},
      {"32 KiB every 30 seconds", false, 30, 32 * 1024, 0},
      {"16 KiB every 30 seconds", false, 30, 16 * 1024, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mconc::FakeClock clock;
    pbservice::StallGuard guard(clock, mctx::Context::Background(), std::chrono::seconds(5));
    if (c.touch) guard.Touch();
    int ended = 0;
    for (int t = 0; t < 300 && ended == 0; ++t) {
      if (c.every_seconds > 0 && t % c.every_seconds == 0) guard.Add(c.bytes);
      clock.Advance(std::chrono::seconds(1));
      if (guard.ctx().Err()) ended = t + 1;
    }
    EXPECT_EQ(ended, c.ends_at_seconds);
    EXPECT_EQ(guard.Stalled(), c.ends_at_seconds != 0);
    EXPECT_EQ(guard.Explain(merrors::New("context canceled")).Text(),
              c.ends_at_seconds != 0 ? "less than 65536 bytes in 1m0s: context canceled"
                                     : "context canceled");
  }
}

// The parent's end (a stop) ends the guard's context at once, and is not a stall.
TEST(EndpointTest, StallGuardEndsWithItsParent) {
  mconc::FakeClock clock;
  auto [parent, cancel] = mctx::WithCancel(mctx::Context::Background());
  pbservice::StallGuard guard(clock, parent, std::chrono::seconds(60));
  EXPECT_FALSE(guard.ctx().Err());
  cancel();
  EXPECT_TRUE(guard.ctx().Err());
  EXPECT_FALSE(guard.Stalled());
}

}  // namespace
}  // namespace vellicor::pbservicetest
