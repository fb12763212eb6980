// Test harness of the tandrel routes: the TLS instance as the agent serves it for "agent.test"
// on port 443 with tandrel on, over a store on disk, trusting the tokens of a fake agent
// service, in front of the fake version-control service and fake object storage.
//
// Its Tandrel client carries the base URL of the version-control fake and, as the agent's own
// does, the agent's credential (kAgentAuthorization) as an attempt header; its default client
// sleeps between attempts on the harness's fake clock, which is also the instance's clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/keys.h"
#include "internal/httpservice/test_util.h"
#include "pkg/mconc/clock.h"
#include "tests/fakes/object_storage.h"
#include "tests/fakes/services.h"
#include "tests/fakes/version_control.h"

namespace vellicor::httpservice::testutil {

// The "Authorization" value of the agent's own credential.
inline constexpr std::string_view kAgentAuthorization = "Bearer agent-credential";

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct TandrelOptions {
  // Of the default client, which fetches from storage itself.
  int64_t attempts = 3;
  mtime::Duration delay = mtime::Duration(std::chrono::seconds(1));
  bool blob_hash_required = false;  // the store refuses entries without a blob hash
  std::shared_ptr<Prefetcher> prefetcher;
};

class TandrelInstance {
 public:
  explicit TandrelInstance(TandrelOptions o = {}) {
    instrm_ = i15n::New("ksv_agent", lines_.Logger(), "test", "", metrics::HelpMap());
    disk_ = std::make_unique<DiskStore>(instrm_, o.blob_hash_required);
    auto key = auth::ParsePublicKeyText(agent_.PublicKeyText());
    EXPECT_TRUE(key) << key.error().Text();
    Config c;
    c.Scheme = "https";
    c.RedirectHTTPToHTTPS = true;
    c.Ports = {443};
    c.Instrm = instrm_;
    c.Cache = NewMCacheView(&disk_->store());
    c.Prefetcher = o.prefetcher;
    c.JWTPublicKey = [k = *key] { return k; };
    c.Clock = &clock_;
    mhttp::ClientConfig tc{.Delay = mtime::Duration(std::chrono::seconds(1)), .Attempts = 1};
    mctx::Context tandrel = mhttp::ContextWithURL(AgentContext(), vcs_.URL());
    tandrel = mhttp::ContextWithAttemptHeaderFn(tandrel, [] {
      mhttp::Header h;
      h.Set("Authorization", std::string(kAgentAuthorization));
      return h;
    });
    c.TandrelClient = mhttp::NewClient(tandrel, &tc);
    mhttp::ClientConfig dc{.Delay = o.delay, .Attempts = o.attempts, .ChunkSize = 32 << 10};
    c.DefaultClient = mhttp::NewClient(AgentContext(), &dc, {.clock = &clock_});
    config::Config settings;
    settings.AgentHostName = "agent.test";
    settings.TandrelEnabled = true;
    served_ = std::make_unique<Served>(std::move(c), settings);
  }
  // The instance stops before the store and the fakes go.
  ~TandrelInstance() { served_.reset(); }

  fakes::VersionControlFake& vcs() { return vcs_; }
  fakes::ObjectStorageFake& storage() { return storage_; }
  fakes::AgentServiceFake& agent() { return agent_; }
  mconc::FakeClock& clock() { return clock_; }
  mcache::Cache& store() { return disk_->store(); }
  Served& served() { return *served_; }
  std::string Logs() { return lines_.All(); }
  double Counter(const std::string& component, const std::string& name) {
    return served_->Counter(component, name);
  }

  // An editor's token for `project`, valid until `expires` (unix seconds).
  std::string Token(const std::string& project, int64_t expires = UnixNow() + 3600) {
    return "OrvixProtectedBearer " + agent_.IssueToken(project, std::to_string(expires));
  }
  std::string Auth(const std::string& project, int64_t expires = UnixNow() + 3600) {
    return "Authorization: " + Token(project, expires);
  }
  // Has the service hand out, in a large-file batch reply through the agent, a download link to
  // `base` (an origin "scheme://host:port"): from then on the transfer routes may reach it.
  void LearnStorage(const std::string& base) {
    const std::string batch = "/api/projects/teach/git.git/info/lfs/objects/batch";
    vcs_.SetAnswer("POST", batch,
                   {.body = R"({"objects":[{"actions":{"download":{"href":")" + base +
                            R"(/b/teach/object?sig=1"}}}]})"});
    auto reply = served().Do("POST " + batch +
                             " HTTP/1.1\r\nHost: agent.test\r\nContent-Length: 2\r\n"
                             "Connection: close\r\n\r\n{}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("/agent-download-sha256/teach/object/"), std::string::npos)
        << reply.body;
  }
  void Store(const std::string& ns, const std::string& key, const std::string& content) {
    disk_->Store(ns, key, content);
  }
  std::optional<std::string> Cached(const std::string& ns, const std::string& key) {
    return disk_->Cached(ns, key);
  }

 private:
  i15n::testutil::Lines lines_;
  std::shared_ptr<i15n::I15N> instrm_;
  mconc::FakeClock clock_;
  std::unique_ptr<DiskStore> disk_;
  fakes::VersionControlFake vcs_;
  fakes::ObjectStorageFake storage_;
  fakes::AgentServiceFake agent_;
  std::unique_ptr<Served> served_;  // last: it serves from everything above
};

}  // namespace vellicor::httpservice::testutil
