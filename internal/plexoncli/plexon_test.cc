/*
 * Checks the senders end to end against local HTTP fakes: the exact body, the target and headers,
 * the errors for bad replies, a stall and an unreachable address, and the way through a proxy. A
 * fake clock at a fixed instant lets whole event lines be compared as strings. The tests that call
 * SendToPLEXON directly build a batch without common fields, so its body has no common line.
 */
#include "internal/plexoncli/plexon.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/fakes/analytics_fake.h"

namespace vellicor::plexoncli {
namespace {

constexpr char kCommonLine[] =
    R"({"common":{"environment":"production","organizationid":"org-1","sdk_ver":"1.2.3"}})";
// Keys stand in alphabetical order because the payload goes through a generic JSON value. The
// status text "up <fine> & well" arrives with its three special characters escaped.
constexpr char kStatusLine[] =
    R"({"msg":{"agent_id":"plx-1","cache_types":["tandrel","kelpv2"],"env":"production",)"
    R"("no_auto_updates":true,"org_id":"org-1","os":"linux",)"
    R"("status":"up \u003cfine\u003e \u0026 well","ts":1700000000123,"version":"1.2.3"},)"
    R"("type":"cloud.vellicor.agentStatus.v1"})";

// SendOptions keeps a pointer to the clock, so the caller's clock has to outlive the send; the
// timeout keeps its default.
SendOptions To(const fakes::AnalyticsFake& fake, mconc::Clock& clock) {
  // The base URL ends in "/", which the join must not double.
  return SendOptions{.url = fake.BaseURL() + "/", .clock = &clock};
}

// The extra 999 microseconds show that the stamp is cut to milliseconds, not rounded:
// 1700000000.123999 s becomes 1700000000123, where rounding would give 1700000000124.
mconc::FakeClock SendClock() {
  return mconc::FakeClock(
      mconc::TimePoint(std::chrono::seconds(1700000000) + std::chrono::microseconds(123999)));
}

TEST(PlexoncliPlexonTest, AgentStatusBodyIsTheCommonLineAndOneEventLine) {
  fakes::AnalyticsFake fake("/ingest");
  mconc::FakeClock clock = SendClock();
  ASSERT_FALSE(PostAgentStatus(std::vector<std::string>{"tandrel", "kelpv2"}, "up <fine> & well",
                               "org-1", "production", "1.2.3", "10.1.2.3", "plx-1", true,
                               To(fake, clock)));
  ASSERT_EQ(fake.Bodies().size(), 1u);
  EXPECT_EQ(fake.Bodies()[0], std::string(kCommonLine) + "\n" + kStatusLine + "\n");
  const auto seen = fake.http().seen();
  ASSERT_EQ(seen.size(), 1u);
  // Base path "/ingest" plus the slash from To, joined with "v1/events", leaves one slash at the
  // seam.
  EXPECT_EQ(seen[0].target, "/ingest/v1/events");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("X-Forwarded-For"), "10.1.2.3");
  // Empty because the transport is made with compression disabled.
  EXPECT_EQ(seen[0].header.Get("Accept-Encoding"), "");
}

TEST(PlexoncliPlexonTest, NoAddressLeavesTheForwardingHeaderOut) {
  fakes::AnalyticsFake fake;
  mconc::FakeClock clock = SendClock();
  ASSERT_FALSE(PostAgentNumEditors("tandrel", "org-1", 3, "agent-1", "plx-1", "production", "1.2.3",
                                   "", To(fake, clock)));
  const auto seen = fake.http().seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header.Has("X-Forwarded-For"));
  const auto lines = fake.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            R"({"msg":{"agent_id":"plx-1","cache_type":"tandrel","env":"production",)"
            R"("num_editors":3,"org_id":"org-1","os":"linux","ts":1700000000123,)"
            R"("uuid":"agent-1","version":"1.2.3"},"type":"cloud.vellicor.numEditors.v1"})");
}

