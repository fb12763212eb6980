// Helpers shared by this package's uploader tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/metrics/help.h"
#include "internal/metrics/uploader.h"
#include "pkg/i15n/i15n.h"
#include "pkg/i15n/test_util.h"
#include "pkg/mconc/clock.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "tests/fakes/http_fake.h"

namespace vellicor::metrics::testutil {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test processes running side by side apart, and the counter separates
    // the objects within one process.
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("metrics_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    // An earlier process with the same id may have left a directory behind; its files would
    // otherwise be restored as persisted metrics.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string str() const { return path_.string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, so a caller cannot tell a missing file
// from an empty one.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content. The parent directory has to exist, and a failed open or write goes
// unreported. The text is on disk when the function returns, because the stream closes there.
inline void WriteAll(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The agent service's metrics route, answering scripted statuses (the last one repeats).
class MetricsService {
 public:
  MetricsService() {
    // The path carries fixed ids that have to match OrgID and AgentID in Settings.
    http.Route("POST", "/api/v1/orgs/org-1/vellicors/agent-1/metrics",
               [this](const fakes::Seen& s) {
                 std::lock_guard lock(mu);
                 seen.push_back(s);
                 const int status = statuses.front();
                 // Keeps the last status in place: {503, 200} answers 503 once and 200 from then
                 // on.
                 if (statuses.size() > 1) statuses.erase(statuses.begin());
                 return fakes::Reply{.status = status, .body = status == 200 ? "" : "refused"};
               });
  }
  std::vector<fakes::Seen> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  // The list must hold at least one status, because the route reads its front on each request.
  void SetStatuses(std::vector<int> s) {
    std::lock_guard lock(mu);
    statuses = std::move(s);
  }

  std::mutex mu;
  std::vector<int> statuses{200};
  std::vector<fakes::Seen> seen;
  fakes::HTTPFake http;  // last: stops before the fields above go
};

// The agent's client of `url` with `credential` as "Authorization" on every attempt (none when
// empty); two attempts without delay.
inline std::shared_ptr<mhttp::Client> ServiceClient(const std::string& url,
                                                    const std::string& credential) {
  mctx::Context ctx = mhttp::ContextWithURL(mctx::Context::Background(), url);
  // The function captures its own copy of the credential, since it is called long after this one
  // has returned.
  ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [credential] {
    mhttp::Header h;
    h.Set("Authorization", credential);
    return h;
  });
  mhttp::ClientConfig cc{.Attempts = 2, .Timeout = std::chrono::seconds(10)};
  return mhttp::NewClient(ctx, &cc);
}

// The ids match the route of MetricsService, and "unittest" makes the analytics client return
// events instead of sending them.
inline config::Config Settings() {
  config::Config s;
  s.OrgID = "org-1";
  s.AgentID = "agent-1";
  s.PLEXONAgentUUID = "plx-1";
  s.RuntimeDir = "runtime";
  s.EnvironmentType = "unittest";
  s.TandrelEnabled = true;
  return s;
}

// A metrics uploader over a persist directory of its own, with the instrumentation object
// restored from that directory's persisted file, posting to a MetricsService.
class UploaderHarness {
 public:
  // Only the address of `persist` is kept, so that directory has to outlive the harness. With null
  // the harness uses its own. Passing one in lets a test place a persisted file first or look at
  // the files afterwards.
  explicit UploaderHarness(config::Config settings = Settings(),
                           std::string credential = "Bearer agent-credential",
                           const TempDir* persist = nullptr, std::string plexon_url = "")
      : persist_(persist ? persist : &own_) {
    std::filesystem::create_directories(persist_->path() / settings.RuntimeDir);
    // Restores the persisted file at once and reads `settings`, so it has to come before the move
    // into cfg below.
    instrm = i15n::New("ksv_agent", lines.Logger(), settings.EnvironmentType,
                       PersistedMetricsPath(persist_->str(), settings.RuntimeDir), HelpMap());
    cfg = std::make_shared<config::Config>(std::move(settings));
    UploaderConfig c;
    c.Instrm = instrm;
    c.AgentCfg = cfg;
    c.ServiceClient = ServiceClient(service.http.URL(), credential);
    c.PersistPath = persist_->str();
    // Counts the pulls for the tests. It captures the harness itself, which must therefore stay
    // where it is while the uploader lives.
    c.UpdateConfig = [this] {
      ++pulls;
      return true;
    };
    c.PLEXONURL = plexon_url.empty() ? service.http.URL() + "/" : plexon_url;
    c.Clock = &clock;
    uploader = NewStandardUploader(std::move(c));
  }

  // Cleanup follows each Run, so work started in the background is finished before a test looks at
  // gauges, logs or requests.
  void Pass() {
    EXPECT_FALSE(uploader->Run(rollcall::SignalChan(1)));
    EXPECT_FALSE(uploader->Cleanup());  // waits for a configuration pull it started
  }
  std::filesystem::path File() const {
    return PersistedMetricsPath(persist_->str(), cfg->RuntimeDir);
  }
  std::string Logs() { return lines.All(); }

  TempDir own_;
  const TempDir* persist_;
  MetricsService service;
  i15n::testutil::Lines lines;
  mconc::FakeClock clock;
  std::atomic<int> pulls{0};
  std::shared_ptr<i15n::I15N> instrm;
  std::shared_ptr<config::Config> cfg;
  // Declared last so that the harness lets go of it first, while the clock, service and
  // configuration it uses still exist.
  std::shared_ptr<StandardUploader> uploader;
};

}  // namespace vellicor::metrics::testutil
