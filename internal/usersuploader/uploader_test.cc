/*
 * Drives the uploader against two in-process fakes, one for the agent service and one for
 * analytics, with a fake clock that moves only when a test advances it. Most tests go through
 * Harness: Record stores sightings, Run makes one pass, and the bodies, counts and log lines that
 * resulted are compared. The key and the JSON form are checked directly, without a harness.
 * Because time is fixed, whole upload bodies can be compared as text, provided the process time
 * zone is UTC, which each Harness sets.
 */
#include "internal/usersuploader/uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/config/config.h"
#include "internal/metrics/help.h"
#include "internal/usersuploader/test_util.h"
#include "pkg/i15n/i15n.h"
#include "pkg/i15n/test_util.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "tests/fakes/analytics_fake.h"
#include "tests/fakes/services.h"

namespace vellicor::usersuploader {
namespace {

// "seen" texts below are in UTC.
void InUTC() {
  // tzset makes the C library take up the new TZ value; setting the variable alone need not affect
  // local-time conversion.
  setenv("TZ", "UTC", 1);
  tzset();
}

// Keeps the variable set for one scope. A null value sets nothing, and the destructor unsets the
// variable either way, so a case cannot leak its setting into the next one.
class DisableVariable {
 public:
  explicit DisableVariable(const char* value) {
    if (value) setenv("VELLICOR_PLEXON_DISABLE", value, 1);
  }
  ~DisableVariable() { unsetenv("VELLICOR_PLEXON_DISABLE"); }
};

// With the default organisation and project, two editors at one address differ just by their user
// id.
auth::Info Editor(std::string user, std::string org = "org-1", std::string project = "proj-1") {
  return auth::Info{
      .OrgID = std::move(org), .ProjectID = std::move(project), .UserID = std::move(user)};
}

constexpr int64_t kStart = 1700000000;  // 2023-11-14T22:13:20Z

// Opting in is off by default, so tests about uploads send no editor count.
config::Config Settings(bool opt_in = false, std::string env = "production") {
  config::Config s;
  s.OrgID = "org-1";
  s.AgentID = "agent-1";
  s.PLEXONAgentUUID = "plx-1";
  s.PLEXONOptIn = opt_in;
  s.EnvironmentType = std::move(env);
  return s;
}

// An uploader on a fake clock, posting to the agent-service fake with a scripted credential and
// counting editors into the analytics fake.
class Harness {
 public:
  // The pull callback captures this, so a Harness must stay where it was built.
  explicit Harness(config::Config settings = Settings()) {
    InUTC();
    service.AddUsersRoute("org-1", "agent-1");
    instrm = i15n::New("ksv_agent", lines.Logger(), "test", "", metrics::HelpMap());
    Config c;
    c.Instrm = instrm;
    // Three attempts let a server error be retried inside one pass, which the failed-upload cases
    // rely on.
    c.ServiceClient = testutil::ServiceClientFor(service, 3);
    c.UpdateConfig = [this] {
      ++pulls;
      return true;
    };
    c.AgentCfg = std::make_shared<const config::Config>(std::move(settings));
    c.PLEXONURL = analytics.BaseURL() + "/";
    c.Clock = &clock;
    uploader = NewStandardUsersUploader(std::move(c));
  }

  void Record(std::string_view addr, std::string_view xff, const auth::Info& info) {
    uploader->RecordAuthInfo(addr, xff, info);
  }
  // Nothing is ever sent on the channel, since a pass does not read it. EXPECT_FALSE holds when
  // the returned error is empty.
  void Run() { EXPECT_FALSE(uploader->Run(rollcall::SignalChan(1))); }
  // The bodies of the users uploads so far.
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const auto& u : service.UsersUploads()) out.push_back(u.body);
    return out;
  }
  // A plain substring search over the log text: an expected fragment that spans several fields
  // must give them in the order they are logged.
  bool Logged(std::string_view text) { return lines.All().find(text) != std::string::npos; }
  // The "num_editors" of each editor count the analytics fake received.
  std::vector<int64_t> EditorCounts() {
    std::vector<int64_t> out;
    for (const std::string& line : analytics.Lines()) {
      auto j = nlohmann::json::parse(line);
      // Lines without a "msg" object carry no count and are passed over.
      if (j.contains("msg")) out.push_back(j["msg"]["num_editors"].get<int64_t>());
    }
    return out;
  }

