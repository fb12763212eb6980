// The revision-diff route against the fake version-control service, with a prefetcher that
// records what it is given.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/httpservice/test_util.h"
#include "pkg/mconc/eventually.h"
#include "tests/fakes/version_control.h"

namespace vellicor::httpservice {
namespace {

using namespace std::chrono_literals;
using fakes::VersionControlFake;
using testutil::Request;
using testutil::Served;

// The route calls Prefetch from the task it spawns while the test polls from its own thread, so
// the list is shared and both methods take the lock.
class RecordingPrefetcher : public Prefetcher {
 public:
  void Prefetch(std::string_view path) override {
    std::lock_guard lock(mu_);
    paths_.emplace_back(path);
  }
  // Returns a copy made under the lock, so the test can compare it while further paths arrive.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

constexpr std::string_view kDiffPath = "/api/projects/p1/branches/b/revisions/r/diff";

TEST(Diff, AddedFilesGoToThePrefetcherLastFirst) {
  // Read from the back, as the route does: "/c" is taken, the empty download and the null entry
  // are passed over, "/b" is found although its keys are capitalised, "/m" is not an added file,
  // and "/a" comes last. That gives "/c", "/b", "/a".
  const std::string abc =
      R"({"diff":[{"action":"added","download":"/a"},{"action":"modified","download":"/m"},)"
      R"({"Action":"added","Download":"/b"},null,{"action":"added","download":""},)"
      R"({"action":"added","download":"/c"}],"other":1})";
  // Valid JSON with an added file in it, so only its size can keep "/a" from the prefetcher: the
  // padding alone is 1 << 20 bytes, and the kept copy must stay below that.
  const std::string big =
      R"({"diff":[{"action":"added","download":"/a"}],"pad":")" + std::string(1 << 20, 'x') + "\"}";
  struct Case {
    std::string name;
    VersionControlFake::Answer answer;
    std::string host = "agent.test";
    // The paths in the order they must arrive; empty when the reply must feed nothing.
    std::vector<std::string> want;
  } cases[] = {
      {"plain", {.status = 200, .body = abc}, "agent.test", {"/c", "/b", "/a"}},
      {"gzip",
       {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = fakes::Gzip(abc)},
       "agent.test",
       {"/c", "/b", "/a"}},
      {"1 MiB or more", {.status = 200, .body = big, .declare_length = false}, "agent.test", {}},
      {"304", {.status = 304}, "agent.test", {}},
      {"206", {.status = 206, .body = abc}, "agent.test", {}},
      {"diff of the wrong type", {.status = 200, .body = R"({"diff":{"a":1}})"}, "agent.test", {}},
      {"not JSON", {.status = 200, .body = "<html>"}, "agent.test", {}},
      {"host mismatch", {.status = 200, .body = abc}, "other.test", {}},
  };
  // Each case gets its own fake, prefetcher and service, so paths and log lines cannot carry over
  // from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionControlFake vcs;
    vcs.SetAnswer("GET", std::string(kDiffPath), c.answer);
    auto prefetcher = std::make_shared<RecordingPrefetcher>();
    Config sc;
    sc.Scheme = "https";
    sc.RedirectHTTPToHTTPS = true;
    sc.Ports = {443};
    sc.Prefetcher = prefetcher;
    mhttp::ClientConfig tc{.Attempts = 1};
    sc.TandrelClient =
        mhttp::NewClient(mhttp::ContextWithURL(mctx::Context::Background(), vcs.URL()), &tc);
    config::Config settings;
    settings.AgentHostName = "agent.test";
    settings.TandrelEnabled = true;
    Served s(std::move(sc), settings);
    auto reply = s.Do(
        Request("GET", std::string(kDiffPath), c.host, {"Authorization: Bearer editor-secret"}));
    if (c.host == "agent.test") {
      EXPECT_EQ(reply.status, c.answer.status);
      EXPECT_EQ(reply.body, c.answer.body) << "the editor's reply is never changed";
    } else {
      EXPECT_EQ(reply.status, 400);
    }
    // The body is parsed after the reply has gone out, so the warning has to be waited for. It
    // logs the request's headers, which is why the token sent above is then looked for in the
    // whole log.
    if (c.name == "not JSON") {
      ASSERT_TRUE(mconc::Eventually([&] {
        return s.lines().All().find("could not parse body of diff response") != std::string::npos;
      }));
      EXPECT_EQ(s.lines().All().find("editor-secret"), std::string::npos)
          << "the editor's credential is masked";
      EXPECT_NE(s.lines().All().find("NO-SIR"), std::string::npos);
    }
    std::vector<std::string> want = c.want;
    // Waiting for zero paths would succeed at once and prove nothing.
    if (want.empty()) {
      // A later diff that does feed the prefetcher: its task starts after any that this reply
      // might wrongly have started, so only its paths may arrive.
      vcs.SetAnswer("GET", std::string(kDiffPath), {.status = 200, .body = abc});
      ASSERT_EQ(s.Do(Request("GET", std::string(kDiffPath))).status, 200);
      want = {"/c", "/b", "/a"};
    }
    // Waits for at least the wanted number, then compares the whole list, so a surplus or
    // misplaced path that has arrived fails the comparison.
    ASSERT_TRUE(mconc::Eventually([&] { return prefetcher->paths().size() >= want.size(); }));
    EXPECT_EQ(prefetcher->paths(), want);
  }
}

}  // namespace
}  // namespace vellicor::httpservice