TEST(PlexoncliPlexonTest, UnitTestEnvironmentSendsNothingAndReturnsTheBatch) {
  fakes::AnalyticsFake fake;
  mconc::FakeClock clock = SendClock();
  const merrors::Error err =
      PostAgentStatus(std::vector<std::string>{"tandrel"}, "ok", "org-1", "unittest", "1.2.3",
                      "10.1.2.3", "plx-1", false, To(fake, clock));
  // Here a set error is the expected outcome: its text carries the keyed batch, remote_ip
  // included.
  EXPECT_EQ(err.Text(),
            "UNIT TEST OUTPUT:\n"
            R"({"common":{"environment":"unittest","organizationid":"org-1","sdk_ver":"1.2.3"},)"
            R"("events":[{"msg":{"agent_id":"plx-1","cache_types":["tandrel"],"env":"unittest",)"
            R"("no_auto_updates":false,"org_id":"org-1","os":"linux","status":"ok",)"
            R"("ts":1700000000123,"version":"1.2.3"},"type":"cloud.vellicor.agentStatus.v1"}],)"
            R"("remote_ip":"10.1.2.3"})");

  const std::string prefix = "UNIT TEST OUTPUT:\n";
  // The comparison ignores letter case, yet the batch must carry env in the caller's spelling, as
  // checked below in both msg and common.
  for (const std::string env : {"UnitTest", "UNITTEST", "uNiTtEsT"}) {
    struct Sender {
      std::string name;
      std::function<merrors::Error()> send;
    } senders[] = {
        {"status",
         [&] { return PostAgentStatus(std::nullopt, "ok", "o", env, "1", "", "p", false); }},
        {"metrics",
         [&] { return PostAgentMetrics("tandrel", "o", 1, 2, "a", "p", env, "1", "", {}); }},
        {"editors", [&] { return PostAgentNumEditors("tandrel", "o", 1, "a", "p", env, "1", ""); }},
        {"cache",
         [&] { return PostAgentCacheMetrics(std::nullopt, "o", "1", env, "p", 1, 2, 3, 4, ""); }},
    };
    // These senders run with default options, so the prefix of each error text is what shows that
    // the batch was returned rather than posted.
    for (const auto& s : senders) {
      const std::string text = s.send().Text();
      ASSERT_TRUE(text.starts_with(prefix)) << env << " " << s.name << ": " << text;
      const auto batch = nlohmann::json::parse(text.substr(prefix.size()));
      EXPECT_EQ(batch["events"][0]["msg"]["env"], env) << s.name;
      EXPECT_EQ(batch["common"]["environment"], env) << s.name;
    }
  }
  EXPECT_EQ(fake.http().count(), 0u);
}

// Covers an error status with and without text, and one success. An empty reply body still leaves
// the trailing " - " in the message.
TEST(PlexoncliPlexonTest, RepliesDecideTheOutcome) {
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {503, "busy", "Request Error 503 - busy"},
      {204, "", ""},
      {500, "", "Request Error 500 - "},
  };
  PlexonEventBatch batch;
  batch.Events.push_back(PlexonEvent{nlohmann::json::object(), VellicorEventType("agentStatus")});
  for (const auto& c : cases) {
    fakes::AnalyticsFake fake;
    fake.SetReply(c.status, c.body);
    const merrors::Error err = SendToPLEXON(batch, fake.BaseURL());
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.status;
    // Nothing is retried.
    EXPECT_EQ(fake.http().count(), 1u);
    // Without common fields the body holds only the event line.
    EXPECT_EQ(fake.Bodies()[0], "{\"msg\":{},\"type\":\"cloud.vellicor.agentStatus.v1\"}\n");
  }
}

TEST(PlexoncliPlexonTest, StalledServiceFailsAfterTheLimit) {
  fakes::AnalyticsFake fake;
  fake.Stall();
  PlexonEventBatch batch;
  batch.Events.push_back(PlexonEvent{nlohmann::json::object(), VellicorEventType("agentStatus")});
  const merrors::Error err = SendToPLEXON(batch, fake.BaseURL(), std::chrono::milliseconds(200));
  // Released before the assertions, since a failing ASSERT_TRUE leaves the test at once.
  fake.Release();
  ASSERT_TRUE(err);
  EXPECT_TRUE(merrors::Is(err, merrors::ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(err.Text(), "POST " + fake.BaseURL() + "/v1/events failed: context deadline exceeded");
}

TEST(PlexoncliPlexonTest, SendGoesThroughTheEnvironmentsProxy) {
  // The fake stands in for the proxy, which gets the request in absolute form; the ingestion
  // host itself never resolves.
  const std::string target = "http://ingest.pellimar-vellicor.invalid/v1/events";
  fakes::HTTPFake proxy;
  proxy.Route("POST", target, fakes::Reply{.status = 204});
  // Changes the whole process, so it is unset straight after the send, before the expectations
  // run.
  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  PlexonEventBatch batch;
  batch.Events.push_back(PlexonEvent{nlohmann::json::object(), VellicorEventType("agentStatus")});
  const merrors::Error err = SendToPLEXON(batch, "http://ingest.pellimar-vellicor.invalid/");
  unsetenv("HTTP_PROXY");
  EXPECT_FALSE(err) << err.Text();
  const auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, target);
}

// The batch is empty, and so is its body, but a post is still attempted and its failure is
// returned.
TEST(PlexoncliPlexonTest, UnreachableServiceIsAnError) {
  PlexonEventBatch batch;
  EXPECT_TRUE(SendToPLEXON(batch, fakes::UnreachableURL()));
}

}  // namespace
}  // namespace vellicor::plexoncli