  fakes::AgentServiceFake service;
  fakes::AnalyticsFake analytics;
  mconc::FakeClock clock{mconc::TimePoint(std::chrono::seconds(kStart))};
  i15n::testutil::Lines lines;
  std::shared_ptr<i15n::I15N> instrm;
  std::atomic<int> pulls{0};
  // Declared last so that it is destroyed first. Its destructor waits for a running pull, which
  // still increments pulls, and it holds a reference to clock; both must be alive at that point.
  std::shared_ptr<UsersUploader> uploader;
};

// The literal digests pin the algorithm, the order of the fields and the byte order at once. The
// table after them checks which differences in the input matter.
TEST(UsersuploaderTest, SightingKeyIsFNV1OverHostForwardingAndIds) {
  auto hex = [](const SightingKey& k) {
    std::string s;
    for (uint8_t b : k) s += fmt::format("{:02x}", b);
    return s;
  };
  EXPECT_EQ(hex(SightingKeyOf("10.0.0.1:5000", "198.51.100.7", "org-1", "proj-1", "user-1")),
            "2971d19b693a6f9a45020ade2887090b");
  // With five empty texts no byte is mixed in, so the digest is the offset basis multiplied five
  // times by the prime.
  EXPECT_EQ(hex(SightingKeyOf("", "", "", "", "")), "f453019fdf83d94f7080396838a79b0f");

  // In the "no port" case the address cannot be split, so the host is empty and the key equals
  // that of five empty texts. In the separator case the hashed bytes are 0 0 a b 0 0 0 against 0 0
  // a 0 b 0 0; without terminators both would be "ab".
  struct Case {
    std::string name;
    SightingKey a, b;
    bool same;
  } cases[] = {
      {"port ignored", SightingKeyOf("10.0.0.1:1", "", "o", "p", "u"),
       SightingKeyOf("10.0.0.1:2", "", "o", "p", "u"), true},
      {"ipv6 host", SightingKeyOf("[::1]:1", "", "", "", ""),
       SightingKeyOf("[::1]:2", "", "", "", ""), true},
      {"no port: no host", SightingKeyOf("10.0.0.1", "", "", "", ""),
       SightingKeyOf("", "", "", "", ""), true},
      {"hosts differ", SightingKeyOf("10.0.0.1:1", "", "", "", ""),
       SightingKeyOf("10.0.0.2:1", "", "", "", ""), false},
      {"separators keep fields apart", SightingKeyOf("", "", "ab", "", ""),
       SightingKeyOf("", "", "a", "b", ""), false},
      {"forwarding header counts", SightingKeyOf("h:1", "x", "", "", ""),
       SightingKeyOf("h:1", "", "", "", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.same) << c.name;
}

TEST(UsersuploaderTest, SightingJSONLeavesEmptyFieldsOutAndWritesLocalTime) {
  // 120000000 ns is .12 s, and the expected text shows that trailing zeros are cut.
  const mtime::TimePoint t =
      mtime::TimePoint(std::chrono::seconds(kStart)) + std::chrono::nanoseconds(120000000);
  // POSIX zone texts count westward, so "XST-2" lies two hours east of UTC: 22:13:20 becomes
  // 00:13:20 on the next day, with +02:00. The 3 extra nanoseconds force all nine fraction digits.
  struct Case {
    const char* tz;
    userSighting s;
    std::string json;
  } cases[] = {
      {"UTC",
       {.RemoteAddr = "10.0.0.1:5", .Seen = t},
       R"({"remote_addr":"10.0.0.1:5","seen":"2023-11-14T22:13:20.12Z"})"},
      {"XST-2",
       {"10.0.0.1:5", "203.0.113.1", "o", "p", "u", t + std::chrono::nanoseconds(3)},
       R"({"remote_addr":"10.0.0.1:5","x_forwarded_for":"203.0.113.1","org_id":"o",)"
       R"("project_id":"p","user_id":"u","seen":"2023-11-15T00:13:20.120000003+02:00"})"},
      {"UTC",
       {.Seen = mtime::TimePoint(std::chrono::seconds(kStart))},
       R"({"seen":"2023-11-14T22:13:20Z"})"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(c.s.JSON(), c.json);
  }
  // The zone belongs to the whole process, so it is put back for whatever runs next.
  InUTC();
}

// The sightings fall at :20, :21, :21.5 and :22. The last one replaces the first, so user-1 moves
// from the front of the list to its end, and three entries are uploaded for four requests.
TEST(UsersuploaderTest, OneSightingPerEditorOldestFirst) {
  Harness h;
  h.Record("10.0.0.1:5000", "", Editor("user-1"));
  h.clock.Advance(std::chrono::seconds(1));
  h.Record("10.0.0.2:6000", "203.0.113.9", auth::Info{});
  h.clock.Advance(std::chrono::milliseconds(500));
  h.Record("10.0.0.3:7000", "", auth::Info{});
  h.clock.Advance(std::chrono::milliseconds(500));
  // The same editor from another port: one sighting, with the later port and time.
  h.Record("10.0.0.1:5001", "", Editor("user-1"));
  h.Run();

  const auto uploads = h.service.UsersUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body,
            R"([{"remote_addr":"10.0.0.2:6000","x_forwarded_for":"203.0.113.9",)"
            R"("seen":"2023-11-14T22:13:21Z"},)"
            R"({"remote_addr":"10.0.0.3:7000","seen":"2023-11-14T22:13:21.5Z"},)"
            R"({"remote_addr":"10.0.0.1:5001","org_id":"org-1","project_id":"proj-1",)"
            R"("user_id":"user-1","seen":"2023-11-14T22:13:22Z"}])");
  EXPECT_EQ(uploads[0].authorization, "Bearer agent-credential");
  // The fake's raw request log shows the method, the path built from the two ids and the content
  // type that the uploader adds to the client's own headers.
  const auto seen = h.service.http().seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/orgs/org-1/vellicors/agent-1/users");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");

  // Uploaded sightings are gone: the next pass has nothing to send.
  h.Run();
  EXPECT_EQ(h.service.UsersUploads().size(), 1u);
  EXPECT_TRUE(h.Logged(R"("msg":"nothing to upload")"));
}

// Statuses are given out one per request. With {500, 200} the first pass uses up both, because the
// client retries it, and the second pass has nothing to send. With {404, 200} or {401, 200} the
// first pass makes one request and the kept batch goes out in the second.
TEST(UsersuploaderTest, FailedUploadsKeepTheirBatch) {
  struct Case {
    std::string name;
    std::vector<int> statuses;
    size_t requests;  // in the first pass
    int pulls;
    std::vector<std::string> logs;
  } cases[] = {
      {"server error retried", {500, 200}, 2, 0, {R"("msg":"received server error status")"}},
      {"not found",
       {404, 200},
       1,
       0,
       {R"("msg":"uploader.serviceClient.Attempt error","component":"usersuploader")",
        R"("error":"server responded with 'not found'; status 404: no such agent")"}},
      {"rejected credential",
       {401, 200},
       1,
       1,
       {R"("msg":"uploader.serviceClient.Attempt error; 401, so calling updateConfig")",
        R"("error":"server gave unexpected response status 401: credential rejected")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.service.SetUsersStatuses(c.statuses);
    h.Record("10.0.0.1:1", "", Editor("user-1"));
    h.Run();
    ASSERT_FALSE(h.uploader->Cleanup());  // waits for a configuration pull
    EXPECT_EQ(h.service.UsersUploads().size(), c.requests);
    EXPECT_EQ(h.pulls.load(), c.pulls);
    // The whole log is printed on a mismatch, since these fragments depend on exact wording.
    for (const auto& log : c.logs) EXPECT_TRUE(h.Logged(log)) << log << "\n" << h.lines.All();

    h.Run();
    const auto uploads = h.service.UsersUploads();
    // A retried upload that succeeded is not sent again; a failed one is.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads.back().status, 200);
    if (c.statuses[0] == 500) {
      EXPECT_TRUE(h.Logged(R"("msg":"nothing to upload")"));
    } else {
      // The batch is sent again with its stored addresses and times, so the two bodies are equal
      // byte for byte.
      EXPECT_EQ(uploads[1].body, uploads[0].body);
    }
  }
}

// The first pass is refused and mergeBack restores both editors, stamped :20. Five seconds later
// user-1 comes from port 2 and its entry is overwritten, so the second upload lists user-2 at :20
// before user-1 at :25.
TEST(UsersuploaderTest, NewerSightingWinsOverTheKeptBatch) {
  Harness h;
  h.service.SetUsersStatuses({401, 200});
  h.Record("10.0.0.1:1", "", Editor("user-1"));
  h.Record("10.0.0.2:1", "", Editor("user-2"));
  h.Run();
  h.clock.Advance(std::chrono::seconds(5));
  // Sighted again while its batch waits: this one is kept.
  h.Record("10.0.0.1:2", "", Editor("user-1"));
  h.Run();
  // Cleanup waits for the pull, so the counter read next is final. One 401 starts one pull.
  ASSERT_FALSE(h.uploader->Cleanup());
  EXPECT_EQ(h.pulls.load(), 1);

  const auto uploads = h.service.UsersUploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].body,
            R"([{"remote_addr":"10.0.0.2:1","org_id":"org-1","project_id":"proj-1",)"
            R"("user_id":"user-2","seen":"2023-11-14T22:13:20Z"},)"
            R"({"remote_addr":"10.0.0.1:2","org_id":"org-1","project_id":"proj-1",)"
            R"("user_id":"user-1","seen":"2023-11-14T22:13:25Z"}])");
}

// Three requests come from two editors, since user-2 merely changes its port, and the expected
// count is 2. In the "UnitTest" case the variable is ignored and the post is tried, but it ends in
// an error that holds the payload, so nothing reaches the fake.
TEST(UsersuploaderTest, EditorCountOncePerDayWhenOptedIn) {
  struct Case {
    std::string name;
    bool opt_in;
    std::string env;
    const char* disable;
    size_t sent;
    std::vector<std::string> logs;
  } cases[] = {
      {"due",
       true,
       "production",
       nullptr,
       1,
       {R"("msg":"Posted Number of Connected Editors Metric to PLEXON.")"}},
      {"not opted in", false, "production", nullptr, 0, {}},
      {"disabled by the variable", true, "production", "True", 0, {}},
      {"unittest ignores the variable",
       true,
       "UnitTest",
       "true",
       0,
       {R"("msg":"failed to send number of editors to plexon")",
        R"("error":"UNIT TEST OUTPUT:\n{\"common\":{\"environment\":\"UnitTest\")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the harness exists and unset after it is gone, because the variable is read
    // during the pass.
    DisableVariable disable(c.disable);
    Harness h(Settings(c.opt_in, c.env));
    h.Record("10.0.0.1:1", "", Editor("user-1"));
    h.Record("10.0.0.2:1", "", Editor("user-2"));
    h.Record("10.0.0.2:2", "", Editor("user-2"));
    h.Run();
    EXPECT_EQ(h.analytics.Bodies().size(), c.sent);
    if (c.sent) {
      EXPECT_EQ(h.EditorCounts(), std::vector<int64_t>{2});
    }
    for (const auto& log : c.logs) EXPECT_TRUE(h.Logged(log)) << log << "\n" << h.lines.All();
    // A skipped count returns before it logs anything, so even the word "editors" must be absent.
    if (!c.sent && c.logs.empty()) {
      EXPECT_FALSE(h.Logged("editors")) << h.lines.All();
    }
    // The sightings went up either way.
    EXPECT_EQ(h.service.UsersUploads().size(), 1u);
  }
}

// Counts fall at 0 h, 24 h and 48 h of the fake clock and read 0, 3 and 1. The pass one second
// before 24 h sends none, and the one at exactly 24 h does.
TEST(UsersuploaderTest, EditorCountsAre24HoursApartAndCountFromTheLastOne) {
  Harness h(Settings(true));
  // A pass without sightings still counts.
  h.Run();
  EXPECT_EQ(h.EditorCounts(), std::vector<int64_t>{0});
  EXPECT_TRUE(h.Logged(R"("msg":"nothing to upload")"));
  EXPECT_EQ(h.service.UsersUploads().size(), 0u);

  h.Record("10.0.0.1:1", "", Editor("user-1"));
  h.Record("10.0.0.2:1", "", Editor("user-2"));
  // This pass uploads user-1 and user-2 but leaves their keys in the editor set, which is why the
  // next count is 3 and not 1.
  h.clock.Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  h.Run();
  EXPECT_EQ(h.EditorCounts(), std::vector<int64_t>{0});
  // Uploaded sightings still count as editors at the next count.
  h.Record("10.0.0.3:1", "", Editor("user-3"));
  h.clock.Advance(std::chrono::seconds(1));
  h.Run();
  EXPECT_EQ(h.EditorCounts(), (std::vector<int64_t>{0, 3}));
  // The set was emptied by the count before, so this editor is alone in the next one.
  h.Record("10.0.0.4:1", "", Editor("user-4"));
  h.clock.Advance(std::chrono::hours(24));
  h.Run();
  EXPECT_EQ(h.EditorCounts(), (std::vector<int64_t>{0, 3, 1}));
}

// The fake records a post even when it answers 503, so the first number is 1. The set was emptied
// before that post, so a day later the count is 0, not 1.
TEST(UsersuploaderTest, FailedEditorCountIsLost) {
  Harness h(Settings(true));
  h.analytics.SetReply(503, "busy");
  h.Record("10.0.0.1:1", "", Editor("user-1"));
  h.Run();
  EXPECT_TRUE(h.Logged(R"("error":"Request Error 503 - busy")")) << h.lines.All();
  h.analytics.SetReply(204);
  h.clock.Advance(std::chrono::hours(24));
  h.Run();
  EXPECT_EQ(h.EditorCounts(), (std::vector<int64_t>{1, 0}));
}

// One address with 100005 different forwarding headers gives 100005 keys; the first 100000 are
// stored and 5 are dropped from each table. Opting in matters, because the editor set is emptied
// by a count and not by an upload.
TEST(UsersuploaderTest, TablesHoldAtMostTheBoundOfNewKeys) {
  Harness h(Settings(true));
  const size_t extra = 5;
  for (size_t i = 0; i < kMaxKeys + extra; ++i) {
    h.Record("10.0.0.1:1", "x" + std::to_string(i), auth::Info{});
  }
  // Known editors are still sighted again at the bound.
  h.clock.Advance(std::chrono::seconds(1));
  // A new port does not change the key, so x0 is refreshed although the table is full. Its later
  // time puts it last in the upload.
  h.Record("10.0.0.1:2", "x0", auth::Info{});
  h.Run();

  const auto uploads = h.service.UsersUploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto list = nlohmann::json::parse(uploads[0].body);
  ASSERT_EQ(list.size(), kMaxKeys);
  EXPECT_EQ(list.back()["remote_addr"], "10.0.0.1:2");
  EXPECT_EQ(list.back()["x_forwarded_for"], "x0");
  EXPECT_EQ(h.EditorCounts(), std::vector<int64_t>{static_cast<int64_t>(kMaxKeys)});
  EXPECT_TRUE(h.Logged(R"("level":"warn")"));
  EXPECT_TRUE(h.Logged(R"("msg":"new users beyond the bound were not recorded")"));
  EXPECT_TRUE(h.Logged(R"("dropped_sightings":5,"dropped_editors":5,"bound":100000})"))
      << h.lines.All();

  // After the upload and the count the tables take new keys again, and the count is not
  // logged again.
  h.Record("10.0.0.9:1", "new", auth::Info{});
  h.Run();
  ASSERT_EQ(h.service.UsersUploads().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(h.service.UsersUploads()[1].body).size(), 1u);
  size_t warnings = 0;
  // The comparison adds 1 for a matching line and 0 otherwise.
  for (const auto& line : h.lines.Get()) warnings += line.find("beyond the bound") != line.npos;
  EXPECT_EQ(warnings, 1u);
}

// Passes run while eight threads record, so sightings arrive between and during the swaps. The
// check is that no editor is lost, whichever pass carried it.
TEST(UsersuploaderTest, ConcurrentSightingsAreAllUploaded) {
  Harness h;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::atomic<bool> recording{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Integer division pairs the threads: 2 and 3 both use editors 200 to 399. Eight threads
      // thus cover 4 * 200 = 800 editors.
      for (int i = 0; i < kPerThread; ++i) {
        // Every editor is sighted by two threads.
        const int editor = (t / 2) * kPerThread + i;
        // The two threads of a pair differ in port, which the key ignores, so they compete for one
        // entry.
        h.Record("10.0.0.1:" + std::to_string(1000 + t), "",
                 Editor("user-" + std::to_string(editor)));
      }
    });
  }
  // The passes stop after 20 or once recording has ended, whichever comes first.
  std::thread runner([&] {
    for (int pass = 0; pass < 20 && recording.load(); ++pass) h.Run();
  });
  for (auto& t : threads) t.join();
  recording = false;
  // The runner must be finished before the last pass, as Run may be on one task at a time. That
  // pass picks up whatever was recorded after the runner's last swap.
  runner.join();
  h.Run();

  // A set is needed because an editor sighted in two passes is uploaded twice.
  std::set<std::string> users;
  for (const std::string& body : h.Bodies()) {
    for (const auto& s : nlohmann::json::parse(body)) users.insert(s["user_id"].get<std::string>());
  }
  EXPECT_EQ(users.size(), static_cast<size_t>(kThreads / 2 * kPerThread));
}

}  // namespace
}  // namespace vellicor::usersuploader
