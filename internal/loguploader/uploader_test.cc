/*
 * Runs the uploader against a fake HTTP server and a real ring, then checks what was posted, what
 * was counted and whether a configuration pull was started. Each test fills the ring with numbered
 * lines, makes a pass and compares the received bodies with text built separately from the same
 * numbers. The harness scripts the server's statuses and fixes the credential, which together
 * select the failure path.
 */
#include "internal/loguploader/uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/config/config.h"
#include "internal/metrics/help.h"
#include "pkg/i15n/i15n.h"
#include "pkg/i15n/test_util.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/queue/ring.h"
#include "tests/fakes/http_fake.h"

namespace vellicor::loguploader {
namespace {

// A log uploader over a ring of `slots` lines, posting to a logs route that answers scripted
// statuses (the last one repeats).
class Harness {
 public:
  // The credential is copied into the header function and stays the same for the harness's whole
  // life.
  explicit Harness(int slots = 10, std::string credential = "Bearer agent-credential") {
    http.Route("POST", "/api/v1/orgs/org-1/vellicors/agent-1/logs", [this](const fakes::Seen& s) {
      std::lock_guard lock(mu);
      bodies.push_back(s.body);
      types.emplace_back(s.header.Get("Content-Type"));
      // The front status is dropped only while others follow it: {500, 200} answers 500 once and
      // then 200 from there on. The list must not be empty, since front() needs an element.
      const int status = statuses.front();
      if (statuses.size() > 1) statuses.erase(statuses.begin());
      return fakes::Reply{.status = status, .body = status == 200 ? "" : "refused"};
    });
    instrm = i15n::New("ksv_agent", lines.Logger(), "test", "", metrics::HelpMap());
    auto cfg = std::make_shared<config::Config>();
    cfg->OrgID = "org-1";
    cfg->AgentID = "agent-1";
    mctx::Context ctx = mhttp::ContextWithURL(mctx::Context::Background(), http.URL());
    ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [credential] {
      mhttp::Header h;
      h.Set("Authorization", credential);
      return h;
    });
    // Two attempts per call is why a lasting 500 shows up as two requests in the failure table.
    mhttp::ClientConfig cc{.Attempts = 2, .Timeout = std::chrono::seconds(10)};
    ring = queue::NewStringRingQueue(slots);
    uploader = NewStandardLogUploader({.Instrm = instrm,
                                       .AgentCfg = cfg,
                                       .ServiceClient = mhttp::NewClient(ctx, &cc),
                                       .UpdateConfig =
                                           [this] {
                                             ++pulls;
                                             return true;
                                           }},
                                      ring);
  }

  // Both ends are included, and each line ends in a newline of its own. Text must build exactly
  // the same bytes, or the body comparisons fail.
  void Log(int from, int to) {
    for (int i = from; i <= to; ++i) ring->Add("{\"msg\":\"line " + std::to_string(i) + "\"}\n");
  }
  // Cleanup after Run waits for a pull the pass may have started, so `pulls` can be read as soon
  // as this returns.
  void Pass() {
    EXPECT_FALSE(uploader->Run(rollcall::SignalChan(1)));
    EXPECT_FALSE(uploader->Cleanup());
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }
  void SetStatuses(std::vector<int> s) {
    std::lock_guard lock(mu);
    statuses = std::move(s);
  }
  // Looks the counter up again by name, so these names must match the ones the uploader's
  // constructor uses.
  double Lines() { return instrm->Counter("loguploader", "lines")->Read(); }
  double Failed() { return instrm->Counter("loguploader", "lines_failed")->Read(); }

  std::mutex mu;
  std::vector<int> statuses{200};
  std::vector<std::string> bodies, types;
  i15n::testutil::Lines lines;
  std::atomic<int> pulls{0};
  std::shared_ptr<i15n::I15N> instrm;
  std::shared_ptr<queue::StringRingQueue> ring;
  std::shared_ptr<StandardLogUploader> uploader;
  fakes::HTTPFake http;  // last: stops before the fields above go
};

std::string Text(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "{\"msg\":\"line " + std::to_string(i) + "\"}\n";
  return s;
}

TEST(LogUploaderTest, EmptyRingSendsNothing) {
  Harness h;
  h.Pass();
  EXPECT_TRUE(h.Bodies().empty());
  EXPECT_NE(h.lines.All().find("\"level\":\"debug\""), std::string::npos);
  EXPECT_NE(h.lines.All().find("\"msg\":\"nothing to upload\""), std::string::npos);
}

TEST(LogUploaderTest, SendsTheRingOldestFirstAndEmptiesIt) {
  Harness h;
  h.Log(1, 4);
  h.Pass();
  // Four lines make one body, not four requests.
  ASSERT_EQ(h.Bodies(), std::vector<std::string>{Text(1, 4)});
  EXPECT_EQ(h.types[0], "text/plain");
  EXPECT_EQ(h.Lines(), 4);
  h.Pass();
  EXPECT_EQ(h.Bodies().size(), 1u);  // the ring was emptied
}

TEST(LogUploaderTest, OverflowSendsTheNewestLines) {
  // Seven lines go into three slots, so 1 to 4 are pushed out and 5 to 7 are sent. The counter
  // reads 3 because lines that overflowed are not part of the pass.
  Harness h(3);
  h.Log(1, 7);
  h.Pass();
  EXPECT_EQ(h.Bodies(), std::vector<std::string>{Text(5, 7)});
  EXPECT_EQ(h.Lines(), 3);
}

// A failed upload loses its lines and counts them; the next pass sends only later lines.
TEST(LogUploaderTest, FailedUploads) {
  struct Case {
    std::string name;
    int status;
    std::string credential;
    size_t sent;  // requests of the failed pass
    int pulls;
    std::string log;
  };
  // A 500 is tried twice, while 401 and 403 end after one request and only the 401 starts a pull.
  // Without a credential no request reaches the server, so the scripted 200 goes unused. The
  // closing quote in two of the log texts makes sure nothing follows the word "error", such as the
  // note about the pull.
  const Case cases[] = {
      {"server error after retries", 500, "Bearer x", 2, 0,
       "uploader.serviceClient.Attempt error\""},
      {"401", 401, "Bearer x", 1, 1,
       "uploader.serviceClient.Attempt error; 401, so calling updateConfig"},
      {"403", 403, "Bearer x", 1, 0, "uploader.serviceClient.Attempt error\""},
      {"empty credential", 200, "", 0, 0, "failed request due to no Authorization header value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(10, c.credential);
    h.SetStatuses({c.status});
    h.Log(1, 3);
    h.Pass();
    EXPECT_EQ(h.Bodies().size(), c.sent);
    // Counts lines, not requests: 3 even where the 500 case posted the same three lines twice.
    EXPECT_EQ(h.Failed(), 3);
    EXPECT_EQ(h.Lines(), 0);
    EXPECT_EQ(h.pulls.load(), c.pulls);
    EXPECT_NE(h.lines.All().find(c.log), std::string::npos) << h.lines.All();
    // A second pass would fail the same way, since the empty credential cannot be replaced.
    if (c.credential.empty()) continue;
    h.SetStatuses({200});
    h.Log(4, 5);
    h.Pass();
    ASSERT_EQ(h.Bodies().size(), c.sent + 1);
    EXPECT_EQ(h.Bodies().back(), Text(4, 5));
    EXPECT_EQ(h.Lines(), 2);
    // A successful upload starts no pull, so the count stays where the failed pass left it.
    EXPECT_EQ(h.pulls.load(), c.pulls);
  }
}

}  // namespace
}  // namespace vellicor::loguploader
