// Clients that ask for large relayed transfer and rewrite replies and then read nothing: the
// replies wait for them without a thread each (the upstream's body is read as the client takes
// the reply), a fresh client is answered meanwhile, every reply is whole once its client reads
// again, and each relayed exchange is still closed, counted and logged once, as its body ends.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>

#include "internal/auth/keys.h"
#include "internal/httpservice/test_util.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mconc/eventually.h"
#include "pkg/mhttp/request_logger.h"
#include "pkg/mhttp/test_server.h"
#include "pkg/mhttp/test_slow_peer.h"
#include "pkg/mio/bytes_reader.h"
#include "tests/fakes/object_storage.h"
#include "tests/fakes/services.h"

namespace vellicor::httpservice {
namespace {

using mhttp::testutil::ReadBytes;
using mhttp::testutil::ReadThrough;

constexpr size_t kBody = (1 << 20) + (256 << 10);  // past the rewriting routes' parsing limit

// What the agent's clients report of the exchanges they sent: one line each, and the upstream
// bytes each relayed reply counted.
class SentRecord : public mhttp::Logger {
 public:
  void LogFromClient(const mhttp::Request& req, const mhttp::Response& resp, mconc::Duration,
                     mconc::Duration, const merrors::Error& err,
                     std::span<const mlog::Field>) const override {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{} {} {}{}", req.method, req.path, resp.status_code,
                                 err ? " " + err.Text() : ""));
  }
  void LogFromServer(mhttp::ResponseWriter&, const mhttp::Request&, int, mconc::Duration,
                     mconc::Duration, const merrors::Error&,
                     std::span<const mlog::Field>) const override {}
  void AddBytesIn(double n) {
    std::lock_guard lock(mu_);
    bytes_in_.push_back(n);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<double> bytes_in() const {
    std::lock_guard lock(mu_);
    return bytes_in_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
  std::vector<double> bytes_in_;
};

// A body read from bytes that outlive it, counting its closes.
class CountedBody : public mio::BytesReader {
 public:
  CountedBody(std::string_view data, std::atomic<int>& closed)
      : BytesReader(data), closed_(closed) {}
  merrors::Error Close() override {
    closed_.fetch_add(1);
    return {};
  }

 private:
  std::atomic<int>& closed_;
};

// The service and storage in one, answered in the process without a connection (so that no
// thread of theirs counts): a large-file batch reply that names storage.test as storage for the
// project "teach", and `body` for everything else, chunked for the project "chunked".
class InProcessUpstream : public mhttp::Client {
 public:
  InProcessUpstream(mctx::Context ctx, std::string_view body) : body_(body) {
    mhttp::ClientConfig once{.Attempts = 1};
    real_ = mhttp::NewClient(std::move(ctx), &once);
  }
  merrors::Result<mhttp::Response> Do(mhttp::Request req) override {
    static constexpr std::string_view kLinks =
        R"({"objects":[{"actions":{"download":{"href":"http://storage.test/b/teach/object?sig=1"}}}]})";
    const bool links = req.path.find("/teach/") != std::string::npos;
    const std::string_view body = links ? kLinks : body_;
    mhttp::Response resp;
    resp.status_code = 200;
    resp.status = "200 OK";
    if (req.path.find("/chunked/") == std::string::npos) {
      resp.content_length = static_cast<int64_t>(body.size());
      resp.header.Set("Content-Length", fmt::to_string(body.size()));
    }
    resp.body = std::make_shared<CountedBody>(body, links ? learned_closed : closed);
    if (req.body) (void)req.body->Close();
    return resp;
  }
  merrors::Result<std::string> Attempt(const mctx::Context& ctx, std::string_view method,
                                       std::string_view target, std::string_view content_type,
                                       std::optional<std::string_view> body,
                                       bool require_auth_header, bool debug) override {
    return real_->Attempt(ctx, method, target, content_type, body, require_auth_header, debug);
  }
  merrors::Error AttemptJSON(const mctx::Context& ctx, std::string_view method,
                             std::string_view target, std::optional<std::string_view> body,
                             nlohmann::json& result, bool require_auth_header,
                             bool debug) override {
    return real_->AttemptJSON(ctx, method, target, body, result, require_auth_header, debug);
  }
  int64_t Attempts() const override { return real_->Attempts(); }
  bool AutoEnableHTTP2() const override { return false; }
  int64_t ChunkSize() const override { return real_->ChunkSize(); }
  mctx::Context DefaultContext() const override { return real_->DefaultContext(); }
  mtime::Duration Delay() const override { return real_->Delay(); }
  bool InsecureSkipVerify() const override { return false; }
  mtime::Duration KeepAlive() const override { return real_->KeepAlive(); }
  void SetDefaultContext(std::optional<mctx::Context> ctx) override {
    real_->SetDefaultContext(std::move(ctx));
  }
  mtime::Duration Timeout() const override { return real_->Timeout(); }

  std::atomic<int> closed{0};  // of the bodies that are not the links' reply
  std::atomic<int> learned_closed{0};

 private:
  const std::string_view body_;
  std::shared_ptr<mhttp::Client> real_;
};

struct RelayCase {
  std::string name;
  bool tls;
  std::string method;
  std::string project;  // of the route's path; the upstream answers by it
  bool chunked;         // the reply reaches the client chunked; else with its length
  bool logged;          // each relayed exchange is logged and counted as its body ends
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelaySlowReaderTest : public ::testing::TestWithParam<RelayCase> {};

// The storage download of a transfer route, sized; the large-file batch reply relayed as it came
// (sized) or decoded after its first MiB was read (chunked); the upload links' reply relayed,
// which is closed but neither counted nor logged.
INSTANTIATE_TEST_SUITE_P(
    Relays, RelaySlowReaderTest,
    ::testing::Values(RelayCase{"DownloadPlain", false, "GET", "dl", false, true},
                      RelayCase{"DownloadTls", true, "GET", "dl", false, true},
                      RelayCase{"BatchSizedPlain", false, "POST", "sized", false, true},
                      RelayCase{"BatchSizedTls", true, "POST", "sized", false, true},
                      RelayCase{"BatchDecodedPlain", false, "POST", "chunked", true, true},
                      RelayCase{"BatchDecodedTls", true, "POST", "chunked", true, true},
                      RelayCase{"UploadLinksPlain", false, "POST", "uploads", false, false}),
    [](const auto& info) { return info.param.name; });

TEST_P(RelaySlowReaderTest, ClientsThatDoNotReadHoldNoThreadAndEachExchangeEndsOnce) {
  const RelayCase& tc = GetParam();
  ::signal(SIGPIPE, SIG_IGN);
  const int kPeers = mhttp::testutil::PeersAboveThreadBound(64);
  const std::string content = mhttp::testutil::Pattern(kBody);

  SentRecord sent;
  auto record = std::shared_ptr<const mhttp::Logger>(&sent, [](const mhttp::Logger*) {});
  mctx::Context ctx = mhttp::ContextWithHTTPLogger(testutil::AgentContext(), record);
  ctx = mhttp::ContextWithAddBytesInFn(ctx, [&](double n) { sent.AddBytesIn(n); });
  fakes::AgentServiceFake agent;
  auto key = auth::ParsePublicKeyText(agent.PublicKeyText());
  ASSERT_TRUE(key) << key.error().Text();
  testutil::DiskStore disk(i15n::New("ksv_agent", mlog::Discard(), "test", "", {}));
  Config c;
  c.Scheme = "https";
  c.Ports = {443};
  c.Cache = NewMCacheView(&disk.store());
  c.JWTPublicKey = [k = *key] { return k; };
  auto upstream = std::make_shared<InProcessUpstream>(
      mhttp::ContextWithURL(ctx, "http://service.test"), content);
  c.TandrelClient = upstream;
  c.DefaultClient = upstream;
  config::Config settings;
  settings.AgentHostName = "agent.test";
  settings.TandrelEnabled = true;
  testutil::Served served(std::move(c), settings);
  Standard& service = served.service();

  const auto batch = [](const std::string& project) {
    return "/api/projects/" + project + "/git.git/info/lfs/objects/batch";
  };
  // The service names the upstream as storage, so that the transfer routes may reach it.
  const auto learned = served.Do("POST " + batch("teach") +
                                 " HTTP/1.1\r\nHost: agent.test\r\nContent-Length: 2\r\n"
                                 "Connection: close\r\n\r\n{}");
  ASSERT_EQ(learned.status, 200) << learned.body;
  const size_t learn_lines = sent.lines().size();
  const size_t learn_counts = sent.bytes_in().size();
  const double out_before = served.Counter("downstream", "bytes_out");

  std::atomic<int> answered{0};  // relayed replies whose handler has returned
  mhttp::testutil::LoopbackServer server(
      mhttp::testutil::HealthOr([&](auto& w, auto& r) { service.ServeHTTP(w, r); }, answered),
      tc.tls, {"localhost", "127.0.0.1"}, 64 << 10);
  std::string target;
  std::string upstream_path;  // of the agent's request to the upstream
  if (tc.project == "dl") {
    target = "/agent-download-sha256/dl/" + fakes::FakeSHA256Hex(content) + "/" +
             mbase64::EncodeRawURL("http://storage.test/b/dl/object?sig=1");
    upstream_path = "/b/dl/object";
  } else if (tc.project == "uploads") {
    target = "/api/projects/uploads/uploads";
  } else {
    target = batch(tc.project);
  }
  if (upstream_path.empty()) upstream_path = target;
  const std::string ask = tc.method + " " + target + " HTTP/1.1\r\nHost: agent.test\r\n" +
                          (tc.method == "POST" ? "Content-Length: 2\r\n\r\n{}" : "\r\n");
  // Two requests at once; the second waits behind the first reply, which is not read.
  auto peers = mhttp::testutil::NonReadersHoldingNoThread(server.port(), tc.tls, kPeers, ask + ask,
                                                          answered);
  ASSERT_EQ(peers.size(), static_cast<size_t>(kPeers));
  // Clients that read again take both replies whole, framed as the relay says.
  const int read_whole = mhttp::testutil::ReadBackWhole(peers, 2, tc.chunked, content);
  for (auto& p : peers) p->Close();
  // Every upstream body is closed once its reply is out or its client gone, and every relayed
  // exchange logged then, once.
  EXPECT_TRUE(mconc::Eventually([&] { return upstream->closed.load() == answered.load(); }))
      << upstream->closed.load() << " of " << answered.load();
  const auto logged = [&] { return sent.lines().size() - learn_lines; };
  const size_t want = tc.logged ? static_cast<size_t>(answered.load()) : 0;
  EXPECT_TRUE(mconc::Eventually([&] { return logged() == want; })) << logged() << " of " << want;
  for (size_t i = learn_lines; i < sent.lines().size(); ++i) {
    EXPECT_EQ(sent.lines()[i], tc.method + " " + upstream_path + " 200");
  }
  if (!tc.chunked) {
    // A reply framed by its length counts its whole body out, as one written on its handler's
    // thread did.
    EXPECT_EQ(served.Counter("downstream", "bytes_out") - out_before,
              static_cast<double>(answered.load()) * kBody);
  }
  if (tc.project == "dl") {
    // An entry let go with its client was discarded; one whose reply a client took whole, after
    // its handler returned, is committed then.
    auto fresh = mhttp::testutil::ConnectSmall(server.port(), tc.tls);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->WriteString(ask));
    const std::string head = ReadThrough(*fresh, "\r\n\r\n");
    EXPECT_TRUE(ReadBytes(*fresh, kBody) == content) << head;
    EXPECT_TRUE(mconc::Eventually(
        [&] { return disk.Cached("dl", fakes::FakeSHA256Hex(content)) == content; }));
  } else {
    // A relayed reply read whole counts its whole upstream body, once.
    const std::vector<double> all = sent.bytes_in();
    const std::vector<double> in(all.begin() + static_cast<std::ptrdiff_t>(learn_counts),
                                 all.end());
    EXPECT_EQ(in.size(), want);
    if (tc.logged) {
      EXPECT_GE(std::count(in.begin(), in.end(), static_cast<double>(kBody)), read_whole);
    }
  }
}

}  // namespace
}  // namespace vellicor::httpservice
