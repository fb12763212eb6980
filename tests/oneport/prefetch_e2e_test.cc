// vellicor_test_server with tandrel on, in front of the fake version-control service and fake
// storage: a revision diff that lists an added file makes the prefetcher fetch it, through the
// service's redirect to storage, into the cache; the editor's download is then a cache hit.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "pkg/mnet/selfsigned.h"
#include "tests/fakes/object_storage.h"
#include "tests/fakes/services.h"
#include "tests/fakes/version_control.h"
#include "tests/oneport/e2e_util.h"

namespace vellicor::oneport {
namespace {

using namespace std::chrono_literals;
using fakes::VersionControlFake;
using testutil::Curl;
using testutil::Dir;
using testutil::Server;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The value of the metric line that begins with `name` and a blank; -1 when there is none.
double Metric(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(Prefetch, DiffThroughTheAgentMakesTheNextSourceDownloadACacheHit) {
  fakes::VersionControlFake vcs;
  fakes::ObjectStorageFake storage;
  fakes::AgentServiceFake issuer;
  Dir dir;
  ASSERT_FALSE(mnet::WriteSelfSigned(dir.path()));
  std::ofstream(dir.path() + "/pellimar-vellicor.cfg")
      << R"({"CertPEM": "cert.pem", "KeyPEM": "key.pem", "TandrelEnabled": true, )"
      << R"("TandrelURL": ")" << vcs.URL() << R"(", "AgentAuth": "Bearer agent-credential", )"
      << R"("JWTPublicKey": ")" << issuer.PublicKeyText() << "\"}\n";

  const std::string content = "a source file the revision added";
  const std::string md5 = fakes::FakeMD5Hex(content);
  const std::string source = VersionControlFake::SourcePath("p1", md5);
  storage.PutObject("/b/src", content);
  vcs.SetAnswer("GET", source,
                {.status = 302,
                 .headers = {{"Location", storage.SignedURL("GET", "/b/src", UnixNow() + 3600)}}});
  const std::string diff = "/api/projects/p1/branches/b/revisions/r/diff";
  vcs.SetAnswer("GET", diff,
                {.body = R"({"diff":[{"action":"added","download":")" + source + R"(?x=1"}]})"});

  Server server(dir.path());
  ASSERT_FALSE(server.port().empty());
  const std::string https = "https://" + server.addr();
  const std::string editor = "Authorization: OrvixProtectedBearer " +
                             issuer.IssueToken("p1", std::to_string(UnixNow() + 3600));

  auto listed = Curl(https + diff, {editor});
  ASSERT_EQ(listed.status, 200) << listed.head;

  // The prefetch has ended once its request is counted: the entry is closed before.
  std::string metrics;
  for (int i = 0; i < 600; ++i) {
    metrics = Curl("http://" + server.addr() + "/metrics").body;
    if (Metric(metrics, R"(ksv_agent_upstream_out_requests{code="200",method="GET"})") == 1) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(Metric(metrics, "ksv_agent_prefetcher_fetches"), 1) << metrics;
  ASSERT_EQ(storage.count(), 1u);
  const double hits = Metric(metrics, "ksv_agent_http_cache_hits");

  auto fetched = Curl(https + source, {editor});
  EXPECT_EQ(fetched.status, 200) << fetched.head;
  EXPECT_EQ(fetched.body, content);
  metrics = Curl("http://" + server.addr() + "/metrics").body;
  EXPECT_EQ(Metric(metrics, "ksv_agent_http_cache_hits"), hits + 1) << metrics;
  EXPECT_EQ(vcs.CountFor(source), 1u) << "only the prefetch asked the service";
  EXPECT_EQ(storage.count(), 1u) << "the download came from the cache";

  for (const fakes::Seen& seen : vcs.seen()) {
    if (seen.target.starts_with(source)) {
      EXPECT_EQ(seen.header.Get("Authorization"), "Bearer agent-credential");
      EXPECT_EQ(seen.header.Get("X-Prefetch"), "yes");
    }
  }
  for (const fakes::Seen& seen : storage.seen()) {
    EXPECT_EQ(seen.header.Get("Authorization"), "") << "the agent's credential stays home";
  }

  const int status = server.Terminate();
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vellicor::oneport
